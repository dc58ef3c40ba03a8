/*
 * Answers a filter through one bitmap index: the filter's value for the indexed field becomes key
 * ranges, and the documents behind those rows are fetched and tested against the residual filter.
 * The ranges only narrow the candidates, so wherever none can be drawn a collection scan with the
 * same residual stands in, at the cost of reading more and returning `_id` order.
 */
#include "engine/planner/bitmap_index.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "engine/index/catalogue.h"
#include "engine/planner/executor.h"
#include "engine/planner/scan_ranges.h"
#include "engine/values/document_keys.h"

namespace nimbat::engine {

namespace {

// A Double fails this test and is no document either, so 5.0 ends in a collection scan while Int32
// 5 seeks its rows.
bool is_direct_lookup_value(const bson::Value& v) {
  return v.is<std::string>() || v.is<bool>() || v.is<int32_t>() || v.is<int64_t>();
}

}  // namespace

Result<std::vector<bson::Document>, EngineError> scan_bitmap_index(Collection& collection,
                                                                   const bson::Document& filter,
                                                                   std::string_view index_name,
                                                                   std::string_view field) {
  return scan_bitmap_index(collection, filter, filter, index_name, field);
}

Result<std::vector<bson::Document>, EngineError> scan_bitmap_index(
    Collection& collection, const bson::Document& lookup_filter, const bson::Document& residual,
    std::string_view index_name, std::string_view field) {
  IndexSpecList specs = NB_TRY(load_index_specs(collection));
  const IndexSpec* spec = nullptr;
  for (const IndexSpec& s : *specs) {
    if (s.name == index_name) spec = &s;
  }
  const bson::Value* v = lookup_filter.get(field);
  if (!spec || spec->keys.empty() || !v) return scan_collection(collection, residual);

  std::vector<KeyRange> ranges;
  if (is_direct_lookup_value(*v)) {
    ranges = NB_TRY(first_field_equality_ranges(spec->keys, *v, nullptr));
  } else {
    // Only $in supplies ranges; for {$in: [1, 2], $ne: 2} the rows of both values are read, and
    // $ne is left to the residual.
    const bson::Document* d = v->as_document();
    const bson::Value* in = d ? d->get("$in") : nullptr;
    const bson::Array* elements = in ? in->as_array() : nullptr;
    // A BSON regex element selects the strings it matches, which no key seek finds.
    const bool has_regex =
        elements && std::any_of(elements->begin(), elements->end(),
                                [](const bson::Value& e) { return e.is<bson::Regex>(); });
    if (!elements || has_regex) return scan_collection(collection, residual);
    ranges = NB_TRY(first_field_in_ranges(spec->keys, *elements, nullptr));
  }

  auto stream =
      index_fetch_stream(collection, btree_key_table_name(collection.table_name(), index_name),
                         std::move(ranges), tarn::Direction::Forward, residual);
  std::unordered_set<std::string> seen;
  std::vector<bson::Document> out;
  while (auto doc = NB_TRY(stream->next())) {
    // The key must be built before the document is moved out. A repeat is dropped, so the first
    // hit keeps its place in the order.
    std::string key = NB_TRY(id_to_key_string(*doc));
    if (seen.insert(std::move(key)).second) out.push_back(std::move(*doc));
  }
  return out;
}

}  // namespace nimbat::engine
