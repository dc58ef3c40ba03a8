// Every plan kind against a forced collection scan over one fixture of mixed values, and the
// executor's own edge cases.
#include "engine/planner/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "bson/extjson.h"
#include "engine/collection/delete_path.h"
#include "engine/expr/sort_spec.h"
#include "engine/planner/find.h"
#include "engine/planner/planner.h"
#include "engine/values/value_compare.h"
#include "engine/values/value_order.h"
#include "planner_fixture.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;
using testing::id_texts;
using testing::make_index;
using testing::of_type;

// A few hundred documents: integer `_id`s of two kinds, numbers of every binary kind (negatives,
// fractions, equal values of different kinds), missing fields, nulls, shared string prefixes,
// booleans, arrays, documents, and one value each of the kinds that the index orders apart from
// their matcher class (Decimal128, Symbol, Undefined).
std::vector<Document> fixture() {
  // The string case of `a` runs at i = 4, 14, 24 and so on, all even, so i % 8 gives it only
  // "app", "applesauce", "apricot" or "". `s` gets the odd positions too. The "apple" that `a`
  // holds is the Symbol in document 1002.
  const std::vector<std::string> words = {"app",     "apple", "applesauce", "apply",
                                          "apricot", "b",     "",           "Apple"};
  const std::vector<Value> colors = {Value("red"),      Value("blue"), Value(int32_t{5}),
                                     Value(int64_t{5}), Value(true),   Value(2.5)};
  std::vector<Document> docs;
  for (int i = 0; i < 320; ++i) {
    Document d;
    // The kind changes from Int32 to Int64 at 160, but the numbers run on, so no two ids are equal
    // by value.
    d.append("_id", i < 160 ? Value(int32_t{i}) : Value(int64_t{i}));
    switch (i % 10) {
      case 0:
        break;  // no a
      case 1:
        // Int32 from -3 to 3 here, Int64 from -4 to 4 in the next case, and doubles from -2.5 to
        // 2.5 in halves after that: the small whole numbers turn up in all three kinds.
        d.append("a", Value(int32_t{i % 7 - 3}));
        break;
      case 2:
        d.append("a", Value(int64_t{i % 9 - 4}));
        break;
      case 3:
        d.append("a", Value((i % 11 - 5) * 0.5));
        break;
      case 4:
        d.append("a", Value(words[i % words.size()]));
        break;
      case 5:
        d.append("a", Value(bson::Null()));
        break;
      case 6:
        d.append("a", Value(i % 4 == 0));
        break;
      case 7:
        d.append("a", Value(bson::Array{Value(int32_t{i % 3}), Value("x")}));
        break;
      case 8:
        d.append("a", Value(Document{{"x", Value(int32_t{i % 3})}}));
        break;
      case 9:
        // i = 9 stores Int32 5, i = 19 the double 5.0 and i = 29 Int64 5, so an equality on 5 has
        // to find one number in three kinds.
        d.append("a", i % 3 == 0 ? Value(int32_t{5}) : i % 3 == 1 ? Value(5.0) : Value(int64_t{5}));
        break;
    }
    // i % 10 fixes both the kind of `a` and the value of `b`. Documents of the last case have i %
    // 5 = 4, hence `b` = 2 (i = 9) or no `b` at all when i % 4 is 3 (i = 19); no other `b` occurs
    // there beside `a` = 5.
    if (i % 4 != 3) d.append("b", Value(int32_t{i % 5 - 2}));
    if (i % 13 != 0) d.append("s", Value(words[i % words.size()]));
    if (i % 17 != 0) d.append("c", colors[i % colors.size()]);
    docs.push_back(std::move(d));
  }
  // Documents 1005 and 1006 hold 2^53 + 1 as an Int64 and 2^53 as a double. Converted to a double,
  // the first rounds to the second, so only an exact comparison between the kinds tells them
  // apart.
  for (
      const char* extra : {
          R"({"_id": 1000, "a": {"$numberDecimal": "5"}, "s": {"$symbol": "apple"}, "c": ["red"]})",
          R"({"_id": 1001, "a": {"$undefined": true}, "s": "apple", "c": {"$numberDecimal": "5"}})",
          R"({"_id": 1002, "a": {"$symbol": "apple"}, "b": -2, "c": false})",
          R"({"_id": 1003, "a": {"$date": "2020-01-01T00:00:00Z"}, "s": "apple pie"})",
          R"({"_id": 1004, "a": -0.0, "s": "applesauce"})",
          R"({"_id": 1005, "a": {"$numberLong": "9007199254740993"}})",
          R"({"_id": 1006, "a": 9007199254740992.0})",
          R"({"_id": 1007, "a": {"$numberDouble": "NaN"}})",
      }) {
    auto d = bson::parse_extjson(extra);
    EXPECT_TRUE(d) << extra;
    if (d) docs.push_back(*d);
  }
  return docs;
}

std::vector<std::string> sorted_ids(const std::vector<Document>& docs) {
  // Sorting drops the order in which a plan returned its documents but keeps repeats, so a
  // document returned twice still makes two lists differ.
  auto ids = id_texts(docs);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every index from `specs()` exists in the collection for each test. A test narrows the choice by
// handing the planner a subset of the specs, not by building fewer indexes.
class DifferentialTest : public testing::PlannerDbTest {
 protected:
  void SetUp() override {
    c_ = std::make_unique<Collection>(open());
    insert(*c_, fixture());
    for (const auto& spec : specs()) create_index(*c_, spec);
  }

  static std::vector<IndexSpec> specs() {
    // `prefix3` sets its prefix options while `s_pfx` leaves them unset. `partial` covers `b` of 0
    // or more, so documents with -2, -1 or no `b` have no row in `b_partial`.
    IndexOptions prefix3 = of_type(IndexType::Prefix);
    prefix3.prefix_options = PrefixOptions{3};
    IndexOptions partial;
    partial.partial_filter_expression = doc(R"({"b": {"$gte": 0}})");
    return {
        make_index("a_1", R"({"a": 1})"),
        make_index("a_-1_b_1", R"({"a": -1, "b": 1})"),
        make_index("s_1", R"({"s": 1})"),
        make_index("c_bitmap", R"({"c": 1})", of_type(IndexType::Bitmap)),
        make_index("s_pfx3", R"({"s": 1})", prefix3),
        make_index("s_pfx", R"({"s": 1, "b": 1})", of_type(IndexType::Prefix)),
        make_index("b_partial", R"({"b": 1})", partial),
    };
  }

  // The result follows the order of `specs()`, not of `names`. A name that matches no spec adds
  // nothing, and the planner is then offered fewer indexes than the case lists.
  static std::vector<IndexSpec> only(const std::vector<const char*>& names) {
    std::vector<IndexSpec> out;
    for (const auto& s : specs()) {
      for (const char* n : names) {
        if (s.name == n) out.push_back(s);
      }
    }
    return out;
  }

  // The yardstick for the plans, as it uses no index. Failures are recorded with EXPECT because
  // ASSERT cannot be used in a function that returns a value; the test carries on with an empty
  // list.
  std::vector<Document> collection_scan(const Document& filter) {
    auto docs = scan_collection(*c_, filter);
    EXPECT_TRUE(docs) << docs.error();
    return docs ? *docs : std::vector<Document>();
  }

  std::vector<Document> run(const QueryPlan& plan, const Document& filter) {
    auto docs = execute_plan(*c_, plan, filter);
    EXPECT_TRUE(docs) << docs.error();
    return docs ? *docs : std::vector<Document>();
  }

  std::unique_ptr<Collection> c_;
};

struct DiffCase {
  std::string filter;
  std::vector<const char*> indexes;
  PlanKind kind;
};

TEST_F(DifferentialTest, IndexPlansSelectWhatACollectionScanSelects) {
  // Some rows turn on one edge. `a` > 2^53 should take in document 1005, one above the bound, but
  // not 1006, which equals it. `$ne` 5.0 beside `$lte` 5 has to drop the Int32 and Int64 fives
  // that the range reads. The bounds 4.5 and a date are of different types, so that range crosses
  // a type boundary. With `b_partial`, `b` = 1 is expected to scan the collection while `b` >= 1
  // uses the index.
  const std::vector<DiffCase> cases = {
      {R"({"a": 5})", {"a_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": 5.0})", {"a_-1_b_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": {"$eq": -3}})", {"a_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": 0})", {"a_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": 1.5})", {"a_-1_b_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": null})", {"a_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": "apple"})", {"a_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": "app"})", {"a_-1_b_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": true})", {"a_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": [1, "x"]})", {"a_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": {"$eq": {"x": 2}}})", {"a_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": {"$numberLong": "9007199254740993"}})", {"a_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": {"$numberDouble": "NaN"}})", {"a_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": 5, "b": {"$gt": 0}})", {"a_-1_b_1"}, PlanKind::IndexEqualitySeek},
      {R"({"a": {"$gt": 1}})", {"a_1"}, PlanKind::IndexRangeScan},
      {R"({"a": {"$gte": -2, "$lt": 2}})", {"a_-1_b_1"}, PlanKind::IndexRangeScan},
      {R"({"a": {"$lt": 0}})", {"a_1"}, PlanKind::IndexRangeScan},
      {R"({"a": {"$lte": 5, "$ne": 5.0}})", {"a_1"}, PlanKind::IndexRangeScan},
      {R"({"a": {"$gt": "app", "$lt": "apq"}})", {"a_1"}, PlanKind::IndexRangeScan},
      {R"({"a": {"$gte": "apple"}})", {"a_-1_b_1"}, PlanKind::IndexRangeScan},
      {R"({"a": {"$lte": null}})", {"a_1"}, PlanKind::IndexRangeScan},
      {R"({"a": {"$gt": 9007199254740992}})", {"a_1"}, PlanKind::IndexRangeScan},
      {R"({"a": {"$gt": 4.5, "$lt": {"$date": "2030-01-01T00:00:00Z"}}})",
       {"a_1"},
       PlanKind::IndexRangeScan},
      {R"({"a": {"$gt": {"$minKey": 1}}})", {"a_-1_b_1"}, PlanKind::IndexRangeScan},
      {R"({"a": {"$lt": false}})", {"a_1"}, PlanKind::IndexRangeScan},
      {R"({"s": {"$gte": "app", "$lt": "apq"}})", {"s_1"}, PlanKind::IndexRangeScan},
      {R"({"s": "apple"})", {"s_1"}, PlanKind::IndexEqualitySeek},
      {R"({"c": "red"})", {"c_bitmap"}, PlanKind::BitmapIndexScan},
      {R"({"c": 5})", {"c_bitmap"}, PlanKind::BitmapIndexScan},
      {R"({"c": true})", {"c_bitmap"}, PlanKind::BitmapIndexScan},
      {R"({"c": {"$in": ["red", 5, true]}})", {"c_bitmap"}, PlanKind::BitmapIndexScan},
      {R"({"c": {"$in": []}})", {"c_bitmap"}, PlanKind::BitmapIndexScan},
      {R"({"c": 2.5})", {"c_bitmap"}, PlanKind::BitmapIndexScan},
      {R"({"c": {"$gt": 3}})", {"c_bitmap"}, PlanKind::BitmapIndexScan},
      {R"({"s": "applesauce"})", {"s_pfx3"}, PlanKind::PrefixIndexScan},
      {R"({"s": "apple"})", {"s_pfx"}, PlanKind::PrefixIndexScan},
      {R"({"s": "apple", "b": 1})", {"s_pfx"}, PlanKind::PrefixIndexScan},
      {R"({"s": {"$gt": "apple"}})", {"s_pfx3"}, PlanKind::PrefixIndexScan},
      {R"({"b": 1, "a": 5})", {"b_partial"}, PlanKind::CollectionScan},
      {R"({"b": {"$gte": 1}, "a": {"$gt": 0}})", {"b_partial"}, PlanKind::IndexRangeScan},
      {R"({"$or": [{"a": 5}, {"s": "apple"}]})", {"a_1", "s_1"}, PlanKind::OrUnion},
      {R"({"$or": [{"a": {"$gt": 1}}, {"c": "blue"}], "b": {"$ne": 0}})",
       {"a_1", "c_bitmap"},
       PlanKind::OrUnion},
      {R"({"$or": [{"a": {"$lt": 0}}, {"a": {"$gt": -1, "$lt": 1}}]})", {"a_1"}, PlanKind::OrUnion},
      // A branch that sets a field the rest of the filter also constrains, overlapping branches,
      // and a union nested in a branch: each document still answers to the whole filter, once.
      {R"({"a": {"$gt": 1}, "$or": [{"a": 5}, {"a": {"$lt": 3}}]})", {"a_1"}, PlanKind::OrUnion},
      {R"({"$or": [{"a": {"$gte": 0}}, {"a": {"$lte": 2}}, {"s": "apple"}]})",
       {"a_1", "s_1"},
       PlanKind::OrUnion},
      {R"({"$or": [{"$or": [{"a": 5}, {"s": "apple"}]}, {"c": "red"}]})",
       {"a_1", "s_1", "c_bitmap"},
       PlanKind::OrUnion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const Document filter = doc(c.filter);
    const PlannedQuery planned = plan_query(filter, only(c.indexes), nullptr);
    // Without this check, a planner that fell back to a collection scan would have the next line
    // compare that scan with itself, and the row would pass without touching an index.
    EXPECT_EQ(planned.plan.kind(), c.kind) << planned.reason;
    EXPECT_EQ(sorted_ids(run(planned.plan, filter)), sorted_ids(collection_scan(filter)));
  }
}

TEST_F(DifferentialTest, CoveringScansGiveTheStoredValuesAndIds) {
  const Document projection = doc(R"({"a": 1})");
  // `_id` < 200 spans the change of id kind at 160, and although `_id` is not an index key the
  // plan must stay index-only. For `a` null, comparing whole documents would show a missing `a`
  // that came back as a null.
  for (const char* f : {R"({"a": 5})", R"({"a": {"$gte": -2, "$lt": 3}})", R"({"a": "apple"})",
                        R"({"a": {"$gt": "a"}, "_id": {"$lt": 200}})", R"({"a": null})"}) {
    SCOPED_TRACE(f);
    const Document filter = doc(f);
    const PlannedQuery planned = plan_query(filter, only({"a_1"}), &projection);
    ASSERT_EQ(planned.plan.kind(), PlanKind::CoveringIndexScan) << planned.reason;
    const auto covered = run(planned.plan, filter);
    auto expected = collection_scan(filter);
    ASSERT_EQ(sorted_ids(covered), sorted_ids(expected));
    // Projected, an index-only answer is the stored document's projection: `_id` first with its
    // stored kind (Int32 or Int64 here), then `a` with its stored kind.
    std::vector<Document> got, want;
    for (const auto& d : covered) got.push_back(*project_document(d, projection));
    for (const auto& d : expected) want.push_back(*project_document(d, projection));
    auto by_id = [](const Document& x, const Document& y) {
      return cmp_bson_values(*x.get("_id"), *y.get("_id")) < 0;
    };
    std::sort(got.begin(), got.end(), by_id);
    std::sort(want.begin(), want.end(), by_id);
    EXPECT_EQ(got, want);
  }
}

TEST_F(DifferentialTest, CoveringScanAddsIdUnlessExcluded) {
  // `a` = -4 needs i % 10 = 2 and i % 9 = 0, so documents 72, 162 and 252 match. All three store
  // an Int64, which the kind check below relies on.
  const Document filter = doc(R"({"a": {"$numberLong": "-4"}})");
  // 0 and false leave `_id` out, but the double 0.0 does not: that row expects `_id` in the
  // output.
  for (const auto& [projection, with_id] :
       std::vector<std::pair<std::string, bool>>{{R"({"a": 1, "_id": 0})", false},
                                                 {R"({"a": 1, "_id": false})", false},
                                                 {R"({"a": 1, "_id": 0.0})", true}}) {
    SCOPED_TRACE(projection);
    const Document p = doc(projection);
    const PlannedQuery planned = plan_query(filter, only({"a_1"}), &p);
    ASSERT_EQ(planned.plan.kind(), PlanKind::CoveringIndexScan);
    // The plan's own output is checked, before any projection step; at this stage `_id` trails the
    // index fields.
    const auto got = run(planned.plan, filter);
    ASSERT_FALSE(got.empty());
    for (const auto& d : got) {
      EXPECT_EQ(d.contains("_id"), with_id);
      EXPECT_EQ(d.at(0).key, "a") << "projected fields come before _id";
      EXPECT_TRUE(d.get("a")->is<int64_t>());
    }
  }
}

TEST_F(DifferentialTest, MissingKeyTablesReadAsEmpty) {
  const Document filter = doc(R"({"a": 5})");
  const Document keys = doc(R"({"a": 1})");
  // These plans are built by hand and name an index that was never created. Each must finish
  // without an error and return nothing, even though documents with `a` = 5 exist.
  for (const QueryPlan& plan :
       {QueryPlan{IndexEqualitySeek{"nope", keys, filter}}, QueryPlan{IndexRangeScan{"nope", keys}},
        QueryPlan{SortedIndexScan{"nope", keys, 3, true}},
        QueryPlan{PrefixIndexScan{"nope", keys, 4}}}) {
    EXPECT_TRUE(run(plan, filter).empty());
  }
  Collection empty = open("empty");
  auto docs = scan_collection(empty, Document());
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->empty());
}

TEST_F(DifferentialTest, SortedScansFollowTheSortOrder) {
  struct SortCase {
    std::string filter;
    std::string sort;
    int64_t limit;
    bool reverse;
  };
  // `a` descending is expected as `a_1` read backwards, and `a` ascending with `b` descending as
  // `a_-1_b_1` read backwards, which flips both directions at once. `a` descending with `b`
  // ascending is that same index read forwards.
  for (const SortCase& c : std::vector<SortCase>{{"{}", R"({"a": 1})", 40, false},
                                                 {"{}", R"({"a": -1})", 40, true},
                                                 {R"({"b": {"$gt": 0}})", R"({"a": 1})", 25, false},
                                                 {R"({"b": 1})", R"({"a": -1, "b": 1})", 9, false},
                                                 {"{}", R"({"a": 1, "b": -1})", 30, true}}) {
    SCOPED_TRACE(c.filter + " " + c.sort);
    const Document filter = doc(c.filter);
    const Document sort = doc(c.sort);
    const PlannedQuery planned = plan_sort_order(filter, specs(), nullptr, &sort, c.limit);
    const auto* s = planned.plan.get_if<SortedIndexScan>();
    ASSERT_NE(s, nullptr) << planned.reason;
    EXPECT_EQ(s->reverse, c.reverse);
    const auto got = run(planned.plan, filter);
    auto all = sort_documents(collection_scan(filter), Value(sort));
    ASSERT_TRUE(all);
    std::vector<Document> want(all->begin(), all->begin() + std::min<size_t>(all->size(), c.limit));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Documents tied in the sort may come in either order; their sort keys may not.
      EXPECT_EQ(compare_documents(got[i], want[i], sort), 0) << i;
    }
    // A forward scan must agree with the sort on ties as well, id for id. A reverse scan is held
    // to the sort keys alone, since walking backwards turns the order of tied entries round too.
    if (!c.reverse) {
      EXPECT_EQ(id_texts(got), id_texts(want));
    }
  }
}

TEST_F(DifferentialTest, IndexScansComeInIndexKeyOrder) {
  const Document filter = doc(R"({"a": {"$gte": -2, "$lte": 2}})");
  const auto got = run(plan_query(filter, only({"a_1"}), nullptr).plan, filter);
  // More than five rows make sure the loop has pairs to compare. Neighbours may be equal, as
  // several documents share a value of `a`.
  ASSERT_GT(got.size(), 5u);
  const Document sort = doc(R"({"a": 1})");
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(compare_documents(got[i - 1], got[i], sort), 0);
  const auto desc = run(plan_query(filter, only({"a_-1_b_1"}), nullptr).plan, filter);
  const Document sort_desc = doc(R"({"a": -1})");
  for (size_t i = 1; i < desc.size(); ++i) {
    EXPECT_LE(compare_documents(desc[i - 1], desc[i], sort_desc), 0);
  }
}

TEST_F(DifferentialTest, UnionKeepsBranchOrderAndReturnsEachDocumentOnce) {
  // The branches overlap: document 9 has an Int32 5 in `a` and an Int64 5 in `c`. Reached through
  // both indexes, it may be returned only once.
  const Document filter = doc(R"({"$or": [{"a": 5}, {"c": 5}]})");
  const PlannedQuery planned = plan_query(filter, only({"a_1", "c_bitmap"}), nullptr);
  ASSERT_EQ(planned.plan.kind(), PlanKind::OrUnion);
  const auto got = run(planned.plan, filter);
  auto ids = id_texts(got);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // The first branch's documents (a = 5) come first.
  size_t first_branch = 0;
  while (first_branch < got.size() && query_values_equal(*got[first_branch].get("a"), Value(5))) {
    ++first_branch;
  }
  for (size_t i = first_branch; i < got.size(); ++i) {
    // A document from the second branch may lack `a`, as document 20 does with `c` = 5. One that
    // has `a` = 5 belongs to the first branch and would be out of place here.
    const Value* a = got[i].get("a");
    EXPECT_FALSE(a && query_values_equal(*a, Value(5))) << ids[i];
  }
}

}  // namespace
}  // namespace nimbat::engine
