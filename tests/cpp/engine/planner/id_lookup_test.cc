// `_id` equalities read by key against a full scan: the same documents in the same order, from
// find, find-one, counts, the client's row reads, the write paths' matching, for operands of
// every kind, including values stored under other key texts than the operand's.
#include "engine/planner/id_lookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bson/codec.h"
#include "bson/debug.h"
#include "engine/collection/update_path.h"
#include "engine/planner/executor.h"
#include "engine/planner/find.h"
#include "engine/planner/planner_fixture.h"
#include "engine/planner/table_reads.h"
#include "engine/values/document_bytes.h"

namespace nimbat::engine::testing {
namespace {

using bson::Document;
using bson::Value;

Value dec(const char* text) { return Value(*bson::Decimal128::from_string(text)); }

bson::ObjectId oid(uint8_t last) {
  bson::ObjectId id;
  id.bytes.fill(0x11);
  id.bytes[11] = last;
  return id;
}

// `_id`s of every kind, several of them equal under the matcher but stored under different key
// texts (5, "5.00" and 5.0000000; 0, -0.0, 0E+3, -0.00 and 0E-10; 2^53 and 2^53 + 1; documents
// and arrays holding 1 and 1.0; strings and symbols).
std::vector<Value> stored_ids() {
  Document a_int, a_double, b_int, empty_doc, scope;
  a_int.append("a", Value(int32_t{1}));
  a_double.append("a", Value(1.0));
  b_int.append("b", Value(int32_t{1}));
  scope.append("x", Value(int32_t{1}));
  return {
      Value(int32_t{5}),
      dec("5.00"),
      dec("5.0000000"),
      Value(5.5),
      Value(int64_t{7}),
      Value(50.0),
      dec("5E+1"),
      dec("50.00"),
      Value(int32_t{0}),
      Value(-0.0),
      dec("0E+3"),
      dec("-0.00"),
      dec("0E-10"),
      Value(int64_t{9007199254740993}),
      Value(9007199254740992.0),
      Value(4611686018427387904.0),
      Value(int64_t{4611686018427387905}),
      Value(std::numeric_limits<int64_t>::max()),
      Value(9223372036854775808.0),
      Value(std::numeric_limits<int64_t>::min()),
      Value(std::nan("")),
      Value(HUGE_VAL),
      dec("-Infinity"),
      dec("1E-7"),
      dec("1.0E-7"),
      Value(1e-7),
      Value(0.1),
      dec("0.10"),
      Value(0.5),
      dec("0.50"),
      Value(int32_t{-12}),
      dec("-12.0"),
      Value("abc"),
      Value("5x"),
      Value(bson::Symbol{"abc"}),
      Value(bson::Symbol{"zzz"}),
      Value(bson::Null{}),
      Value(bson::Undefined{}),
      Value(true),
      Value(oid(1)),
      Value(oid(2)),
      Value(bson::DateTime{1000}),
      Value(bson::DateTime{2000}),
      Value(bson::Timestamp{1, 2}),
      Value(bson::Timestamp{3, 4}),
      Value(bson::Binary{0, {1, 2}}),
      Value(bson::Binary{4, {3}}),
      Value(bson::Regex{"a+", "i"}),
      Value(bson::Regex{"b", ""}),
      Value(bson::JavaScriptCode{"f()"}),
      Value(bson::JavaScriptCodeWithScope{"g()", scope}),
      Value(bson::DbPointer{"db.c", oid(3)}),
      Value(bson::MinKey{}),
      Value(bson::MaxKey{}),
      Value(a_int),
      Value(a_double),
      Value(b_int),
      Value(empty_doc),
      Value(bson::Array{Value(int32_t{1})}),
      Value(bson::Array{Value(1.0)}),
      Value(bson::Array{}),
  };
}

// Operands that are not stored themselves but equal stored values.
std::vector<Value> extra_operands() {
  return {
      Value(int64_t{5}),
      Value(5.0),
      dec("5"),
      dec("5.000000000000000000000000000000000"),
      Value(int64_t{50}),
      Value(int32_t{0}),
      Value(int64_t{0}),
      Value(0.0),
      dec("0"),
      dec("-0E+7"),
      Value(9007199254740993.0),
      Value(int64_t{9007199254740992}),
      Value(4611686018427387904.0),
      Value(-9223372036854775808.0),
      dec("NaN"),
      Value(-std::nan("")),
      dec("Infinity"),
      Value(-HUGE_VAL),
      dec("0.5"),
      Value(-12.0),
      dec("-1.2E+1"),
      dec("9223372036854775807"),
      Value(bson::Symbol{"q"}),
      Value("zzz"),
      Value("nothing"),
      Value(bson::Undefined{}),
      Value(bson::Timestamp{9, 9}),
      Value(bson::Binary{0, {}}),
      Value(bson::Regex{"z", "m"}),
      Value(bson::JavaScriptCode{"other"}),
      Value(bson::DbPointer{"x.y", oid(9)}),
      Value(bson::DateTime{1000}),
      Value(false),
      Value(oid(7)),
      // Equal to stored values in one part of their contents only.
      Value(bson::Binary{4, {1, 2}}),
      Value(bson::Binary{0, {1, 3}}),
      Value(bson::Timestamp{1, 3}),
      Value(bson::Regex{"a+", ""}),
      Value(bson::JavaScriptCode{"g()"}),
      Value(bson::JavaScriptCodeWithScope{"g()", Document{{"x", Value(1.0)}}}),
      Value(bson::JavaScriptCodeWithScope{"g()", Document{{"x", Value(2)}}}),
      Value(bson::DbPointer{"db.c", oid(4)}),
      Value(bson::Symbol{"5x"}),
  };
}

class IdLookupTest : public PlannerDbTest {
 protected:
  IdLookupTest() {
    Collection c = open();
    std::vector<Document> docs;
    int n = 0;
    for (const Value& id : stored_ids()) {
      Document d;
      d.append("_id", id);
      d.append("n", Value(int32_t{n++}));
      docs.push_back(std::move(d));
    }
    insert(c, std::move(docs));
  }

  std::vector<Document> scan(const Document& filter) {
    auto docs = scan_collection(open(), filter);
    EXPECT_TRUE(docs) << docs.error();
    return docs ? *docs : std::vector<Document>();
  }
};

std::vector<Document> filters_for(const Value& operand) {
  Document plain, eq, ops;
  plain.append("_id", operand);
  ops.append("$eq", operand);
  eq.append("_id", Value(ops));
  Document with_more = doc(R"({"n": {"$gte": 3}})");
  with_more.append("_id", Value(ops));
  // A document written in place of the value is read as operators: only $eq compares with one.
  if (operand.is<Document>()) return {eq, with_more};
  return {plain, eq, with_more};
}

TEST_F(IdLookupTest, EveryKindFindsWhatTheScanFinds) {
  std::vector<Value> operands = stored_ids();
  for (Value& v : extra_operands()) operands.push_back(std::move(v));
  for (const Value& operand : operands) {
    for (const Document& filter : filters_for(operand)) {
      SCOPED_TRACE(bson::debug_string(Value(filter)));
      const std::vector<Document> want = scan(filter);
      Collection c = open();
      auto found = find_matching_documents(c, filter);
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, want);

      auto one = find_one_document(c, filter);
      ASSERT_TRUE(one) << one.error();
      EXPECT_EQ(*one, want.empty() ? std::nullopt : std::optional<Document>(want.front()));

      FindOptions options;
      options.sort = doc(R"({"n": -1})");
      auto sorted = find_with_options(c, filter, options);
      ASSERT_TRUE(sorted) << sorted.error();
      EXPECT_EQ(sorted->size(), want.size());

      auto counted = count_matching(c, filter);
      ASSERT_TRUE(counted) << counted.error();
      EXPECT_EQ(*counted, want.size());
      auto counted_table = count_matching_documents(c.backend(), c.table_name(), filter);
      ASSERT_TRUE(counted_table) << counted_table.error();
      EXPECT_EQ(*counted_table, want.size());

      // The write paths' matching, in a buffered transaction as a write runs it.
      CollectionTableRef ref{c.table_name(), c.name(), c.backend()};
      auto first = table_find_one(ref, filter);
      ASSERT_TRUE(first) << first.error();
      EXPECT_EQ(*first, want.empty() ? std::nullopt : std::optional<Document>(want.front()));
      auto updated = run_all_or_nothing(c, [&](Collection& coll) {
        return update_many_inner(coll, UpdateRequest{filter, doc(R"({"$inc": {"hits": 1}})")});
      });
      ASSERT_TRUE(updated) << updated.error();
      EXPECT_EQ(updated->matched_count, want.size());
    }
    // The client's row reads for a bare {_id: v}.
    auto rows = read_id_rows(open().backend(), "c", operand);
    ASSERT_TRUE(rows) << rows.error();
    std::vector<Document> read;
    for (const auto& row : rows->rows) read.push_back(*document_from_bytes(row));
    Document plain, ops;
    ops.append("$eq", operand);
    plain.append("_id", Value(ops));
    // The update above added "hits" to each match, so compare after it.
    EXPECT_EQ(read, scan(plain)) << bson::debug_string(operand);
  }
}

TEST_F(IdLookupTest, OnlyCandidateRowsAreRead) {
  // A row no `_id` equality of these operands can select, whose bytes are not a document: a scan
  // reports it, the lookups never read it.
  Collection c = open();
  ASSERT_TRUE(c.backend().apply("c", TxnOp::put(Bytes{'k', 'e', 'y', '9'}, Bytes{1, 2, 3})));
  ASSERT_FALSE(scan_collection(c, doc(R"({"_id": 5})")));
  for (const char* filter : {R"({"_id": 5})", R"({"_id": {"$eq": "abc"}})", R"({"_id": null})",
                             R"({"_id": {"$numberDecimal": "0"}})", R"({"_id": 123456})"}) {
    SCOPED_TRACE(filter);
    auto found = find_matching_documents(c, doc(filter));
    ASSERT_TRUE(found) << found.error();
    auto counted = count_matching(c, doc(filter));
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(*counted, found->size());
    auto deleted = run_all_or_nothing(c, [&](Collection& coll) {
      return update_many_inner(coll, UpdateRequest{doc(filter), doc(R"({"$set": {"x": 1}})")});
    });
    ASSERT_TRUE(deleted) << deleted.error();
  }
  // The candidate row itself is read and its damage reported.
  auto damaged = find_matching_documents(c, doc(R"({"_id": "key9"})"));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), EngineError::Kind::Deserialization);
}

TEST(IdLookupRanges, NumbersNeedFewRanges) {
  // An integer's cohorts ("7", "7.0", "7.00" ...) form one range, not one lookup each.
  EXPECT_EQ(id_equality_key_ranges(Value(int32_t{7})).size(), 1u);
  // A String and a Symbol of one text: the two key texts.
  for (const Value& v : {Value("key7"), Value(bson::Symbol{"key7"})}) {
    EXPECT_EQ(id_equality_key_ranges(v),
              (std::vector<KeyRange>{KeyRange{"Symbol(\"key7\")", {"Symbol(\"key7\")\0", 15}},
                                     KeyRange{"key7", {"key7\0", 5}}}));
  }
}

TEST(IdLookupRanges, ValuesEqualOnlyToThemselvesAreOnePointLookup) {
  const std::vector<uint8_t> uuid(16, 0x42);
  for (const Value& id :
       {Value(bson::Binary{4, uuid}), Value(bson::Binary{0, {}}), Value(bson::Timestamp{7, 1}),
        Value(bson::Regex{"a", "i"}), Value(bson::JavaScriptCode{"f()"}),
        Value(bson::DbPointer{"d.c", bson::ObjectId{}}), Value(bson::MinKey{})}) {
    const std::string key = id_value_to_key_string(id);
    EXPECT_EQ(id_equality_key_ranges(id), (std::vector<KeyRange>{KeyRange{key, key + '\0'}}))
        << key;
  }
}

}  // namespace
}  // namespace nimbat::engine::testing
