// The insert, update and delete paths over a real tarn file: rows, oplog records and change
// events, and all-or-nothing behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "bson/codec.h"
#include "engine/collection/delete_path.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/update_path.h"
#include "engine/index/catalogue.h"
#include "engine/oplog/change_events.h"
#include "engine/oplog/oplog_entry.h"
#include "engine/oplog/oplog_key.h"
#include "engine/storage/collection.h"
#include "engine/storage/storage_test_support.h"
#include "engine/test_support.h"
#include "engine/values/clock.h"
#include "engine/values/document_bytes.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::committed_rows;
using testing::doc;
using testing::Rows;

// A failed decode records a non-fatal failure and yields an empty Document, so the caller's
// comparison still runs and fails with a readable difference.
Document decode(std::string_view bytes) {
  auto d = bson::decode(bson::as_bytes(bytes));
  EXPECT_TRUE(d);
  return d ? *d : Document();
}

// Each test gets its own file, database and listener registry. Writes go through a Collection from
// open(), while rows(), documents() and oplog() read the committed tables straight from the file,
// so anything still buffered in a transaction stays invisible to them.
class WritePathTest : public ::testing::Test {
 protected:
  static constexpr const char* OPLOG = "__oplog_d_c";

  // The default member initialisers run before this body, so registry_ already exists when the
  // listener is added. The listener is registered before a test can write, so no event is missed.
  WritePathTest() : database_(file_.db()) {
    listener_ = std::make_shared<ChangeListener>("d.c");
    registry_->add(listener_);
  }

  // The collection "c" of database "d", with its oplog and the test's listener registry.
  Collection open(std::optional<std::string> node_id = std::nullopt) {
    auto c = database_.collection("c");
    EXPECT_TRUE(c) << c.error();
    // The second setting is the same namespace the constructor's listener was made with. Both have
    // to stay "d.c", or events() would have nothing to return.
    c->set_oplog(OplogSettings{OPLOG, "d.c", std::move(node_id), registry_});
    return std::move(*c);
  }

  // A result without a value turns into an empty list, so a comparison with Rows{} states that
  // nothing was committed there, whether or not the table was ever created.
  Rows rows(std::string_view table) { return committed_rows(*file_.db(), table).value_or(Rows{}); }
  std::vector<Document> documents() {
    std::vector<Document> out;
    for (const auto& [key, value] : rows("c")) out.push_back(decode(value));
    return out;
  }
  std::vector<Document> oplog() {
    std::vector<Document> out;
    for (const auto& [key, value] : rows(OPLOG)) out.push_back(decode(value));
    return out;
  }
  // Reading drains the listener. Tests therefore call events() and drop the result after their
  // setup inserts, so that later checks see just the events of the write under test.
  std::vector<EngineChangeEvent> events() {
    std::vector<EngineChangeEvent> out;
    while (auto e = listener_->try_pop()) out.push_back(std::move(*e));
    return out;
  }
  // ASSERT_TRUE returns from this helper alone: a failed insert skips the remaining documents and
  // marks the test as failed, but the calling test goes on. The macro also needs the void return
  // type.
  void insert_all(Collection& c, std::initializer_list<const char*> docs) {
    for (const char* d : docs) ASSERT_TRUE(insert_one(c, doc(d), false));
  }

  // Declaration order matters here: database_ is built from file_.db(), so file_ has to be
  // constructed before it, and it is destroyed after it.
  testing::FileDb file_;
  Database database_;
  std::shared_ptr<ChangeListenerRegistry> registry_ = std::make_shared<ChangeListenerRegistry>();
  std::shared_ptr<ChangeListener> listener_;
};

// Keeps the document's own order, so comparing the result with a list checks the position of the
// keys as well as their presence.
std::vector<std::string> keys_of(const Document& d) {
  std::vector<std::string> keys;
  for (const bson::Element& e : d) keys.push_back(e.key);
  return keys;
}

// ---- Insert ----

TEST_F(WritePathTest, InsertOneStoresUnderHexKeyWithOneOplogRecordAndEvent) {
  Collection c = open();
  auto id = insert_one(c, doc(R"({"x": 1})"), false);
  ASSERT_TRUE(id) << id.error();
  // The input has no `_id`, so the insert generates an ObjectId and returns it; the row key
  // checked below is its hex text.
  ASSERT_TRUE(id->is<bson::ObjectId>());
  const std::string hex = id->as<bson::ObjectId>().to_hex();

  const Rows stored = rows("c");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, hex);
  EXPECT_EQ(decode(stored[0].second), (Document{{"_id", *id}, {"x", Value(int32_t{1})}}));

  const Rows log = rows(OPLOG);
  ASSERT_EQ(log.size(), 1u);
  // The key is a number padded to 20 digits, a dash and a random (version 4) UUID, whose third
  // group starts with 4 and fourth with 8, 9, a or b. The fixed width makes text order agree with
  // numeric order: unpadded, "10" would sort before "9".
  EXPECT_TRUE(std::regex_match(
      log[0].first,
      std::regex("0[0-9]{19}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << log[0].first;
  const Document record = decode(log[0].second);
  // An insert record has no changed_fields, and there is no node_id because open() was called
  // without one.
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"ts", "ns", "op", "doc_id", "payload", "internal"}));
  EXPECT_TRUE(record.get("ts")->is<double>());
  // The timestamp is in seconds, so the nanosecond clock is divided by 1e9. The 60 seconds of
  // slack keep a slow run from failing.
  EXPECT_NEAR(record.get("ts")->as<double>(), now_nanos() / 1e9, 60);
  EXPECT_EQ(*record.get("ns"), Value("d.c"));
  EXPECT_EQ(*record.get("op"), Value("insert"));
  EXPECT_EQ(*record.get("doc_id"), *id);
  // The payload is the document as stored, generated `_id` included, not the document the caller
  // passed in.
  EXPECT_EQ(*record.get("payload"), Value(decode(stored[0].second)));
  EXPECT_EQ(*record.get("internal"), Value(false));

  const auto published = events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].operation_type, "insert");
  EXPECT_EQ(published[0].document_key, (Document{{"_id", *id}}));
}

TEST_F(WritePathTest, InsertManyWithADuplicateFifthIdWritesAndPublishesNothing) {
  Collection c = open();
  std::vector<Document> batch;
  // The clash comes last on purpose: four inserts have already succeeded when the second 2
  // arrives, so there is work to undo.
  for (int id : {1, 2, 3, 4, 2}) batch.push_back(Document{{"_id", Value(int32_t{id})}});
  auto ids = insert_many(c, batch, false);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind(), EngineError::Kind::UniqueViolation);
  EXPECT_EQ(ids.error().to_string(),
            "Unique constraint violation: Duplicate key for index '_id_' on fields: _id");
  EXPECT_EQ(rows("c"), Rows{});
  EXPECT_EQ(rows(OPLOG), Rows{});
  EXPECT_TRUE(events().empty());
  // The failed batch must also close the transaction it opened, or the next write on this
  // collection would join a dead one.
  EXPECT_FALSE(c.backend().in_transaction());
}

TEST_F(WritePathTest, InsertManyCommitsTheBatchWithIncreasingOplogKeys) {
  Collection c = open();
  std::vector<Document> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(Document{{"n", Value(int32_t{i})}});
  auto ids = insert_many(c, batch, false);
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 20u);
  EXPECT_EQ(rows("c").size(), 20u);
  // Keys are strictly increasing in write order, so the log reads back in insertion order.
  const std::vector<Document> log = oplog();
  ASSERT_EQ(log.size(), 20u);
  // Compares by position: the nth record must name the nth returned id. Rows come back in key
  // order, so this holds only if the oplog keys grow with each write, even for writes made in
  // quick succession.
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(*log[i].get("doc_id"), (*ids)[i]);
  EXPECT_EQ(events().size(), 20u);
}

TEST_F(WritePathTest, InsertOfATakenIdKeyLeavesTheStoredDocumentUntouched) {
  Collection c = open();
  insert_all(c, {R"({"_id": 1, "v": "first"})"});
  // The row key is the text of the id, so Int32 1, the string "1", Int64 1 and the double 1.0 all
  // lead to the key "1" and clash, although their types differ.
  for (const char* dup : {R"({"_id": 1, "v": "second"})", R"({"_id": "1", "v": "text"})",
                          R"({"_id": {"$numberLong": "1"}})", R"({"_id": 1.0})"}) {
    auto again = insert_one(c, doc(dup), false);
    ASSERT_FALSE(again) << dup;
    EXPECT_EQ(again.error().kind(), EngineError::Kind::UniqueViolation) << dup;
  }
  EXPECT_EQ(documents(), std::vector<Document>{doc(R"({"_id": 1, "v": "first"})")});
  // The one record belongs to the first insert; the four refused ones left none.
  EXPECT_EQ(oplog().size(), 1u);

  // An upsert that would reuse the key is refused the same way.
  UpdateRequest upsert{doc(R"({"_id": "1"})"), doc(R"({"$set": {"v": "up"}})"), true, false};
  // The string "1" does not match the stored Int32 1, so the update finds nothing and turns to
  // inserting. The new document's key is again "1", and the insert is refused instead of replacing
  // the row.
  auto up = update(c, upsert);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind(), EngineError::Kind::UniqueViolation);
  EXPECT_EQ(documents(), std::vector<Document>{doc(R"({"_id": 1, "v": "first"})")});
}

TEST_F(WritePathTest, ValidatorFailureWritesNothing) {
  Collection c = open();
  c.set_validator(doc(R"({"required": ["name"]})"));
  auto id = insert_one(c, doc(R"({"x": 1})"), false);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), EngineError::Kind::Other);
  // The prefix stands twice in the text, and the check pins both.
  EXPECT_TRUE(id.error().to_string().starts_with("Validation failed: Validation failed"))
      << id.error();
  // The first document satisfies the validator and the second does not. The batch is refused as a
  // whole, so the valid one must not be stored either.
  auto many = insert_many(c, {doc(R"({"name": "a"})"), doc(R"({"x": 1})")}, false);
  ASSERT_FALSE(many);
  EXPECT_EQ(rows("c"), Rows{});
  EXPECT_EQ(rows(OPLOG), Rows{});
}

TEST_F(WritePathTest, OplogRecordsFollowTheSettings) {
  // Internal writes and collections without an oplog leave no record and publish nothing.
  Collection c = open();
  // The last argument marks the write as internal. The oplog is still configured at this point, so
  // the flag alone suppresses the record.
  ASSERT_TRUE(insert_one(c, doc(R"({"_id": 1})"), true));
  c.set_oplog(std::nullopt);
  ASSERT_TRUE(insert_one(c, doc(R"({"_id": 2})"), false));
  // Both documents are stored all the same; what the settings change is the record and the event,
  // not the write.
  EXPECT_EQ(rows("c").size(), 2u);
  EXPECT_EQ(rows(OPLOG), Rows{});
  EXPECT_TRUE(events().empty());

  // A node id is the record's last key; doc_id and payload keep their types through the JSON
  // form, except an Int64 that fits in 32 bits.
  Collection with_node = open("node-7");
  ASSERT_TRUE(insert_one(with_node,
                         doc(R"({"_id": {"$numberLong": "5"}, "when": {"$date": 1700000000000},
                                 "nan": {"$numberDouble": "NaN"}, "big": {"$numberLong": "5"}})"),
                         false));
  const std::vector<Document> log = oplog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(keys_of(log[0]).back(), "node_id");
  EXPECT_EQ(*log[0].get("node_id"), Value("node-7"));
  // The stored id was Int64 5. It fits in 32 bits, so the record holds Int32 5, and a reader of
  // the log cannot tell the two apart.
  EXPECT_EQ(*log[0].get("doc_id"), Value(int32_t{5}));
  const Document& payload = log[0].get("payload")->as<Document>();
  EXPECT_EQ(*payload.get("when"), Value(bson::DateTime{1700000000000}));
  // NaN is not equal to itself, so the test checks the type and not the value.
  EXPECT_TRUE(payload.get("nan")->is<double>());
  EXPECT_EQ(*payload.get("big"), Value(int32_t{5}));
}

TEST_F(WritePathTest, AnOplogFailureFailsTheWrite) {
  Collection c = open();
  // The hook sees the table name of a write and fails those to the oplog table alone. The write of
  // the document row gets past it, so the test can show that the row is undone when its record
  // cannot be stored.
  c.backend().set_write_fault_hook_for_testing(
      [](std::string_view table, const TxnOp&) -> std::optional<tarn::StorageError> {
        if (table == OPLOG) return tarn::StorageError::corrupted("injected");
        return std::nullopt;
      });
  auto id = insert_one(c, doc(R"({"_id": 1})"), false);
  ASSERT_FALSE(id);
  EXPECT_EQ(rows("c"), Rows{});
  EXPECT_TRUE(events().empty());
}

// ---- Update ----

TEST_F(WritePathTest, UpdateManyFailingOnTheThirdMatchLeavesTheFileUnchanged) {
  Collection c = open();
  insert_all(c, {R"({"_id": 1, "n": 1})", R"({"_id": 2, "n": 2})", R"({"_id": 3, "n": "s"})",
                 R"({"_id": 4, "n": 4})"});
  // Discards the four insert events, so the empty check at the end speaks of the update alone.
  events();
  const Rows docs_before = rows("c");
  const Rows log_before = rows(OPLOG);

  // The empty filter matches all four documents. Walked in key order, 1 and 2 are incremented
  // before "s" in document 3 stops the run, so two changes have to be taken back.
  UpdateRequest request{Document{}, doc(R"({"$inc": {"n": 1}})")};
  auto outcome =
      run_all_or_nothing(c, [&](Collection& col) { return update_many_inner(col, request); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), EngineError::Kind::Update);
  EXPECT_EQ(outcome.error().to_string(),
            "Update error: Cannot apply numeric operation to non-numeric field: String(\"s\")");
  // Comparing complete rows, keys and bytes, also catches a document that was rewritten and then
  // put back differently.
  EXPECT_EQ(rows("c"), docs_before);
  EXPECT_EQ(rows(OPLOG), log_before);
  EXPECT_TRUE(events().empty());
}

TEST_F(WritePathTest, UpsertSeedsFromTheQueryEqualities) {
  Collection c = open();
  // The seed takes plain equalities from the filter: "a": 1 is copied, while "b" has a $gt
  // condition, which names no single value, and is left out. The $set then adds "c".
  UpdateRequest request{doc(R"({"a": 1, "b": {"$gt": 2}})"), doc(R"({"$set": {"c": 3}})"), true};
  auto outcome = update(c, request);
  ASSERT_TRUE(outcome) << outcome.error();
  // An upsert that inserts reports zero matched and zero modified; upserted_id is what tells the
  // caller that something was written.
  EXPECT_EQ(outcome->matched_count, 0u);
  EXPECT_EQ(outcome->modified_count, 0u);
  ASSERT_TRUE(outcome->upserted_id);
  ASSERT_TRUE(outcome->upserted_id->is<bson::ObjectId>());
  EXPECT_EQ(documents(), (std::vector<Document>{Document{{"_id", *outcome->upserted_id},
                                                         {"a", Value(int32_t{1})},
                                                         {"c", Value(int32_t{3})}}}));
  const std::vector<Document> log = oplog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(*log[0].get("op"), Value("insert"));

  // An `_id` equality is stored first; $setOnInsert applies only to the inserted document.
  UpdateRequest with_id{doc(R"({"x": "k", "_id": 7})"),
                        doc(R"({"$set": {"y": 1}, "$setOnInsert": {"z": 1}})"), true};
  auto inserted = update(c, with_id);
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_EQ(inserted->upserted_id, Value(int32_t{7}));
  // Row keys are text, so id 7 is fetched as "7". The filter named "x" before `_id`, yet `_id`
  // leads the stored document.
  EXPECT_EQ(*c.get_document("7"), doc(R"({"_id": 7, "x": "k", "y": 1, "z": 1})"));
  auto matched =
      update(c, UpdateRequest{doc(R"({"_id": 7})"),
                              doc(R"({"$set": {"y": 2}, "$setOnInsert": {"w": 1}})"), true});
  ASSERT_TRUE(matched);
  // The outcome's fields are the upserted id, the matched count and the modified count. With a
  // match there is no upserted id, and "w" from $setOnInsert must not appear below.
  EXPECT_EQ(*matched, (UpdateOutcome{std::nullopt, 1, 1}));
  EXPECT_EQ(*c.get_document("7"), doc(R"({"_id": 7, "x": "k", "y": 2, "z": 1})"));

  // Operators that remove the seed's `_id`: the document gets a new one, which is reported.
  auto unset =
      update(c, UpdateRequest{doc(R"({"u": 1})"), doc(R"({"$unset": {"_id": ""}})"), true});
  ASSERT_TRUE(unset) << unset.error();
  // This is allowed because the filter names no `_id`. Where the filter pins one, the same $unset
  // is refused, as UpsertKeepsTheFiltersId shows.
  ASSERT_TRUE(unset->upserted_id && unset->upserted_id->is<bson::ObjectId>());
  auto stored = c.get_document(unset->upserted_id->as<bson::ObjectId>().to_hex());
  // Two checks in one: the read itself succeeded, and it found a document.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(*(*stored)->get("u"), Value(int32_t{1}));
}

// The document an upsert inserts for a dotted equality matches the filter, so a repeat updates it.
TEST_F(WritePathTest, UpsertNestsDottedEqualities) {
  Collection c = open();
  for (const char* filter : {R"({"a.b": 1})", R"({"_id.k": 1})"}) {
    SCOPED_TRACE(filter);
    // The first pass inserts with n at 1; the second must match that document and raise n to 2. If
    // the dotted name were stored as a literal key, the filter would miss it and the second pass
    // would insert again.
    for (int repeat = 0; repeat < 2; ++repeat) {
      auto outcome = update(c, UpdateRequest{doc(filter), doc(R"({"$inc": {"n": 1}})"), true});
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->matched_count, repeat == 0 ? 0u : 1u);
    }
  }
  std::vector<Document> stored = documents();
  ASSERT_EQ(stored.size(), 2u);
  for (Document& d : stored) {
    // A generated ObjectId cannot be predicted, so it is dropped before comparing. The document
    // whose `_id` came from the filter keeps it.
    if (d.get("_id")->is<bson::ObjectId>()) d.remove("_id");
  }
  for (const char* expected : {R"({"a": {"b": 1}, "n": 2})", R"({"_id": {"k": 1}, "n": 2})"}) {
    // Counting avoids relying on row order, which depends on the generated key.
    EXPECT_EQ(std::count(stored.begin(), stored.end(), doc(expected)), 1) << expected;
  }

  auto clash =
      update(c, UpdateRequest{doc(R"({"p": 1, "p.q": 2})"), doc(R"({"$set": {"n": 1}})"), true});
  // "p" cannot be the number 1 and also a document holding "q", so no seed fits both equalities.
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().to_string(),
            "Update error: cannot infer query fields to set, both paths 'p' and 'p.q' are matched");
  EXPECT_EQ(documents().size(), 2u);
}

TEST_F(WritePathTest, UnmodifiedDocumentsAreMatchedButNotWritten) {
  Collection c = open();
  insert_all(c, {R"({"_id": 1, "a": 1})", R"({"_id": 2, "a": 1})",
                 R"({"_id": 3, "a": {"$numberLong": "1"}})"});
  events();
  const size_t log_before = oplog().size();

  auto one = update(c, UpdateRequest{doc(R"({"_id": 1})"), doc(R"({"$set": {"a": 1}})")});
  ASSERT_TRUE(one);
  // Setting "a" to the value it already has counts as a match and not as a change, so neither a
  // record nor an event follows.
  EXPECT_EQ(*one, (UpdateOutcome{std::nullopt, 1, 0}));
  EXPECT_EQ(oplog().size(), log_before);
  EXPECT_TRUE(events().empty());

  // Int32 1 over Int64 1 is a change of kind, so it counts as modified.
  auto many = run_all_or_nothing(c, [&](Collection& col) {
    return update_many_inner(col, UpdateRequest{Document{}, doc(R"({"$set": {"a": 1}})")});
  });
  ASSERT_TRUE(many) << many.error();
  // All three documents match, but 1 and 2 already hold Int32 1. The one change is document 3,
  // going from Int64 to Int32.
  EXPECT_EQ(*many, (UpdateOutcome{std::nullopt, 3, 1}));
  const std::vector<Document> log = oplog();
  ASSERT_EQ(log.size(), log_before + 1);
  EXPECT_EQ(*log.back().get("changed_fields"), Value(bson::Array{Value("a")}));
  EXPECT_EQ(*c.get_document("3"), doc(R"({"_id": 3, "a": 1})"));
}

TEST_F(WritePathTest, UpdateRecordCarriesTheUpdateDocumentAndSortedChangedFields) {
  Collection c = open("n");
  insert_all(c, {R"({"_id": 1, "z": 0, "m": 0, "a": 0})"});
  events();
  const Document update_doc = doc(R"({"$set": {"z": 1, "new": 1}, "$unset": {"a": ""}})");
  ASSERT_TRUE(update(c, UpdateRequest{doc(R"({"_id": 1})"), update_doc}));
  const Document record = oplog().back();
  // With a node id set, changed_fields comes before node_id, which stays the last key.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"ts", "ns", "op", "doc_id", "payload",
                                                       "internal", "changed_fields", "node_id"}));
  EXPECT_EQ(*record.get("op"), Value("update"));
  EXPECT_EQ(*record.get("doc_id"), Value(int32_t{1}));
  // An update record carries the operators as given and not the resulting document, unlike an
  // insert record.
  EXPECT_EQ(*record.get("payload"), Value(update_doc));
  // "a" was removed, "new" was added and "z" went from 0 to 1, while "m" was left alone. The names
  // are sorted, not listed in the order of the operators.
  EXPECT_EQ(*record.get("changed_fields"),
            Value(bson::Array{Value("a"), Value("new"), Value("z")}));
  const auto published = events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].operation_type, "update");
}

TEST_F(WritePathTest, UpdateOneChangesOnlyTheFirstMatchInKeyOrder) {
  Collection c = open();
  // Id 9 is inserted first, so an update that followed insertion order would hit the wrong
  // document.
  insert_all(c, {R"({"_id": 9, "t": 1})", R"({"_id": 10, "t": 1})"});
  auto outcome = update(c, UpdateRequest{doc(R"({"t": 1})"), doc(R"({"$set": {"hit": true}})")});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (UpdateOutcome{std::nullopt, 1, 1}));
  EXPECT_TRUE((*c.get_document("10"))->contains("hit"));  // "10" sorts before "9"
  EXPECT_FALSE((*c.get_document("9"))->contains("hit"));
}

TEST_F(WritePathTest, IdIsImmutable) {
  Collection c = open();
  insert_all(c, {R"({"_id": 1, "a": 5})"});
  const Rows before = rows("c");
  struct Case {
    const char* update;
    std::string error;
  };
  // The second case keeps the number and changes its type from Int32 to Int64, which still counts
  // as modifying `_id`. The third would move the 5 of "a" onto `_id`. Removing `_id` fails with a
  // different error from overwriting it.
  const Case cases[] = {
      {R"({"$set": {"_id": 2}})",
       "Update error: Performing an update on the path '_id' would modify the immutable field "
       "'_id'"},
      {R"({"$set": {"_id": {"$numberLong": "1"}}})",
       "Update error: Performing an update on the path '_id' would modify the immutable field "
       "'_id'"},
      {R"({"$rename": {"a": "_id"}})",
       "Update error: Performing an update on the path '_id' would modify the immutable field "
       "'_id'"},
      {R"({"$unset": {"_id": ""}})", "Document missing _id field"},
  };
  for (const Case& k : cases) {
    auto outcome = update(c, UpdateRequest{Document{}, doc(k.update)});
    ASSERT_FALSE(outcome) << k.update;
    EXPECT_EQ(outcome.error().to_string(), k.error) << k.update;
  }
  EXPECT_EQ(rows("c"), before);
  // Setting `_id` to the value it has is no change at all.
  auto same = update(c, UpdateRequest{Document{}, doc(R"({"$set": {"_id": 1}})")});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (UpdateOutcome{std::nullopt, 1, 0}));
}

TEST_F(WritePathTest, IdEqualityIsALookupNotAScan) {
  Collection c = open();
  auto id = insert_one(c, doc(R"({"a": 1})"), false);
  ASSERT_TRUE(id);
  // A row that does not decode: a scan would stop at it, a lookup of another key never reads it.
  testing::put_committed(*file_.db(), "c", "0", "not bson");
  // The undecodable row has the key "0", which sorts before any 24-digit hex key, even one
  // starting with 0. A walk from the front would therefore meet it before the wanted document.
  const Document by_id{{"_id", *id}};
  // The id inside $eq must be taken as a lookup as well, with the condition on "a" checked on the
  // one document found.
  const Document by_eq{{"_id", Value(Document{{"$eq", *id}})}, {"a", Value(int32_t{1})}};

  auto outcome = update(c, UpdateRequest{by_id, doc(R"({"$set": {"a": 2}})")});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (UpdateOutcome{std::nullopt, 1, 1}));
  // The rest of the filter still applies (a is now 2).
  auto missed = update(c, UpdateRequest{by_eq, doc(R"({"$set": {"a": 3}})")});
  ASSERT_TRUE(missed) << missed.error();
  EXPECT_EQ(missed->matched_count, 0u);

  auto deleted = run_all_or_nothing(
      c, [&](Collection& col) { return delete_one_inner(col, DeleteRequest{by_id}); });
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*deleted);

  // A scan meets the bad row and says so.
  auto scanned = delete_many(c, DeleteRequest{doc(R"({"a": 1})")});
  // Without an `_id` in the filter the walk cannot avoid the row "0", and an unreadable row is an
  // error rather than a document to skip.
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind(), EngineError::Kind::Deserialization);
}

// ---- Delete ----

TEST_F(WritePathTest, DeletesRemoveRowsAndRecordEachDocument) {
  Collection c = open();
  insert_all(c, {R"({"_id": 1, "k": "x"})", R"({"_id": 2, "k": "y"})", R"({"_id": 3, "k": "x"})"});
  events();
  const size_t log_before = oplog().size();

  auto none = run_all_or_nothing(c, [&](Collection& col) {
    return delete_one_inner(col, DeleteRequest{doc(R"({"k": "z"})")});
  });
  // Finding nothing to delete is a success that holds false, not an error, and it leaves no
  // record.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(oplog().size(), log_before);

  auto count = delete_many(c, DeleteRequest{doc(R"({"k": "x"})")});
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(documents(), std::vector<Document>{doc(R"({"_id": 2, "k": "y"})")});
  const std::vector<Document> log = oplog();
  ASSERT_EQ(log.size(), log_before + 2);
  // Starts after the three insert records, so just the two deletes are examined.
  for (size_t i = log_before; i < log.size(); ++i) {
    // A delete record has no payload; doc_id is all that identifies the removed document.
    EXPECT_EQ(keys_of(log[i]), (std::vector<std::string>{"ts", "ns", "op", "doc_id", "internal"}));
    EXPECT_EQ(*log[i].get("op"), Value("delete"));
  }
  const auto published = events();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_FALSE(published[0].full_document);
}

TEST_F(WritePathTest, DeleteOfADocumentWithoutIdFails) {
  Collection c = open();
  // Written straight into the table, because the insert path would have given the document an
  // `_id`.
  Document no_id{{"k", Value("x")}};
  testing::put_committed(*file_.db(), "c", "orphan",
                         std::string(as_text(*document_to_bytes(no_id))));
  auto deleted = delete_many(c, DeleteRequest{doc(R"({"k": "x"})")});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().to_string(), "Document missing _id field");
}

// ---- Indexes ----

TEST_F(WritePathTest, UniqueIndexRowsFollowEveryWrite) {
  Collection c = open();
  IndexSpec spec{"a_1", doc(R"({"a": 1})"), IndexOptions{}};
  spec.options.unique = true;
  ASSERT_TRUE(store_index_spec(c, spec));
  // The index rows live in a table of their own, named after the collection and the index, which
  // lets the test read them directly.
  const std::string index_table = "c.idx_a_1";
  // Generic because insert_many, insert_one and update return different result types. It is false
  // for a success and also for an error with another text.
  auto violation = [](const auto& result) {
    return !result && result.error().to_string() ==
                          "Unique constraint violation: Duplicate key for index 'a_1' on fields: a";
  };

  EXPECT_TRUE(violation(
      insert_many(c, {doc(R"({"a": 1})"), doc(R"({"a": 2})"), doc(R"({"a": 1})")}, false)));
  // The first two documents had passed the unique check before the third repeated "a": 1, so their
  // rows, index entries and records all have to vanish together.
  EXPECT_EQ(rows("c"), Rows{});
  EXPECT_EQ(rows(index_table), Rows{});
  EXPECT_EQ(rows(OPLOG), Rows{});

  insert_all(c, {R"({"_id": 1, "a": 1})"});
  ASSERT_TRUE(update(c, UpdateRequest{doc(R"({"_id": 1})"), doc(R"({"$set": {"a": 2}})")}));
  insert_all(c, {R"({"_id": 2, "a": 1})"});  // the old key's row went with the update
  EXPECT_TRUE(violation(insert_one(c, doc(R"({"_id": 3, "a": 2})"), false)));
  // Document 2 tries to move from 1 to 2, which document 1 holds since its own update. The refusal
  // must leave document 2 and its entry at 1, as the last check confirms.
  EXPECT_TRUE(
      violation(update(c, UpdateRequest{doc(R"({"_id": 2})"), doc(R"({"$set": {"a": 2}})")})));
  ASSERT_TRUE(delete_many(c, DeleteRequest{doc(R"({"_id": 1})")}));
  insert_all(c, {R"({"_id": 3, "a": 2})"});  // and the deleted document's row too
  // One entry each for documents 2 and 3. A stale entry would show up here as a third row.
  EXPECT_EQ(rows(index_table).size(), 2u);
  EXPECT_EQ(documents(),
            (std::vector<Document>{doc(R"({"_id": 2, "a": 1})"), doc(R"({"_id": 3, "a": 2})")}));
}

// ---- Transactions ----

TEST_F(WritePathTest, EventsWaitForTheOuterTransactionsCommit) {
  Collection c = open();
  ASSERT_TRUE(c.backend().begin_transaction());
  ASSERT_TRUE(insert_one(c, doc(R"({"_id": 1})"), false));
  ASSERT_TRUE(update(c, UpdateRequest{doc(R"({"_id": 1})"), doc(R"({"$set": {"a": 1}})")}));
  EXPECT_TRUE(events().empty());
  // rows() reads committed data, so both writes are still invisible although the calls succeeded.
  EXPECT_EQ(rows("c"), Rows{});
  ASSERT_TRUE(c.backend().commit_transaction());
  const auto published = events();
  ASSERT_EQ(published.size(), 2u);
  // Events come out in the order of the writes, not merged into one, though both concern the same
  // document.
  EXPECT_EQ(published[0].operation_type, "insert");
  EXPECT_EQ(published[1].operation_type, "update");

  ASSERT_TRUE(c.backend().begin_transaction());
  ASSERT_TRUE(insert_one(c, doc(R"({"_id": 2})"), false));
  // A duplicate of a document buffered in the same transaction is refused too.
  auto dup = insert_one(c, doc(R"({"_id": 2})"), false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), EngineError::Kind::UniqueViolation);
  ASSERT_TRUE(c.backend().abort_transaction());
  // After the abort there is nothing left to commit; the call still succeeds and must not bring
  // back document 2 or its event.
  ASSERT_TRUE(c.backend().commit_transaction());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(rows("c").size(), 1u);

  // A new begin discards what the previous transaction buffered, its events included.
  ASSERT_TRUE(c.backend().begin_transaction());
  ASSERT_TRUE(insert_one(c, doc(R"({"_id": 3})"), false));
  // Beginning again while a transaction is open succeeds and drops the buffered insert of document
  // 3, so the commit that follows has nothing to write.
  ASSERT_TRUE(c.backend().begin_transaction());
  ASSERT_TRUE(c.backend().commit_transaction());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(rows("c").size(), 1u);
}

TEST_F(WritePathTest, TableReferenceWritesJoinTheWireTransaction) {
  Collection c = open();
  insert_all(c, {R"({"_id": 1, "k": "stored"})"});
  // A second backend over the same file with a transaction of its own, separate from the one
  // behind c.
  TarnBackend wire(file_.db());
  ASSERT_TRUE(wire.begin_transaction());
  auto ref = collection_table_ref(Database(wire.database()), wire, "c");
  ASSERT_TRUE(ref);
  ASSERT_TRUE(table_insert_document(*ref, doc(R"({"_id": 2, "k": "new"})")));
  auto dup = table_insert_document(*ref, doc(R"({"_id": 1})"));
  // Id 1 was committed through c, so the wire transaction sees rows stored before it began as well
  // as its own.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), EngineError::Kind::UniqueViolation);

  auto found = table_find_one(*ref, doc(R"({"k": "new"})"));
  // The reference finds the document it has just buffered, while c, reading through its own
  // backend, does not see it until the commit.
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, doc(R"({"_id": 2, "k": "new"})"));
  EXPECT_FALSE(*c.get_document("2"));  // not committed yet
  EXPECT_FALSE(*table_find_one(*ref, doc(R"({"k": "none"})")));
  ASSERT_TRUE(wire.commit_transaction());
  EXPECT_TRUE(*c.get_document("2"));
  EXPECT_EQ(oplog().size(), 1u);  // wire-transaction writes leave no records
}

// A storage failure during the walk is reported, never taken for the end of the table.
TEST(WritePathStorage, ReadFailuresAreErrorsNotEnds) {
  // The bytes are held by shared pointer, so they outlive the first Database and the second one
  // opens the same content.
  auto memory = std::make_shared<tarn::MemoryFile>();
  auto stats = std::make_shared<testing::IoStats>();
  {
    Database database(testing::open_instrumented(memory, stats));
    auto c = database.collection("c");
    ASSERT_TRUE(c);
    std::vector<Document> batch;
    // 2000 documents with 100 bytes of padding come to over 200,000 bytes, so the walk needs many
    // reads and cannot be served from a single small page.
    for (int i = 0; i < 2000; ++i) {
      batch.push_back(Document{{"_id", Value(int32_t{i})}, {"pad", Value(std::string(100, 'v'))}});
    }
    ASSERT_TRUE(insert_many(*c, batch, false));
  }
  Database database(testing::open_instrumented(memory, stats));
  auto c = database.collection("c");
  ASSERT_TRUE(c);
  // Switched on after opening, because opening has to read the file too.
  stats->fail_reads = true;
  auto deleted = delete_many(*c, DeleteRequest{Document{}});
  // Were a failed read taken for the end of the table, this call would succeed with too low a
  // count, and the update below would report no match.
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), EngineError::Kind::Storage) << deleted.error();
  auto updated = update(*c, UpdateRequest{Document{}, doc(R"({"$set": {"a": 1}})")});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), EngineError::Kind::Storage) << updated.error();
}

TEST(ComputeChangedFields, Table) {
  struct Case {
    const char* old_doc;
    const char* new_doc;
    std::vector<std::string> changed;
  };
  // The cases fix these rules: `_id` is left out, field order does not matter, a change of number
  // type counts, a nested change is reported under its top-level name, and added and removed
  // fields are both listed. Names are sorted by byte, so "_" comes before "a".
  const Case cases[] = {
      {R"({"_id": 1, "a": 1})", R"({"_id": 1, "a": 1})", {}},
      {R"({"_id": 1})", R"({"_id": 2})", {}},
      {R"({"z": 1, "a": 1})", R"({"a": 2, "z": 2})", {"a", "z"}},
      {R"({"a": 1, "b": 1})", R"({"b": 1, "a": 1})", {}},
      {R"({"a": 1})", R"({"a": {"$numberLong": "1"}})", {"a"}},
      {R"({"a": {"b": 1}})", R"({"a": {"b": 2}})", {"a"}},
      {R"({"gone": 1, "B": 1})", R"({"new": 1, "B": 1})", {"gone", "new"}},
      {R"({"b": 1})", R"({"a": 1, "b": 1, "_": 1})", {"_", "a"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(compute_changed_fields(doc(k.old_doc), doc(k.new_doc)), k.changed)
        << k.old_doc << " -> " << k.new_doc;
  }
}

// An upsert may not give the new document an `_id` other than the one its filter pins.
TEST_F(WritePathTest, UpsertKeepsTheFiltersId) {
  Collection c = open();
  for (const char* change :
       {R"({"$set": {"_id": 51}})", R"({"$set": {"_id": {"$numberLong": "50"}}})",
        R"({"$unset": {"_id": ""}})"}) {
    SCOPED_TRACE(change);
    auto moved = update(c, UpdateRequest{doc(R"({"_id": 50})"), doc(change), true});
    ASSERT_FALSE(moved);
    // All three changes give the same text, the $unset included, whereas removing `_id` from an
    // existing document reports a missing `_id` field.
    EXPECT_EQ(moved.error().to_string(), "Update error: " + std::string(IMMUTABLE_ID_TEXT));
  }
  EXPECT_TRUE(documents().empty());
  EXPECT_TRUE(oplog().empty());
  auto kept = update(
      c, UpdateRequest{doc(R"({"_id": 50})"), doc(R"({"$set": {"_id": 50, "a": 1}})"), true});
  ASSERT_TRUE(kept) << kept.error();
  // Setting `_id` to exactly the value the filter pins is no conflict, so the upsert goes through.
  EXPECT_EQ(kept->upserted_id, Value(int32_t{50}));
  EXPECT_EQ(documents(), std::vector<Document>{doc(R"({"_id": 50, "a": 1})")});
}

}  // namespace
}  // namespace nimbat::engine
