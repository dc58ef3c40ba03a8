// Index key upkeep through the engine's write paths over a real tarn file: unique checks, the rows
// of every index kind, updates, deletes, transactions and the wire-transaction path.
#include "engine/index/index_upkeep.h"

#include <gtest/gtest.h>

#include <regex>

#include "engine/collection/delete_path.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/update_path.h"
#include "engine/index/key_encoding.h"
#include "index_table_fixture.h"

namespace nimbat::engine {
namespace {

using testing::index_spec;
using testing::json;

IndexOptions unique_options() {
  IndexOptions o;
  o.unique = true;
  return o;
}

// Sets the index kind alone. The key pattern is passed separately and may disagree with it, as in
// the geo test, where a 2dsphere option sits over a plain ascending key.
IndexOptions of_type(IndexType type) {
  IndexOptions o;
  o.index_type = type;
  return o;
}

// Adds short write helpers to the shared fixture. The table readers see committed rows, so a test
// that begins a transaction has to commit it before it looks at a table; what the open transaction
// itself can see is tested through further writes or through a cursor of the same backend.
class IndexUpkeepTest : public testing::IndexTableTest {
 protected:
  Result<bson::Value, EngineError> insert(Collection& c, const char* d) {
    return insert_one(c, json(d), false);
  }
  // The change goes to the update path as written, so callers pass operator documents such as $set
  // or $inc and pick the document by its `_id`.
  Result<UpdateOutcome, EngineError> set(Collection& c, const char* filter, const char* change) {
    return update(c, UpdateRequest{json(filter), json(change)});
  }
  // The `_id` texts the rows of a key table point at, in row order.
  std::vector<std::string> row_ids(std::string_view table) {
    // The value of a key row is the `_id` text, and the rows come in key byte order, so one
    // comparison checks both which documents are indexed and how their keys sort. A table that
    // cannot be read gives an empty list as well, so an empty result does not prove that the table
    // exists.
    std::vector<std::string> ids;
    for (const auto& [k, v] : rows(table)) ids.push_back(v);
    return ids;
  }
};

TEST_F(IndexUpkeepTest, UniqueIndexRefusesAnExistingKeyOnly) {
  Collection c = open();
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})", unique_options())));
  ASSERT_TRUE(insert(c, R"({"_id": 1, "a": "ab"})"));
  ASSERT_TRUE(insert(c, R"({"_id": 2, "a": "a"})")) << "a prefix of a stored key is no duplicate";
  auto dup = insert(c, R"({"_id": 3, "a": "ab"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), EngineError::Kind::UniqueViolation);
  // The message names the index and its key fields, not the value that clashed.
  EXPECT_EQ(dup.error().to_string(),
            "Unique constraint violation: Duplicate key for index 'a_1' on fields: a");
  // The refused document must leave nothing behind: two documents and two key rows remain, the
  // ones from `_id` 1 and 2.
  EXPECT_EQ(rows("c").size(), 2u);
  EXPECT_EQ(row_ids("c.idx_a_1").size(), 2u);
}

// Each case inserts two documents under a unique index and states whether the second may go in.
// Int32 5 and Int64 5 are one key because equal numbers clash whatever their kind, two absent
// fields clash as well, and in a compound key a difference in the last field is enough, even where
// "x" is a prefix of "xy".
TEST_F(IndexUpkeepTest, UniqueKeysTable) {
  struct Case {
    const char* keys;
    const char* first;
    const char* second;
    bool second_ok;
  };
  const Case cases[] = {
      {R"({"a": 1})", R"({"_id": 1, "a": 5})", R"({"_id": 2, "a": {"$numberLong": "5"}})", false},
      {R"({"a": 1})", R"({"_id": 1, "a": 5})", R"({"_id": 2, "a": 6})", true},
      {R"({"a": 1})", R"({"_id": 1})", R"({"_id": 2})", false},  // both lack the field
      {R"({"a": 1, "b": 1})", R"({"_id": 1, "a": 1, "b": "x"})", R"({"_id": 2, "a": 1, "b": "xy"})",
       true},
      {R"({"a": 1, "b": -1})", R"({"_id": 1, "a": 1, "b": 2})", R"({"_id": 2, "a": 1, "b": 2})",
       false},
      // Two Int64 values past 2^53 that one double cannot tell apart are still different keys.
      {R"({"a": 1})", R"({"_id": 1, "a": {"$numberLong": "9007199254740993"}})",
       R"({"_id": 2, "a": {"$numberLong": "9007199254740992"}})", true},
  };
  for (const Case& t : cases) {
    // A new file for each case lets all of them reuse the index name and the ids 1 and 2 without
    // meeting rows of an earlier case. The collection is opened directly, so it lacks the oplog
    // settings that open() adds.
    testing::FileDb file;
    Database db(file.db());
    Collection c = *db.collection("c");
    ASSERT_TRUE(create_index(c, index_spec("u", t.keys, unique_options())));
    ASSERT_TRUE(insert_one(c, json(t.first), false)) << t.first;
    auto second = insert_one(c, json(t.second), false);
    EXPECT_EQ(second.has_value(), t.second_ok) << t.keys << " " << t.first << " " << t.second;
  }
}

TEST_F(IndexUpkeepTest, DuplicateWithinOneBatchDiscardsTheBatch) {
  Collection c = open();
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})", unique_options())));
  // The clash is between the first and third documents, and neither was stored before the call.
  // The unique check therefore has to see key rows written earlier in the same batch.
  auto batch = insert_many(
      c,
      {json(R"({"_id": 1, "a": 1})"), json(R"({"_id": 2, "a": 2})"), json(R"({"_id": 3, "a": 1})")},
      false);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().kind(), EngineError::Kind::UniqueViolation);
  // The second document had no clash of its own, yet it has to go too: a batch is stored whole or
  // not at all, in the collection and in the key table alike.
  EXPECT_TRUE(rows("c").empty());
  EXPECT_TRUE(rows("c.idx_a_1").empty());
}

TEST_F(IndexUpkeepTest, InsertThenUpdateInOneTransactionLeavesNoStaleRow) {
  Collection c = open();
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})", unique_options())));
  ASSERT_TRUE(c.backend().begin_transaction());
  // The key row for a = 1 is not committed when the update comes, so the update has to find and
  // remove a row that exists only inside this transaction. If it stayed, the insert of d2 would be
  // refused as a duplicate.
  ASSERT_TRUE(insert(c, R"({"_id": "d1", "a": 1})"));
  ASSERT_TRUE(set(c, R"({"_id": "d1"})", R"({"$set": {"a": 2}})"));
  // The old key is free again within the transaction.
  ASSERT_TRUE(insert(c, R"({"_id": "d2", "a": 1})"));
  ASSERT_TRUE(c.backend().commit_transaction());
  // Rows sort by key, not by the order of writing: d2 holds a = 1 and so comes before d1, which
  // moved to a = 2.
  EXPECT_EQ(row_ids("c.idx_a_1"), (std::vector<std::string>{"d2", "d1"}));

  // The same through a delete: the row written in the transaction goes with it.
  ASSERT_TRUE(c.backend().begin_transaction());
  ASSERT_TRUE(insert(c, R"({"_id": "d3", "a": 3})"));
  // The inner delete is called here because the test has already begun the transaction; the test
  // of all index kinds calls delete_many with none open.
  ASSERT_TRUE(delete_many_inner(c, DeleteRequest{json(R"({"_id": "d3"})")}));
  ASSERT_TRUE(c.backend().commit_transaction());
  EXPECT_EQ(row_ids("c.idx_a_1"), (std::vector<std::string>{"d2", "d1"}));
}

TEST_F(IndexUpkeepTest, EveryIndexKindGetsItsRowsAndLosesThemOnDelete) {
  Collection c = open();
  // With 40 letters the encoded key is longer than the 32 bytes a prefix row keeps by default, so
  // the cut shows in the row.
  const std::string long_text(40, 'q');
  // The kind decides the table name: the plain, bitmap and geo indexes write to idx_ tables, the
  // prefix index to a pfx_ table and the text index to an ftx_ table.
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})")));
  ASSERT_TRUE(create_index(c, index_spec("color", R"({"color": 1})", of_type(IndexType::Bitmap))));
  ASSERT_TRUE(create_index(c, index_spec("loc", R"({"loc": "2dsphere"})")));
  ASSERT_TRUE(create_index(c, index_spec("s_p", R"({"s": 1})", of_type(IndexType::Prefix))));
  ASSERT_TRUE(create_index(c, index_spec("body_text", R"({"body": "text"})")));
  ASSERT_TRUE(create_index(c, index_spec("v", R"({"v": 1})", of_type(IndexType::VectorSearch))));

  bson::Document d = json(R"({"_id": "d1", "a": 7, "color": "red", "loc": [0.5, 0.5],
                              "body": "Hello, hello World", "v": [1.0, 2.0]})");
  d.append("s", bson::Value(long_text));
  ASSERT_TRUE(insert_one(c, d, false));

  EXPECT_EQ(row_ids("c.idx_a_1"), std::vector<std::string>{"d1"});
  EXPECT_EQ(row_ids("c.idx_color"), std::vector<std::string>{"d1"});
  // Splitting needs the key pattern, since the bytes are read field by field to find where the key
  // ends and the `_id` text begins.
  auto color = split_row_key(row_keys("c.idx_color")[0], json(R"({"color": 1})"));
  ASSERT_TRUE(color);
  EXPECT_EQ(color->id_text, "d1");
  ASSERT_EQ(row_keys("c.idx_loc").size(), 1u);
  // A geo row key is 16 upper-case hex digits, a bar and the `_id` text, unlike the tagged byte
  // form of the other kinds.
  EXPECT_TRUE(std::regex_match(row_keys("c.idx_loc")[0], std::regex("[0-9A-F]{16}\\|d1")))
      << row_keys("c.idx_loc")[0];
  // Without prefix options the encoded key (string tag, then the text) is cut at 32 bytes.
  EXPECT_EQ(row_keys("c.pfx_s_p"), std::vector<std::string>{"\x28" + long_text.substr(0, 31) +
                                                            std::string(1, '\0') + "d1"});
  // Tokens are lower-cased, lose their punctuation and are stored once per document, so "Hello,
  // hello World" gives two rows. The literals are broken after \xFE because d and 1 are hex digits
  // too and would otherwise be read as part of the escape.
  EXPECT_EQ(row_keys("c.ftx_body_text"), (std::vector<std::string>{"hello\xFE"
                                                                   "d1",
                                                                   "world\xFE"
                                                                   "d1"}));
  // A vector index keeps no key rows here. The test accepts either a missing table or an empty
  // one.
  EXPECT_FALSE(table_exists("c.idx_v") && !rows("c.idx_v").empty());

  ASSERT_TRUE(delete_many(c, DeleteRequest{json(R"({"_id": "d1"})")}));
  // The vector table is in the list although it may not exist; rows() reads a missing table as
  // empty.
  for (const char* table :
       {"c.idx_a_1", "c.idx_color", "c.idx_loc", "c.pfx_s_p", "c.ftx_body_text", "c.idx_v"}) {
    EXPECT_TRUE(rows(table).empty()) << table;
  }
}

TEST_F(IndexUpkeepTest, UpdatesMoveOnlyTheRowsThatChange) {
  Collection c = open();
  IndexOptions partial;
  partial.partial_filter_expression = json(R"({"k": {"$gt": 0}})");
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})")));
  ASSERT_TRUE(create_index(c, index_spec("p_1", R"({"a": 1})", partial)));
  ASSERT_TRUE(create_index(c, index_spec("body_text", R"({"body": "text"})")));
  // With k = 0 the document fails the filter k > 0, so the partial index starts without a row
  // while the full index on the same field has one.
  ASSERT_TRUE(insert(c, R"({"_id": "d1", "a": 1, "k": 0, "body": "one"})"));
  EXPECT_TRUE(rows("c.idx_p_1").empty());
  const std::vector<std::string> a_rows = row_keys("c.idx_a_1");

  // Into the partial filter: the key stays, the row appears.
  ASSERT_TRUE(set(c, R"({"_id": "d1"})", R"({"$set": {"k": 1}})"));
  EXPECT_EQ(row_keys("c.idx_a_1"), a_rows);
  EXPECT_EQ(row_ids("c.idx_p_1"), std::vector<std::string>{"d1"});
  // The text field changes: old tokens go, new ones come.
  ASSERT_TRUE(set(c, R"({"_id": "d1"})", R"({"$set": {"body": "two three"}})"));
  // Rows sort by token, so "three" comes before "two" whatever their order in the text.
  EXPECT_EQ(row_keys("c.ftx_body_text"), (std::vector<std::string>{"three\xFE"
                                                                   "d1",
                                                                   "two\xFE"
                                                                   "d1"}));
  // The key keeps its bytes but changes its kind: the row is rewritten with the new kind.
  ASSERT_TRUE(set(c, R"({"_id": "d1"})", R"({"$set": {"a": {"$numberLong": "1"}}})"));
  // One row, not two: the Int32 row has to be removed when the Int64 row is written, although both
  // stand for the same number.
  ASSERT_EQ(rows("c.idx_a_1").size(), 1u);
  // Decoding must give back Int64 1, so the row key has to carry the number's kind besides the
  // bytes that sort it.
  auto decoded = decode_index_key(row_keys("c.idx_a_1")[0], json(R"({"a": 1})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->values, json(R"({"a": {"$numberLong": "1"}})"));
  // Out of the partial filter.
  ASSERT_TRUE(set(c, R"({"_id": "d1"})", R"({"$set": {"k": -1}})"));
  EXPECT_TRUE(rows("c.idx_p_1").empty());
  // Leaving the filter takes away the partial row alone; the full index on the same field keeps
  // its row.
  EXPECT_EQ(rows("c.idx_a_1").size(), 1u);
}

TEST_F(IndexUpkeepTest, UniqueUpdateToOwnKeyAndToTakenKey) {
  Collection c = open();
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})", unique_options())));
  ASSERT_TRUE(insert(c, R"({"_id": 1, "a": 1, "n": 0})"));
  ASSERT_TRUE(insert(c, R"({"_id": 2, "a": 2})"));
  // The document's own row already holds a = 1. The unique check must not count it as a clash, or
  // no update of an unrelated field such as n could pass.
  ASSERT_TRUE(set(c, R"({"_id": 1})", R"({"$inc": {"n": 1}})")) << "keeping its own key";
  auto taken = set(c, R"({"_id": 1})", R"({"$set": {"a": 2}})");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), EngineError::Kind::UniqueViolation);
  // The refused move to a = 2 must not have dropped the old row: both documents are still indexed.
  EXPECT_EQ(rows("c.idx_a_1").size(), 2u);
}

TEST_F(IndexUpkeepTest, GeoIndexNeedsAPointUnlessSparse) {
  Collection c = open();
  ASSERT_TRUE(create_index(c, index_spec("loc", R"({"loc": "2dsphere"})")));
  auto refused = insert(c, R"({"_id": 1, "loc": "nowhere"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "2dsphere indexed field 'loc' must be a GeoJSON Point or [longitude, latitude] array");
  // Declared 2dsphere over a plain key has no point to index: it keeps a B-tree row instead.
  ASSERT_TRUE(create_index(c, index_spec("odd", R"({"a": 1})", of_type(IndexType::TwoDSphere))));
  ASSERT_TRUE(insert(c, R"({"_id": 2, "loc": {"type": "Point", "coordinates": [1.5, 2.5]}})"));
  // The stored document has no field a, yet the index gets a row, because an index that is not
  // sparse has a key for a missing field too.
  EXPECT_EQ(rows("c.idx_odd").size(), 1u);

  // A second file allows an index of the same name to be created again, this time as sparse.
  testing::FileDb file;
  Database db(file.db());
  Collection s = *db.collection("c");
  IndexOptions sparse = of_type(IndexType::TwoDSphere);
  sparse.sparse = true;
  ASSERT_TRUE(create_index(s, index_spec("loc", R"({"loc": "2dsphere"})", sparse)));
  ASSERT_TRUE(insert_one(s, json(R"({"_id": 1, "loc": "nowhere"})"), false));
  // The optional is dereferenced without a check, so the key table has to exist. The document is
  // accepted and the sparse index simply holds no row for it.
  EXPECT_TRUE(testing::committed_rows(*file.db(), "c.idx_loc")->empty());
}

TEST_F(IndexUpkeepTest, WireTransactionPathKeepsEveryRowBearingKind) {
  Collection c = open();
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})", unique_options())));
  ASSERT_TRUE(create_index(c, index_spec("color", R"({"color": 1})", of_type(IndexType::Bitmap))));
  ASSERT_TRUE(create_index(c, index_spec("loc", R"({"loc": "2dsphere"})")));
  ASSERT_TRUE(create_index(c, index_spec("s_p", R"({"s": 1})", of_type(IndexType::Prefix))));

  // This is a second backend over the same file, with a transaction of its own. The table
  // reference is resolved through it after the transaction begins, and the document writes then go
  // through that reference, not through the collection.
  TarnBackend wire(file_.db());
  ASSERT_TRUE(wire.begin_transaction());
  auto ref = collection_table_ref(Database(wire.database()), wire, "c");
  ASSERT_TRUE(ref);
  const bson::Document d =
      json(R"({"_id": "d1", "a": 1, "color": "red", "loc": [1.5, 1.5], "s": "x"})");
  ASSERT_TRUE(table_insert_document(*ref, d));
  // The row of d1 is not committed yet, so the check has to see the writes of its own transaction.
  // The refusal does not end the transaction, which is committed below with d1 in it.
  auto dup = table_insert_document(*ref, json(R"({"_id": "d2", "a": 1})"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), EngineError::Kind::UniqueViolation);
  ASSERT_TRUE(wire.commit_transaction());
  for (const char* table : {"c.idx_a_1", "c.idx_color", "c.idx_loc", "c.pfx_s_p"}) {
    EXPECT_EQ(row_ids(table), std::vector<std::string>{"d1"}) << table;
  }

  ASSERT_TRUE(wire.begin_transaction());
  // The function gets the document, not its row keys, so the caller has to pass the same content
  // that was indexed. With other field values it would work out other keys.
  ASSERT_TRUE(table_remove_index_keys(*ref, d));
  ASSERT_TRUE(wire.commit_transaction());
  for (const char* table : {"c.idx_a_1", "c.idx_color", "c.idx_loc", "c.pfx_s_p"}) {
    EXPECT_TRUE(rows(table).empty()) << table;
  }
}

TEST_F(IndexUpkeepTest, KeyExistsSeesTheOpenTransaction) {
  Collection c = open();
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})")));
  const bson::Document keys = json(R"({"a": 1})");
  auto key_of = [&](const char* d) { return *index_key_from_document(json(d), keys, nullptr); };
  ASSERT_TRUE(c.backend().begin_transaction());
  ASSERT_TRUE(insert(c, R"({"_id": 1, "a": "xy"})"));
  // The cursor comes from the backend that holds the open transaction, which is why it can find a
  // row that is not committed.
  TarnCursor cursor = c.backend().open_cursor("c.idx_a_1");
  EXPECT_TRUE(*index_key_exists(cursor, key_of(R"({"a": "xy"})")));
  // The probe must match the whole key part. "x" is the beginning of the stored "xy" and "xyz"
  // goes on past it, and neither may count as present.
  EXPECT_FALSE(*index_key_exists(cursor, key_of(R"({"a": "x"})")));
  EXPECT_FALSE(*index_key_exists(cursor, key_of(R"({"a": "xyz"})")));
  ASSERT_TRUE(c.backend().abort_transaction());
  // The same cursor is used again after the abort and no longer finds the row.
  EXPECT_FALSE(*index_key_exists(cursor, key_of(R"({"a": "xy"})")));
}

// An insert refused by a later index inside a wire transaction takes back the rows it had
// already buffered for earlier indexes: the transaction commits no row without its document.
TEST_F(IndexUpkeepTest, RefusedInsertInsideAWireTransactionLeavesNoRows) {
  Collection c = open();
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})", unique_options())));
  ASSERT_TRUE(create_index(c, index_spec("b_1", R"({"b": 1})", unique_options())));
  ASSERT_TRUE(insert(c, R"({"_id": 1, "a": 1, "b": 1})"));

  TarnBackend wire(file_.db());
  ASSERT_TRUE(wire.begin_transaction());
  auto ref = collection_table_ref(Database(wire.database()), wire, "c");
  ASSERT_TRUE(ref);
  // This insert succeeds in the same transaction, and the later refusal must not take it back.
  ASSERT_TRUE(table_insert_document(*ref, json(R"({"_id": 2, "a": 2, "b": 2})")));
  // a = 3 is free, so the first index accepts it; b = 1 belongs to document 1, so the second
  // refuses. A row left for a = 3 would show up as a third id below.
  auto refused = table_insert_document(*ref, json(R"({"_id": 3, "a": 3, "b": 1})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::UniqueViolation);
  ASSERT_TRUE(wire.commit_transaction());
  EXPECT_EQ(row_ids("c.idx_a_1"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(row_ids("c.idx_b_1"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(rows("c").size(), 2u);
}

// A write step that fails inside an open transaction takes back its own writes and keeps the
// transaction's earlier ones.
TEST_F(IndexUpkeepTest, FailedStepInsideAnOpenTransactionTakesBackItsWrites) {
  Collection c = open();
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})", unique_options())));
  ASSERT_TRUE(create_index(c, index_spec("b_1", R"({"b": 1})", unique_options())));
  ASSERT_TRUE(insert(c, R"({"_id": 1, "a": 1, "b": 1})"));
  ASSERT_TRUE(insert(c, R"({"_id": 2, "a": 2, "b": 2})"));
  // Whole rows are kept for comparison, keys and values both, so a row that came back under
  // another key would be noticed too.
  const auto a_rows = rows("c.idx_a_1");
  const auto b_rows = rows("c.idx_b_1");
  ASSERT_TRUE(c.backend().begin_transaction());
  // n is in no index, so this step changes the document without moving a key row. It is the
  // earlier write that has to outlive the failure.
  ASSERT_TRUE(set(c, R"({"_id": 1})", R"({"$set": {"n": 1}})"));
  // a moves to 5 (its rows move) before b's unique check refuses the update.
  auto refused = set(c, R"({"_id": 2})", R"({"$set": {"a": 5, "b": 1}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::UniqueViolation);
  ASSERT_TRUE(c.backend().commit_transaction());
  EXPECT_EQ(rows("c.idx_a_1"), a_rows);
  EXPECT_EQ(rows("c.idx_b_1"), b_rows);
  // Documents are looked up by `_id` text, "2" for the Int32 2. The outer result tells of an error
  // and the inner one of a missing document, hence the two checks.
  auto two = c.get_document(std::string_view("2"));
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(**two, json(R"({"_id": 2, "a": 2, "b": 2})"));
  auto one = c.get_document(std::string_view("1"));
  ASSERT_TRUE(one && *one);
  // The first update is still there after the commit: n was added by the step that succeeded.
  EXPECT_EQ(**one, json(R"({"_id": 1, "a": 1, "b": 1, "n": 1})"));
}

// Building an index over stored documents gives the very rows that keeping it up while the same
// documents are inserted gives, whichever fields its keys read: nested paths, arrays, field names
// holding dots, missing fields, partial filters, text and geo keys.
TEST_F(IndexUpkeepTest, BuildingOverStoredDocumentsGivesTheRowsInsertsGive) {
  IndexOptions partial;
  partial.partial_filter_expression = json(R"({"n": {"$gt": 1}})");
  IndexOptions sparse;
  sparse.sparse = true;
  // Two indexes read the dotted path a.b and one reads x.y, beside plain, partial, text, geo and
  // hashed keys. The partial filter n > 1 takes in the documents with n of 2, 3 and 7 and leaves
  // out n = 1 and the one without n.
  const std::vector<IndexSpec> specs = {
      index_spec("a_1", R"({"a": 1})"),
      index_spec("a_b", R"({"a.b": 1, "n": -1})"),
      index_spec("dotted", R"({"x.y": 1})", sparse),
      index_spec("tags", R"({"tags": 1})"),
      index_spec("n_partial", R"({"a": 1})", partial),
      index_spec("body_text", R"({"body": "text"})"),
      index_spec("loc", R"({"loc": "2dsphere"})", sparse),
      index_spec("h", R"({"a.b": "hashed"})"),
  };
  // The second document has both a field named "x.y" and a nested y inside x, so the two paths
  // must settle on the same one. No index reads pad; in the fourth document it hides another field
  // a deep inside, which must not be taken for the top-level one.
  const std::vector<const char*> docs = {
      R"({"_id": 1, "a": {"b": 5, "c": [1, 2]}, "n": 2, "tags": ["p", "q"], "pad": "zzzz"})",
      R"({"_id": "two", "n": 1, "x.y": 9, "x": {"y": 4}, "body": "Some text here"})",
      R"({"_id": 3, "a": [{"b": 1}, {"b": 2}], "n": 3, "loc": [1.5, 2.5], "tags": []})",
      R"({"_id": {"$oid": "507f1f77bcf86cd799439011"}, "a": null, "pad": {"deep": [1, {"a": 1}]}})",
      R"({"_id": 5, "n": 7, "a": "s", "x": {"y": [1, 2]}, "body": "more words"})",
  };
  // Collection "b" receives its documents first and its indexes afterwards, while "c" has the
  // indexes from the start. The rows of both are then compared index by index.
  auto built = database_.collection("b");
  ASSERT_TRUE(built) << built.error();
  Collection kept = open();
  for (const IndexSpec& spec : specs) ASSERT_TRUE(create_index(kept, spec)) << spec.name;
  for (const char* d : docs) {
    ASSERT_TRUE(insert_one(*built, json(d), false)) << d;
    ASSERT_TRUE(insert_one(kept, json(d), false)) << d;
  }
  for (const IndexSpec& spec : specs) ASSERT_TRUE(create_index(*built, spec)) << spec.name;
  for (const IndexSpec& spec : specs) {
    testing::Rows from_build = rows(key_table_name_for("b", spec));
    // A missing table reads as empty, so without this check two absent tables would compare equal
    // and the test would prove nothing.
    EXPECT_FALSE(from_build.empty()) << spec.name;
    EXPECT_EQ(from_build, rows(key_table_name_for("c", spec))) << spec.name;
  }
}

}  // namespace
}  // namespace nimbat::engine
