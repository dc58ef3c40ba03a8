// Client-side synchronisation: the checkpoint-and-truncate step of the synchronisation tables
// (one commit or nothing), and engine change streams that are dropped without close.
#include <gtest/gtest.h>

#include <chrono>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/sync_tables.h"
#include "engine/oplog/oplog_trim.h"
#include "engine/storage/storage_test_support.h"
#include "python_env.h"

namespace nimbat::py {
namespace {

using engine::TarnBackend;
using engine::TxnOp;
using engine::testing::bytes;
using engine::testing::committed_rows;
using engine::testing::FileDb;
using engine::testing::Rows;

constexpr std::string_view OPLOG = "__oplog_d_c";
constexpr std::string_view CHECKPOINTS = "sync_ckpt";

// The keys sort as k1, k2, k3, and the truncation tests rely on that order when they choose a safe
// key.
void fill_oplog(const TarnBackend& backend) {
  for (const char* key : {"k1", "k2", "k3"}) {
    ASSERT_TRUE(backend.apply(OPLOG, TxnOp::put(bytes(key), bytes("entry"))));
  }
}

TEST(CheckpointTruncate, StoresTheCheckpointAndRemovesOnlyKeysBelowTheSafeKey) {
  FileDb file;
  TarnBackend backend(file.db());
  fill_oplog(backend);
  // The safe key itself is kept: with k2 as the bound only k1 is smaller, so k2 and k3 remain.
  ASSERT_TRUE(checkpoint_and_truncate_oplog(backend, CHECKPOINTS, "peer", "k2", OPLOG, "k2"));
  EXPECT_EQ(*committed_rows(*file.db(), CHECKPOINTS), (Rows{{"peer", "k2"}}));
  EXPECT_EQ(*committed_rows(*file.db(), OPLOG), (Rows{{"k2", "entry"}, {"k3", "entry"}}));
  // A proper prefix of the safe key is smaller than it.
  ASSERT_TRUE(checkpoint_and_truncate_oplog(backend, CHECKPOINTS, "peer", "k3", OPLOG, "k3x"));
  EXPECT_EQ(*committed_rows(*file.db(), OPLOG), Rows{});
  // The second checkpoint replaces the first under the same key instead of adding a row.
  EXPECT_EQ(*committed_rows(*file.db(), CHECKPOINTS), (Rows{{"peer", "k3"}}));
}

TEST(CheckpointTruncate, ACheckpointThatCannotBeWrittenLeavesEveryRowOfTheOplog) {
  FileDb file;
  TarnBackend backend(file.db());
  fill_oplog(backend);
  // A table of another kind under the checkpoint table's name cannot take the checkpoint.
  engine::testing::create_multimap_table(*file.db(), CHECKPOINTS);
  // With k3 as the safe key, k1 and k2 would be removed. The checkpoint write fails, though, and
  // because both belong to one commit the oplog must keep all three rows.
  auto done = checkpoint_and_truncate_oplog(backend, CHECKPOINTS, "peer", "k3", OPLOG, "k3");
  ASSERT_FALSE(done);
  EXPECT_EQ(*committed_rows(*file.db(), OPLOG),
            (Rows{{"k1", "entry"}, {"k2", "entry"}, {"k3", "entry"}}));
  // No cut may be recorded either. The outer check is that the read worked, the inner one that it
  // found no trim point.
  auto point = engine::read_oplog_trim_point(*file.db(), OPLOG);
  ASSERT_TRUE(point);
  EXPECT_FALSE(*point);
}

TEST(CheckpointTruncate, RecordsTheCutSoAChangeStreamFromBeforeItIsRefused) {
  FileDb file;
  TarnBackend backend(file.db());
  fill_oplog(backend);
  ASSERT_TRUE(checkpoint_and_truncate_oplog(backend, CHECKPOINTS, "peer", "k3", OPLOG, "k3"));
  auto point = engine::read_oplog_trim_point(*file.db(), OPLOG);
  ASSERT_TRUE(point && *point);
  // The recorded key is the last one removed, not the bound: everything below k3 went, and the
  // highest of those keys is k2.
  EXPECT_EQ((*point)->removed_through, "k2");
}

TEST(CheckpointTruncate, AMissingOplogTableOnlyStoresTheCheckpoint) {
  FileDb file;
  TarnBackend backend(file.db());
  // The oplog was never filled, so there is no table to cut; that counts as success and not as an
  // error.
  ASSERT_TRUE(checkpoint_and_truncate_oplog(backend, CHECKPOINTS, "peer", "v", OPLOG, "z"));
  EXPECT_EQ(*committed_rows(*file.db(), CHECKPOINTS), (Rows{{"peer", "v"}}));
}

TEST(SyncTables, TableNameFromUri) {
  // Only the exact lower-case prefix with its colon is removed. "table:" therefore leaves an empty
  // name, while "TABLE:x" and a bare "table" come back unchanged.
  EXPECT_EQ(table_name_from_uri("table:ckpt"), "ckpt");
  EXPECT_EQ(table_name_from_uri("ckpt"), "ckpt");
  EXPECT_EQ(table_name_from_uri("table:"), "");
  EXPECT_EQ(table_name_from_uri("TABLE:x"), "TABLE:x");
  EXPECT_EQ(table_name_from_uri("table"), "table");
}

TEST(EngineChangeStream, ADroppedStreamLeavesTheClientRegistry) {
  // Declared first, so the directory is destroyed only after the Python objects that use the
  // database file in it.
  engine::testing::TempDir dir;
  PyRef path = PyRef::steal(new_str(dir.file("db")));
  PyRef client = PyRef::steal(
      PyObject_CallOneArg(reinterpret_cast<PyObject*>(tarn_local_client_type()), path.get()));
  ASSERT_TRUE(client) << testing::take_error();
  PyRef db = PyRef::steal(get_db_body(client.get(), "d"));
  ASSERT_TRUE(db) << testing::take_error();
  PyRef coll = PyRef::steal(open_collection_with_oplog(db.get(), "c"));
  ASSERT_TRUE(coll) << testing::take_error();
  // This reference points into the client's own data, so the client must stay alive while it is
  // used.
  const auto& registry = *ClientObject::of(client.get())->data.listeners;

  // Both streams are opened before the insert, so that the event is there for them to receive.
  PyRef kept = PyRef::steal(watch_body(coll.get()));
  PyRef dropped = PyRef::steal(watch_body(coll.get()));
  ASSERT_TRUE(kept && dropped);
  EXPECT_EQ(registry.size(), 2u);

  // A waiter reaches the listener behind the stream object.
  std::shared_ptr<engine::ChangeListener> listener = change_stream_listener(kept.get());
  ASSERT_TRUE(listener);
  // An object that is not a change stream gives null.
  EXPECT_EQ(change_stream_listener(coll.get()), nullptr);
  PyRef doc = PyRef::steal(testing::eval("{'_id': 1}"));
  PyRef inserted = PyRef::steal(insert_one_body(coll.get(), doc.get(), false));
  ASSERT_TRUE(inserted) << testing::take_error();
  // The wait is bounded, so a lost event fails the test after five seconds instead of hanging it.
  std::optional<engine::EngineChangeEvent> event = listener->pop_wait(std::chrono::seconds(5));
  ASSERT_TRUE(event);
  PyRef dict = PyRef::steal(change_event_to_dict(*event));
  ASSERT_TRUE(dict) << testing::take_error();
  // Dicts keep insertion order, so this pins the order of the fields as well as their names.
  PyRef keys = PyRef::steal(PyObject_Repr(PyRef::steal(PyDict_Keys(dict.get())).get()));
  EXPECT_STREQ(PyUnicode_AsUTF8(keys.get()),
               "['operationType', 'ns', 'documentKey', '_ts', 'fullDocument']");
  // The dict lookup returns a borrowed reference; only the new text object is owned here.
  PyRef full = PyRef::steal(PyObject_Repr(PyDict_GetItemString(dict.get(), "fullDocument")));
  EXPECT_STREQ(PyUnicode_AsUTF8(full.get()), "{'_id': 1}");
  // Dropping the last reference destroys the stream at once, and that alone must take it out of
  // the registry.
  dropped = PyRef();
  EXPECT_EQ(registry.size(), 1u);
  // The test still owns the listener through its shared pointer, yet the registry must become
  // empty: what counts is the end of the stream object, not of the listener.
  kept = PyRef();
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace nimbat::py
