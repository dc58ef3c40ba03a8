// count_matching plans like find (index bounds, index-only counts) and counts what the unplanned
// count over every document counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/planner/find.h"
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

}  // namespace
}  // namespace nimbat::engine::testing
