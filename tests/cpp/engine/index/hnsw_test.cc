/*
 * Tests the HNSW index from its parts up to whole graphs: drawing of levels, neighbour selection,
 * visit marks, construction and search. Most graph tests make seeded random points, pass them
 * through the build helper and inspect the layers or search the result. A graph refers to points
 * by number, so search has to be given the same flat vector array that the graph was built from.
 * Search also takes a set of visit marks that can be reused from one query to the next. Expected
 * values come from hand-worked numbers, from a brute-force ranking or from a second graph built
 * for comparison.
 */
#include "engine/index/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nimbat::engine {
namespace {

// Vectors lie back to back in flat: node i owns the dimension floats from flat[i * dimension], and
// keys[i] is its key. An empty key marks a removed node whose vector stays in place, so later
// nodes keep their numbers.
struct Points {
  size_t dimension;
  std::vector<float> flat;
  std::vector<std::string> keys;
};

// The same arguments give the same points within one build of the tests. The standard fixes the
// output of mt19937 but not that of uniform_real_distribution, so the floats may differ between
// standard libraries, and tests should not rely on particular values.
Points random_points(size_t count, size_t dimension, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Points p{dimension, {}, {}};
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j < dimension; ++j) p.flat.push_back(uniform(rng));
    p.keys.push_back("k" + std::to_string(i));
  }
  return p;
}

// Callers must pass at least one node and a non-zero dimension, because the graph is dereferenced
// and moved out of the result here.
HnswGraph build(const Points& p, bool use_dot, HnswSettings settings = {}) {
  auto graph = HnswGraph::build(p.flat, p.dimension, p.keys, use_dot, settings);
  EXPECT_TRUE(graph.has_value());
  return std::move(*graph);
}

// The level a node reached: the highest layer holding a list for it, or -1.
int node_level(const HnswGraph& g, uint32_t node) {
  int level = -1;
  for (size_t l = 0; l < g.layers().size(); ++l) {
    const HnswLayer& layer = g.layers()[l];
    // A layer may be shorter than the node count, hence the bounds check before the lookup. The
    // last match wins, so a gap in a lower layer would not show here; StructureHoldsItsInvariants
    // looks for such gaps itself.
    if (node < layer.size() && layer[node]) level = static_cast<int>(l);
  }
  return level;
}

TEST(HnswLevels, UniformBelowOneHalfRaisesLevels) {
  // u never exceeds one half, so with m = 2 (level_mult 1/ln 2) every node reaches level 1, and
  // with m = 16 about one node in eight does.
  HnswLevelGenerator two(1.0 / std::log(2.0));
  // The largest u is 2^31 / (2^32 + 1), just under 0.5, so -ln u is just over ln 2 and the product
  // with 1 / ln 2 is just over 1.
  for (int i = 0; i < 10000; ++i) ASSERT_GE(two.next_level(), 1u);

  HnswLevelGenerator sixteen(1.0 / std::log(16.0));
  int above = 0;
  for (int i = 0; i < 80000; ++i) above += sixteen.next_level() >= 1;
  // Level 1 needs u of at most 1/16, and u is spread over the range up to 1/2, which gives 1/8.
  // The tolerance accepts roughly 9200 to 10800 of the 80000 draws.
  EXPECT_NEAR(above / 80000.0, 0.125, 0.01);
}

TEST(HnswLevels, FirstDrawsFromTheSeed) {
  // Worked by hand from the generator's definition: state = state * 0x5851f42d4c957f2d +
  // 0x14057b7ef767814f (mod 2^64), u = ((state >> 33) + 1) / (2^32 + 1), level = floor(-ln u *
  // level_mult).
  HnswLevelGenerator two(1.0 / std::log(2.0));
  // States are those after each draw. The first, shifted right by 33, is 0x3f96eb03, so u is about
  // 0.2484, -ln u about 1.393, and dividing by ln 2 gives 2.009, hence level 2.
  const uint64_t states[] = {0x7f2dd60667b98698ULL, 0x8ac443bcb3419207ULL, 0xe61824571372a58aULL};
  const uint32_t levels_two[] = {2, 1, 1, 7, 2, 1, 1, 4, 1, 2, 1, 3};
  for (size_t i = 0; i < std::size(levels_two); ++i) {
    EXPECT_EQ(two.next_level(), levels_two[i]) << i;
    if (i < std::size(states)) {
      EXPECT_EQ(two.state(), states[i]) << i;
    }
  }
  HnswLevelGenerator sixteen(1.0 / std::log(16.0));
  // Same draws as above with a multiplier four times smaller, as ln 16 = 4 ln 2, so each level is
  // the earlier one divided by four and rounded down: 7 becomes 1, 4 becomes 1, 3 becomes 0.
  const uint32_t levels_sixteen[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  for (size_t i = 0; i < std::size(levels_sixteen); ++i) {
    EXPECT_EQ(sixteen.next_level(), levels_sixteen[i]) << i;
  }
}

TEST(HnswLevels, CappedAtThirtyTwoAndRestartingFromTheSeed) {
  // Since -ln u is at least ln 2, the uncapped level would be 693147 or more, so each draw here
  // hits the cap.
  HnswLevelGenerator steep(1e6);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(steep.next_level(), HnswLevelGenerator::MAX_LEVEL);

  HnswLevelGenerator a(1.0 / std::log(4.0));
  HnswLevelGenerator b(1.0 / std::log(4.0));
  EXPECT_EQ(a.state(), HnswLevelGenerator::SEED);
  // Generators share no state: two with the same multiplier run in step from the fixed seed.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next_level(), b.next_level());
  EXPECT_NE(a.state(), HnswLevelGenerator::SEED);
}

TEST(HnswGraphBuild, SettingsAreClamped) {
  Points p = random_points(5, 3, 1);
  // m is raised to at least 2 and ef_construction to at least 1, while m0 is twice the clamped m
  // and stays at the maximum where doubling would overflow. Settings left out become 16 and 200.
  // The lower bound on m also keeps level_mult finite, because ln 1 is 0.
  struct Case {
    HnswSettings settings;
    uint64_t m, m0, ef;
  } cases[] = {
      {{}, 16, 32, 200},
      {{0, 0}, 2, 4, 1},
      {{1, 1}, 2, 4, 1},
      {{5, 7}, 5, 10, 7},
      {{std::numeric_limits<uint64_t>::max(), std::nullopt},
       std::numeric_limits<uint64_t>::max(),
       std::numeric_limits<uint64_t>::max(),
       200},
  };
  for (const Case& c : cases) {
    HnswGraph g = build(p, true, c.settings);
    EXPECT_EQ(g.m(), c.m);
    EXPECT_EQ(g.m0(), c.m0);
    EXPECT_EQ(g.ef_construction(), c.ef);
    EXPECT_DOUBLE_EQ(g.level_mult(), 1.0 / std::log(static_cast<double>(c.m)));
  }
}

TEST(HnswGraphBuild, NoGraphWithoutNodesOrDimension) {
  std::vector<std::string> keys{"a"};
  std::vector<float> none;
  EXPECT_FALSE(HnswGraph::build(none, 0, keys, true, {}).has_value());
  EXPECT_FALSE(HnswGraph::build(none, 3, {}, true, {}).has_value());
}

TEST(HnswGraphBuild, SameInputGivesIdenticalGraph) {
  Points p = random_points(1500, 12, 7);
  for (bool use_dot : {true, false}) {
    // Building twice in one process shows that nothing carries over from one build to the next,
    // the level generator included.
    HnswGraph a = build(p, use_dot, {6, 40});
    HnswGraph b = build(p, use_dot, {6, 40});
    EXPECT_EQ(a.entry_point(), b.entry_point());
    EXPECT_EQ(a.top_level(), b.top_level());
    EXPECT_EQ(a.rng_state(), b.rng_state());
    ASSERT_EQ(a.layers(), b.layers());
    EXPECT_GE(a.layers().size(), 2u);  // the fixture exercises the upper layers too
  }
}

// Checks what a layered search depends on: the entry point reaches the top layer, a node has a
// list in each layer up to its own level, and links lead to nodes present in that layer. Links are
// not required to run both ways.
TEST(HnswGraphBuild, StructureHoldsItsInvariants) {
  Points p = random_points(2000, 8, 3);
  HnswGraph g = build(p, false, {4, 32});
  ASSERT_EQ(g.node_count(), 2000u);
  ASSERT_TRUE(g.entry_point());
  EXPECT_EQ(g.layers().size(), g.top_level() + 1u);
  EXPECT_EQ(node_level(g, *g.entry_point()), static_cast<int>(g.top_level()));

  for (uint32_t n = 0; n < 2000; ++n) {
    int level = node_level(g, n);
    ASSERT_GE(level, 0);
    for (int l = 0; l <= level; ++l) {
      const HnswLayer& layer = g.layers()[l];
      ASSERT_TRUE(n < layer.size() && layer[n]) << "node " << n << " misses layer " << l;
      const HnswNeighborList& list = *layer[n];
      // With m = 4 a list may hold 8 neighbours on layer 0 and 4 on the layers above.
      EXPECT_LE(list.size(), l == 0 ? g.m0() : g.m());
      for (const HnswNeighbor& nb : list) {
        EXPECT_NE(nb.node, n);
        EXPECT_GE(node_level(g, nb.node), l);
        // The stored distance is the one between the neighbour and the list's owner.
        EXPECT_EQ(nb.distance, hnsw_distance(&p.flat[n * 8], &p.flat[nb.node * 8], 8, false));
      }
    }
  }
}

TEST(HnswGraphBuild, RemovedNodesAreSkippedAndDrawNoLevel) {
  Points full = random_points(300, 4, 11);
  // Retire every third node; the survivors must get the graph they get on their own.
  Points with_gaps = full;
  Points survivors{4, {}, {}};
  for (size_t i = 0; i < full.keys.size(); ++i) {
    if (i % 3 == 1) {
      // Clearing the key is what removes the node; its vector is left in with_gaps.flat, so the
      // numbering does not shift.
      with_gaps.keys[i].clear();
      continue;
    }
    survivors.keys.push_back(full.keys[i]);
    survivors.flat.insert(survivors.flat.end(), full.flat.begin() + i * 4,
                          full.flat.begin() + i * 4 + 4);
  }
  HnswGraph gapped = build(with_gaps, true, {3, 20});
  HnswGraph compact = build(survivors, true, {3, 20});
  EXPECT_EQ(gapped.node_count(), survivors.keys.size());
  // Equal generator states after both builds show that the 100 removed nodes took no draws.
  EXPECT_EQ(gapped.rng_state(), compact.rng_state());
  EXPECT_EQ(gapped.top_level(), compact.top_level());

  // Nodes 1, 4, 7 and so on are gone, so compact nodes 0, 1, 2, 3 stand for gapped nodes 0, 2, 3,
  // 5.
  std::vector<uint32_t> original;  // compact number -> gapped number
  for (uint32_t i = 0; i < full.keys.size(); ++i) {
    if (i % 3 == 1) {
      EXPECT_EQ(node_level(gapped, i), -1);
    } else {
      original.push_back(i);
    }
  }
  EXPECT_EQ(original[*compact.entry_point()], *gapped.entry_point());
  for (uint32_t c = 0; c < original.size(); ++c) {
    ASSERT_EQ(node_level(gapped, original[c]), node_level(compact, c));
    const HnswNeighborList& a = *gapped.layers()[0][original[c]];
    const HnswNeighborList& b = *compact.layers()[0][c];
    ASSERT_EQ(a.size(), b.size());
    // Lists are compared position by position, so the order of neighbours has to agree as well as
    // the set.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].node, original[b[i].node]);
  }
}

TEST(HnswGraphSearch, SingleNodeIsEntryPointAndIsFound) {
  Points p{2, {0.5f, 0.5f}, {"only"}};
  HnswGraph g = build(p, true);
  EXPECT_EQ(g.entry_point(), 0u);
  ASSERT_EQ(g.layers().size(), g.top_level() + 1u);
  for (const HnswLayer& layer : g.layers()) EXPECT_TRUE(layer[0] && layer[0]->empty());
  float q[2] = {1, 0};
  HnswVisitMarks marks(1);
  auto found = g.search(p.flat.data(), q, 5, 64, marks);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].node, 0u);
  // With use_dot the distance is the negated dot product, so that smaller means closer: -(0.5 * 1
  // + 0.5 * 0) = -0.5.
  EXPECT_FLOAT_EQ(found[0].distance, -0.5f);
}

TEST(HnswGraphSearch, FindsTheTrueNearestNeighbours) {
  const size_t dim = 16;
  Points p = random_points(3000, dim, 5);
  Points queries = random_points(50, dim, 99);
  for (bool use_dot : {false, true}) {
    HnswGraph g = build(p, use_dot);
    // One set of marks serves all 50 queries, so search itself must start a new epoch for each;
    // marks left from the previous query would hide nodes.
    HnswVisitMarks marks(3000);
    size_t hits = 0;
    for (size_t qi = 0; qi < 50; ++qi) {
      const float* q = &queries.flat[qi * dim];
      std::vector<std::pair<float, uint32_t>> exact;
      for (uint32_t n = 0; n < 3000; ++n) {
        exact.push_back({hnsw_distance(q, &p.flat[n * dim], dim, use_dot), n});
      }
      std::sort(exact.begin(), exact.end());
      std::set<uint32_t> truth;
      for (size_t i = 0; i < 10; ++i) truth.insert(exact[i].second);
      auto found = g.search(p.flat.data(), q, 10, 64, marks);
      ASSERT_EQ(found.size(), 10u);
      for (size_t i = 1; i < found.size(); ++i) {
        EXPECT_LE(found[i - 1].distance, found[i].distance);
      }
      for (const HnswNeighbor& f : found) hits += truth.count(f.node);
    }
    // 50 queries with 10 true neighbours each make 500 possible hits, of which at least 475 must
    // be found. The search is approximate, so a full score is not demanded.
    EXPECT_GE(hits / 500.0, 0.95) << "use_dot " << use_dot;
  }
}

TEST(HnswSelectNeighbors, HeuristicThenTopUp) {
  // Base at the origin, squared Euclidean distances. b lies right next to a, so once a is chosen b
  // is skipped in favour of the farther but differently placed c; with room left it is added back.
  const float vectors[] = {1, 0, 1.1f, 0, 0, 2, 1, 0};
  // Listed farthest first, so the function has to order them itself. For k = 2, b is 0.01 from a
  // but 1.21 from the base and is skipped, while c is 5 from a and 4 from the base and is kept.
  std::vector<HnswNeighbor> candidates{{2, 4.0f}, {1, 1.21f}, {0, 1.0f}};
  struct Case {
    size_t k;
    std::vector<uint32_t> nodes;
  } cases[] = {
      {1, {0}},
      {2, {0, 2}},
      {3, {2, 1, 0}},  // no more candidates than k: returned unchanged, in their order
  };
  for (const Case& c : cases) {
    auto chosen = hnsw_select_neighbors(candidates, c.k, vectors, 2, false);
    std::vector<uint32_t> nodes;
    for (const HnswNeighbor& n : chosen) nodes.push_back(n.node);
    EXPECT_EQ(nodes, c.nodes) << "k " << c.k;
  }
  std::vector<HnswNeighbor> four = candidates;
  four.push_back(
      {3, 1.0f});  // node 3 has a's vector: skipped in the heuristic pass, then topped up
  auto chosen = hnsw_select_neighbors(four, 3, vectors, 2, false);
  std::vector<uint32_t> nodes;
  for (const HnswNeighbor& n : chosen) nodes.push_back(n.node);
  // Node 3 is at distance 0 from node 0 and is passed over at first, as is b. One place is left
  // after 0 and 2, and node 3 at 1.0 takes it ahead of b at 1.21.
  EXPECT_EQ(nodes, (std::vector<uint32_t>{0, 2, 3}));
}

TEST(HnswVisitMarks, EpochWrapClearsTheMarks) {
  // Starting one below the maximum lets two calls to start_search reach the wrap.
  HnswVisitMarks marks(4, std::numeric_limits<uint32_t>::max() - 1);
  marks.start_search();
  EXPECT_EQ(marks.epoch(), std::numeric_limits<uint32_t>::max());
  EXPECT_TRUE(marks.mark(1));
  EXPECT_FALSE(marks.mark(1));
  marks.start_search();
  EXPECT_EQ(marks.epoch(), 1u);
  // After the wrap the epoch is 1, not 0, and node 1 counts as unvisited again. Node 9 lies beyond
  // the four nodes the marks were made for, yet it is accepted and remembered.
  for (uint32_t n : {0u, 1u, 2u, 9u}) EXPECT_TRUE(marks.mark(n)) << n;
  EXPECT_FALSE(marks.mark(9));
}

}  // namespace
}  // namespace nimbat::engine
