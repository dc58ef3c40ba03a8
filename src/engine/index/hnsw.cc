#include "engine/index/hnsw.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nimbat::engine {

namespace {

constexpr size_t LANES = 8;

// Eight partial sums combined pairwise in a fixed order: the compiler may keep the lanes in vector
// registers, but it may not reorder the additions, so every build gives the same bits.
float combine_lanes(const float (&acc)[LANES]) {
  return ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
}

// The kernels get an AVX2 clone where the CPU has it. Both clones run the same per-lane operations
// in the same order (AVX2 without FMA, so nothing is fused), so they give the same bits.
// Sanitizer builds keep the default clone only: the clone's resolver runs while the program is
// being relocated, before the thread sanitizer's runtime is up, and its instrumentation crashes.
#if defined(__SANITIZE_THREAD__)
#define NB_KERNEL_CLONES
#else
#define NB_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#endif
NB_KERNEL_CLONES float dot_product(const float* __restrict a, const float* __restrict b, size_t n) {
  float acc[LANES] = {};
  size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    for (size_t j = 0; j < LANES; ++j) acc[j] += a[i + j] * b[i + j];
  }
  for (size_t j = 0; i + j < n; ++j) acc[j] += a[i + j] * b[i + j];
  return combine_lanes(acc);
}

NB_KERNEL_CLONES float squared_euclidean(const float* __restrict a, const float* __restrict b,
                                         size_t n) {
  float acc[LANES] = {};
  size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    for (size_t j = 0; j < LANES; ++j) {
      float diff = a[i + j] - b[i + j];
      acc[j] += diff * diff;
    }
  }
  for (size_t j = 0; i + j < n; ++j) {
    float diff = a[i + j] - b[i + j];
    acc[j] += diff * diff;
  }
  return combine_lanes(acc);
}

// Function objects rather than function pointers, so the heap and sort code inlines them. Heap
// orders: the candidates keep the nearest on top (`farther`), the results the farthest (`nearer`).
constexpr auto nearer = [](const HnswNeighbor& a, const HnswNeighbor& b) {
  return hnsw_distance_less(a.distance, b.distance);
};
constexpr auto farther = [](const HnswNeighbor& a, const HnswNeighbor& b) {
  return hnsw_distance_less(b.distance, a.distance);
};

// Asks for the first cache lines of a vector (the hardware prefetcher follows on from there).
inline void prefetch_vector(const float* v, size_t dimension) {
  const char* p = reinterpret_cast<const char*>(v);
  size_t bytes = std::min<size_t>(dimension * sizeof(float), 256);
  for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
}

// Heaps start with room for ef + 1 pairs, but never more than the graph can fill.
size_t heap_room(size_t ef, size_t node_count) { return std::min(ef, node_count) + 1; }

}  // namespace

float hnsw_distance(const float* a, const float* b, size_t dimension, bool use_dot) {
  return use_dot ? -dot_product(a, b, dimension) : squared_euclidean(a, b, dimension);
}

void HnswVisitMarks::start_search() {
  if (epoch_ == std::numeric_limits<uint32_t>::max()) {
    std::fill(marks_.begin(), marks_.end(), 0);
    epoch_ = 1;
  } else {
    ++epoch_;
  }
}

void HnswVisitMarks::grow(uint32_t node) {
  marks_.resize(std::max(static_cast<size_t>(node) + 1, marks_.size() * 2), 0);
}

uint32_t HnswLevelGenerator::next_level() {
  state_ = state_ * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
  double u = static_cast<double>((state_ >> 33) + 1) / 4294967297.0;
  double level = std::floor(-std::log(u) * level_mult_);
  if (!(level > 0)) return 0;
  if (level >= MAX_LEVEL) return MAX_LEVEL;
  return static_cast<uint32_t>(level);
}

std::vector<HnswNeighbor> hnsw_select_neighbors(std::span<const HnswNeighbor> candidates, size_t k,
                                                const float* prepared, size_t dimension,
                                                bool use_dot) {
  if (candidates.size() <= k) return {candidates.begin(), candidates.end()};
  std::vector<HnswNeighbor> sorted(candidates.begin(), candidates.end());
  std::stable_sort(sorted.begin(), sorted.end(), nearer);

  std::vector<HnswNeighbor> selected;
  selected.reserve(k);
  for (const HnswNeighbor& c : sorted) {
    if (selected.size() >= k) break;
    const float* cv = prepared + static_cast<size_t>(c.node) * dimension;
    bool rejected = false;
    for (const HnswNeighbor& s : selected) {
      const float* sv = prepared + static_cast<size_t>(s.node) * dimension;
      if (hnsw_distance_less(hnsw_distance(cv, sv, dimension, use_dot), c.distance)) {
        rejected = true;
        break;
      }
    }
    if (!rejected) selected.push_back(c);
  }
  if (selected.size() < k) {
    std::vector<uint32_t> chosen;
    chosen.reserve(selected.size());
    for (const HnswNeighbor& s : selected) chosen.push_back(s.node);
    std::sort(chosen.begin(), chosen.end());
    for (const HnswNeighbor& c : sorted) {
      if (selected.size() >= k) break;
      if (!std::binary_search(chosen.begin(), chosen.end(), c.node)) selected.push_back(c);
    }
  }
  return selected;
}

std::optional<HnswGraph> HnswGraph::build(std::span<const float> prepared, size_t dimension,
                                          std::span<const std::string> node_keys, bool use_dot,
                                          const HnswSettings& settings) {
  if (node_keys.empty() || dimension == 0) return std::nullopt;
  HnswGraph graph;
  graph.dimension_ = dimension;
  graph.use_dot_ = use_dot;
  graph.m_ = settings.m ? std::max<uint64_t>(*settings.m, 2) : DEFAULT_M;
  graph.m0_ = graph.m_ > std::numeric_limits<uint64_t>::max() / 2
                  ? std::numeric_limits<uint64_t>::max()
                  : 2 * graph.m_;
  graph.ef_construction_ = settings.ef_construction
                               ? std::max<uint64_t>(*settings.ef_construction, 1)
                               : DEFAULT_EF_CONSTRUCTION;
  graph.level_mult_ = 1.0 / std::log(static_cast<double>(graph.m_));

  HnswLevelGenerator levels(graph.level_mult_);
  HnswVisitMarks marks(node_keys.size());
  for (size_t n = 0; n < node_keys.size(); ++n) {
    if (node_keys[n].empty()) continue;
    graph.insert(prepared.data(), static_cast<uint32_t>(n), levels.next_level(), marks);
  }
  graph.rng_state_ = levels.state();
  return graph;
}

void HnswGraph::insert(const float* prepared, uint32_t node, uint32_t level,
                       HnswVisitMarks& marks) {
  if (layers_.size() < static_cast<size_t>(level) + 1) layers_.resize(level + 1);
  for (uint32_t l = 0; l <= level; ++l) {
    HnswLayer& layer = layers_[l];
    if (layer.size() <= node) layer.resize(static_cast<size_t>(node) + 1);
    layer[node].emplace();
  }
  ++node_count_;
  if (!entry_point_) {
    entry_point_ = node;
    top_level_ = level;
    return;
  }

  const float* q = prepared + static_cast<size_t>(node) * dimension_;
  uint32_t cur = *entry_point_;
  for (uint32_t l = top_level_; l > level; --l) cur = greedy_closest(prepared, q, cur, l);

  std::vector<HnswNeighbor> entries{
      {cur,
       hnsw_distance(q, prepared + static_cast<size_t>(cur) * dimension_, dimension_, use_dot_)}};
  for (uint32_t l = std::min(top_level_, level) + 1; l-- > 0;) {
    size_t k = l > 0 ? m_ : m0_;
    entries = search_layer(prepared, q, entries, ef_construction_, l, marks);
    std::vector<HnswNeighbor> chosen =
        hnsw_select_neighbors(entries, k, prepared, dimension_, use_dot_);
    layers_[l][node] = chosen;
    for (const HnswNeighbor& nb : chosen) {
      std::optional<HnswNeighborList>& list = layers_[l][nb.node];
      if (!list) continue;
      list->push_back({node, nb.distance});
      if (list->size() > k) *list = hnsw_select_neighbors(*list, k, prepared, dimension_, use_dot_);
    }
  }
  if (level > top_level_) {
    entry_point_ = node;
    top_level_ = level;
  }
}

uint32_t HnswGraph::greedy_closest(const float* prepared, const float* query, uint32_t start,
                                   size_t layer) const {
  uint32_t cur = start;
  float dcur =
      hnsw_distance(query, prepared + static_cast<size_t>(cur) * dimension_, dimension_, use_dot_);
  for (;;) {
    // The scan runs through the list of the node it started from, even after moving on.
    const HnswNeighborList* list = neighbors(cur, layer);
    if (!list || list->empty()) break;
    bool moved = false;
    for (const HnswNeighbor& nb : *list) {
      float d = hnsw_distance(query, prepared + static_cast<size_t>(nb.node) * dimension_,
                              dimension_, use_dot_);
      if (hnsw_distance_less(d, dcur)) {
        cur = nb.node;
        dcur = d;
        moved = true;
      }
    }
    if (!moved) break;
  }
  return cur;
}

std::vector<HnswNeighbor> HnswGraph::search_layer(const float* prepared, const float* query,
                                                  std::span<const HnswNeighbor> entries, size_t ef,
                                                  size_t layer, HnswVisitMarks& marks) const {
  marks.start_search();
  std::vector<HnswNeighbor> candidates;
  std::vector<HnswNeighbor> results;
  candidates.reserve(heap_room(ef, node_count_));
  results.reserve(heap_room(ef, node_count_));
  for (const HnswNeighbor& e : entries) {
    marks.mark(e.node);
    candidates.push_back(e);
    std::push_heap(candidates.begin(), candidates.end(), farther);
    results.push_back(e);
    std::push_heap(results.begin(), results.end(), nearer);
  }
  // The unvisited neighbours of each candidate are marked first and their vectors fetched together:
  // the walk jumps around memory, and asking for all of them at once overlaps the cache misses.
  // Marking them before comparing changes nothing, as a list never names a node twice.
  std::vector<uint32_t> fresh;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), farther);
    HnswNeighbor c = candidates.back();
    candidates.pop_back();
    if (!results.empty() && hnsw_distance_less(results.front().distance, c.distance)) break;
    const HnswNeighborList* list = neighbors(c.node, layer);
    if (!list) continue;
    fresh.clear();
    for (const HnswNeighbor& nb : *list) {
      if (!marks.mark(nb.node)) continue;
      fresh.push_back(nb.node);
      prefetch_vector(prepared + static_cast<size_t>(nb.node) * dimension_, dimension_);
    }
    for (uint32_t node : fresh) {
      float d = hnsw_distance(query, prepared + static_cast<size_t>(node) * dimension_, dimension_,
                              use_dot_);
      bool full = results.size() >= ef;
      if (full && !hnsw_distance_less(d, results.front().distance)) continue;
      candidates.push_back({node, d});
      std::push_heap(candidates.begin(), candidates.end(), farther);
      results.push_back({node, d});
      std::push_heap(results.begin(), results.end(), nearer);
      if (full) {
        std::pop_heap(results.begin(), results.end(), nearer);
        results.pop_back();
      }
    }
  }
  return results;
}

std::vector<HnswNeighbor> HnswGraph::search(const float* prepared, const float* query, size_t k,
                                            size_t ef, HnswVisitMarks& marks) const {
  if (!entry_point_) return {};
  uint32_t cur = *entry_point_;
  for (uint32_t l = top_level_; l >= 1; --l) cur = greedy_closest(prepared, query, cur, l);
  HnswNeighbor entry{cur, hnsw_distance(query, prepared + static_cast<size_t>(cur) * dimension_,
                                        dimension_, use_dot_)};
  std::vector<HnswNeighbor> found = search_layer(prepared, query, {&entry, 1}, ef, 0, marks);
  std::stable_sort(found.begin(), found.end(), nearer);
  if (found.size() > k) found.resize(k);
  return found;
}

size_t HnswGraph::memory_bytes() const {
  size_t bytes = layers_.capacity() * sizeof(HnswLayer);
  for (const HnswLayer& layer : layers_) {
    bytes += layer.capacity() * sizeof(std::optional<HnswNeighborList>);
    for (const auto& list : layer) {
      if (list) bytes += list->capacity() * sizeof(HnswNeighbor);
    }
  }
  return bytes;
}

}  // namespace nimbat::engine
