/*
 * Answers geospatial plans from an index whose keys start with an S2 cell id. Each plan is reduced
 * to a list of cells, taken from the plan itself or computed as a bound of a cap, and
 * scan_geo_rows turns every cell into one key range and collects the rows under it. fetch_matching
 * then loads the documents and applies the whole filter, since cells cover more ground than the
 * region asked for. A near plan goes on to measure distances and sort by them, while the others
 * keep row order. The first error ends the scan and is returned in place of partial results.
 */
#include "engine/planner/geo_scan.h"

#include <s2/s1angle.h>
#include <s2/s2cap.h>
#include <s2/s2cell_id.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <unordered_set>
#include <utility>

#include "engine/geo/shape.h"
#include "engine/index/catalogue.h"
#include "engine/index/key_ranges.h"
#include "engine/planner/plan_streams.h"
#include "engine/query/matcher.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

std::string cell_text(uint64_t id) {
  // Zero padding to 16 digits makes text order equal numeric order, which the key ranges rely on.
  // The 17th byte holds the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(id));
  return std::string(buf, 16);
}

// The cell id before the first "|" of a row key: hexadecimal digits of either case with an
// optional leading "+", within 64 bits.
std::optional<uint64_t> row_cell_id(std::string_view key) {
  size_t bar = key.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view digits = key.substr(0, bar);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t id = 0;
  // from_chars takes no leading "+", hence the strip above. Requiring it to stop at the last digit
  // rejects text such as "12G4", and a value over 64 bits comes back as an error code.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// A row of a geo index table: its key and the `_id` key text it names.
struct GeoRow {
  // Kept so that fetch_for_row can be told which row named the document.
  std::string key;
  std::string id_text;
};

// Declared ahead of its definition because near_scan needs it. Each `_id` text comes back once,
// with the key of the first row that held it.
Result<std::vector<GeoRow>, EngineError> scan_geo_rows(const Collection& collection,
                                                       std::string_view index_name,
                                                       const std::vector<uint64_t>& cells);

// The documents the rows name, each tested against the filter. A row whose document is missing
// is damage (see DocumentFetcher::fetch_for_row).
Result<std::vector<bson::Document>, EngineError> fetch_matching(const Collection& collection,
                                                                std::string_view index_name,
                                                                const std::vector<GeoRow>& rows,
                                                                const bson::Document& filter) {
  DocumentFetcher fetcher(collection);
  const std::string key_table = btree_key_table_name(collection.table_name(), index_name);
  const CompiledFilter compiled = CompiledFilter::compile(filter);
  std::vector<bson::Document> out;
  for (const GeoRow& row : rows) {
    auto doc = NB_TRY(fetcher.fetch_for_row(key_table, as_bytes(row.key), row.id_text));
    if (!doc) continue;
    auto matched = compiled.matches(*doc);
    if (!matched) return fail(EngineError::query(std::move(matched).error()));
    if (*matched) out.push_back(std::move(*doc));
  }
  return out;
}

Result<std::vector<bson::Document>, EngineError> near_scan(const Collection& collection,
                                                           const GeoNearScan& plan,
                                                           const bson::Document& filter) {
  auto rows =
      NB_TRY(scan_geo_rows(collection, plan.index_name,
                           cap_cell_bound(plan.longitude, plan.latitude, plan.max_distance)));
  auto docs = NB_TRY(fetch_matching(collection, plan.index_name, rows, filter));
  std::vector<std::pair<double, bson::Document>> kept;
  for (auto& doc : docs) {
    // The filter has passed by now, but the cells reach beyond the cap, so the exact distance is
    // measured from the document's own point.
    auto point = parse_geo_point(get_path_value(doc, plan.field));
    if (!point) continue;
    double d = geo_distance_metres(point->lon, point->lat, plan.longitude, plan.latitude);
    // Both bounds are inclusive: with 100 and 500, distances of 100 and 500 stay and 99.9 is
    // dropped.
    if (plan.min_distance && d < *plan.min_distance) continue;
    if (d > plan.max_distance) continue;
    kept.emplace_back(d, std::move(doc));
  }
  // Stability keeps equal distances in row order; only the distance is compared.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<bson::Document> out;
  out.reserve(kept.size());
  for (auto& [d, doc] : kept) out.push_back(std::move(doc));
  return out;
}

}  // namespace

std::vector<uint64_t> cap_cell_bound(double longitude, double latitude, double radius_metres) {
  const UnitVector u = unit_vector(longitude, latitude);
  const S2Point center = S2Point(u.x, u.y, u.z).Normalize();
  // Dividing metres by the earth's radius gives the cap's angle, so a radius equal to
  // EARTH_RADIUS_METRES is 1 radian. Pi already covers the whole sphere, so larger radii stop
  // there.
  double radians =
      radius_metres > 0 ? std::min(radius_metres / EARTH_RADIUS_METRES, std::numbers::pi) : 0.0;
  if (std::isnan(radians)) radians = 0.0;
  const S2Cap cap(center, S1Angle::Radians(radians));
  std::vector<S2CellId> cells;
  cap.GetCellUnionBound(&cells);
  std::vector<uint64_t> out;
  out.reserve(cells.size());
  for (const auto& c : cells) out.push_back(c.id());
  return out;
}

Result<std::vector<std::string>, EngineError> scan_geo_cells(const Collection& collection,
                                                             std::string_view index_name,
                                                             const std::vector<uint64_t>& cells) {
  std::vector<GeoRow> rows = NB_TRY(scan_geo_rows(collection, index_name, cells));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (GeoRow& row : rows) out.push_back(std::move(row.id_text));
  return out;
}

namespace {

Result<std::vector<GeoRow>, EngineError> scan_geo_rows(const Collection& collection,
                                                       std::string_view index_name,
                                                       const std::vector<uint64_t>& cells) {
  TarnCursor cursor =
      collection.backend().open_cursor(btree_key_table_name(collection.table_name(), index_name));
  std::unordered_set<std::string> seen;
  std::vector<GeoRow> out;
  for (uint64_t cell : cells) {
    // Zero has no lowest set bit: lsb - 1 would wrap and the range would run from 1 to the largest
    // id, reading nearly the whole index.
    if (cell == 0) continue;
    // The lowest set bit of an S2 id marks its level, and the leaf cells beneath lie within lsb -
    // 1 on either side. For 1000000000000000 (hex) lsb is the id itself, giving 0000000000000001
    // to 1FFFFFFFFFFFFFFF; a leaf cell has lsb 1 and covers only itself.
    const uint64_t lsb = cell & (~cell + 1);
    const uint64_t low = cell - (lsb - 1);
    const uint64_t high = cell + (lsb - 1);
    const std::string start = cell_text(low) + "|";
    // The end is the successor of the prefix, not the prefix itself, so rows of the last leaf cell
    // are included whatever `_id` text follows the "|".
    const auto end = prefix_successor(cell_text(high) + "|");
    NB_CHECK(cursor.seek(tarn::Bound::included(as_bytes(start)),
                         end ? tarn::Bound::excluded(as_bytes(*end)) : tarn::Bound::unbounded()));
    while (true) {
      if (auto stepped = cursor.next(); !stepped) {
        // Not found means this cell's range is used up; the same cursor is then seeked to the next
        // cell.
        if (stepped.error().is_not_found()) break;
        return fail(EngineError(std::move(stepped).error()));
      }
      // Counted before the key is checked, so skipped rows count as examined too.
      ReadTally::count_keys();
      std::string key = NB_TRY(cursor.get_key_str());
      auto id = row_cell_id(key);
      // The range compares text, so a short key can fall inside it: "1A|x" sorts between the
      // bounds of the example above, yet its id 1A is below low.
      if (!id || *id < low) continue;
      if (*id > high) break;
      std::string value = NB_TRY(cursor.get_value_str());
      // A document may have several rows, or lie under overlapping cells; remembering `_id` texts
      // across all cells keeps it from being returned twice.
      if (seen.insert(value).second) out.push_back(GeoRow{std::move(key), std::move(value)});
    }
  }
  return out;
}

}  // namespace

Result<std::vector<bson::Document>, EngineError> scan_geo_index(const QueryPlan& plan,
                                                                const Collection& collection,
                                                                const bson::Document& filter) {
  if (const auto* near = plan.get_if<GeoNearScan>()) return near_scan(collection, *near, filter);
  if (const auto* sphere = plan.get_if<GeoCenterSphereScan>()) {
    auto rows = NB_TRY(
        scan_geo_rows(collection, sphere->index_name,
                      cap_cell_bound(sphere->longitude, sphere->latitude, sphere->radius_meters)));
    return fetch_matching(collection, sphere->index_name, rows, filter);
  }
  if (const auto* shape = plan.get_if<GeoShapeScan>()) {
    auto rows = NB_TRY(scan_geo_rows(collection, shape->index_name, shape->cells));
    return fetch_matching(collection, shape->index_name, rows, filter);
  }
  return fail(EngineError::other("internal: not a geospatial execution plan"));
}

}  // namespace nimbat::engine
