/*
 * Turns numeric arrays found in documents into rows of floats and answers nearest-vector queries
 * over them, either by comparing every row or by walking an HNSW graph. Documents pass through key
 * and vector extraction, are prepared for the metric and become numbered nodes; a query gets the
 * same preparation, and distances become scores at the end. The node number ties the key texts,
 * the float rows and the graph together, so nodes are appended and never removed. Adding a node
 * makes the graph stale until it is built again. The cache shares finished indexes as const
 * objects, which lets searches run without its lock.
 */
#include "engine/index/vector_index.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "engine/values/document_keys.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

constexpr std::string_view COSINE = "cosine";
constexpr std::string_view EUCLIDEAN = "euclidean";

// Every name except "euclidean" selects the dot product, so "Cosine" with a capital does too, but
// without unit scaling. Graph building and both searches must ask this same function, or their
// distances would not be comparable.
bool uses_dot(std::string_view metric) { return metric != EUCLIDEAN; }

// Double to single precision; magnitudes beyond the float range become infinities rather than
// relying on an out-of-range conversion.
float to_f32(double d) {
  // 1e39 becomes infinity here, while NaN and values already infinite skip this branch and go
  // through the plain cast.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// A Double, Int32 or Int64 as a float; nullopt for any other value.
std::optional<float> number_to_f32(const bson::Value& v) {
  if (const double* d = v.get_if<double>()) return to_f32(*d);
  if (const int32_t* i = v.get_if<int32_t>()) return static_cast<float>(*i);
  if (const int64_t* i = v.get_if<int64_t>()) return static_cast<float>(*i);
  return std::nullopt;
}

// A Double is no integer option, even an integral one: 5.0 gives nullopt, and the caller's default
// applies.
std::optional<int64_t> integer_option(const bson::Value* v) {
  if (!v) return std::nullopt;
  if (const int64_t* i = v->get_if<int64_t>()) return *i;
  if (const int32_t* i = v->get_if<int32_t>()) return *i;
  return std::nullopt;
}

// The result points into `doc`, so it must not outlive it. Null stands for an absent option as
// well as for one of another type.
const std::string* string_option(const bson::Document& doc, std::string_view key) {
  const bson::Value* v = doc.get(key);
  return v ? v->as_string() : nullptr;
}

bool better_hit(const VectorHit& a, const VectorHit& b) { return a.score > b.score; }

}  // namespace

// ---- metrics ----

std::vector<float> prepare_vector(std::string_view metric, std::span<const float> vector) {
  std::vector<float> out(vector.begin(), vector.end());
  if (metric != COSINE) return out;
  // The negated dot product of a vector with itself sums the squares in the fixed order.
  float sum_squares = -hnsw_distance(out.data(), out.data(), out.size(), true);
  // Dividing by a zero norm would fill the vector with NaN. Squares too small for a float can also
  // sum to zero, and such a vector stays unscaled too.
  if (sum_squares == 0) return out;
  float norm = std::sqrt(sum_squares);
  // For {3, 4} the sum is 25 and the norm 5, which leaves {0.6, 0.8}.
  for (float& x : out) x /= norm;
  return out;
}

// For the dot metrics `distance` is the negated product, so -1 scores 1 and 0 scores 0.5. For
// euclidean it is the squared distance, hence the root: 9 gives 1 / (1 + 3) = 0.25.
float vector_score(std::string_view metric, float distance) {
  if (metric == EUCLIDEAN) {
    float d = std::isnan(distance) ? 0.0f : std::max(distance, 0.0f);
    return std::min(1.0f / (1.0f + std::sqrt(d)), 1.0f);
  }
  float score = (1.0f - distance) / 2.0f;
  // A NaN (a vector holding NaN) is not a similarity; it ranks last.
  if (std::isnan(score)) return 0.0f;
  // Raw dot products are not bound to [-1, 1]: a product of 5 gives 3 before the clamp and 1 after
  // it, so all products of 1 or more tie.
  return std::clamp(score, 0.0f, 1.0f);
}

// ---- reading vectors ----

std::optional<std::vector<float>> read_vector(const bson::Value* value, size_t dimension) {
  if (!value) return std::nullopt;
  const bson::Array* array = value->as_array();
  if (!array || array->size() != dimension) return std::nullopt;
  std::vector<float> out;
  out.reserve(dimension);
  for (const bson::Value& element : *array) {
    std::optional<float> x = number_to_f32(element);
    // One unusable element rejects the whole vector. Leaving it out would make the row shorter
    // than `dimension` and shift every later row in `prepared_`.
    if (!x) return std::nullopt;
    out.push_back(*x);
  }
  return out;
}

// A document without a key text gets no node, and vector_search_collection cannot match it to a
// hit either.
std::optional<std::string> vector_key_text(const bson::Document& doc) {
  const bson::Value* id = doc.get("_id");
  if (!id) return std::nullopt;
  switch (id->kind()) {
    case bson::Kind::ObjectId:
    case bson::Kind::String:
    case bson::Kind::Int32:
    case bson::Kind::Int64:
      return id_value_to_key_string(*id);
    default:
      return std::nullopt;
  }
}

// ---- the index ----

VectorIndex::VectorIndex(std::string path, size_t dimension, std::string metric,
                         HnswSettings settings)
    : path_(std::move(path)),
      dimension_(dimension),
      metric_(std::move(metric)),
      settings_(settings) {}

VectorIndex VectorIndex::from_documents(std::span<const bson::Document> documents,
                                        std::string_view path, size_t dimension, std::string metric,
                                        HnswSettings settings) {
  VectorIndex index(std::string(path), dimension, std::move(metric), settings);
  // Order matters: it sets the node numbers, which break ties in search_exact, and decides which
  // of several documents with one key text stays live. Skipped documents use up no number.
  for (const bson::Document& doc : documents) index.add_document(doc);
  return index;
}

bool VectorIndex::add_document(const bson::Document& doc) {
  std::optional<std::string> key = vector_key_text(doc);
  if (!key) return false;
  std::optional<std::vector<float>> vector = read_vector(get_path_value(doc, path_), dimension_);
  if (!vector) return false;
  // Node numbers are 32 bits wide. Retired nodes keep theirs, so they count towards this bound.
  if (node_keys_.size() >= std::numeric_limits<uint32_t>::max()) return false;

  auto node = static_cast<uint32_t>(node_keys_.size());
  // try_emplace copies the key, so `*key` is still intact for the move below. For a known key it
  // changes nothing and `it` leads to the earlier node.
  auto [it, inserted] = key_numbers_.try_emplace(*key, node);
  if (!inserted) {
    // If a key was node 0 and comes again as node 2, name 0 becomes empty and the map says 2. The
    // floats of node 0 stay, because row n must keep starting at n * dimension_.
    node_keys_[it->second].clear();
    it->second = node;
  }
  node_keys_.push_back(std::move(*key));
  std::vector<float> prepared = prepare_vector(metric_, *vector);
  prepared_.insert(prepared_.end(), prepared.begin(), prepared.end());
  // The old graph does not know the new node. It stays allocated, and counted by memory_bytes,
  // until build_graph replaces it.
  graph_current_ = false;
  return true;
}

void VectorIndex::build_graph() {
  graph_ = HnswGraph::build(prepared_, dimension_, node_keys_, uses_dot(metric_), settings_);
  // Set even when the build yields no graph, so that search returns nothing at once instead of
  // trying a temporary build.
  graph_current_ = true;
}

std::vector<VectorHit> VectorIndex::hits_from(std::span<const HnswNeighbor> pairs) const {
  std::vector<VectorHit> hits;
  hits.reserve(pairs.size());
  for (const HnswNeighbor& p : pairs) {
    // A retired node has an empty name and is no hit, so the result can be shorter than `pairs`.
    if (p.node >= node_keys_.size() || node_keys_[p.node].empty()) continue;
    hits.push_back({node_keys_[p.node], vector_score(metric_, p.distance)});
  }
  // Different distances can clamp to one score; the stable sort then keeps the order in which the
  // graph gave them.
  std::stable_sort(hits.begin(), hits.end(), better_hit);
  return hits;
}

std::vector<VectorHit> VectorIndex::search(std::span<const float> query, size_t k,
                                           std::optional<size_t> ef) const {
  if (query.size() != dimension_ || key_numbers_.empty()) return {};
  // Declared outside the branch because `graph` may point into it until the walk is over.
  std::optional<HnswGraph> temporary;
  const HnswGraph* graph = nullptr;
  if (graph_current_) {
    graph = graph_ ? &*graph_ : nullptr;
  } else {
    // This method is const and keeps nothing, so each search without a current graph pays for a
    // full build. Call build_graph first when several searches follow.
    temporary = HnswGraph::build(prepared_, dimension_, node_keys_, uses_dot(metric_), settings_);
    graph = temporary ? &*temporary : nullptr;
  }
  if (!graph) return {};

  std::vector<float> q = prepare_vector(metric_, query);
  // The walk must be at least k wide to find k nodes: with no `ef`, k = 10 walks 64 wide and k =
  // 100 walks 100 wide.
  size_t width = std::max(k, ef.value_or(HnswGraph::SEARCH_EF));
  // Marks only move forward (or are all cleared when the epoch wraps), so a mark left by an earlier
  // walk never equals a later walk's epoch: one set per thread serves every walk on that thread,
  // whatever graph it walks, without clearing.
  thread_local HnswVisitMarks marks;
  std::vector<HnswNeighbor> pairs = graph->search(prepared_.data(), q.data(), k, width, marks);
  return hits_from(pairs);
}

std::vector<VectorHit> VectorIndex::search_exact(std::span<const float> query, size_t k) const {
  if (query.size() != dimension_ || key_numbers_.empty()) return {};
  std::vector<float> q = prepare_vector(metric_, query);
  bool dot = uses_dot(metric_);

  struct Scored {
    float score;
    uint32_t node;
  };
  std::vector<Scored> scored;
  scored.reserve(key_numbers_.size());
  for (size_t n = 0; n < node_keys_.size(); ++n) {
    if (node_keys_[n].empty()) continue;
    // Rows lie end to end: with dimension 3, node 2 starts at float 6.
    float d = hnsw_distance(q.data(), prepared_.data() + n * dimension_, dimension_, dot);
    scored.push_back({vector_score(metric_, d), static_cast<uint32_t>(n)});
  }
  // Scores are never NaN, so (score descending, node ascending) is a strict order and the first k
  // are exactly those a stable sort by score would put first.
  size_t take = std::min(k, scored.size());
  // Only the first `take` places get sorted, and key texts are copied for those winners alone.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(take), scored.end(),
                    [](const Scored& a, const Scored& b) {
                      return a.score > b.score || (a.score == b.score && a.node < b.node);
                    });
  std::vector<VectorHit> hits;
  hits.reserve(take);
  for (size_t i = 0; i < take; ++i) hits.push_back({node_keys_[scored[i].node], scored[i].score});
  return hits;
}

// An estimate that counts capacities rather than sizes. VectorIndexCache takes it once, when an
// entry is stored, and charges it to the budget.
size_t VectorIndex::memory_bytes() const {
  size_t bytes = sizeof(*this) + prepared_.capacity() * sizeof(float);
  for (const std::string& key : node_keys_) bytes += sizeof(std::string) + key.capacity();
  // Hash nodes: the pair, a next pointer, the cached hash and the key's own heap bytes.
  for (const auto& [key, node] : key_numbers_) {
    bytes += sizeof(std::pair<const std::string, uint32_t>) + 2 * sizeof(void*) + key.capacity();
  }
  bytes += key_numbers_.bucket_count() * sizeof(void*);
  if (graph_) bytes += graph_->memory_bytes();
  return bytes;
}

// ---- the $vectorSearch stage ----

Result<VectorSearchStage, QueryError> parse_vector_search_stage(const bson::Document& stage) {
  VectorSearchStage out;
  const std::string* path = string_option(stage, "path");
  if (!path) return fail(QueryError::missing_field("$vectorSearch.path required"));
  out.path = *path;

  const bson::Value* query = stage.get("queryVector");
  const bson::Array* elements = query ? query->as_array() : nullptr;
  if (!elements) return fail(QueryError::missing_field("$vectorSearch.queryVector required"));
  for (const bson::Value& element : *elements) {
    // Dropped elements shorten the query: [1, "x", 2] becomes two floats, and that length is what
    // later has to equal the dimension.
    if (std::optional<float> x = number_to_f32(element)) out.query_vector.push_back(*x);
  }
  // Reached by an empty array and also by one that holds no number at all.
  if (out.query_vector.empty()) {
    return fail(
        QueryError::invalid_stage("$vectorSearch.queryVector must be a non-empty numeric array"));
  }

  out.limit = integer_option(stage.get("limit")).value_or(10);
  // Falls back to the limit already read, not to a fixed number: a stage with only limit 25 gets
  // 25 candidates.
  out.num_candidates = integer_option(stage.get("numCandidates")).value_or(out.limit);
  // "metric" wins over "similarity", which is read only when "metric" is absent or no string. With
  // neither, the struct's default stays.
  if (const std::string* metric = string_option(stage, "metric")) {
    out.metric = *metric;
  } else if (const std::string* similarity = string_option(stage, "similarity")) {
    out.metric = *similarity;
  }
  if (const std::string* field = string_option(stage, "scoreField")) out.score_field = *field;
  if (const bson::Value* filter = stage.get("filter")) {
    if (const bson::Document* doc = filter->as_document()) out.filter = *doc;
  }
  if (const bson::Value* exact = stage.get("exact")) {
    if (const bool* b = exact->get_if<bool>()) out.exact = *b;
  }
  return out;
}

Result<std::vector<ScoredDocument>, QueryError> vector_search_collection(
    std::span<const bson::Document> documents, std::string_view path, std::span<const float> query,
    size_t k, std::string_view metric, bool exact) {
  // The query's length serves as the dimension, so documents whose vector has another length are
  // left out of the index.
  VectorIndex index =
      VectorIndex::from_documents(documents, path, query.size(), std::string(metric));
  std::vector<VectorHit> hits;
  if (exact) {
    hits = index.search_exact(query, k);
  } else {
    index.build_graph();
    hits = index.search(query, k);
  }
  std::unordered_map<std::string, float> scores;
  for (const VectorHit& hit : hits) scores[hit.key] = hit.score;

  std::vector<ScoredDocument> out;
  if (scores.empty()) return out;
  // Hits carry only key texts, so the documents are walked again to find theirs. Input order here
  // is what the stable sort below keeps for equal scores.
  for (const bson::Document& doc : documents) {
    std::optional<std::string> key = vector_key_text(doc);
    if (!key) continue;
    auto it = scores.find(*key);
    if (it != scores.end()) out.push_back({doc, it->second});
  }
  std::stable_sort(out.begin(), out.end(), [](const ScoredDocument& a, const ScoredDocument& b) {
    return a.score > b.score;
  });
  return out;
}

// ---- vector queries in find filters ----

std::optional<VectorFilterQuery> vector_query_from_filter(const bson::Document& filter,
                                                          std::string_view field) {
  const bson::Value* value = filter.get(field);
  if (!value) return std::nullopt;
  VectorFilterQuery out;
  const bson::Array* array = value->as_array();
  if (const bson::Document* spec = value->as_document()) {
    const bson::Value* count = spec->get("$k");
    // Presence decides, not type: {"$k": "x", "$limit": 5} never looks at "$limit" and gives 10.
    if (!count) count = spec->get("$limit");
    if (count) {
      std::optional<int64_t> n = integer_option(count);
      // The maximum is taken while the number is still signed; -3 becomes 1 and not a huge
      // unsigned count.
      out.k = n ? static_cast<uint64_t>(std::max<int64_t>(*n, 1)) : 10;
    }
    const bson::Value* vector = spec->get("$near");
    if (!vector) vector = spec->get("$vector");
    array = vector ? vector->as_array() : nullptr;
  }
  if (!array || array->empty()) return std::nullopt;
  out.query.reserve(array->size());
  for (const bson::Value& element : *array) {
    std::optional<float> x = number_to_f32(element);
    // Unlike in parse_vector_search_stage, one element that is no number means the field holds no
    // vector query.
    if (!x) return std::nullopt;
    out.query.push_back(*x);
  }
  return out;
}

// ---- the cache of built indexes ----

namespace {

// Leaves `generation` out on purpose of the comparison: store_locked uses this to find entries
// that a newer build replaces.
bool same_index(const VectorIndexCacheKey& a, const VectorIndexCacheKey& b) {
  return a.table == b.table && a.field == b.field && a.dimension == b.dimension &&
         a.metric == b.metric && a.settings == b.settings;
}

}  // namespace

// The caller must hold `mu_`. A lookup also reorders the list, since a hit moves to the front
// without being copied, and eviction takes from the back.
std::shared_ptr<const VectorIndex> VectorIndexCache::find_locked(const VectorIndexCacheKey& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front().index;
  }
  return nullptr;
}

void VectorIndexCache::store_locked(const VectorIndexCacheKey& key,
                                    std::shared_ptr<const VectorIndex> index) {
  // Removes older generations as well as an entry with the very same key, such as one built
  // without a graph or stored by another thread meanwhile.
  std::erase_if(entries_, [&](const Entry& e) { return same_index(e.key, key); });
  size_t bytes = index->memory_bytes();
  entries_.push_front({key, std::move(index), bytes});
  size_t total = 0;
  for (const Entry& e : entries_) total += e.bytes;
  // With a budget of 256 and sizes 200 (new), 100 and 50, the total of 350 drops to 300 and then
  // 200. The newest entry stays even if it alone exceeds the budget.
  while (entries_.size() > 1 && total > budget_bytes_) {
    total -= entries_.back().bytes;
    entries_.pop_back();
  }
}

// The lock is held for the lookup and again for the store, not in between. Two threads that miss
// on one key therefore both build; each returns its own index, and the later store replaces the
// earlier.
Result<std::shared_ptr<const VectorIndex>, EngineError> VectorIndexCache::get_or_build(
    const VectorIndexCacheKey& key, bool need_graph, const Builder& build) {
  std::shared_ptr<const VectorIndex> cached;
  {
    std::lock_guard lock(mu_);
    cached = find_locked(key);
  }
  if (cached && (!need_graph || cached->graph_current())) return cached;
  // Counted before the outcome is known, so a build that fails is included.
  builds_.fetch_add(1, std::memory_order_relaxed);

  std::optional<VectorIndex> fresh;
  if (cached) {
    // Built earlier for exact searches only: reuse its nodes and add the graph.
    fresh.emplace(*cached);
  } else {
    Result<VectorIndex, EngineError> built = build();
    if (!built) return fail(std::move(built).error());
    fresh.emplace(std::move(*built));
  }
  if (need_graph) fresh->build_graph();
  // Const from here on, which is why callers can search it without a lock.
  auto index = std::make_shared<const VectorIndex>(std::move(*fresh));
  std::lock_guard lock(mu_);
  store_locked(key, index);
  return index;
}

void VectorIndexCache::forget_table(std::string_view table) {
  std::lock_guard lock(mu_);
  // Callers that still hold one of these indexes keep it alive through their shared_ptr.
  std::erase_if(entries_, [&](const Entry& e) { return e.key.table == table; });
}

void VectorIndexCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

size_t VectorIndexCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<std::vector<VectorHit>, EngineError> search_cached_vector_index(
    VectorIndexCache& cache, const VectorIndexCacheKey& key, std::span<const float> query, size_t k,
    bool exact, const VectorIndexCache::Builder& build) {
  // Checked before the cache is asked, so a query of the wrong length never causes a build.
  if (query.size() != key.dimension) return std::vector<VectorHit>{};
  // An exact search accepts an entry with or without a graph. A graph search asks for a current
  // one, so VectorIndex::search has no temporary graph to build.
  std::shared_ptr<const VectorIndex> index = NB_TRY(cache.get_or_build(key, !exact, build));
  return exact ? index->search_exact(query, k) : index->search(query, k);
}

}  // namespace nimbat::engine
