// Vector search: an in-memory index of the vectors found at one path of a set of documents,
// searched exactly (every vector compared) or through its HNSW graph.
//
// Nothing is stored for a vector index; it is built from documents. Building is deterministic, so
// `VectorIndexCache` keeps built indexes keyed by collection, field, settings and the collection's
// write generation and hands them out while the collection is unchanged: a cached index answers
// exactly what a fresh one would. Exact searches never build a graph.
//
// Metrics: "cosine" (the exact, case-sensitive name) compares unit vectors by dot product;
// "euclidean" uses the squared Euclidean distance; any other name compares the raw vectors by dot
// product. Scores: euclidean 1 / (1 + distance), else (1 + q.v) / 2 clamped to [0, 1]. All
// arithmetic is single precision with a fixed summation order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/error/query_error.h"
#include "engine/index/hnsw.h"

namespace nimbat::engine {

// ---- metrics ----

// The vector as it is compared: scaled to unit length for "cosine" (a zero vector stays as is),
// copied unchanged for every other metric.
std::vector<float> prepare_vector(std::string_view metric, std::span<const float> vector);
// Similarity score of a distance, in [0, 1].
float vector_score(std::string_view metric, float distance);

// ---- reading vectors ----

// The numbers of an array as single-precision floats, when it has exactly `dimension` elements and
// every element is a Double, Int32 or Int64; nullopt otherwise.
std::optional<std::vector<float>> read_vector(const bson::Value* value, size_t dimension);
// The key text under which vector search reports a document: only an ObjectId, String, Int32 or
// Int64 `_id` has one.
std::optional<std::string> vector_key_text(const bson::Document& doc);

// ---- the index ----

struct VectorHit {
  std::string key;
  float score = 0;
  bool operator==(const VectorHit&) const = default;
};

class VectorIndex {
 public:
  VectorIndex(std::string path, size_t dimension, std::string metric, HnswSettings settings = {});
  // Builds from documents in order (no graph yet; see build_graph).
  static VectorIndex from_documents(std::span<const bson::Document> documents,
                                    std::string_view path, size_t dimension, std::string metric,
                                    HnswSettings settings = {});

  // Adds a document's vector as the next node. Documents without a key text or without a vector of
  // the right form at the path are skipped (false). A key text seen before retires the earlier node
  // (its key text becomes empty), so of several documents with one key text only the last counts.
  bool add_document(const bson::Document& doc);
  // Builds (or rebuilds) the graph over the live nodes.
  void build_graph();

  // Graph search: the nearest min(k, found) nodes of a walk of width max(k, ef) (ef defaults to
  // 64), by decreasing score. Empty when the query's length is not the dimension. Uses the built
  // graph, or builds a temporary one when none is current.
  std::vector<VectorHit> search(std::span<const float> query, size_t k,
                                std::optional<size_t> ef = std::nullopt) const;
  // Every live node compared with the query; the k best by decreasing score, ties in node order.
  std::vector<VectorHit> search_exact(std::span<const float> query, size_t k) const;

  const std::string& path() const { return path_; }
  size_t dimension() const { return dimension_; }
  const std::string& metric() const { return metric_; }
  const HnswSettings& settings() const { return settings_; }
  const std::vector<std::string>& node_keys() const { return node_keys_; }
  const std::vector<float>& prepared() const { return prepared_; }
  size_t live_count() const { return key_numbers_.size(); }
  // Whether build_graph ran after the last added node (the graph itself is absent when there is no
  // node or the dimension is 0).
  bool graph_current() const { return graph_current_; }
  const HnswGraph* graph() const { return graph_current_ && graph_ ? &*graph_ : nullptr; }
  size_t memory_bytes() const;

 private:
  std::vector<VectorHit> hits_from(std::span<const HnswNeighbor> pairs) const;

  std::string path_;
  size_t dimension_;
  std::string metric_;
  HnswSettings settings_;
  // Node vectors are kept only in their prepared form: that is all searches and the graph read.
  std::vector<std::string> node_keys_;
  std::vector<float> prepared_;
  std::unordered_map<std::string, uint32_t> key_numbers_;
  std::optional<HnswGraph> graph_;
  bool graph_current_ = false;
};

// ---- the $vectorSearch stage ----

struct VectorSearchStage {
  std::string path;
  std::vector<float> query_vector;
  int64_t limit = 10;
  int64_t num_candidates = 10;
  std::string metric = "cosine";
  std::string score_field = "_vectorScore";
  std::optional<bson::Document> filter;
  bool exact = false;
};

// Reads the value of a `$vectorSearch` stage. Options of another type than expected count as
// absent. Query vector elements that are numbers (Double, Int32, Int64) are converted to single
// precision; other elements are dropped.
Result<VectorSearchStage, QueryError> parse_vector_search_stage(const bson::Document& stage);

struct ScoredDocument {
  bson::Document document;
  float score = 0;
};

// Searches the vectors at `path` of the given documents. Returns copies of the documents whose key
// text is a hit, by decreasing score (ties in input order); documents sharing a hit's key text all
// appear. Not cut to k.
Result<std::vector<ScoredDocument>, QueryError> vector_search_collection(
    std::span<const bson::Document> documents, std::string_view path, std::span<const float> query,
    size_t k, std::string_view metric, bool exact);

// ---- vector queries in find filters ----

// The query a filter field holds for a vector plan: {field: [numbers]} (k 10), or
// {field: {"$near" | "$vector": [numbers], "$k" | "$limit": n}} (k = max(n, 1); a non-integer count
// gives 10). Number elements may be Double, Int32 or Int64. nullopt when the field holds no vector
// query: the plan then scans the collection with the whole filter.
struct VectorFilterQuery {
  std::vector<float> query;
  uint64_t k = 10;
};
std::optional<VectorFilterQuery> vector_query_from_filter(const bson::Document& filter,
                                                          std::string_view field);

// ---- the cache of built indexes ----

// What a built index depends on. `generation` is the fingerprint of the collection table's
// contents: any committed write to the collection changes it, so an entry is never served for
// documents it was not built from.
struct VectorIndexCacheKey {
  std::string table;  // the collection's table
  std::string field;
  size_t dimension = 0;
  std::string metric;
  HnswSettings settings;
  std::string generation;
  bool operator==(const VectorIndexCacheKey&) const = default;
};

class VectorIndexCache {
 public:
  static constexpr size_t DEFAULT_BUDGET_BYTES = size_t{256} << 20;

  // Keeps entries while their estimated size stays within the budget (the most recent one always).
  explicit VectorIndexCache(size_t budget_bytes = DEFAULT_BUDGET_BYTES)
      : budget_bytes_(budget_bytes) {}

  using Builder = std::function<Result<VectorIndex, EngineError>()>;

  // The index for the key: the cached one when present (with a graph when `need_graph`), else the
  // one `build` makes (over the key's field, dimension, metric and settings), which is then cached
  // in place of any entry for an older generation of the same collection, field and settings.
  // `build`'s error is returned unchanged and nothing is cached. The build runs without the cache's
  // lock held.
  Result<std::shared_ptr<const VectorIndex>, EngineError> get_or_build(
      const VectorIndexCacheKey& key, bool need_graph, const Builder& build);

  // Drops every entry of a collection table (e.g. when it is dropped or renamed).
  void forget_table(std::string_view table);
  void clear();
  size_t size() const;
  // How many indexes or graphs get_or_build has built (its misses), since construction.
  size_t builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    VectorIndexCacheKey key;
    std::shared_ptr<const VectorIndex> index;
    size_t bytes = 0;
  };
  std::shared_ptr<const VectorIndex> find_locked(const VectorIndexCacheKey& key);
  void store_locked(const VectorIndexCacheKey& key, std::shared_ptr<const VectorIndex> index);

  size_t budget_bytes_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // GUARDED_BY(mu_); most recently used first
  std::atomic<size_t> builds_{0};
};

// A vector plan's search: the hits for `query` among the documents `build` reads, through the
// cache. Exact when `exact`, else through the graph. A query whose length is not the key's
// dimension finds nothing (and reads nothing).
Result<std::vector<VectorHit>, EngineError> search_cached_vector_index(
    VectorIndexCache& cache, const VectorIndexCacheKey& key, std::span<const float> query, size_t k,
    bool exact, const VectorIndexCache::Builder& build);

}  // namespace nimbat::engine
