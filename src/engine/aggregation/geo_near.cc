// $geoNear: the documents with a point at "key", nearest to "near" first, each with its distance
// in metres (times "distanceMultiplier") written at "distanceField".
//
// With a source, a 2d/2dsphere index on "key" answers without reading the input stream; the
// source is given the filter the input was read with, and the distance bounds, so its answer is
// the one the stream would give. Without a source or such an index the stage drains its input and
// measures every document itself.
#include <algorithm>
#include <cmath>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "engine/aggregation/source_filter.h"
#include "engine/aggregation/source_stages.h"
#include "engine/aggregation/stage_values.h"
#include "engine/geo/shape.h"
#include "engine/query/matcher.h"
#include "engine/values/document_paths.h"
#include "engine/values/numbers.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

// The stage's options; a value of another type than expected counts as absent.
struct GeoNearOptions {
  const Value* near = nullptr;
  std::optional<std::string> distance_field;
  std::string key = "location";
  double distance_multiplier = 1.0;
  std::optional<std::string> include_locs;
  std::optional<double> max_distance;
  std::optional<double> min_distance;
  std::optional<int64_t> limit;
  const Document* query = nullptr;
};

// A distance in metres: any number (an Int32 too, as a whole number in a driver's request is).
std::optional<double> distance_option(const Value* v) { return number_as_double(v); }

std::optional<std::string> string_option(const Document& spec, std::string_view key) {
  const Value* v = spec.get(key);
  if (v && v->is<std::string>()) return v->as<std::string>();
  return std::nullopt;
}

GeoNearOptions read_options(const Document& spec) {
  GeoNearOptions o;
  o.near = spec.get("near");
  o.distance_field = string_option(spec, "distanceField");
  if (auto key = string_option(spec, "key")) o.key = std::move(*key);
  if (auto multiplier = number_as_double(spec.get("distanceMultiplier"))) {
    o.distance_multiplier = *multiplier;
  }
  o.include_locs = string_option(spec, "includeLocs");
  o.max_distance = distance_option(spec.get("maxDistance"));
  o.min_distance = distance_option(spec.get("minDistance"));
  if (const Value* l = spec.get("limit")) o.limit = stage_count(*l);
  if (const Value* q = spec.get("query")) o.query = q->as_document();
  return o;
}

// Writes the distance and, when asked, a copy of the location; failures of these writes are not
// the stage's concern (set_path_value makes room for them).
void annotate(Document& doc, const GeoNearOptions& o, const std::string& distance_field,
              double distance) {
  set_path_value(doc, distance_field, Value(distance * o.distance_multiplier));
  if (!o.include_locs) return;
  if (const Value* location = read_path_value(doc, o.key)) {
    Value copy = *location;
    set_path_value(doc, *o.include_locs, std::move(copy));
  }
}

// The index answer, or none when the source has no index for the key (or fails: the stage then
// measures the input itself).
std::optional<std::vector<Document>> from_source(const GeoNearOptions& o, const GeoPoint& near,
                                                 const PipelineOptions& options) {
  const std::optional<Document> filter = combined_source_filter(options.source_filter, o.query);
  std::optional<uint64_t> limit;
  if (o.limit && *o.limit >= 0) limit = static_cast<uint64_t>(*o.limit);
  auto answer =
      options.source->near_search(options.source_collection, o.key, limit, o.max_distance,
                                  o.min_distance, near.lon, near.lat, filter ? &*filter : nullptr);
  if (!answer || !*answer) return std::nullopt;
  const std::string distance_field = o.distance_field.value_or("dist");
  std::vector<Document> out;
  out.reserve((*answer)->size());
  for (auto& [doc, distance] : **answer) {
    annotate(doc, o, distance_field, distance);
    out.push_back(std::move(doc));
  }
  return out;
}

struct Measured {
  double distance;
  size_t position;  // in the input, which breaks ties
  bool operator<(const Measured& other) const {
    return distance != other.distance ? distance < other.distance : position < other.position;
  }
};

Result<DocumentStreamPtr, QueryError> in_stream(DocumentStreamPtr input, const GeoNearOptions& o) {
  std::vector<Document> docs = NB_TRY(collect_document_stream(std::move(input)));
  if (!o.near) return fail(QueryError::missing_field("$geoNear.near required"));
  const std::optional<GeoPoint> near = parse_geo_point(o.near);
  if (!near) {
    return fail(QueryError::invalid_stage("$geoNear.near must be a GeoJSON Point or [lon, lat]"));
  }
  if (!o.distance_field) return fail(QueryError::missing_field("$geoNear.distanceField required"));
  if (path_nests_too_deep(*o.distance_field) ||
      (o.include_locs && path_nests_too_deep(*o.include_locs))) {
    return fail(QueryError::invalid_stage(too_deep_path_text("$geoNear field path")));
  }
  const std::optional<CompiledFilter> query =
      o.query ? std::optional(CompiledFilter::compile(*o.query)) : std::nullopt;

  // With a limit k only the k nearest so far are kept (a max-heap); a negative limit keeps all.
  const bool bounded = o.limit && *o.limit >= 0;
  const size_t k = bounded ? static_cast<size_t>(*o.limit) : 0;
  std::priority_queue<Measured> nearest;
  std::vector<Measured> kept;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (query) {
      auto matched = query->matches(docs[i]);
      if (!matched || !*matched) continue;
    }
    const std::optional<GeoPoint> point = parse_geo_point(read_path_value(docs[i], o.key));
    if (!point) continue;
    const double d = geo_distance_metres(point->lon, point->lat, near->lon, near->lat);
    // A point given as NaN has no distance (and no place in the order).
    if (std::isnan(d)) continue;
    if ((o.max_distance && d > *o.max_distance) || (o.min_distance && d < *o.min_distance)) {
      continue;
    }
    if (!bounded) {
      kept.push_back({d, i});
      continue;
    }
    if (k == 0) continue;
    if (nearest.size() < k) {
      nearest.push({d, i});
    } else if (Measured{d, i} < nearest.top()) {
      nearest.pop();
      nearest.push({d, i});
    }
  }
  for (; !nearest.empty(); nearest.pop()) kept.push_back(nearest.top());
  std::sort(kept.begin(), kept.end());

  std::vector<Document> out;
  out.reserve(kept.size());
  for (const Measured& m : kept) {
    Document& doc = docs[m.position];
    annotate(doc, o, *o.distance_field, m.distance);
    out.push_back(std::move(doc));
  }
  return vec_stream(std::move(out));
}

}  // namespace

Result<DocumentStreamPtr, QueryError> run_geo_near_stage(DocumentStreamPtr input,
                                                         const bson::Value& spec,
                                                         const PipelineOptions& options) {
  const Document* d = spec.as_document();
  if (!d) return fail(QueryError::invalid_stage("$geoNear requires document"));
  const GeoNearOptions o = read_options(*d);
  if (options.source && o.near) {
    if (const std::optional<GeoPoint> near = parse_geo_point(o.near)) {
      if (auto served = from_source(o, *near, options)) return vec_stream(std::move(*served));
    }
  }
  return in_stream(std::move(input), o);
}

}  // namespace nimbat::engine
