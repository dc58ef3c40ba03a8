// The plans the query planner chooses between and the executor runs.
//
// A QueryPlan is one of thirteen kinds. Every index kind names its index; the B-tree kinds also
// carry a copy of the index's key pattern. Plans own all their texts and documents, so a
// plan outlives the filter and the index definitions it was made from.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bson/value.h"

namespace nimbat::engine {

// The kind numbers are part of the explain output's vocabulary; keep them in this order.
enum class PlanKind : uint8_t {
  CollectionScan = 0,
  IndexRangeScan = 1,
  IndexEqualitySeek = 2,
  CoveringIndexScan = 3,
  SortedIndexScan = 4,
  VectorIndexSearch = 5,
  BitmapIndexScan = 6,
  TextIndexSearch = 7,
  PrefixIndexScan = 8,
  GeoNearScan = 9,
  GeoCenterSphereScan = 10,
  GeoShapeScan = 11,
  OrUnion = 12,
};

struct CollectionScan {};

struct IndexRangeScan {
  std::string index_name;
  bson::Document keys;
};

struct IndexEqualitySeek {
  std::string index_name;
  bson::Document keys;
  bson::Document equality;  // {first key field: equality value}
};

struct CoveringIndexScan {
  std::string index_name;
  bson::Document keys;
  bson::Document projection;
  std::optional<bson::Document> equality;  // absent for a range
};

struct SortedIndexScan {
  std::string index_name;
  bson::Document keys;
  int64_t limit = 1;  // > 0
  bool reverse = false;
};

struct VectorIndexSearch {
  std::string index_name;
  std::string field;
  uint64_t dimensions = 0;
  std::string metric;
  std::string indexing_method;
  std::optional<uint64_t> m;
  std::optional<uint64_t> ef_construction;
};

struct BitmapIndexScan {
  std::string index_name;
  std::string field;
};

struct TextIndexSearch {
  std::string index_name;
  std::vector<std::string> fields;
};

struct PrefixIndexScan {
  std::string index_name;
  bson::Document keys;
  uint64_t prefix_length = 0;
};

// Distances are metres.
struct GeoNearScan {
  std::string index_name;
  std::string field;
  double longitude = 0;
  double latitude = 0;
  double max_distance = 0;
  std::optional<double> min_distance;
};

struct GeoCenterSphereScan {
  std::string index_name;
  std::string field;
  double longitude = 0;
  double latitude = 0;
  double radius_meters = 0;
};

struct GeoShapeScan {
  std::string index_name;
  std::string field;
  std::vector<uint64_t> cells;  // S2 cell ids covering the query shape
};

struct QueryPlan;

struct OrUnion {
  std::vector<QueryPlan> branches;  // never a CollectionScan
};

struct QueryPlan {
  using Variant =
      std::variant<CollectionScan, IndexRangeScan, IndexEqualitySeek, CoveringIndexScan,
                   SortedIndexScan, VectorIndexSearch, BitmapIndexScan, TextIndexSearch,
                   PrefixIndexScan, GeoNearScan, GeoCenterSphereScan, GeoShapeScan, OrUnion>;
  Variant value;

  PlanKind kind() const { return static_cast<PlanKind>(value.index()); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
};

inline constexpr uint64_t COLLECTION_SCAN_COST = std::numeric_limits<uint64_t>::max();

// The planner's answer: what to run, why (the explain text), and what it costs (lower wins).
struct PlannedQuery {
  std::string reason;
  QueryPlan plan;
  uint64_t cost = COLLECTION_SCAN_COST;
};

// The stage name explain reports for a plan ("COLLSCAN", "IXSCAN", ...).
std::string_view plan_stage_name(const QueryPlan& plan);
// The index a plan reads, or nullopt for a collection scan and a union.
std::optional<std::string_view> plan_index_name(const QueryPlan& plan);

}  // namespace nimbat::engine
