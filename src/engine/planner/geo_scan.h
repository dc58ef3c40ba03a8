// Geo index scans: the three geometry plans ($near / $nearSphere, $geoWithin $centerSphere,
// $geoIntersects and $geoWithin $geometry) run against a 2dsphere index.
//
// A 2dsphere key row is "{cell}|{id}": the level-30 S2 cell id of the document's point as 16
// uppercase hexadecimal digits, "|", and the document's `_id` key text (the row value repeats the
// `_id` text). The query region becomes S2 cells; each cell's leaf range is read with one bounded
// seek, the documents found are fetched once each and tested against the whole filter, and a near
// scan orders them by distance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/planner/query_plan.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// Runs a GeoNearScan, GeoCenterSphereScan or GeoShapeScan; any other plan fails with Other
// "internal: not a geospatial execution plan".
//   near:          documents within [min, max] metres of the query point (bounds when given),
//                  nearest first (equal distances in row order); a document whose field holds no
//                  point is left out;
//   centre sphere: the documents under the cells bounding the cap that match the filter (the
//                  filter's own $geoWithin decides exactly), in row order;
//   shape:         the same over the plan's cell covering.
Result<std::vector<bson::Document>, EngineError> scan_geo_index(const QueryPlan& plan,
                                                                const Collection& collection,
                                                                const bson::Document& filter);

// The `_id` key texts of the rows of index `index_name` under the cells, each once, in the order
// first met (cells in the order given, rows in key order within a cell). Rows whose key does not
// start with a hexadecimal cell id and "|" are ignored.
Result<std::vector<std::string>, EngineError> scan_geo_cells(const Collection& collection,
                                                             std::string_view index_name,
                                                             const std::vector<uint64_t>& cells);

// The S2 cells bounding a spherical cap around a point (at most four, or the six faces for large
// caps); a radius of 0 or less gives a cap of zero radius.
std::vector<uint64_t> cap_cell_bound(double longitude, double latitude, double radius_metres);

}  // namespace nimbat::engine
