// The backend's tables and buffered transactions, over a real tarn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "engine/storage/storage_test_support.h"
#include "engine/storage/table_names.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::engine {
namespace {

using testing::bytes;
using testing::committed_rows;
using testing::put_committed;
using testing::Rows;

Status<BackendError> put(TarnBackend& backend, std::string_view table, std::string_view key,
                         std::string_view value) {
  return backend.apply(table, TxnOp::put(bytes(key), bytes(value)));
}
Status<BackendError> remove(TarnBackend& backend, std::string_view table, std::string_view key) {
  return backend.apply(table, TxnOp::remove(bytes(key)));
}

TEST(TableNamesTest, InternedNamesAreSharedAndLasting) {
  std::string name = "orders.idx_x_1";
  std::string_view first = intern_table_name(name);
  name.assign("changed");
  EXPECT_EQ(first, "orders.idx_x_1");
  EXPECT_EQ(intern_table_name("orders.idx_x_1").data(), first.data());
}

TEST(BackendTablesTest, CreateDropAndList) {
  testing::FileDb file;
  TarnBackend backend(file.db());
  for (std::string_view name : {"a.b", "a", "B"}) ASSERT_TRUE(backend.create_table(name));
  ASSERT_TRUE(backend.create_table("a"));  // again: no error
  testing::create_multimap_table(*file.db(), "mm");
  EXPECT_EQ(*backend.list_tables(), (std::vector<std::string>{"B", "a", "a.b"}));
  EXPECT_TRUE(*backend.table_exists("a"));
  EXPECT_FALSE(*backend.table_exists("zz"));

  ASSERT_TRUE(backend.drop_table("a"));
  ASSERT_TRUE(backend.drop_table("never-there"));
  // The drop recorded when it ended the name (table_incarnations.h).
  EXPECT_EQ(*backend.list_tables(), (std::vector<std::string>{"B", "__table_incarnations", "a.b"}));
}

TEST(BackendTablesTest, CreatingAnExistingTableWritesNothing) {
  auto memory = std::make_shared<tarn::MemoryFile>();
  auto stats = std::make_shared<testing::IoStats>();
  auto db = testing::open_instrumented(memory, stats);
  TarnBackend backend(db);
  ASSERT_TRUE(backend.create_table("docs"));
  uint64_t syncs = stats->syncs, writes = stats->writes;
  ASSERT_TRUE(backend.create_table("docs"));
  EXPECT_EQ(stats->syncs, syncs);
  EXPECT_EQ(stats->writes, writes);
}

TEST(BackendTablesTest, Rename) {
  testing::FileDb file;
  TarnBackend backend(file.db());
  put_committed(*file.db(), "src", "k1", "new1");
  put_committed(*file.db(), "src", "k2", "new2");
  put_committed(*file.db(), "dst", "k1", "old1");
  put_committed(*file.db(), "dst", "k0", "old0");

  ASSERT_TRUE(backend.rename_table("src", "dst"));
  EXPECT_FALSE(committed_rows(*file.db(), "src"));
  EXPECT_EQ(*committed_rows(*file.db(), "dst"),
            (Rows{{"k0", "old0"}, {"k1", "new1"}, {"k2", "new2"}}));

  // A missing source leaves an empty table under the new name.
  ASSERT_TRUE(backend.rename_table("missing", "fresh"));
  EXPECT_EQ(*committed_rows(*file.db(), "fresh"), Rows{});

  // Onto itself: refused, nothing changes.
  auto self = backend.rename_table("dst", "dst");
  ASSERT_FALSE(self);
  EXPECT_TRUE(
      self.error().to_string().starts_with("Storage error: Table 'dst' already opened at: "))
      << self.error();
  EXPECT_EQ(committed_rows(*file.db(), "dst")->size(), 3u);
}

// Writes made in one buffered transaction, and the table they leave behind.
struct BufferedCase {
  const char* name;
  std::vector<TxnOp> ops;
  Rows expected;
};

TEST(BufferedTransactionTest, LastWriteOfAKeyWins) {
  const std::vector<BufferedCase> cases = {
      {"put then put",
       {TxnOp::put(bytes("k"), bytes("1")), TxnOp::put(bytes("k"), bytes("2"))},
       {{"c", "committed"}, {"k", "2"}}},
      {"put then remove",
       {TxnOp::put(bytes("k"), bytes("1")), TxnOp::remove(bytes("k"))},
       {{"c", "committed"}}},
      {"put, put, remove of an absent key",
       {TxnOp::put(bytes("k"), bytes("1")), TxnOp::put(bytes("k"), bytes("2")),
        TxnOp::remove(bytes("absent"))},
       {{"c", "committed"}, {"k", "2"}}},
      {"remove then put",
       {TxnOp::remove(bytes("c")), TxnOp::put(bytes("c"), bytes("again"))},
       {{"c", "again"}}},
      {"remove of a committed key", {TxnOp::remove(bytes("c"))}, {}},
  };
  for (const BufferedCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FileDb file;
    put_committed(*file.db(), "t", "c", "committed");
    TarnBackend backend(file.db());
    ASSERT_TRUE(backend.begin_transaction());
    for (const TxnOp& op : c.ops) ASSERT_TRUE(backend.apply("t", op));
    EXPECT_EQ(*committed_rows(*file.db(), "t"), (Rows{{"c", "committed"}}));  // nothing yet
    ASSERT_TRUE(backend.commit_transaction());
    EXPECT_FALSE(backend.in_transaction());
    EXPECT_EQ(*committed_rows(*file.db(), "t"), c.expected);
  }
}

// A table that was empty gets many rows at once; the last write of each key still wins, and a
// key whose last write removed it is not there.
TEST(BufferedTransactionTest, ManyRowsIntoAnEmptyTableKeepTheLastWriteOfEachKey) {
  testing::FileDb file;
  put_committed(*file.db(), "old", "c", "committed");
  TarnBackend backend(file.db());
  ASSERT_TRUE(backend.begin_transaction());
  Rows expected_new;
  Rows expected_old{{"c", "committed"}};
  for (int i = 0; i < 300; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%03d", (i * 7) % 300);
    const std::string value = std::to_string(i);
    for (const char* table : {"new", "old"}) ASSERT_TRUE(put(backend, table, key, value));
    if (i % 5 == 0) {
      for (const char* table : {"new", "old"}) ASSERT_TRUE(remove(backend, table, key));
    } else {
      expected_new.emplace_back(key, value);
      expected_old.emplace_back(key, value);
    }
    if (i % 11 == 0) {
      ASSERT_TRUE(remove(backend, "new", std::string("absent") + key));
    }
  }
  ASSERT_TRUE(backend.commit_transaction());
  std::sort(expected_new.begin(), expected_new.end());
  std::sort(expected_old.begin(), expected_old.end());
  EXPECT_EQ(*committed_rows(*file.db(), "new"), expected_new);
  EXPECT_EQ(*committed_rows(*file.db(), "old"), expected_old);
}

TEST(BufferedTransactionTest, AbortBeginAgainAndTableCreation) {
  testing::FileDb file;
  TarnBackend backend(file.db());
  ASSERT_TRUE(backend.create_table("t"));

  ASSERT_TRUE(backend.begin_transaction());
  ASSERT_TRUE(put(backend, "t", "aborted", "x"));
  ASSERT_TRUE(backend.create_table("made-inside"));  // at once, whatever happens next
  ASSERT_TRUE(backend.abort_transaction());
  EXPECT_FALSE(backend.in_transaction());
  ASSERT_TRUE(backend.commit_transaction());  // nothing left to write
  EXPECT_EQ(*committed_rows(*file.db(), "t"), Rows{});
  EXPECT_TRUE(*backend.table_exists("made-inside"));

  ASSERT_TRUE(backend.begin_transaction());
  ASSERT_TRUE(put(backend, "t", "discarded", "x"));
  ASSERT_TRUE(backend.begin_transaction());  // a second begin discards what came before
  ASSERT_TRUE(put(backend, "new-table", "k", "v"));
  ASSERT_TRUE(backend.commit_transaction());
  EXPECT_EQ(*committed_rows(*file.db(), "t"), Rows{});
  EXPECT_EQ(*committed_rows(*file.db(), "new-table"), (Rows{{"k", "v"}}));
}

TEST(BufferedTransactionTest, CopiesAndCursorsShareTheTransaction) {
  testing::FileDb file;
  TarnBackend backend(file.db());
  TarnBackend copy = backend;
  ASSERT_TRUE(backend.begin_transaction());
  EXPECT_TRUE(copy.in_transaction());
  TarnCursor cursor = copy.open_cursor("t");
  cursor.set_key("k");
  cursor.set_value("v");
  ASSERT_TRUE(cursor.insert());
  EXPECT_FALSE(committed_rows(*file.db(), "t"));
  ASSERT_TRUE(backend.commit_transaction());
  EXPECT_EQ(*committed_rows(*file.db(), "t"), (Rows{{"k", "v"}}));
}

TEST(BufferedTransactionTest, UnbufferedWritesCommitAtOnce) {
  testing::FileDb file;
  TarnBackend backend(file.db());
  ASSERT_TRUE(put(backend, "t", "k", "v"));
  EXPECT_EQ(*committed_rows(*file.db(), "t"), (Rows{{"k", "v"}}));
  ASSERT_TRUE(remove(backend, "t", "k"));
  ASSERT_TRUE(remove(backend, "t", "never"));
  EXPECT_EQ(*committed_rows(*file.db(), "t"), Rows{});
}

TEST(BufferedTransactionTest, OneDurableCommitWhateverTheTablesAndNoneWhenEmpty) {
  auto memory = std::make_shared<tarn::MemoryFile>();
  auto stats = std::make_shared<testing::IoStats>();
  auto db = testing::open_instrumented(memory, stats);
  TarnBackend backend(db);
  ASSERT_TRUE(put(backend, "warm", "up", "x"));

  uint64_t before = stats->syncs;
  ASSERT_TRUE(put(backend, "single", "k", "v"));
  uint64_t per_commit = stats->syncs - before;
  ASSERT_GT(per_commit, 0u);

  before = stats->syncs;
  ASSERT_TRUE(backend.begin_transaction());
  for (int i = 0; i < 300; ++i) {
    for (std::string_view table : {"t1", "t2", "t3"}) {
      ASSERT_TRUE(put(backend, table, "key" + std::to_string(i), "value"));
    }
  }
  ASSERT_TRUE(backend.commit_transaction());
  EXPECT_EQ(stats->syncs - before, per_commit);

  uint64_t syncs = stats->syncs, writes = stats->writes;
  ASSERT_TRUE(backend.begin_transaction());
  ASSERT_TRUE(backend.commit_transaction());
  EXPECT_EQ(stats->syncs, syncs);
  EXPECT_EQ(stats->writes, writes);
}

// The storage engine refuses values over 3 GiB. The hook lowers that limit so the refusal can be
// provoked without allocating gigabytes; everything else is the real engine.
TEST(BufferedTransactionTest, OverLongValueCommitsNothingToAnyTable) {
  testing::FileDb file;
  put_committed(*file.db(), "T", "kept", "1");
  TarnBackend backend(file.db());
  constexpr size_t LIMIT = 1024;
  backend.set_write_fault_hook_for_testing(
      [](std::string_view, const TxnOp& op) -> std::optional<tarn::StorageError> {
        if (op.value.size() > LIMIT) return tarn::StorageError::value_too_large(op.value.size());
        return std::nullopt;
      });
  ASSERT_TRUE(backend.begin_transaction());
  ASSERT_TRUE(put(backend, "T", "a", "1"));
  ASSERT_TRUE(remove(backend, "T", "kept"));
  ASSERT_TRUE(put(backend, "U", "a", "1"));
  ASSERT_TRUE(put(backend, "U", "z", std::string(LIMIT + 1, 'x')));

  auto committed = backend.commit_transaction();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().to_string(),
            "Storage error: The value (length=1025) being inserted exceeds the maximum of 3GiB");
  EXPECT_EQ(*committed_rows(*file.db(), "T"), (Rows{{"kept", "1"}}));
  EXPECT_FALSE(committed_rows(*file.db(), "U"));
  // The transaction is over and its writes are gone.
  EXPECT_FALSE(backend.in_transaction());
  ASSERT_TRUE(backend.commit_transaction());
  EXPECT_EQ(*committed_rows(*file.db(), "T"), (Rows{{"kept", "1"}}));
}

// A real refusal by the storage engine during replay: the table "mm" exists as a multimap table,
// which cannot be opened as a plain one. "T" sorts before it, so its writes are already in the
// storage transaction when the replay fails.
TEST(BufferedTransactionTest, RefusedTableRollsBackTheWholeReplay) {
  testing::FileDb file;
  put_committed(*file.db(), "T", "kept", "1");
  testing::create_multimap_table(*file.db(), "mm");
  TarnBackend backend(file.db());
  ASSERT_TRUE(backend.begin_transaction());
  ASSERT_TRUE(put(backend, "T", "a", "1"));
  ASSERT_TRUE(remove(backend, "T", "kept"));
  ASSERT_TRUE(put(backend, "mm", "a", "1"));
  auto committed = backend.commit_transaction();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().to_string(), "Storage error: mm is a multimap table");
  EXPECT_EQ(*committed_rows(*file.db(), "T"), (Rows{{"kept", "1"}}));
  // The writer slot was released: later writes go through.
  ASSERT_TRUE(put(backend, "T", "after", "2"));
}

// A failing durable commit reaches the caller with the engine's text. Whether bytes written before
// a failed sync reached the disk is unknown, so after a reopen the transaction is either wholly
// there or wholly absent, never in part.
TEST(BufferedTransactionTest, FailedSyncLosesTheWholeTransaction) {
  auto memory = std::make_shared<tarn::MemoryFile>();
  auto stats = std::make_shared<testing::IoStats>();
  {
    auto db = testing::open_instrumented(memory, stats);
    TarnBackend backend(db);
    ASSERT_TRUE(put(backend, "T", "kept", "1"));
    ASSERT_TRUE(backend.begin_transaction());
    ASSERT_TRUE(put(backend, "T", "a", "1"));
    ASSERT_TRUE(put(backend, "U", "a", "1"));
    stats->fail_syncs = true;
    auto committed = backend.commit_transaction();
    ASSERT_FALSE(committed);
    EXPECT_TRUE(committed.error().to_string().starts_with("Storage error: I/O error: "))
        << committed.error();
    // Later writes are refused until the database is opened again.
    auto refused = put(backend, "T", "b", "2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Storage error: Previous I/O error occurred. Please close and re-open the database.");
    stats->fail_syncs = false;
  }
  auto db = testing::open_instrumented(memory, stats);
  Rows t = *committed_rows(*db, "T");
  auto u = committed_rows(*db, "U");
  if (u) {
    EXPECT_EQ(t, (Rows{{"a", "1"}, {"kept", "1"}}));
    EXPECT_EQ(*u, (Rows{{"a", "1"}}));
  } else {
    EXPECT_EQ(t, (Rows{{"kept", "1"}}));
  }
}

TEST(BufferedTransactionTest, VisibleValueSeesTheBufferPointReadsDoNot) {
  testing::FileDb file;
  put_committed(*file.db(), "t", "c", "committed");
  TarnBackend backend(file.db());
  ASSERT_TRUE(backend.begin_transaction());
  ASSERT_TRUE(put(backend, "t", "n", "new"));
  ASSERT_TRUE(remove(backend, "t", "c"));
  ASSERT_TRUE(put(backend, "not-yet", "k", "v"));

  EXPECT_EQ(*backend.get_visible("t", bytes("n")), bytes("new"));
  EXPECT_EQ(*backend.get_visible("t", bytes("c")), std::nullopt);
  EXPECT_EQ(*backend.get_visible("not-yet", bytes("k")), bytes("v"));
  EXPECT_EQ(*backend.get_visible("t", bytes("zz")), std::nullopt);

  EXPECT_FALSE(*backend.get("t", bytes("n")));
  auto c = backend.get("t", bytes("c"));
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->as_string_view(), "committed");
  EXPECT_FALSE(*backend.get("no-such-table", bytes("c")));

  auto snapshot = backend.read_snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(backend.abort_transaction());
  put_committed(*file.db(), "t", "later", "x");
  EXPECT_FALSE(*snapshot->get("t", bytes("later")));  // the snapshot is fixed
  EXPECT_TRUE(*snapshot->get("t", bytes("c")));
  EXPECT_FALSE(*snapshot->get("no-such-table", bytes("c")));
  // Counts of the snapshot are fixed as well, and an absent table counts none.
  const auto all = tarn::Bound::unbounded();
  uint64_t rows = 0;
  auto range = snapshot->range("t", all, all, tarn::Direction::Forward);
  ASSERT_TRUE(range && *range);
  while (*(*range)->next()) ++rows;
  EXPECT_EQ(*snapshot->count_range("t", all, all), rows);
  EXPECT_EQ(*snapshot->count_range("t", tarn::Bound::excluded(bytes("c")), all), rows - 1);
  EXPECT_EQ(*snapshot->count_range("no-such-table", all, all), 0u);
}

// Backends on different threads each commit their own buffered transactions; none loses another's.
TEST(BufferedTransactionTest, ConcurrentTransactionsOfSeparateBackends) {
  testing::FileDb file;
  constexpr int THREADS = 4, TXNS = 20, ROWS = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      TarnBackend backend(file.db());
      for (int n = 0; n < TXNS; ++n) {
        ASSERT_TRUE(backend.begin_transaction());
        for (int r = 0; r < ROWS; ++r) {
          std::string key = std::to_string(t) + "-" + std::to_string(n) + "-" + std::to_string(r);
          ASSERT_TRUE(put(backend, "shared", key, "v"));
          TarnCursor cursor = backend.open_cursor("shared");
          ASSERT_TRUE(cursor.materialize());
        }
        ASSERT_TRUE(backend.commit_transaction());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(committed_rows(*file.db(), "shared")->size(), size_t{THREADS * TXNS * ROWS});
}

// One backend shared by two threads: one buffers writes while the other walks fresh views. The
// buffer mutex keeps each view consistent: keys in order, and never fewer rows than a view made
// before it.
TEST(BufferedTransactionTest, ViewsStayConsistentWhileAnotherThreadBuffers) {
  testing::FileDb file;
  TarnBackend backend(file.db());
  put_committed(*file.db(), "t", "k0000", "committed");
  ASSERT_TRUE(backend.begin_transaction());
  constexpr int WRITES = 2000;
  std::atomic<bool> writer_done{false};
  std::jthread writer([&] {
    for (int i = WRITES; i > 0; --i) {
      char key[16];
      std::snprintf(key, sizeof key, "k%04d", i);
      EXPECT_TRUE(put(backend, "t", key, "buffered"));
    }
    writer_done = true;
  });
  size_t last_count = 0;
  bool finished = false;
  while (!finished) {
    finished = writer_done;  // one more walk after the writer is done
    TarnCursor cursor = backend.open_cursor("t");
    auto [rows, end] = testing::walk(cursor);
    ASSERT_TRUE(end.is_not_found()) << end;
    ASSERT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    ASSERT_GE(rows.size(), last_count);
    last_count = rows.size();
  }
  EXPECT_EQ(last_count, size_t{WRITES + 1});
  writer.join();
  ASSERT_TRUE(backend.commit_transaction());
  EXPECT_EQ(committed_rows(*file.db(), "t")->size(), size_t{WRITES + 1});
}

// A rollback to a savepoint takes back exactly the writes (and after-commit actions) made after
// it: the transaction's earlier writes, and the committed rows below them, show again.
TEST(BufferedTransactionTest, RollbackToASavepointDropsOnlyTheLaterWrites) {
  testing::FileDb file;
  put_committed(*file.db(), "t", "committed", "c0");
  put_committed(*file.db(), "t", "gone", "g0");
  TarnBackend backend(file.db());
  ASSERT_TRUE(backend.begin_transaction());
  ASSERT_TRUE(put(backend, "t", "early", "e1"));
  int actions = 0;
  backend.after_commit([&] { ++actions; });

  const TarnBackend::Savepoint savepoint = backend.savepoint();
  ASSERT_TRUE(put(backend, "t", "early", "e2"));
  ASSERT_TRUE(put(backend, "t", "late", "l1"));
  ASSERT_TRUE(remove(backend, "t", "gone"));
  ASSERT_TRUE(put(backend, "t", "committed", "c1"));
  ASSERT_TRUE(put(backend, "other", "k", "v"));
  backend.after_commit([&] { actions += 10; });
  TarnCursor before = backend.open_cursor("t");
  ASSERT_TRUE(before.materialize());  // a view made before the rollback

  backend.rollback_to_savepoint(savepoint);
  auto visible = [&](std::string_view key) -> std::optional<std::string> {
    auto v = backend.get_visible("t", as_bytes(key));
    EXPECT_TRUE(v);
    if (!v || !*v) return std::nullopt;
    return testing::text(**v);
  };
  EXPECT_EQ(visible("early"), "e1");
  EXPECT_EQ(visible("late"), std::nullopt);
  EXPECT_EQ(visible("gone"), "g0");
  EXPECT_EQ(visible("committed"), "c0");
  TarnCursor cursor = backend.open_cursor("t");
  EXPECT_EQ(testing::walk(cursor).first,
            (Rows{{"committed", "c0"}, {"early", "e1"}, {"gone", "g0"}}));
  EXPECT_EQ(testing::walk(before).first,
            (Rows{{"committed", "c0"}, {"early", "e1"}, {"gone", "g0"}}));

  // Writes after the rollback are kept as usual.
  ASSERT_TRUE(put(backend, "t", "after", "a1"));
  ASSERT_TRUE(backend.commit_transaction());
  EXPECT_EQ(committed_rows(*file.db(), "t"),
            (Rows{{"after", "a1"}, {"committed", "c0"}, {"early", "e1"}, {"gone", "g0"}}));
  EXPECT_EQ(committed_rows(*file.db(), "other").value_or(Rows{}), Rows{});
  EXPECT_EQ(actions, 1);
}

// Whether a commit would apply anything: only writes and table changes that are still there count,
// not the keys a rollback emptied nor a transaction that is not open.
TEST(BufferedTransactionTest, PendingChangesAreThoseACommitWouldApply) {
  testing::FileDb file;
  TarnBackend backend(file.db());
  EXPECT_FALSE(backend.has_pending_changes());
  ASSERT_TRUE(backend.begin_transaction());
  EXPECT_FALSE(backend.has_pending_changes());
  const TarnBackend::Savepoint empty = backend.savepoint();
  ASSERT_TRUE(put(backend, "t", "k", "v"));
  ASSERT_TRUE(remove(backend, "u", "gone"));
  EXPECT_TRUE(backend.has_pending_changes());
  backend.rollback_to_savepoint(empty);
  EXPECT_FALSE(backend.has_pending_changes());
  ASSERT_TRUE(backend.create_table_at_commit("made"));
  EXPECT_TRUE(backend.has_pending_changes());
  backend.rollback_to_savepoint(empty);
  EXPECT_FALSE(backend.has_pending_changes());
  ASSERT_TRUE(remove(backend, "u", "gone"));
  EXPECT_TRUE(backend.has_pending_changes());
  ASSERT_TRUE(backend.commit_transaction());
  EXPECT_FALSE(backend.has_pending_changes());
}

}  // namespace
}  // namespace nimbat::engine
