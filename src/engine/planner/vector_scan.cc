#include "engine/planner/vector_scan.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "engine/index/vector_index.h"
#include "engine/planner/executor.h"
#include "engine/planner/plan_streams.h"
#include "engine/query/matcher.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"

namespace nimbat::engine {

namespace {

// The hits that also pass the rest of the filter (every entry but the vector field's).
class RestFilter {
 public:
  RestFilter(const bson::Document& filter, std::string_view field) {
    bson::Document rest;
    for (const auto& entry : filter) {
      if (entry.key != field) rest.append(entry.key, entry.value);
    }
    compiled_ = CompiledFilter::compile(rest);
  }
  Result<bool, EngineError> matches(const bson::Document& doc) const {
    auto matched = compiled_.matches(doc);
    if (!matched) return fail(EngineError::query(std::move(matched).error()));
    return *matched;
  }

 private:
  CompiledFilter compiled_;
};

// Inside a buffered transaction the collection's scan shows the transaction's own writes, which
// no snapshot holds: two passes over the scan, and no cache.
Result<std::vector<bson::Document>, EngineError> search_buffered(const Collection& collection,
                                                                 const bson::Document& filter,
                                                                 const VectorIndexSearch& plan,
                                                                 const VectorFilterQuery& query) {
  VectorIndex index(plan.field, plan.dimensions, plan.metric,
                    HnswSettings{plan.m, plan.ef_construction});
  {
    auto stream = collection_scan_stream(collection, bson::Document());
    while (auto doc = NB_TRY(stream->next())) index.add_document(*doc);
  }
  std::vector<VectorHit> hits;
  if (plan.indexing_method == "flat") {
    hits = index.search_exact(query.query, query.k);
  } else if (query.query.size() == plan.dimensions) {
    index.build_graph();
    hits = index.search(query.query, query.k);
  }
  std::unordered_set<std::string> hit_keys;
  for (const auto& hit : hits) hit_keys.insert(hit.key);
  std::vector<bson::Document> out;
  if (hit_keys.empty()) return out;
  const RestFilter rest(filter, plan.field);
  auto stream = collection_scan_stream(collection, bson::Document());
  while (auto doc = NB_TRY(stream->next())) {
    std::string key = NB_TRY(id_to_key_string(*doc));
    if (hit_keys.contains(key) && NB_TRY(rest.matches(*doc))) out.push_back(std::move(*doc));
  }
  return out;
}

}  // namespace

// One cache for the process: collections are opened per operation, so the indexes must outlive
// them. An entry's generation is its table's content fingerprint, so it is served only while the
// table holds exactly the documents it was built from, whoever wrote to the table since.
VectorIndexCache& vector_index_cache() {
  static VectorIndexCache cache;
  return cache;
}

Result<std::vector<bson::Document>, EngineError> search_vector_index(
    const Collection& collection, const bson::Document& filter, const VectorIndexSearch& plan) {
  auto query = vector_query_from_filter(filter, plan.field);
  if (!query) return scan_collection(collection, filter);
  const TarnBackend& backend = collection.backend();
  if (backend.in_transaction()) return search_buffered(collection, filter, plan, *query);

  // Everything below reads one snapshot: the fingerprint, the vectors (only when the cache has no
  // index for this fingerprint) and the hit documents.
  auto snapshot = backend.read_snapshot();
  if (!snapshot) return fail(EngineError(std::move(snapshot).error()));
  auto fingerprint = snapshot->fingerprint(collection.table_name());
  if (!fingerprint) return fail(EngineError(std::move(fingerprint).error()));
  std::vector<bson::Document> out;
  if (!*fingerprint) return out;

  const VectorIndexCacheKey key{table_cache_key(collection.backend(), collection.table_name()),
                                plan.field,
                                plan.dimensions,
                                plan.metric,
                                HnswSettings{plan.m, plan.ef_construction},
                                std::move(**fingerprint)};
  auto read_vectors = [&]() -> Result<VectorIndex, EngineError> {
    VectorIndex index(plan.field, plan.dimensions, plan.metric, key.settings);
    auto rows = snapshot->rows(collection.table_name());
    if (!rows) return fail(EngineError(std::move(rows).error()));
    if (!*rows) return index;
    while (true) {
      auto row = (*rows)->next();
      if (!row) return fail(EngineError(backend_error_from_storage_error(row.error())));
      if (!*row) break;
      index.add_document(NB_TRY(document_from_bytes((*row)->value)));
    }
    return index;
  };
  // Exact searches never build a graph; graph searches build it once per fingerprint.
  const std::vector<VectorHit> hits =
      NB_TRY(search_cached_vector_index(vector_index_cache(), key, query->query, query->k,
                                        plan.indexing_method == "flat", read_vectors));

  // The hits in collection (key) order, each fetched by its key.
  std::vector<std::string> hit_keys;
  for (const auto& hit : hits) hit_keys.push_back(hit.key);
  std::sort(hit_keys.begin(), hit_keys.end());
  hit_keys.erase(std::unique(hit_keys.begin(), hit_keys.end()), hit_keys.end());
  const RestFilter rest(filter, plan.field);
  for (const std::string& hit_key : hit_keys) {
    auto doc = NB_TRY(collection.get_document(*snapshot, as_bytes(hit_key)));
    if (doc) ReadTally::count_document();
    // The hits were read from this snapshot's rows (the cache entry is keyed by its fingerprint),
    // so a hit without its document is damage.
    if (!doc) {
      return fail(EngineError(BackendError::corrupted("vector search hit '" + hit_key +
                                                      "' is missing from table '" +
                                                      collection.table_name() + "'")));
    }
    if (NB_TRY(rest.matches(*doc))) out.push_back(std::move(*doc));
  }
  return out;
}

}  // namespace nimbat::engine
