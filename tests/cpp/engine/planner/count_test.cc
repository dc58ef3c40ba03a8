// count_matching plans like find (index bounds, index-only counts) and counts what the unplanned
// count over every document counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/planner/find.h"
#include "engine/planner/index_count.h"
#include "engine/planner/planner_fixture.h"
#include "engine/planner/table_reads.h"

namespace nimbat::engine::testing {
namespace {

using bson::Document;
using bson::Value;

class CountTest : public PlannerDbTest {
 protected:
  // 300 documents: score i/300 (a Double; every 7th an Int32, every 11th missing), k = i % 10,
  // tag a string for even i.
  Collection filled() {
    Collection c = open();
    std::vector<Document> docs;
    for (int i = 0; i < 300; ++i) {
      Document d;
      d.append("_id", Value(int32_t{i}));
      if (i % 11 != 0) d.append("score", i % 7 == 0 ? Value(int32_t{i / 100}) : Value(i / 300.0));
      d.append("k", Value(int32_t{i % 10}));
      if (i % 2 == 0) d.append("tag", Value("t" + std::to_string(i % 4)));
      docs.push_back(std::move(d));
    }
    insert(c, std::move(docs));
    create_index(c, make_index("score_1", R"({"score": 1})"));
    IndexOptions sparse;
    sparse.sparse = true;
    create_index(c, make_index("tag_1", R"({"tag": 1})", sparse));
    create_index(c, make_index("k_1_score_1", R"({"k": 1, "score": -1})"));
    return c;
  }
};

TEST_F(CountTest, PlannedCountsEqualTheUnplannedCount) {
  Collection c = filled();
  for (const char* filter : {
           R"({})",
           R"({"score": {"$gt": 0.5}})",
           R"({"score": {"$gte": 1, "$lt": 2}})",
           R"({"score": 2})",
           R"({"score": null})",
           R"({"score": {"$lte": 0.25}, "k": 3})",
           R"({"k": 3, "score": {"$gt": 0.1}})",
           R"({"k": {"$in": [1, 2]}})",
           R"({"tag": "t2"})",
           R"({"tag": {"$gt": "t0"}})",
           R"({"tag": {"$exists": false}})",
           R"({"$or": [{"score": {"$gt": 0.9}}, {"tag": "t0"}]})",
           R"({"score": {"$gt": 0.5}, "$comment": "x"})",
           R"({"_id": {"$gte": 100}, "score": {"$lt": 0.5}})",
       }) {
    SCOPED_TRACE(filter);
    auto unplanned = count_matching_documents(c.backend(), c.table_name(), doc(filter));
    ASSERT_TRUE(unplanned) << unplanned.error();
    auto planned = count_matching(c, doc(filter));
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(*planned, *unplanned);
  }
}

TEST_F(CountTest, IndexedCountsReadNoOtherDocument) {
  // A damaged row the index does not lead to: the unplanned count reports it, the index-bounded
  // and index-only counts never decode it.
  Collection c = filled();
  ASSERT_TRUE(c.backend().apply(c.table_name(), TxnOp::put(Bytes{'z', 'z'}, Bytes{1, 2, 3})));
  ASSERT_FALSE(count_matching_documents(c.backend(), c.table_name(), doc(R"({"score": 2})")));
  for (const char* filter : {R"({"score": {"$gt": 0.5}})", R"({"score": 2})",
                             R"({"score": {"$gt": 0.5}, "k": {"$exists": true}})"}) {
    SCOPED_TRACE(filter);
    auto planned = count_matching(c, doc(filter));
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_GT(*planned, 0u);
  }
}

// Values of every kind the leading key part orders: one document each, the value under `v` (an
// ascending index), `d` (a descending compound index), `sp` (a sparse index), `co` (an index
// with a collation) and `n.x` (an index on a path).
constexpr const char* MIXED_VALUES[] = {
    R"(-3)",
    R"(0)",
    R"(1)",
    R"(2)",
    R"(7)",
    R"({"$numberLong": "2"})",
    R"({"$numberLong": "5"})",
    R"({"$numberLong": "9007199254740993"})",
    R"(0.5)",
    R"(0.25)",
    R"(0.75)",
    R"(2.0)",
    R"({"$numberDouble": "-0.0"})",
    R"(1e300)",
    R"({"$numberDouble": "Infinity"})",
    R"({"$numberDouble": "-Infinity"})",
    R"("")",
    R"("a")",
    R"("A")",
    R"("b")",
    R"("t0")",
    R"("t2")",
    R"("zz")",
    R"(null)",
    R"({"x": 1})",
    R"({"x": 0.75})",
    R"(true)",
    R"({"$date": "2020-01-01T00:00:00Z"})",
    R"({"$binary": {"base64": "AQI=", "subType": "04"}})",
    R"({"$timestamp": {"t": 1, "i": 2}})",
    R"({"$regularExpression": {"pattern": "a", "options": "i"}})",
    R"({"$code": "f"})",
    R"({"$minKey": 1})",
    R"({"$maxKey": 1})",
    R"({"$undefined": true})",
};

// One value added to the mixed values: the array and the NaN leave every count exact (an array is
// compared whole, NaN sorts below every number in both orders); a Decimal128 spoils numeric
// bounds, a Symbol string bounds.
struct Spoiler {
  const char* name;
  const char* value;  // null: none
};
constexpr Spoiler SPOILERS[] = {
    {"none", nullptr},
    {"array", R"([0.1, 0.9, "t2", 2])"},
    {"decimal", R"({"$numberDecimal": "0.75"})"},
    {"nan", R"({"$numberDouble": "NaN"})"},
    {"symbol", R"({"$symbol": "t2"})"},
};

TEST_F(CountTest, IndexRowCountsEqualTheUnplannedCountAndAreTakenOnlyWhenExact) {
  struct Case {
    const char* filter;
    // Whether the rows alone give the count, by spoiler: none, array, decimal, NaN, symbol.
    bool exact[5];
  };
  const Case cases[] = {
      {R"({"v": {"$gt": 0.5}})", {true, true, false, true, true}},
      {R"({"v": {"$gte": 0.5}})", {true, true, false, true, true}},
      {R"({"v": {"$gt": 0.25, "$lte": 2}})", {true, true, false, true, true}},
      {R"({"v": {"$lt": 2}})", {true, true, false, true, true}},
      {R"({"v": {"$lte": {"$numberLong": "2"}}})", {true, true, false, true, true}},
      {R"({"v": {"$gt": -1000000}})", {true, true, false, true, true}},
      {R"({"v": 2})", {true, true, false, true, true}},
      {R"({"v": {"$eq": 0}})", {true, true, false, true, true}},
      {R"({"v": {"$gt": "a"}})", {true, true, true, true, false}},
      {R"({"v": {"$gte": "", "$lt": "t2"}})", {true, true, true, true, false}},
      {R"({"v": "t2"})", {true, true, true, true, false}},
      {R"({"d": {"$gt": 0.5}})", {true, true, false, true, true}},
      {R"({"d": {"$lt": 1}})", {true, true, false, true, true}},
      {R"({"d": {"$lte": "b"}})", {true, true, true, true, false}},
      {R"({"d": 7})", {true, true, false, true, true}},
      {R"({"v": {"$gt": 0, "$lt": "z"}})", {true, true, false, true, false}},
      {R"({"v": {"$gt": "z", "$lt": 0}})", {true, true, true, true, true}},
      // Numbers a double cannot hold, and the ends of the number line, are placed exactly.
      {R"({"v": {"$gt": 9007199254740992.0}})", {true, true, false, true, true}},
      {R"({"v": {"$gt": {"$numberLong": "9007199254740992"}}})", {true, true, false, true, true}},
      {R"({"v": {"$lt": {"$numberLong": "9007199254740993"}}})", {true, true, false, true, true}},
      {R"({"v": {"$lte": {"$numberLong": "9007199254740993"}}})", {true, true, false, true, true}},
      {R"({"v": {"$gte": {"$numberLong": "9007199254740994"}}})", {true, true, false, true, true}},
      {R"({"v": {"$numberLong": "9007199254740993"}})", {true, true, false, true, true}},
      {R"({"d": {"$lt": {"$numberLong": "9007199254740993"}}})", {true, true, false, true, true}},
      {R"({"v": {"$gt": -1e300}})", {true, true, false, true, true}},
      {R"({"v": {"$gt": {"$numberDouble": "NaN"}}})", {true, true, false, true, true}},
      {R"({"v": {"$gte": {"$numberDouble": "-Infinity"}}})", {true, true, false, true, true}},
      // Beyond what the rows say exactly: the planned count answers.
      {R"({"v": {"$gt": {"$numberDecimal": "0.5"}}})", {}},
      {R"({"v": {"$gt": 0, "$gt": 1}})", {}},
      {R"({"v": {"$gt": 0, "$ne": 2}})", {}},
      {R"({"v": {"$in": [1, 2]}})", {}},
      {R"({"v": null})", {}},
      {R"({"v": {"$eq": {"x": 1}}})", {}},
      {R"({"v": {"$gt": {"x": 0}}})", {}},
      {R"({"v": {"$lt": [1]}})", {}},
      {R"({"v": {"$gt": true}})", {}},
      {R"({"v": {"$gt": 0.5}, "k": 1})", {}},
      {R"({"v": {"$gt": 0.5}, "$comment": "c"})", {}},
      {R"({"sp": {"$gt": 0.5}})", {}},
      {R"({"co": {"$gt": "a"}})", {}},
      {R"({"co": "a"})", {}},
      {R"({"n.x": {"$gt": 0.5}})", {}},
      {R"({"k": {"$gt": 0.5}})", {}},
  };
  for (size_t s = 0; s < std::size(SPOILERS); ++s) {
    const Spoiler& spoiler = SPOILERS[s];
    SCOPED_TRACE(spoiler.name);
    Collection c = open(spoiler.name);
    std::vector<std::string> values(std::begin(MIXED_VALUES), std::end(MIXED_VALUES));
    if (spoiler.value) values.emplace_back(spoiler.value);
    std::vector<Document> docs;
    int id = 0;
    for (const std::string& v : values) {
      docs.push_back(doc(R"({"_id": )" + std::to_string(id++) + R"(, "v": )" + v + R"(, "d": )" +
                         v + R"(, "sp": )" + v + R"(, "co": )" + v + R"(, "n": {"x": )" + v +
                         R"(}, "k": 1})"));
    }
    docs.push_back(doc(R"({"_id": "missing", "k": 1})"));
    insert(c, std::move(docs));
    create_index(c, make_index("v_1", R"({"v": 1})"));
    create_index(c, make_index("d_-1_k_1", R"({"d": -1, "k": 1})"));
    IndexOptions sparse;
    sparse.sparse = true;
    create_index(c, make_index("sp_1", R"({"sp": 1})", sparse));
    IndexOptions folded;
    folded.collation = doc(R"({"locale": "en", "strength": 2})");
    create_index(c, make_index("co_1", R"({"co": 1})", folded));
    create_index(c, make_index("n.x_1", R"({"n.x": 1})"));
    create_index(c, make_index("k_hashed", R"({"k": "hashed"})"));
    auto specs = load_index_specs(c);
    ASSERT_TRUE(specs) << specs.error();

    for (const Case& test : cases) {
      SCOPED_TRACE(test.filter);
      const Document filter = doc(test.filter);
      auto unplanned = count_matching_documents(c.backend(), c.table_name(), filter);
      ASSERT_TRUE(unplanned) << unplanned.error();
      auto from_rows = count_by_index_rows(c, filter, **specs);
      ASSERT_TRUE(from_rows) << from_rows.error();
      EXPECT_EQ(from_rows->has_value(), test.exact[s]);
      if (*from_rows) {
        EXPECT_EQ(**from_rows, *unplanned);
      }
      auto counted = count_matching(c, filter);
      ASSERT_TRUE(counted) << counted.error();
      EXPECT_EQ(*counted, *unplanned);
    }
  }
}

TEST_F(CountTest, AnExactIndexCountReadsNoDocument) {
  // A matching document whose bytes are damaged: counting the index rows never reads it, the
  // planned count of a condition the rows do not answer does.
  Collection c = filled();
  const std::string key = id_value_to_key_string(Value(int32_t{299}));
  ASSERT_TRUE(
      c.backend().apply(c.table_name(), TxnOp::put(Bytes(key.begin(), key.end()), Bytes{1, 2, 3})));
  auto exact = count_matching(c, doc(R"({"score": {"$gt": 0.5}})"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_GT(*exact, 0u);
  EXPECT_FALSE(count_matching(c, doc(R"({"score": {"$gt": 0.5}, "tag": {"$exists": false}})")));
}

TEST_F(CountTest, IndexRowCountsSeeTheOpenTransactionsWrites) {
  Collection c = filled();
  const Document filter = doc(R"({"score": {"$gt": 0.5}})");
  auto before = count_matching(c, filter);
  ASSERT_TRUE(before) << before.error();
  auto counted = run_all_or_nothing(c, [&](Collection& coll) -> Status<EngineError> {
    NB_CHECK(insert_many(coll, {doc(R"({"_id": "new", "score": 0.9})")}, true));
    auto inside = count_matching(coll, filter);
    if (!inside) return fail(std::move(inside).error());
    EXPECT_EQ(*inside, *before + 1);
    return {};
  });
  ASSERT_TRUE(counted) << counted.error();
}

}  // namespace
}  // namespace nimbat::engine::testing
