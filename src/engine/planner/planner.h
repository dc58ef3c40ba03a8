// The query planner: a filter, a collection's index definitions and an optional projection
// become one plan, its explain reason and its cost.
//
// Every index that can serve the filter proposes at most one candidate with a fixed cost and the
// cheapest wins (ties keep the index that comes first); with no candidate the plan is a collection
// scan. The planner never reads stored data and never fails: inputs it cannot use give a
// collection scan with a reason. An index only narrows or orders the candidates; the executor
// always tests documents against the whole filter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bson/value.h"
#include "engine/index/index_spec.h"
#include "engine/planner/query_plan.h"

namespace nimbat::engine {

// Candidate costs (a collection scan costs COLLECTION_SCAN_COST; a sorted scan 2 x its limit).
inline constexpr uint64_t RANGE_SCAN_COST = 100;
inline constexpr uint64_t EQUALITY_SEEK_COST = 10;
inline constexpr uint64_t COVERING_EQUALITY_COST = 5;
inline constexpr uint64_t COVERING_RANGE_COST = 50;
inline constexpr uint64_t VECTOR_SEARCH_COST = 30;
inline constexpr uint64_t BITMAP_SCAN_COST = 15;
inline constexpr uint64_t TEXT_SEARCH_COST = 50;
inline constexpr uint64_t PREFIX_SCAN_COST = 80;
inline constexpr uint64_t GEO_NEAR_COST = 50;
inline constexpr uint64_t GEO_CENTER_SPHERE_COST = 55;
inline constexpr uint64_t GEO_SHAPE_COST = 58;
inline constexpr uint64_t OR_UNION_COST = 200;

// The probe length of a prefix index that sets none.
inline constexpr uint64_t DEFAULT_PREFIX_PROBE_LENGTH = 16;

// `specs` in catalogue order (load_index_specs).
PlannedQuery plan_query(const bson::Document& filter, std::span<const IndexSpec> specs,
                        const bson::Document* projection);

// plan_query, unless a B-tree index can stand in for `sort` and reading 2 x limit rows is cheaper
// than the plain plan.
PlannedQuery plan_sort_order(const bson::Document& filter, std::span<const IndexSpec> specs,
                             const bson::Document* projection, const bson::Document* sort,
                             std::optional<int64_t> limit);

// Whether every document the filter selects lies inside the index's partial filter, judged from
// the two documents alone (true for an index without one).
bool query_implies_partial_filter(const IndexSpec& spec, const bson::Document& filter);

// The candidate when it is strictly cheaper than the best so far (or there is none), else best.
PlannedQuery keep_cheaper_plan(std::optional<PlannedQuery> best, PlannedQuery candidate);

// A document with a $gt, $gte, $lt or $lte key.
bool is_range_condition(const bson::Value& value);

struct GeoPointArg {
  double longitude = 0;
  double latitude = 0;
};
struct CenterSphereArg {
  double longitude = 0;
  double latitude = 0;
  double radius_radians = 0;
};

// An array of at least two elements whose first two are numbers.
std::optional<GeoPointArg> coordinates_point(const bson::Value& value);
// The $centerSphere of a $geoWithin document: [[lon, lat], radius >= 0].
std::optional<CenterSphereArg> center_sphere_operand(const bson::Document& geo_within);

}  // namespace nimbat::engine
