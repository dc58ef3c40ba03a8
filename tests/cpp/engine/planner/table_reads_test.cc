/*
 * Checks counting, size totals and `_id` lookup, all called on a collection's backend and table
 * name rather than through the collection itself. Each test opens a collection, fills its table
 * and reads that table back, asserting a result before dereferencing it so that a failure prints
 * the error.
 */
#include "engine/planner/table_reads.h"

#include <gtest/gtest.h>

#include "bson/codec.h"
#include "engine/planner/planner_fixture.h"

namespace nimbat::engine::testing {
namespace {

using TableReadsTest = PlannerDbTest;

TEST_F(TableReadsTest, CountsMatchesAndAddsUpSizes) {
  Collection c = open();
  insert(c, {doc(R"({"_id": 1, "a": 1})"), doc(R"({"_id": 2, "a": 2})"),
             doc(R"({"_id": 3, "a": 2, "s": "xyz"})")});
  // Documents 2 and 3 hold `a` equal to 2, hence 2; the empty filter below matches all 3.
  auto counted = count_matching_documents(c.backend(), c.table_name(), doc(R"({"a": 2})"));
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, 2u);
  auto all = count_matching_documents(c.backend(), c.table_name(), bson::Document());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, 3u);
  auto refused =
      count_matching_documents(c.backend(), c.table_name(), doc(R"({"a": {"$bogus": 1}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Query);

  // The stored total must equal the plain sum of the three encoded sizes, so neither keys nor row
  // overhead may be counted.
  uint64_t want = 0;
  for (const char* json :
       {R"({"_id": 1, "a": 1})", R"({"_id": 2, "a": 2})", R"({"_id": 3, "a": 2, "s": "xyz"})"}) {
    want += *bson::encoded_size(doc(json));
  }
  auto total = total_document_size(c.backend(), c.table_name());
  ASSERT_TRUE(total) << total.error();
  EXPECT_EQ(*total, want);
  // An unknown table name reads as an empty table, not as an error.
  auto empty = total_document_size(c.backend(), "no_such_table");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0u);
}

TEST_F(TableReadsTest, IdRowsHoldOnlyDocumentsWithAnEqualId) {
  Collection c = open();
  const bson::ObjectId id = bson::ObjectId::generate();
  bson::Document d;
  d.append("_id", bson::Value(id));
  d.append("x", bson::Value(1));
  insert(c, {d});
  auto found = read_id_rows(c.backend(), c.table_name(), bson::Value(id));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->rows.size(), 1u);
  EXPECT_EQ(bson::decode(found->rows[0]).value(), d);

  auto absent = read_id_rows(c.backend(), c.table_name(), bson::Value(bson::ObjectId::generate()));
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_TRUE(absent->rows.empty());

  // A string `_id` spelling the same hex digits shares the row key but is another document.
  bson::ObjectId other = bson::ObjectId::generate();
  insert(c, {doc(std::string(R"({"_id": ")") + other.to_hex() + R"("})")});
  auto mismatch = read_id_rows(c.backend(), c.table_name(), bson::Value(other));
  ASSERT_TRUE(mismatch) << mismatch.error();
  EXPECT_TRUE(mismatch->rows.empty());

  // A row whose bytes do not show an `_id` is left to a full read to report.
  ASSERT_TRUE(c.backend().apply(c.table_name(), TxnOp::put(Bytes{'7'}, Bytes{1, 2, 3})));
  // The id 7 maps to the row key '7', where three bytes that are no document were just put. The
  // read succeeds but sets `undecided`, so the caller cannot take the result for "no such
  // document".
  auto damaged = read_id_rows(c.backend(), c.table_name(), bson::Value(int32_t{7}));
  ASSERT_TRUE(damaged) << damaged.error();
  EXPECT_TRUE(damaged->undecided);
}

}  // namespace
}  // namespace nimbat::engine::testing
