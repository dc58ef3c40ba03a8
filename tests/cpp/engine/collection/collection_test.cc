// Collection handles over a real tarn: opening, listing, fetching documents, the all-or-nothing
// wrapper and table references for wire transactions.
#include "engine/storage/collection.h"

#include <gtest/gtest.h>

#include "engine/index/catalogue.h"
#include "engine/storage/storage_test_support.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using testing::bytes;
using testing::committed_rows;
using testing::put_committed;
using testing::Rows;

// Writes a document row the way the write paths do: the `_id` key text, the raw document.
Status<BackendError> write_document(TarnBackend& backend, std::string_view table,
                                    const Document& doc) {
  // The caller's backend decides when the row becomes visible: with no transaction open the insert
  // is committed by itself, otherwise it stays in that backend's buffer until the commit. The
  // document must carry an `_id`, since the key text is dereferenced unchecked.
  TarnCursor cursor = backend.open_cursor(table);
  cursor.set_key(*id_to_key_string(doc));
  cursor.set_value(ByteView(*document_to_bytes(doc)));
  return cursor.insert();
}

TEST(DatabaseTest, CollectionCreatesItsTableAtOnceAndReopensIt) {
  testing::FileDb file;
  Database db(file.db());
  auto people = db.collection("people");
  ASSERT_TRUE(people) << people.error();
  EXPECT_EQ(people->name(), "people");
  EXPECT_EQ(people->table_name(), "people");
  EXPECT_EQ(*committed_rows(*file.db(), "people"), Rows{});
  // The integer `_id` 1 is stored under the key text "1", which is why the lookups below pass a
  // string.
  ASSERT_TRUE(write_document(people->backend(), people->table_name(), Document{{"_id", 1}}));

  auto again = db.collection("people");
  ASSERT_TRUE(again);
  // The outer dereference unwraps the result and leaves an optional, so this checks that the row
  // is present, not merely that the read succeeded.
  EXPECT_TRUE(*again->get_document("1"));

  // The prefix is put straight in front of the collection name, so "people" now maps to a
  // separate, empty table in the same file, and document 1 is not found there.
  Database prefixed(file.db(), "p_");
  auto c = prefixed.collection("people");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->table_name(), "p_people");
  EXPECT_FALSE(*c->get_document("1"));
}

// Listing first needs the prefix to match and then judges the name that remains. With "x.", the
// table "x.__b" becomes "__b" and is dropped as internal, "xa" lacks the dot and is passed over,
// and "x.a" yields "a". A table named exactly like the prefix yields the empty name.
TEST(DatabaseTest, CollectionNamesSkipInternalAndIndexTables) {
  struct Case {
    std::optional<std::string> prefix;
    std::vector<std::string> tables;
    std::vector<std::string> names;
  };
  // Catalogues and key tables are never collections, whether a catalogue lists them (the
  // catalogues here list none) or not: a crash in an older release could leave them behind.
  const std::vector<Case> cases = {
      {"p_", {"p_a", "q_b", "p_a.idx_x_1", "__oplog_db_a", "p_"}, {"", "a"}},
      {std::nullopt, {"a", "a.pfx_t", "a.ftx_t", "a.indexes_metadata"}, {"a"}},
      {std::nullopt, {"__users", "b.idx_", "B", "a.b"}, {"B", "a.b"}},
      {"x.", {"x.a", "x.__b", "xa", "x.c.indexes_metadata"}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix.value_or("(no prefix)"));
    testing::FileDb file;
    TarnBackend backend(file.db());
    // Tables are created through the backend because Database::collection would refuse the
    // reserved names among them.
    for (const std::string& table : c.tables) ASSERT_TRUE(backend.create_table(table));
    auto names = collection_names(Database(file.db(), c.prefix));
    ASSERT_TRUE(names) << names.error();
    // The comparison includes order: names come back sorted by byte, so "B" stands before "a.b".
    EXPECT_EQ(*names, c.names);
  }
}

TEST(DatabaseTest, OpenFailureIsACollectionErrorAroundTheStorageText) {
  auto memory = std::make_shared<tarn::MemoryFile>();
  auto stats = std::make_shared<testing::IoStats>();
  auto storage = testing::open_instrumented(memory, stats);
  Database db(storage);
  // This table has to exist before syncs start failing, because the last check opens it on storage
  // that no longer accepts writes.
  ASSERT_TRUE(db.collection("existing"));
  stats->fail_syncs = true;
  ASSERT_FALSE(db.collection("broken"));  // the failed commit poisons later writes
  // Syncs work again from here on, so the refusal below comes from the error the storage remembers
  // and not from a fresh failure.
  stats->fail_syncs = false;

  auto refused = db.collection("later");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Collection error: Storage error: Storage error: Previous I/O error occurred. Please "
            "close and re-open the database.");
  // An existing collection still opens: that needs no write.
  EXPECT_TRUE(db.collection("existing"));
}

TEST(CollectionTest, GetDocument) {
  testing::FileDb file;
  Database db(file.db());
  auto c = *db.collection("c");
  Document doc{{"_id", "k"}, {"x", 1}};
  ASSERT_TRUE(write_document(c.backend(), c.table_name(), doc));
  // The row bypasses the document encoder, so the read finds the key but cannot decode its value.
  // That must surface as an error and not as an absent document.
  put_committed(*file.db(), "c", "garbage", "not bson");

  auto found = c.get_document("k");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, doc);
  EXPECT_FALSE(*c.get_document("absent"));
  auto garbage = c.get_document("garbage");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), EngineError::Kind::Deserialization);

  // This overload reads from a snapshot the caller holds and takes the key as bytes; present and
  // absent keys must give the same answers as the plain call.
  auto snapshot = c.backend().read_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(**c.get_document(*snapshot, as_bytes("k")), doc);
  EXPECT_FALSE(*c.get_document(*snapshot, as_bytes("absent")));

  // A table dropped under the handle holds no documents.
  ASSERT_TRUE(c.backend().drop_table("c"));
  EXPECT_FALSE(*c.get_document("k"));
}

TEST(CollectionTest, GetDocumentSeesCommittedRowsWhileScansSeeTheBuffer) {
  testing::FileDb file;
  auto c = *Database(file.db()).collection("c");
  ASSERT_TRUE(c.backend().begin_transaction());
  ASSERT_TRUE(write_document(c.backend(), c.table_name(), Document{{"_id", 7}}));
  // The lookup goes to committed data and misses the buffered row, although it uses the same
  // handle that wrote it. The cursor below reads through the open transaction and does find it.
  EXPECT_FALSE(*c.get_document("7"));
  TarnCursor cursor = c.backend().open_cursor(c.table_name());
  ASSERT_TRUE(cursor.next());
  EXPECT_EQ(testing::text(*cursor.get_key()), "7");
}

TEST(CollectionTest, GetDocumentReportsStorageFailures) {
  auto memory = std::make_shared<tarn::MemoryFile>();
  auto stats = std::make_shared<testing::IoStats>();
  {
    auto storage = testing::open_instrumented(memory, stats);
    auto c = *Database(storage).collection("c");
    ASSERT_TRUE(c.backend().begin_transaction());
    // Two thousand rows with 200 bytes of padding make over 400,000 bytes of data, so a lookup in
    // the reopened storage has to read from the file. One transaction around the loop saves a
    // commit for each row.
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(
          write_document(c.backend(), "c", Document{{"_id", i}, {"pad", std::string(200, 'p')}}));
    }
    ASSERT_TRUE(c.backend().commit_transaction());
  }
  // The first storage handle has gone out of scope by now; opening the same memory file anew means
  // the lookup does not start from what the writer had loaded.
  auto storage = testing::open_instrumented(memory, stats);
  auto c = *Database(storage).collection("c");
  // Reads may fail only after the collection is open, so that the error comes from get_document
  // itself. Key "1500" does exist, and an unreadable file must not look like a missing document.
  stats->fail_reads = true;
  auto found = c.get_document("1500");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), EngineError::Kind::Storage);
  EXPECT_TRUE(found.error().to_string().starts_with("Storage error: Storage error: I/O error: "))
      << found.error();
}

// A write body that puts two rows, then fails or not.
auto two_rows_then(bool fail_after) {
  return [fail_after](Collection& c) -> Result<int, EngineError> {
    NB_CHECK(write_document(c.backend(), c.table_name(), Document{{"_id", 1}}));
    NB_CHECK(write_document(c.backend(), c.table_name(), Document{{"_id", 2}}));
    // Failing after both inserts ensures there are rows to take back.
    if (fail_after) return fail(EngineError::other("body failed"));
    return 42;
  };
}

TEST(AllOrNothingTest, CommitsOrDiscardsEveryWriteOfTheBody) {
  testing::FileDb file;
  auto c = *Database(file.db()).collection("c");

  // No transaction is open, so the wrapper starts one, ends it when the body fails, and hands the
  // body's error back unchanged.
  auto failed = run_all_or_nothing(c, two_rows_then(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "body failed");
  EXPECT_FALSE(c.backend().in_transaction());
  EXPECT_EQ(*committed_rows(*file.db(), "c"), Rows{});

  auto done = run_all_or_nothing(c, two_rows_then(false));
  ASSERT_TRUE(done);
  // The body's own value passes through the wrapper once the commit has succeeded.
  EXPECT_EQ(*done, 42);
  EXPECT_EQ(committed_rows(*file.db(), "c")->size(), 2u);
}

TEST(AllOrNothingTest, InsideAnOpenTransactionTheOwnerDecides) {
  testing::FileDb file;
  auto c = *Database(file.db()).collection("c");
  auto cache_owner = std::make_shared<int>(0);
  // An aliasing shared_ptr: it points at nothing but shares ownership with `cache_owner`. The use
  // count thus tells whether the collection still holds its cached specs: 2 while it does, 1 once
  // it has let go.
  c.set_index_specs(std::shared_ptr<const std::vector<IndexSpec>>(cache_owner, nullptr));

  ASSERT_TRUE(c.backend().begin_transaction());
  ASSERT_TRUE(run_all_or_nothing(c, two_rows_then(false)));
  // The second body writes row 3 before failing, inside a transaction that already buffers rows 1
  // and 2. Only its own write may be undone, and the transaction must stay open for its owner.
  auto failed = run_all_or_nothing(c, [](Collection& coll) -> Result<int, EngineError> {
    NB_CHECK(write_document(coll.backend(), coll.table_name(), Document{{"_id", 3}}));
    return fail(EngineError::other("body failed"));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(c.backend().in_transaction());
  EXPECT_EQ(cache_owner.use_count(), 2);  // the index cache is kept
  // The failed body's rows are taken back; the transaction's earlier ones stay buffered.
  TarnCursor cursor = c.backend().open_cursor("c");
  const Rows buffered = testing::walk(cursor).first;
  ASSERT_EQ(buffered.size(), 2u);
  EXPECT_EQ(buffered[0].first, "1");
  EXPECT_EQ(buffered[1].first, "2");
  EXPECT_EQ(*committed_rows(*file.db(), "c"), Rows{});
  ASSERT_TRUE(c.backend().commit_transaction());
  EXPECT_EQ(committed_rows(*file.db(), "c")->size(), 2u);

  // With no transaction open the wrapper commits for itself and drops the cached specs. Rows 1 and
  // 2 already exist, so this also relies on the cursor's insert accepting a key that is present.
  ASSERT_TRUE(run_all_or_nothing(c, two_rows_then(false)));
  EXPECT_EQ(cache_owner.use_count(), 1);  // emptied after a write of its own
}

TEST(AllOrNothingTest, ACommitFailureReplacesTheBodysResult) {
  testing::FileDb file;
  auto c = *Database(file.db()).collection("c");
  // The hook lets row "1" through and refuses row "2". The body would return 42, but the caller
  // must get the storage error instead, and row "1" must not be left behind on its own.
  c.backend().set_write_fault_hook_for_testing(
      [](std::string_view, const TxnOp& op) -> std::optional<tarn::StorageError> {
        if (testing::text(op.key) == "2") return tarn::StorageError::value_too_large(1);
        return std::nullopt;
      });
  auto result = run_all_or_nothing(c, two_rows_then(false));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "Storage error: Storage error: The value (length=1) being inserted exceeds the "
            "maximum of 3GiB");
  EXPECT_EQ(*committed_rows(*file.db(), "c"), Rows{});
}

TEST(CollectionTableRefTest, ItsTableComesWithTheFirstWriteOfTheWireTransactionThatCommits) {
  testing::FileDb file;
  TarnBackend wire(file.db());
  ASSERT_TRUE(wire.begin_transaction());
  // The reference works on the wire transaction's backend: writes through it are buffered there,
  // and ending the wire transaction ends it for the reference too. of_name("shop") supplies the
  // "__db.shop." in front of the collection name.
  auto ref = collection_table_ref(Database(file.db()).of_name("shop"), wire, "orders");
  ASSERT_TRUE(ref) << ref.error();
  EXPECT_EQ(ref->table_name, "__db.shop.orders");
  EXPECT_EQ(ref->name, "orders");
  // A new backend over the same file sees only committed state, so it shows whether the table
  // really exists outside the wire transaction.
  EXPECT_FALSE(*TarnBackend(file.db()).table_exists("__db.shop.orders"));  // reading makes nothing

  ASSERT_TRUE(write_document(ref->backend, ref->table_name, Document{{"_id", "a"}}));
  ASSERT_TRUE(wire.abort_transaction());
  EXPECT_FALSE(ref->backend.in_transaction());
  // Nor does a write taken back.
  EXPECT_FALSE(*TarnBackend(file.db()).table_exists("__db.shop.orders"));

  // The reference obtained before the abort is used again in a new transaction, and the table
  // still appears with that commit.
  ASSERT_TRUE(wire.begin_transaction());
  ASSERT_TRUE(write_document(ref->backend, ref->table_name, Document{{"_id", "a"}}));
  ASSERT_TRUE(wire.commit_transaction());
  EXPECT_EQ(committed_rows(*file.db(), "__db.shop.orders")->size(), 1u);
}

TEST(DatabaseTest, ReservedCollectionNames) {
  // A name is reserved when it starts with two underscores, ends in ".indexes_metadata", or
  // contains ".idx_", ".pfx_" or ".ftx_", even in the middle as in "x.idx_y.z".
  for (const char* reserved : {"logs.idx_2024", "orders.indexes_metadata", "a.pfx_b", "a.ftx_",
                               "__oplog_d_c", "__users", "x.idx_y.z"}) {
    EXPECT_TRUE(is_reserved_collection_name(reserved)) << reserved;
  }
  // Near misses: "a.idx" has no underscore after the marker, "idx_a" no dot before it, "_x" a
  // single underscore, and "a__b" has its pair away from the start.
  for (const char* plain : {"logs", "logs.archive", "a.idx", "idx_a", "a.indexes", "_x", "a__b"}) {
    EXPECT_FALSE(is_reserved_collection_name(plain)) << plain;
  }
  EXPECT_EQ(reserved_collection_name_text("orders.indexes_metadata"),
            "collection name is reserved for the engine's own tables: "
            "\"orders.indexes_metadata\"");

  testing::FileDb file;
  Database db(file.db());
  auto refused = db.collection("orders.indexes_metadata");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Collection error: collection name is reserved for the engine's own tables: "
            "\"orders.indexes_metadata\"");
  TarnBackend wire(file.db());
  ASSERT_TRUE(wire.begin_transaction());
  // The wire path must refuse reserved names as well, and the empty listing below shows that
  // neither refusal created a table.
  EXPECT_FALSE(collection_table_ref(Database(wire.database()), wire, "logs.idx_2024"));
  EXPECT_EQ(*TarnBackend(file.db()).list_tables(), std::vector<std::string>{});
}

// A table named like another collection's key table, that collection's catalogue does not list,
// is no collection either; a collection's own tables are still the ones its catalogue lists.
TEST(DatabaseTest, CollectionsAreToldFromKeyTablesByTheCatalogue) {
  testing::FileDb file;
  Database db(file.db());
  auto logs = db.collection("logs");
  ASSERT_TRUE(logs);
  IndexOptions none;
  // Storing the spec through the wrapper commits the catalogue entry, so the separate backend
  // below can read it.
  ASSERT_TRUE(run_all_or_nothing(*logs, [&](Collection& c) -> Status<EngineError> {
    return store_index_spec(c, IndexSpec{"a_1", Document{{"a", bson::Value(int32_t{1})}}, none});
  }));
  TarnBackend backend(file.db());
  // No catalogue entry names an index "2024", yet the reserved marker alone keeps this table out
  // of the listing; "logs.archive" has no marker and counts as a collection.
  ASSERT_TRUE(backend.create_table("logs.idx_2024"));
  ASSERT_TRUE(backend.create_table("logs.archive"));
  EXPECT_EQ(*collection_names(db), (std::vector<std::string>{"logs", "logs.archive"}));
  // One index, "a_1", contributes three key tables beside the two metadata tables. "logs.idx_2024"
  // is left out despite its matching prefix, because ownership follows the catalogue.
  EXPECT_EQ(*catalogue_owned_tables(backend, "logs"),
            (std::vector<std::string>{"logs.indexes_metadata", "logs.options_metadata",
                                      "logs.idx_a_1", "logs.pfx_a_1", "logs.ftx_a_1"}));
  // Neither metadata table was ever created for this name: the owned names are built from the
  // collection name, so a caller must expect some that do not exist.
  EXPECT_EQ(*catalogue_owned_tables(backend, "logs.idx_2024"),
            (std::vector<std::string>{"logs.idx_2024.indexes_metadata",
                                      "logs.idx_2024.options_metadata"}));
}

}  // namespace
}  // namespace nimbat::engine
