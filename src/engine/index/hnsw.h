// A hierarchical navigable small-world graph over the prepared vectors of one vector index.
//
// The graph is built in memory and is fully determined by its inputs: the level generator restarts
// from a fixed seed on every build, so the same nodes in the same order with the same settings give
// the same layers and the same neighbour lists. That is what lets a built graph be cached and
// reused while its collection is unchanged.
//
// The graph does not own the vectors it links: node n's prepared vector is the `dimension` floats
// starting at n * dimension of the flat array the owner passes to every call. After the build the
// graph is immutable; a walk keeps its visit marks in an `HnswVisitMarks` of its own, so one graph
// can serve several walks at once.
//
// All arithmetic is single precision, and every distance sums its terms in one fixed order (eight
// interleaved partial sums combined pairwise), so results are reproducible bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nimbat::engine {

// Distance between two prepared vectors of `dimension` floats: the negated dot product when
// `use_dot`, else the squared Euclidean distance. Smaller is closer.
float hnsw_distance(const float* a, const float* b, size_t dimension, bool use_dot);

// Orders distances with NaN above every number, so heaps and sorts stay well defined when a vector
// holds NaN or infinities.
inline bool hnsw_distance_less(float a, float b) { return a < b || (a == a && b != b); }

// A neighbour (or candidate) and its distance to the list's owner (or to the query). Node numbers
// are 32-bit: every node's vector is held in memory, so an index never gets near 2^32 nodes.
struct HnswNeighbor {
  uint32_t node = 0;
  float distance = 0;
  bool operator==(const HnswNeighbor&) const = default;
};

// The visit marks of layer searches: one mark per node, equal to the current epoch when the node
// was seen in the current layer search. Bumping the epoch forgets every mark at once; when the
// epoch would wrap, the marks are cleared and counting restarts at 1.
class HnswVisitMarks {
 public:
  explicit HnswVisitMarks(size_t node_count = 0, uint32_t epoch = 1)
      : marks_(node_count, 0), epoch_(epoch) {}

  void start_search();
  // Marks the node; false when it was already marked in this search.
  bool mark(uint32_t node) {
    if (node >= marks_.size()) grow(node);
    if (marks_[node] == epoch_) return false;
    marks_[node] = epoch_;
    return true;
  }
  uint32_t epoch() const { return epoch_; }

 private:
  void grow(uint32_t node);

  std::vector<uint32_t> marks_;
  uint32_t epoch_;
};

// The level of each inserted node: a 64-bit linear congruential generator from a fixed seed,
// u = ((state >> 33) + 1) / (2^32 + 1), level = floor(-ln(u) * level_mult), at most 32. Because u
// never exceeds one half, levels run higher than with u spread up to 1 (with m = 16 a node reaches
// level 1 with probability 1/8).
class HnswLevelGenerator {
 public:
  static constexpr uint64_t SEED = 0x5eedcafebabed00dULL;
  static constexpr uint32_t MAX_LEVEL = 32;

  explicit HnswLevelGenerator(double level_mult) : level_mult_(level_mult) {}
  uint32_t next_level();
  uint64_t state() const { return state_; }

 private:
  double level_mult_;
  uint64_t state_ = SEED;
};

// Graph settings as an index carries them; absent means the default.
struct HnswSettings {
  std::optional<uint64_t> m;                // neighbours per node above layer 0 (default 16, >= 2)
  std::optional<uint64_t> ef_construction;  // result-set size while inserting (default 200, >= 1)
  bool operator==(const HnswSettings&) const = default;
};

// A layer: indexed by node number, absent for nodes that do not reach the layer. The list may be
// shorter than the number of nodes; missing entries count as absent.
using HnswNeighborList = std::vector<HnswNeighbor>;
using HnswLayer = std::vector<std::optional<HnswNeighborList>>;

// Picks at most `k` of the candidates: all of them when there are no more than k; otherwise the
// nearest first, skipping a candidate that lies closer to an already chosen one than to the base,
// then topping up with the skipped ones in distance order.
std::vector<HnswNeighbor> hnsw_select_neighbors(std::span<const HnswNeighbor> candidates, size_t k,
                                                const float* prepared, size_t dimension,
                                                bool use_dot);

class HnswGraph {
 public:
  static constexpr uint64_t DEFAULT_M = 16;
  static constexpr uint64_t DEFAULT_EF_CONSTRUCTION = 200;
  static constexpr uint64_t SEARCH_EF = 64;

  // Builds the graph over the nodes whose key text is not empty (an empty text marks a removed
  // node, which is neither inserted nor draws a level). `prepared` holds node_keys.size() *
  // dimension floats. No graph when there is no node or the dimension is 0.
  static std::optional<HnswGraph> build(std::span<const float> prepared, size_t dimension,
                                        std::span<const std::string> node_keys, bool use_dot,
                                        const HnswSettings& settings);

  // The node reached from `start` by greedy steps towards `query` on `layer`.
  uint32_t greedy_closest(const float* prepared, const float* query, uint32_t start,
                          size_t layer) const;
  // Up to `ef` pairs (node, distance to query) found on `layer` from `entries`, in no particular
  // order (the order is deterministic).
  std::vector<HnswNeighbor> search_layer(const float* prepared, const float* query,
                                         std::span<const HnswNeighbor> entries, size_t ef,
                                         size_t layer, HnswVisitMarks& marks) const;
  // A whole walk for a prepared query: greedy descent from the entry point to layer 1, then a layer
  // 0 search of width `ef`; the nearest min(k, found) pairs by increasing distance (stable).
  std::vector<HnswNeighbor> search(const float* prepared, const float* query, size_t k, size_t ef,
                                   HnswVisitMarks& marks) const;

  std::optional<uint32_t> entry_point() const { return entry_point_; }
  const std::vector<HnswLayer>& layers() const { return layers_; }
  uint32_t top_level() const { return top_level_; }
  size_t dimension() const { return dimension_; }
  uint64_t m() const { return m_; }
  uint64_t m0() const { return m0_; }
  uint64_t ef_construction() const { return ef_construction_; }
  double level_mult() const { return level_mult_; }
  uint64_t rng_state() const { return rng_state_; }
  size_t node_count() const { return node_count_; }
  bool use_dot() const { return use_dot_; }
  // Heap bytes held by the layers (for cache budgets).
  size_t memory_bytes() const;

 private:
  HnswGraph() = default;
  void insert(const float* prepared, uint32_t node, uint32_t level, HnswVisitMarks& marks);
  const HnswNeighborList* neighbors(uint32_t node, size_t layer) const {
    if (layer >= layers_.size()) return nullptr;
    const HnswLayer& entries = layers_[layer];
    if (node >= entries.size() || !entries[node]) return nullptr;
    return &*entries[node];
  }

  std::optional<uint32_t> entry_point_;
  std::vector<HnswLayer> layers_;
  uint32_t top_level_ = 0;
  size_t dimension_ = 0;
  uint64_t m_ = DEFAULT_M;
  uint64_t m0_ = 2 * DEFAULT_M;
  uint64_t ef_construction_ = DEFAULT_EF_CONSTRUCTION;
  double level_mult_ = 0;
  uint64_t rng_state_ = HnswLevelGenerator::SEED;
  size_t node_count_ = 0;
  bool use_dot_ = true;
};

}  // namespace nimbat::engine
