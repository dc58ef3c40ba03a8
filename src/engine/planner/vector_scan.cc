#include "engine/planner/vector_scan.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "engine/collection/document_keys.h"
#include "engine/index/vector_index.h"
#include "engine/planner/executor.h"
#include "engine/planner/plan_streams.h"
#include "engine/query/matcher.h"

namespace nimbat::engine {

Result<std::vector<bson::Document>, EngineError> search_vector_index(
    const Collection& collection, const bson::Document& filter, const VectorIndexSearch& plan) {
  auto query = vector_query_from_filter(filter, plan.field);
  if (!query) return scan_collection(collection, filter);

  // Two passes over the collection: the first gathers only the vectors, the second the hits, so
  // no more than the vectors and the result are held at once.
  VectorIndex index(plan.field, plan.dimensions, plan.metric,
                    HnswSettings{plan.m, plan.ef_construction});
  {
    auto stream = collection_scan_stream(collection, bson::Document());
    while (auto doc = NB_TRY(stream->next())) index.add_document(*doc);
  }
  const bool exact = plan.indexing_method == "flat";
  if (!exact) index.build_graph();
  const auto hits =
      exact ? index.search_exact(query->query, query->k) : index.search(query->query, query->k);
  std::unordered_set<std::string> hit_keys;
  for (const auto& hit : hits) hit_keys.insert(hit.key);

  bson::Document rest;
  for (const auto& entry : filter) {
    if (entry.key != plan.field) rest.append(entry.key, entry.value);
  }
  const CompiledFilter rest_filter = CompiledFilter::compile(rest);
  std::vector<bson::Document> out;
  if (hit_keys.empty()) return out;
  auto stream = collection_scan_stream(collection, bson::Document());
  while (auto doc = NB_TRY(stream->next())) {
    std::string key = NB_TRY(id_to_key_string(*doc));
    if (!hit_keys.contains(key)) continue;
    auto matched = rest_filter.matches(*doc);
    if (!matched) return fail(EngineError::query(std::move(matched).error()));
    if (*matched) out.push_back(std::move(*doc));
  }
  return out;
}

}  // namespace nimbat::engine
