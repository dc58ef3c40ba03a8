/*
 * Exercises vector search from the reading of a query to the cached index. Query options come from
 * a pipeline stage or a filter, documents are turned into an index keyed by the text of their
 * `_id`, and a search either scans all live vectors or walks a graph that build_graph adds to the
 * index. Several tests run both ways and expect the same scores or nearly the same ranking. The
 * cache tests count calls to a builder to show when an index is reused, rebuilt or dropped.
 */
#include "engine/index/vector_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace nimbat::engine {
namespace {

using bson::Array;
using bson::Document;
using bson::Value;

// Stores each number as a Double, even when it is written without a fraction; integer components
// are built by hand where a test needs them.
Array doubles(std::initializer_list<double> xs) {
  Array a;
  for (double x : xs) a.emplace_back(x);
  return a;
}

Document doc_with(Value id, Array vector) { return Document{{"_id", id}, {"v", vector}}; }

// Keeps the order of the hits, so comparing two results compares their ranking but not their
// scores.
std::vector<std::string> keys_of(const std::vector<VectorHit>& hits) {
  std::vector<std::string> keys;
  for (const VectorHit& h : hits) keys.push_back(h.key);
  return keys;
}

// Ids run from 0 to count - 1 as Int32, so no key repeats and each document keeps its own vector.
// The fixed seed gives the same documents for equal arguments.
std::vector<Document> random_docs(size_t count, size_t dimension, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<Document> docs;
  for (size_t i = 0; i < count; ++i) {
    Array v;
    for (size_t j = 0; j < dimension; ++j) v.emplace_back(normal(rng));
    docs.push_back(doc_with(Value(static_cast<int32_t>(i)), v));
  }
  return docs;
}

// The expected scores follow three rules. Euclidean is 1 / (1 + distance): a distance of 3 gives
// 0.25. Cosine is (1 + cos) / 2, so opposite vectors give 0, and a zero vector counts as cos 0 and
// gives 0.5. Dot product is (1 + dot) / 2 limited to the range 0 to 1: 0.5 gives 0.75, and 6 gives
// 1. The "Cosine" row scores (1 + 0.25) / 2 = 0.625, where real normalisation would give 1.
TEST(VectorScore, MetricTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string metric;
    Array query, vector;
    float score;
  } cases[] = {
      {"euclidean", doubles({1, 2}), doubles({1, 2}), 1.0f},
      {"euclidean", doubles({0, 0}), doubles({3, 0}), 0.25f},
      {"euclidean", doubles({0, 0}), doubles({0, 1}), 0.5f},
      {"cosine", doubles({1, 0}), doubles({5, 0}), 1.0f},
      {"cosine", doubles({1, 0}), doubles({0, 2}), 0.5f},
      {"cosine", doubles({1, 0}), doubles({-3, 0}), 0.0f},
      {"cosine", doubles({1, 1}), doubles({0, 0}), 0.5f},
      {"dotProduct", doubles({0.5, 0}), doubles({1, 0}), 0.75f},
      {"dotProduct", doubles({2, 0}), doubles({3, 0}), 1.0f},
      {"dotProduct", doubles({-2, 0}), doubles({3, 0}), 0.0f},
      // A metric that differs from "cosine" only in case does not normalise.
      {"Cosine", doubles({0.5, 0}), doubles({0.5, 0}), 0.625f},
      // A vector holding NaN is not similar to anything under a dot-product metric.
      {"cosine", doubles({1, 0}), doubles({inf, 0}), 0.0f},
  };
  for (const Case& c : cases) {
    std::vector<float> q;
    // Reads the component as a Double, so queries in the table must be built with doubles(), not
    // from integers.
    for (const Value& x : c.query) q.push_back(static_cast<float>(x.as<double>()));
    std::vector<Document> docs{doc_with(Value("x"), c.vector)};
    // Both search modes must give the same score, so the graph cannot use a formula of its own.
    for (bool exact : {true, false}) {
      auto result = vector_search_collection(docs, "v", q, 5, c.metric, exact);
      ASSERT_TRUE(result);
      ASSERT_EQ(result->size(), 1u) << c.metric;
      EXPECT_FLOAT_EQ((*result)[0].score, c.score) << c.metric << " exact " << exact;
    }
  }
}

// The path is checked first, so an empty stage reports the path and not the vector. A value of the
// wrong type counts as missing, but an array without a single number is an invalid stage; the
// string "1" and a boolean are not numbers.
TEST(VectorSearchStage, ParseErrors) {
  struct Case {
    Document stage;
    std::string text;
  } cases[] = {
      {Document{{"queryVector", doubles({1})}}, "Missing field: $vectorSearch.path required"},
      {Document{}, "Missing field: $vectorSearch.path required"},
      {Document{{"path", 5}, {"queryVector", doubles({1})}},
       "Missing field: $vectorSearch.path required"},
      {Document{{"path", "v"}}, "Missing field: $vectorSearch.queryVector required"},
      {Document{{"path", "v"}, {"queryVector", Document{{"0", 1.0}}}},
       "Missing field: $vectorSearch.queryVector required"},
      {Document{{"path", "v"}, {"queryVector", Array{}}},
       "Invalid stage: $vectorSearch.queryVector must be a non-empty numeric array"},
      {Document{{"path", "v"}, {"queryVector", Array{Value("1"), Value(true)}}},
       "Invalid stage: $vectorSearch.queryVector must be a non-empty numeric array"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_vector_search_stage(c.stage);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().to_string(), c.text);
  }
}

TEST(VectorSearchStage, DefaultsAndOptionTypes) {
  auto plain = parse_vector_search_stage(Document{{"path", "a.b"}, {"queryVector", doubles({1})}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, "a.b");
  EXPECT_EQ(plain->limit, 10);
  // Without numCandidates the count takes the value of the limit, here the default of 10.
  EXPECT_EQ(plain->num_candidates, 10);
  EXPECT_EQ(plain->metric, "cosine");
  EXPECT_EQ(plain->score_field, "_vectorScore");
  EXPECT_FALSE(plain->filter);
  EXPECT_FALSE(plain->exact);

  // The metric is not a string here, so the parser goes on to `similarity`.
  auto full = parse_vector_search_stage(Document{{"path", "v"},
                                                 {"queryVector", doubles({1})},
                                                 {"limit", 4},
                                                 {"metric", 7},
                                                 {"similarity", "euclidean"},
                                                 {"scoreField", "s"},
                                                 {"filter", Document{{"x", 1}}},
                                                 {"exact", true}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->limit, 4);
  EXPECT_EQ(full->num_candidates, 4);  // follows the limit
  EXPECT_EQ(full->metric, "euclidean");
  EXPECT_EQ(full->score_field, "s");
  EXPECT_EQ(full->filter, (Document{{"x", 1}}));
  EXPECT_TRUE(full->exact);

  // Options of the wrong type are ignored instead of failing the parse. The limit 2.0 is a Double
  // and leaves the default of 10, and the 1 given for `exact` is not a boolean. An Int64 is
  // accepted for numCandidates. When both are strings, `metric` wins over `similarity`.
  auto wrong_types = parse_vector_search_stage(Document{{"path", "v"},
                                                        {"queryVector", doubles({1})},
                                                        {"limit", 2.0},
                                                        {"numCandidates", int64_t{50}},
                                                        {"metric", "dotProduct"},
                                                        {"similarity", "euclidean"},
                                                        {"scoreField", 1},
                                                        {"filter", Array{}},
                                                        {"exact", 1}});
  ASSERT_TRUE(wrong_types);
  EXPECT_EQ(wrong_types->limit, 10);
  EXPECT_EQ(wrong_types->num_candidates, 50);
  EXPECT_EQ(wrong_types->metric, "dotProduct");
  EXPECT_EQ(wrong_types->score_field, "_vectorScore");
  EXPECT_FALSE(wrong_types->filter);
  EXPECT_FALSE(wrong_types->exact);
}

// Non-numbers are left out as long as some number remains: {-4, "x", 0.25} becomes a query of two
// components. The parse errors above apply only when nothing is left.
TEST(VectorSearchStage, IntegerComponentsAreConvertedNotDropped) {
  struct Case {
    Array query;
    std::vector<float> expected;
  } cases[] = {
      {Array{Value(1), Value(2), Value(3)}, {1, 2, 3}},
      {Array{Value(1.0), Value(2), Value(3.5)}, {1, 2, 3.5f}},
      {Array{Value(int64_t{-4}), Value("x"), Value(0.25)}, {-4, 0.25f}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_vector_search_stage(Document{{"path", "v"}, {"queryVector", c.query}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->query_vector, c.expected);
  }
}

// The index is keyed by id text, so Int32 1 and "1" share one entry holding the later vector [1,
// 0]. That is why the first document scores 1.0, although its own vector [0, 1] is orthogonal to
// the query and would score 0.5.
TEST(VectorSearchCollection, KeysVectorsAndCounts) {
  std::vector<Document> docs{
      doc_with(Value(1), doubles({0, 1})),
      doc_with(Value("1"), doubles({1, 0})),   // same key text "1": its vector replaces the first
      doc_with(Value(2.0), doubles({1, 0})),   // a Double _id has no key text
      doc_with(Value("short"), doubles({1})),  // wrong length
      doc_with(Value("text"), Array{Value(1.0), Value("0")}),
      doc_with(Value("ints"), Array{Value(1), Value(int64_t{0})}),  // integers are numbers
      Document{{"v", doubles({1, 0})}},                             // no _id
  };
  // The length of the query sets the expected dimension, which rules out the one-component vector.
  std::vector<float> q{1, 0};
  for (bool exact : {true, false}) {
    auto result = vector_search_collection(docs, "v", q, 10, "cosine", exact);
    ASSERT_TRUE(result);
    std::vector<std::string> ids;
    for (const ScoredDocument& sd : *result) {
      const Value* id = sd.document.get("_id");
      // Labels the Int32 id differently from the string "1", as the two have the same key text.
      // The ids that reach this point are Int32 or strings.
      ids.push_back(id->is<int32_t>() ? "int 1" : *id->as_string());
      EXPECT_FLOAT_EQ(sd.score, 1.0f);
    }
    // Both documents with key text "1" come back, in input order, with the second one's score.
    EXPECT_EQ(ids, (std::vector<std::string>{"int 1", "1", "ints"})) << "exact " << exact;

    // A limit of zero is a valid request with an empty answer, not an error.
    auto none = vector_search_collection(docs, "v", q, 0, "cosine", exact);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

// The graph search is approximate, so a few differing rankings are tolerated, while the exact
// search serves as the reference.
TEST(VectorIndexSearch, GraphAndExactAgreeOnSmallSets) {
  std::vector<Document> docs = random_docs(400, 6, 21);
  for (std::string metric : {"cosine", "euclidean", "dotProduct"}) {
    VectorIndex index = VectorIndex::from_documents(docs, "v", 6, metric);
    index.build_graph();
    // Seeded anew for each metric, so all three are asked the same 20 queries.
    std::mt19937 rng(4);
    // Small queries keep dot products inside (-1, 1), where dot-product scores do not saturate.
    std::normal_distribution<float> normal(0.0f, 0.1f);
    size_t agree = 0;
    for (int i = 0; i < 20; ++i) {
      std::vector<float> q(6);
      for (float& x : q) x = normal(rng);
      auto exact = index.search_exact(q, 5);
      auto graph = index.search(q, 5);
      ASSERT_EQ(exact.size(), 5u);
      ASSERT_EQ(graph.size(), 5u);
      for (size_t j = 1; j < 5; ++j) EXPECT_GE(exact[j - 1].score, exact[j].score);
      // Adds 1 only if all five keys agree in the same order; one swapped pair makes the query
      // count as a disagreement.
      agree += keys_of(exact) == keys_of(graph);
    }
    // At least 18 of the 20 queries must agree, which allows two misses per metric.
    EXPECT_GE(agree, 18u) << metric;
  }
}

// The index has dimension 3 and the query 2. Both search paths answer a mismatch with an empty
// list instead of an error.
TEST(VectorIndexSearch, QueryOfAnotherLengthFindsNothing) {
  VectorIndex index = VectorIndex::from_documents(random_docs(10, 3, 1), "v", 3, "cosine");
  index.build_graph();
  std::vector<float> q{1, 0};
  EXPECT_TRUE(index.search(q, 5).empty());
  EXPECT_TRUE(index.search_exact(q, 5).empty());
}

// When a key occurs again, the earlier node loses its key but keeps its position, so node numbers
// after it do not shift.
TEST(VectorIndexSearch, ReplacedKeysRetireTheirNode) {
  std::vector<Document> docs{doc_with(Value("a"), doubles({1, 0})),
                             doc_with(Value("b"), doubles({0, 1})),
                             doc_with(Value("a"), doubles({0, -2}))};
  VectorIndex index = VectorIndex::from_documents(docs, "v", 2, "euclidean");
  // Three nodes remain in the list, the retired one with an empty key, but only two count as live.
  EXPECT_EQ(index.node_keys(), (std::vector<std::string>{"", "b", "a"}));
  EXPECT_EQ(index.live_count(), 2u);
  index.build_graph();
  ASSERT_TRUE(index.graph());
  // The graph is built after the replacement and takes in the live nodes only.
  EXPECT_EQ(index.graph()->node_count(), 2u);
  std::vector<float> q{1, 0};
  // Asks for three hits where two nodes are live. "b" lies at distance √2, about 1.41, and the new
  // "a" at √5, about 2.24, so "b" comes first.
  for (const auto& hits : {index.search(q, 3), index.search_exact(q, 3)}) {
    ASSERT_EQ(hits.size(), 2u);
    // The retired vector [1, 0] would match the query exactly; only the live ones are seen.
    EXPECT_EQ(keys_of(hits), (std::vector<std::string>{"b", "a"}));
  }
}

// Building must be deterministic: anything that varies between runs, such as an unseeded random
// source, would show up as a different entry point or different layers.
TEST(VectorIndexBuild, SameDocumentsGiveIdenticalGraphs) {
  std::vector<Document> docs = random_docs(800, 8, 8);
  VectorIndex a = VectorIndex::from_documents(docs, "v", 8, "cosine", {4, 50});
  VectorIndex b = VectorIndex::from_documents(docs, "v", 8, "cosine", {4, 50});
  a.build_graph();
  b.build_graph();
  ASSERT_TRUE(a.graph() && b.graph());
  // Compares the stored vectors first, since graphs built from different vectors could not be
  // expected to match.
  EXPECT_EQ(a.prepared(), b.prepared());
  EXPECT_EQ(a.graph()->entry_point(), b.graph()->entry_point());
  EXPECT_EQ(a.graph()->layers(), b.graph()->layers());
}

// A plain array is a query with k = 10; a document gives the vector as `$vector` or `$near` and
// the count as `$k` or `$limit`. A `$k` of 0 is raised to 1. The first name present decides even
// if its value is unusable: `$k` "5" gives 10 although `$limit` is 3, and a bad `$near` means no
// query although `$vector` is valid.
TEST(VectorFilterQuery, ReadsTheFieldOrFallsBack) {
  struct Case {
    Value value;
    std::optional<uint64_t> k;  // nullopt: no vector query
    std::vector<float> query;
  } cases[] = {
      {doubles({1, 2}), 10, {1, 2}},
      {Array{Value(1), Value(int64_t{2})}, 10, {1, 2}},
      {Document{{"$vector", doubles({1})}, {"$k", 0}}, 1, {1}},
      {Document{{"$near", doubles({1})}, {"$limit", int64_t{3}}}, 3, {1}},
      {Document{{"$vector", doubles({1})}, {"$k", "5"}, {"$limit", 3}}, 10, {1}},
      {Document{{"$k", 5}}, std::nullopt, {}},
      {Document{{"$near", "x"}, {"$vector", doubles({1})}}, std::nullopt, {}},
      {Array{}, std::nullopt, {}},
      {Array{Value(1.0), Value("2")}, std::nullopt, {}},
      {Value("text"), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // The unrelated field comes first in the filter to show that the lookup goes by name, not by
    // position.
    auto got = vector_query_from_filter(Document{{"other", 1}, {"emb", c.value}}, "emb");
    ASSERT_EQ(got.has_value(), c.k.has_value());
    if (!got) continue;
    EXPECT_EQ(got->k, *c.k);
    EXPECT_EQ(got->query, c.query);
  }
  // The field name must match in full; a dotted path that begins with it is another field.
  EXPECT_FALSE(vector_query_from_filter(Document{{"emb.x", doubles({1})}}, "emb"));
}

TEST(VectorIndexCache, ReusesWhileTheGenerationHolds) {
  std::vector<Document> docs = random_docs(300, 4, 2);
  int builds = 0;
  // Captures `docs` by reference, so a rebuild after the resize below sees the shortened list.
  auto builder = [&]() -> Result<VectorIndex, EngineError> {
    ++builds;
    return VectorIndex::from_documents(docs, "v", 4, "cosine");
  };
  VectorIndexCache cache;
  VectorIndexCacheKey key{"coll", "v", 4, "cosine", {}, "1"};
  std::vector<float> q{0.5f, -1, 2, 0};

  auto exact = cache.get_or_build(key, false, builder);
  ASSERT_TRUE(exact);
  EXPECT_FALSE((*exact)->graph_current());  // exact searches never build a graph
  // Asks for a graph on an entry that was cached without one. The graph is added to the cached
  // index, and the builder does not run again.
  auto graph = cache.get_or_build(key, true, builder);
  ASSERT_TRUE(graph);
  EXPECT_TRUE((*graph)->graph());
  auto again = cache.get_or_build(key, true, builder);
  ASSERT_TRUE(again);
  // The same pointer means the same index object, not an equal copy.
  EXPECT_EQ(again->get(), graph->get());
  EXPECT_EQ(builds, 1);

  // The cached graph answers exactly as a freshly built one.
  VectorIndex fresh = VectorIndex::from_documents(docs, "v", 4, "cosine");
  fresh.build_graph();
  // Compares whole hits, scores included, not just their keys.
  EXPECT_EQ((*again)->search(q, 7), fresh.search(q, 7));

  // A new write generation rebuilds and replaces the old entry.
  docs.resize(100);
  key.generation = "2";
  // Asking for 500 hits returns the 100 documents left after the resize, which shows that the
  // answer does not come from the old index of 300.
  auto hits = search_cached_vector_index(cache, key, q, 500, false, builder);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 100u);
  EXPECT_EQ(builds, 2);
  // The generation is part of the key but does not make a separate entry: the index for "2" takes
  // the place of the one for "1".
  EXPECT_EQ(cache.size(), 1u);

  // Another field is another entry; a failing build is returned and leaves nothing behind.
  VectorIndexCacheKey other = key;
  other.field = "w";
  auto failed = search_cached_vector_index(cache, other, q, 5, true, [] {
    return Result<VectorIndex, EngineError>(fail(EngineError::query("boom")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), EngineError::query("boom").to_string());
  // The one entry is the earlier index for field "v"; the failed build for "w" neither adds an
  // entry nor evicts that one.
  EXPECT_EQ(cache.size(), 1u);
  // Drops the entries of a whole table by the first member of their key, whatever their field or
  // generation.
  cache.forget_table("coll");
  EXPECT_EQ(cache.size(), 0u);
}

// The entry just built is kept even when it exceeds the budget by itself, so the caller still gets
// a usable index, and the older entries make room for it.
TEST(VectorIndexCache, KeepsWithinItsBudget) {
  std::vector<Document> docs = random_docs(200, 4, 3);
  VectorIndexCache cache(1);  // smaller than any index: only the latest entry stays
  // The field name only makes the cache keys differ; the builder indexes "v" each time, so the
  // three indexes have the same contents.
  for (std::string field : {"a", "b", "c"}) {
    auto got = cache.get_or_build({"coll", field, 4, "cosine", {}, "1"}, true, [&] {
      return Result<VectorIndex, EngineError>(VectorIndex::from_documents(docs, "v", 4, "cosine"));
    });
    ASSERT_TRUE(got);
  }
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace nimbat::engine
