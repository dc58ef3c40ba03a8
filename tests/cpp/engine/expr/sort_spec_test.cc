/*
 * Sorts small document lists by a sort specification and checks the order through the "id" field,
 * which mostly equals the input position, so that the handling of ties is visible. sort_documents
 * takes the specification as a value and may fail; top_k_documents and the merge heap work on a
 * key list that sort_key_list prepares first. The full sort serves as the reference for the top-k
 * results.
 */
#include "engine/expr/sort_spec.h"

#include <gtest/gtest.h>

#include <queue>

#include "engine/expr/test_values.h"
#include "engine/values/value_order.h"

namespace nimbat::engine {
namespace {

using namespace testing;

// Each document needs an Int32 "id": the lookup is dereferenced without a check.
std::vector<int> ids_of(const std::vector<Document>& docs) {
  std::vector<int> ids;
  for (const auto& d : docs) ids.push_back(d.get("id")->as<int32_t>());
  return ids;
}

// Document 1 has no "a", and document 4 holds 1.0 where document 2 holds 1, so those two tie
// across number kinds.
std::vector<Document> sample() {
  return {Document{{"id", 0}, {"a", 2}, {"b", 1}}, Document{{"id", 1}, {"b", 5}},
          Document{{"id", 2}, {"a", 1}, {"b", 3}}, Document{{"id", 3}, {"a", 2}, {"b", 9}},
          Document{{"id", 4}, {"a", 1.0}, {"b", 3}}};
}

TEST(SortDocuments, DirectionsAndTies) {
  struct Case {
    const char* name;
    Document spec;
    std::vector<int> expected;
  };
  // Descending order does not reverse ties: 0 and 3 share a = 2 and stay in input order both ways.
  // With b descending as second key, 3 (b = 9) passes 0 (b = 1), while 2 and 4 tie on both keys.
  std::vector<Case> cases = {
      {"ascending, missing first, ties keep input order", {{"a", 1}}, {1, 2, 4, 0, 3}},
      {"int32 -1 descends, missing last", {{"a", -1}}, {0, 3, 2, 4, 1}},
      {"int64 -1 descends", {{"a", i64(-1)}}, {0, 3, 2, 4, 1}},
      {"double -1 descends", {{"a", -1.0}}, {0, 3, 2, 4, 1}},
      {"any negative number descends", {{"a", -2.5}}, {0, 3, 2, 4, 1}},
      {"a string ascends", {{"a", "desc"}}, {1, 2, 4, 0, 3}},
      {"a up then b down", {{"a", 1}, {"b", -1}}, {1, 2, 4, 3, 0}},
      {"empty spec keeps order", {}, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    auto sorted = sort_documents(sample(), Value(c.spec));
    ASSERT_TRUE(sorted.has_value()) << c.name;
    EXPECT_EQ(ids_of(*sorted), c.expected) << c.name;
  }
}

// Integers no double holds sort by their exact value among the doubles next to them.
TEST(SortDocuments, LargeIntegersSortByExactValue) {
  const int64_t two_53 = int64_t{1} << 53;
  std::vector<Document> docs = {
      Document{{"id", 0}, {"a", i64(two_53 + 1)}},
      Document{{"id", 1}, {"a", 9007199254740992.0}},
      Document{{"id", 2}, {"a", i64(INT64_MAX)}},
      Document{{"id", 3}, {"a", 9223372036854775808.0}},
      Document{{"id", 4}, {"a", i64(two_53 - 1)}},
      Document{{"id", 5}, {"a", i64(INT64_MIN + 1)}},
      Document{{"id", 6}, {"a", -9223372036854775808.0}},
  };
  // Id 1 is 2^53 and must precede id 0, which is 2^53 + 1; compared as doubles the two would tie
  // and keep input order.
  EXPECT_EQ(ids_of(*sort_documents(docs, Value(Document{{"a", 1}}))),
            (std::vector<int>{6, 5, 4, 1, 0, 2, 3}));
  EXPECT_EQ(ids_of(*sort_documents(docs, Value(Document{{"a", -1}}))),
            (std::vector<int>{3, 2, 0, 1, 4, 5, 6}));
}

TEST(SortDocuments, DottedAndArrayPositionKeys) {
  std::vector<Document> docs = {Document{{"id", 0}, {"a", Document{{"b", 3}}}},
                                Document{{"id", 1}, {"a", Document{{"b", 1}}}},
                                Document{{"id", 2}, {"a", Array{9, 0}}},
                                Document{{"id", 3}, {"a", Array{2, 5}}}};
  // An array has no field b, so documents 2 and 3 count as missing and come first. Below, "a.0"
  // reads the first element, 9 and 2, and the plain documents are the missing ones.
  EXPECT_EQ(ids_of(*sort_documents(docs, Value(Document{{"a.b", 1}}))),
            (std::vector<int>{2, 3, 1, 0}));
  EXPECT_EQ(ids_of(*sort_documents(docs, Value(Document{{"a.0", 1}}))),
            (std::vector<int>{0, 1, 3, 2}));
}

TEST(SortDocuments, SpecMustBeDocument) {
  for (const Value& spec : {Value("a"), Value(Array{1})}) {
    auto r = sort_documents(sample(), spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Invalid stage: $sort requires document");
  }
}

TEST(TopK, ReturnsFirstKInOrder) {
  std::vector<Document> docs;
  // 37 and 101 share no factor, so v repeats only after 101 documents: ids 0 and 101 both get 0.
  // The second key, id, settles those ties, leaving one possible order.
  for (int i = 0; i < 200; ++i) docs.push_back(Document{{"id", i}, {"v", (i * 37) % 101}});
  auto keys = sort_key_list(Document{{"v", -1}, {"id", 1}});
  auto full = *sort_documents(docs, Value(Document{{"v", -1}, {"id", 1}}));
  // Covers nothing, one, a few, one short of the whole list, exactly the list, and more than it
  // holds.
  for (size_t k : {size_t{0}, size_t{1}, size_t{5}, size_t{199}, size_t{200}, size_t{500}}) {
    auto top = top_k_documents(docs, keys, k);
    std::vector<Document> expected(full.begin(), full.begin() + std::min(k, full.size()));
    EXPECT_EQ(top, expected) << k;
  }
}

TEST(SortMerge, HeapHandsOutInSortOrder) {
  auto keys = std::make_shared<const SortKeyList>(sort_key_list(Document{{"v", -1}}));
  // A priority_queue keeps on top the entry its comparator ranks last, so SortMergeAfter has to
  // answer whether the left entry comes later in the sort.
  std::priority_queue<SortMergeEntry, std::vector<SortMergeEntry>, SortMergeAfter> heap;
  for (int v : {3, 9, 1, 5}) heap.push(SortMergeEntry{Document{{"v", v}}, 0, keys});
  std::vector<int> out;
  while (!heap.empty()) {
    out.push_back(heap.top().doc.get("v")->as<int32_t>());
    heap.pop();
  }
  EXPECT_EQ(out, (std::vector<int>{9, 5, 3, 1}));
}

}  // namespace
}  // namespace nimbat::engine
