/*
 * Checks how errors are passed up through the layers without losing their kind or wording. A
 * BackendError converts implicitly into an EngineError, DatabaseError or OplogError, and an
 * EngineError into a DatabaseError or to and from a QueryError. Most of these steps put a prefix
 * before the inner text, while the step between EngineError and QueryError leaves the text as it
 * is. The expected strings are compared in full, so a changed word or a lost prefix fails a test.
 */
#include "engine/error/error.h"

#include <gtest/gtest.h>

#include "engine/error/query_error.h"

namespace nimbat::engine {
namespace {

TEST(EngineErrorTest, WrappingKeepsEveryPrefix) {
  BackendError nf = BackendError::not_found("key not found");
  EXPECT_EQ(nf.to_string(), "Storage error: not found: key not found");
  EngineError engine = nf;
  // The repeated prefix is intended: one comes from the backend error's own text and one from the
  // engine layer around it.
  EXPECT_EQ(engine.to_string(), "Storage error: Storage error: not found: key not found");
  DatabaseError db = engine;
  EXPECT_EQ(db.to_string(),
            "Collection error: Storage error: Storage error: not found: key not found");
  // The path matters: a backend error wrapped directly gets one more "Storage error: ", while one
  // that came through the engine gets "Collection error: " as well.
  EXPECT_EQ(DatabaseError(BackendError::duplicate_key("k")).to_string(),
            "Storage error: Storage error: duplicate key: k");
  EXPECT_EQ(OplogError(BackendError::other("x")).to_string(),
            "Oplog storage error: Storage error: x");
  // Copies own their wrapped errors.
  DatabaseError copy = db;
  // Overwriting the original releases what it wrapped. The copy must still reach its own backend
  // error two levels down, which it could not do if the two shared it by plain pointer.
  db = DatabaseError::other("gone");
  EXPECT_EQ(copy.engine()->backend()->text(), "key not found");
}

TEST(EngineErrorTest, DisplayTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Two pairs are easy to mix up: EngineError::other shows the bare text while
  // DatabaseError::other puts "Error: " before it, and a SchemaViolation names its path just when
  // the path is not empty.
  const Case cases[] = {
      {EngineError::missing_id().to_string(), "Document missing _id field"},
      {EngineError::other("abc").to_string(), "abc"},
      {EngineError::serialization("s").to_string(), "Serialization error: s"},
      {EngineError::deserialization("d").to_string(), "Deserialization error: d"},
      {EngineError::query("q").to_string(), "Query error: q"},
      {EngineError::update("u").to_string(), "Update error: u"},
      {EngineError::unique_violation("v").to_string(), "Unique constraint violation: v"},
      {EngineError::invalid_index_spec("i").to_string(), "Invalid index specification: i"},
      {EngineError::index_exists("e").to_string(), "Index already exists with different keys: e"},
      {DatabaseError::other("abc").to_string(), "Error: abc"},
      {DatabaseError::database_not_found().to_string(), "Database not found"},
      {DatabaseError::collection_not_found("c").to_string(), "Collection not found: c"},
      {DatabaseError::invalid_database_name("n").to_string(), "Invalid database name: n"},
      {DatabaseError::io("disk full").to_string(), "I/O error: disk full"},
      {OplogError::serialization("s").to_string(), "Oplog serialization error: s"},
      {OplogError::other("o").to_string(), "Oplog error: o"},
      {backend_error_lock_poisoned().to_string(),
       "Storage error: lock poisoned: poisoned lock: another task failed inside"},
      {backend_error_transaction_in_use().to_string(), "Storage error: Transaction still in use"},
      {SchemaViolation{"", "m"}.to_string(), "Validation failed: m"},
      {SchemaViolation{"a.b", "m"}.to_string(), "Validation failed at 'a.b': m"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EngineErrorTest, StorageKindsSurviveEveryLayer) {
  struct Case {
    tarn::StorageError storage;
    BackendError::Kind want;
  };
  // The first three storage errors have a backend kind of their own. The last stands for those
  // that do not, which become Other and keep their text.
  const Case cases[] = {
      {tarn::StorageError::corrupted("bad page"), BackendError::Kind::Corrupted},
      {tarn::StorageError::io(tarn::IoError::from_errno(5)), BackendError::Kind::Io},
      {tarn::StorageError::previous_io(), BackendError::Kind::PreviousIo},
      {tarn::StorageError::value_too_large(1), BackendError::Kind::Other},
  };
  for (const Case& c : cases) {
    BackendError direct = backend_error_from_storage_error(c.storage);
    EXPECT_EQ(direct.kind(), c.want);
    EXPECT_EQ(direct.to_string(), "Storage error: " + c.storage.to_string());
    // A storage error inside a table error must be unwrapped first, so it ends with the same kind
    // as the direct conversion.
    BackendError through_table = backend_error_from_table_error(tarn::TableError(c.storage));
    EXPECT_EQ(through_table.kind(), c.want);
    // Up through the engine and the read side, and back, the kind and the text stay.
    EngineError engine = direct;
    QueryError query = engine;
    EXPECT_EQ(query.kind(), QueryError::Kind::Engine);
    EXPECT_EQ(query.to_string(), engine.to_string());
    EngineError back = query;
    // Coming back from a QueryError must restore the engine error itself. If it were wrapped as a
    // query failure instead, there would be no backend error to find here.
    ASSERT_NE(back.backend(), nullptr);
    EXPECT_EQ(back.backend()->kind(), c.want);
    EXPECT_EQ(back.to_string(), engine.to_string());
  }
  tarn::TableError missing = tarn::TableError::table_does_not_exist("t");
  BackendError b = backend_error_from_table_error(missing);
  // A table error that holds no storage error has no matching kind, so it becomes Other with the
  // table error's text unchanged.
  EXPECT_EQ(b.kind(), BackendError::Kind::Other);
  EXPECT_EQ(b.text(), missing.to_string());
}

TEST(EngineErrorTest, QueryErrorsMetOnEnginePathsKeepTheirKindAndText) {
  EngineError e = QueryError::invalid_operator("$bogus");
  EXPECT_EQ(e.kind(), EngineError::Kind::QueryFailure);
  ASSERT_NE(e.query_error(), nullptr);
  EXPECT_EQ(e.query_error()->kind(), QueryError::Kind::InvalidOperator);
  // No "Query error: " is added, unlike EngineError::query, which is made from plain text. Callers
  // see the same message whichever path the error took.
  EXPECT_EQ(e.to_string(), "Invalid operator: $bogus");
  EngineError copy = e;
  EXPECT_EQ(copy.to_string(), e.to_string());
}

TEST(QueryErrorTest, DisplayTexts) {
  EXPECT_EQ(QueryError::invalid_stage("s").to_string(), "Invalid stage: s");
  EXPECT_EQ(QueryError::invalid_operator("o").to_string(), "Invalid operator: o");
  EXPECT_EQ(QueryError::missing_field("f").to_string(), "Missing field: f");
  EXPECT_EQ(QueryError::type_error("t").to_string(), "Type error: t");
  EXPECT_EQ(QueryError::other("plain").to_string(), "plain");
  // The arguments are the stage, the bytes needed and the limit in bytes. 200 shifted left by 20
  // is 200 MB, and 104857600 divided by 1048576 is 100.
  EXPECT_EQ(QueryError::memory_limit_exceeded("$group", 200ull << 20, 104857600).to_string(),
            "$group requires ~200 MB, exceeding the 100 MB limit. Pass allowDiskUse=True to "
            "enable spill-to-disk for memory-intensive stages.");
  // 1.6 MiB rounds to 2.
  EXPECT_EQ(QueryError::memory_limit_exceeded("$sort", 1677722, 150ull << 20).to_string(),
            "$sort requires ~2 MB, exceeding the 150 MB limit. Pass allowDiskUse=True to enable "
            "spill-to-disk for memory-intensive stages.");
}

}  // namespace
}  // namespace nimbat::engine
