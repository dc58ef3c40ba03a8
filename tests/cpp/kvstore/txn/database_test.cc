// The storage engine through its public interface: transactions, tables, open and close.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "kvstore/page_store/test_backends.h"
#include "kvstore/transactions.h"
#include "test_support.h"

namespace nimbat::tarn {
namespace {

using testing::bytes;
using testing::put;
using testing::read_value;
using testing::TempDir;
using testing::text;

// Reads the raw bytes in binary mode, stopping at end of file. A path that cannot be opened yields
// an empty vector rather than an error.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the path held, since the stream truncates on open. The stream is flushed and
// closed when it goes out of scope, so a caller can open the file right after this returns.
void write_file(const std::string& path, const std::vector<uint8_t>& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(contents.data()),
            static_cast<std::streamsize>(contents.size()));
}

// Two handles on one table are opened in turn inside a single transaction, and the file is then
// read back through a second open. The nested scopes matter: the inner ones end each table handle
// before the next open or the commit, and the outer one closes the database so that its lock is
// free for the reopen.
TEST(DatabaseTest, CreateInsertReleaseAndReopenInOneTransaction) {
  TempDir dir;
  std::string path = dir.file("data.tarn");
  {
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error();
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    {
      // This handle has to be gone before the table is opened again below, because a table that is
      // already open in the transaction is refused.
      auto table = txn->open_table("docs");
      ASSERT_TRUE(table) << table.error();
      ASSERT_TRUE(table->insert(bytes("a"), bytes("1")));
      ASSERT_TRUE(table->insert(bytes("b"), bytes("2")));
    }
    // The pending root of the released handle is what the second open starts from.
    {
      auto table = txn->open_table("docs");
      ASSERT_TRUE(table);
      EXPECT_EQ(table->len(), 2u);
      auto previous = table->insert(bytes("a"), bytes("10"));
      // Two layers are checked: the insert succeeded, and it found an earlier value. That value is
      // "1", which was written by this same transaction and not yet committed.
      ASSERT_TRUE(previous && *previous);
      EXPECT_EQ((*previous)->as_string_view(), "1");
    }
    ASSERT_TRUE(txn->commit());
  }
  // The first database went out of scope with the block above. Had it still been open, this open
  // would be refused because the lock is held.
  auto db = open_database(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(read_value(**db, "docs", "a"), "10");
  EXPECT_EQ(read_value(**db, "docs", "b"), "2");
}

// Three readers are placed around one commit: one begun before the writer, one while it is live
// and one after it. The first two must agree on the old state even though they are read after the
// commit.
TEST(DatabaseTest, ReadersSeeTheLastCommitAtTheirStart) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  put(*db, "t", "k", "old");

  auto before = db->begin_read();
  ASSERT_TRUE(before);
  auto writer = db->begin_write();
  ASSERT_TRUE(writer);
  {
    // The block ends the handle before the commit below, which would otherwise be refused.
    auto table = writer->open_table("t");
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->insert(bytes("k"), bytes("new")));
    ASSERT_TRUE(table->insert(bytes("k2"), bytes("x")));
  }
  // Started while the writer is live: sees the last commit, not the writer.
  auto during = db->begin_read();
  ASSERT_TRUE(during);
  ASSERT_TRUE(writer->commit());
  auto after = db->begin_read();
  ASSERT_TRUE(after);

  // What one snapshot must see. An empty k2 means that the key must be absent from that snapshot.
  struct Case {
    ReadTransaction* txn;
    const char* k;
    std::optional<std::string> k2;
  };
  // All three snapshots are read after the commit has finished, so an old value here proves that
  // the snapshot was kept and not merely read early.
  for (const Case& c : {Case{&*before, "old", std::nullopt}, Case{&*during, "old", std::nullopt},
                        Case{&*after, "new", "x"}}) {
    auto table = c.txn->open_table("t");
    ASSERT_TRUE(table);
    auto k = table->get(bytes("k"));
    ASSERT_TRUE(k && *k);
    EXPECT_EQ((*k)->as_string_view(), c.k);
    auto k2 = table->get(bytes("k2"));
    ASSERT_TRUE(k2);
    EXPECT_EQ(k2->has_value(), c.k2.has_value());
  }
}

// The existence of a table belongs to the snapshot just as its entries do: the earlier reader gets
// an error that names the table, not an empty table.
TEST(DatabaseTest, TableCreatedByAWriterDoesNotExistForEarlierReaders) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  auto before = db->begin_read();
  ASSERT_TRUE(before);
  auto writer = db->begin_write();
  ASSERT_TRUE(writer);
  // Opening a table in a write transaction creates it if needed. The handle is a temporary that
  // ends with this statement, so the commit is not refused, and the table is stored with no
  // entries.
  ASSERT_TRUE(writer->open_table("fresh"));
  ASSERT_TRUE(writer->commit());
  auto missing = before->open_table("fresh");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Table 'fresh' does not exist");
  auto after = db->begin_read();
  auto table = after->open_table("fresh");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->len(), 0u);
}

// The error for a second open has to point at the source line of the first. The same transaction
// then tries to delete the table while the first handle is still alive.
TEST(DatabaseTest, SecondOpenOfATableNamesWhereTheFirstWasOpened) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  // The line that opens the first handle must directly follow this one. The expected message is
  // built from this position plus one line, so a line put between the two would break the test.
  auto here = std::source_location::current();
  auto first = txn->open_table("t");
  ASSERT_TRUE(first);
  auto second = txn->open_table("t");
  ASSERT_FALSE(second);
  // The text stops at the colon after the line number, where the column would follow, and the
  // check below is a prefix match: rfind from position 0 returns 0 when the message starts with
  // this text.
  std::string expected = std::string("Table 't' already opened at: ") + here.file_name() + ":" +
                         std::to_string(here.line() + 1) + ":";
  EXPECT_EQ(second.error().to_string().rfind(expected, 0), 0u) << second.error();
  // Deleting an open table is refused the same way and deletes nothing.
  auto deleted = txn->delete_table("t");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), TableError::Kind::TableAlreadyOpen);
}

// A refused commit must leave the transaction usable. It is refused twice here, first for the
// handle and then for a range that outlives it, and the third try must succeed with the write
// intact.
TEST(DatabaseTest, CommitIsRefusedWhileATableOrARangeOfItIsOpen) {
  // Committing with an open handle would drop that table's writes (its root reaches the
  // directory only when the handle is released) while reporting success.
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  std::optional<Table> table;
  // The optional lets the handle be released by reset at a chosen point while the transaction and
  // the range live on.
  table.emplace(std::move(*txn->open_table("t")));
  ASSERT_TRUE(table->insert(bytes("k"), bytes("v")));
  auto refused = txn->commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TableError::Kind::TableAlreadyOpen);

  {
    auto range = table->iter();
    ASSERT_TRUE(range);
    // The handle is gone after this, but the range still reads the table's pages, so the table
    // counts as open until the range ends with the block.
    table.reset();
    auto still_refused = txn->commit();
    ASSERT_FALSE(still_refused);
    EXPECT_EQ(still_refused.error().kind(), TableError::Kind::TableAlreadyOpen);
  }
  // Neither the handle nor the range is left, so the same transaction now commits the entry
  // inserted before both refusals.
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(read_value(*db, "t", "k"), "v");

  // Assigning over a handle releases the table it held.
  auto next = db->begin_write();
  Table first = std::move(*next->open_table("a"));
  ASSERT_TRUE(first.insert(bytes("x"), bytes("1")));
  first = std::move(*next->open_table("b"));
  // This would fail as already open if the assignment above had not let go of "a". The new handle
  // is a temporary that ends with the statement, so it does not hold up the commit below.
  ASSERT_TRUE(next->open_table("a"));
  first = std::move(*next->open_table("c"));
  auto refused_again = next->commit();
  ASSERT_FALSE(refused_again);
  // Of the three tables opened, "c" is the one still held, so the refusal must name it.
  EXPECT_EQ(refused_again.error().to_string().rfind("Table 'c' already opened at: ", 0), 0u);
}

// Values handed out by get and insert are views kept alive by a guard. Later edits, the end of the
// table handle and the commit must not change the bytes under them.
TEST(DatabaseTest, GuardsStayReadableAcrossChangesAndCommit) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  auto txn = db->begin_write();
  // Declared outside the block so that both guards outlive the table handle and the commit.
  std::optional<AccessGuard> got;
  std::optional<AccessGuard> previous;
  {
    auto table = txn->open_table("t");
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(table->insert(bytes("k" + std::to_string(i)), bytes(std::string(70, 'a'))));
    }
    // The first dereference unwraps the result and the second the optional, and the guard is then
    // moved out to live beyond this block.
    got = std::move(**table->get(bytes("k10")));
    // The leaf holding k10 is shared with the guard: the tree copies it instead of editing it.
    previous = std::move(**table->insert(bytes("k10"), bytes("changed")));
    // In key order k11 comes right after k10, so this changes the tree once more next to the entry
    // that both guards show.
    ASSERT_TRUE(table->remove(bytes("k11")));
  }
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(got->as_string_view(), std::string(70, 'a'));
  EXPECT_EQ(previous->as_string_view(), std::string(70, 'a'));
  EXPECT_EQ(read_value(*db, "t", "k10"), "changed");
  EXPECT_EQ(read_value(*db, "t", "k11"), std::nullopt);
}

// Without a commit, an insert, a removal and a new table must all vanish when the transaction is
// destroyed.
TEST(DatabaseTest, DroppedWriteTransactionLeavesNothing) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  put(*db, "t", "kept", "1");
  {
    // Locals are destroyed in reverse order, so both table handles end before the transaction they
    // belong to, which is then rolled back.
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    auto table = txn->open_table("t");
    ASSERT_TRUE(table->insert(bytes("lost"), bytes("2")));
    ASSERT_TRUE(table->remove(bytes("kept")));
    auto other = txn->open_table("other");
    ASSERT_TRUE(other);
  }
  EXPECT_EQ(read_value(*db, "t", "kept"), "1");
  EXPECT_EQ(read_value(*db, "t", "lost"), std::nullopt);
  auto txn = db->begin_read();
  // The table "other" was opened and therefore created by the dropped transaction, so it must be
  // missing from the list.
  EXPECT_EQ(*txn->list_tables(), std::vector<std::string>{"t"});
}

TEST(DatabaseTest, RemoveReturnsTheValueAndDeleteTableDropsEverything) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  {
    auto txn = db->begin_write();
    // The names are created out of order, while the listing at the end is expected in sorted
    // order.
    for (const char* name : {"b", "a", "c"}) {
      auto table = txn->open_table(name);
      // 300 values of 100 bytes come to 30,000 bytes per table, so deleting one has to drop a tree
      // of several pages and not a single leaf.
      for (int i = 0; i < 300; ++i) {
        std::string key = "key" + std::to_string(i);
        ASSERT_TRUE(table->insert(bytes(key), bytes(std::string(100, 'v'))));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  {
    auto txn = db->begin_write();
    {
      auto table = txn->open_table("a");
      auto removed = table->remove(bytes("key7"));
      ASSERT_TRUE(removed && *removed);
      EXPECT_EQ((*removed)->as_string_view(), std::string(100, 'v'));
      // Removing a key that is not there succeeds and returns an empty optional. It is not an
      // error.
      auto absent = table->remove(bytes("nothing"));
      ASSERT_TRUE(absent);
      EXPECT_FALSE(absent->has_value());
    }
    // The result tells whether the table existed: true for the first call, and false for the
    // second one in the same transaction.
    EXPECT_EQ(*txn->delete_table("b"), true);
    EXPECT_EQ(*txn->delete_table("b"), false);
    ASSERT_TRUE(txn->commit());
  }
  auto txn = db->begin_read();
  EXPECT_EQ(*txn->list_tables(), (std::vector<std::string>{"a", "c"}));
  // 300 entries less the removed key7 make 299. The failed removal of "nothing" must not lower the
  // count.
  EXPECT_EQ(txn->open_table("a")->len(), 299u);
  EXPECT_FALSE(txn->open_table("b"));
}

// Range scans: every bound kind, both directions, against a sorted oracle.
TEST(DatabaseTest, RangesHonourBoundsInBothDirections) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  // Holds the 1000 even numbers from 0 to 1998. Zero padding to five digits makes byte order equal
  // to numeric order, and the missing odd numbers allow bounds that fall between keys.
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; i += 2) {
    char key[8];
    std::snprintf(key, sizeof key, "%05d", i);
    keys.emplace_back(key);
  }
  {
    auto txn = db->begin_write();
    {
      auto table = txn->open_table("r");
      for (const auto& key : keys) {
        // The key is repeated at the end of the value, so the scan can detect a value paired with
        // the wrong key.
        ASSERT_TRUE(table->insert(bytes(key), bytes(std::string(40, 'x') + key)));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  struct Case {
    Bound start;
    Bound end;
  };
  auto inc = [](const char* k) { return Bound::included(bytes(k)); };
  auto exc = [](const char* k) { return Bound::excluded(bytes(k)); };
  std::vector<Case> cases = {
      {Bound::unbounded(), Bound::unbounded()},
      {inc("00100"), inc("00200")},
      {exc("00100"), exc("00200")},
      {inc("00101"), exc("00199")},  // bounds between keys
      {exc("00998"), Bound::unbounded()},
      {Bound::unbounded(), inc("00000")},
      {inc("01500"), inc("01500")},  // exactly one entry
      {exc("01500"), exc("01502")},  // nothing between
      {inc("00500"), inc("00100")},  // start after end
      {inc("99999"), Bound::unbounded()},
      {Bound::unbounded(), exc("00000")},
  };
  // The oracle tests one key against both bounds by plain string comparison, and an unbounded side
  // rejects nothing. For the case from 00101 included to 00199 excluded it keeps 00102 to 00198,
  // which is 49 keys.
  auto in_range = [](const std::string& k, const Case& c) {
    auto key_of = [](const Bound& b) { return text(b.key); };
    if (c.start.kind == Bound::Kind::Included && k < key_of(c.start)) return false;
    if (c.start.kind == Bound::Kind::Excluded && k <= key_of(c.start)) return false;
    if (c.end.kind == Bound::Kind::Included && k > key_of(c.end)) return false;
    if (c.end.kind == Bound::Kind::Excluded && k >= key_of(c.end)) return false;
    return true;
  };
  auto reader = db->begin_read();
  auto table = reader->open_table("r");
  ASSERT_TRUE(table);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> expected;
    for (const auto& k : keys) {
      if (in_range(k, cases[i])) expected.push_back(k);
    }
    for (Direction direction : {Direction::Forward, Direction::Reverse}) {
      // Start and end keep their meaning in both directions: start is the lower bound in a reverse
      // scan too. A start after the end gives an empty range, not an error.
      auto range = table->range(cases[i].start, cases[i].end, direction);
      ASSERT_TRUE(range) << range.error();
      std::vector<std::string> seen;
      while (true) {
        auto entry = range->next();
        ASSERT_TRUE(entry) << entry.error();
        if (!*entry) break;
        seen.push_back(text((*entry)->key));
        EXPECT_EQ(text((*entry)->value), std::string(40, 'x') + seen.back());
      }
      // A finished range must keep reporting its end when it is stepped again, rather than start
      // over or fail.
      EXPECT_TRUE(range->next().value() == std::nullopt);
      std::vector<std::string> want = expected;
      // A reverse scan must give the same entries as the forward one, in the opposite order.
      if (direction == Direction::Reverse) std::reverse(want.begin(), want.end());
      EXPECT_EQ(seen, want) << "case " << i << (direction == Direction::Reverse ? " reverse" : "");
    }
  }
}

// Each round reads a counter and writes it back plus one inside one write transaction. If two
// writers overlapped, an increment would be lost and the total would fall short of 4 × 1000.
TEST(DatabaseTest, ConcurrentWritersSerialiseWithIncreasingIds) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  constexpr int THREADS = 4;
  constexpr int COMMITS = 1000;
  // Sized before the threads start and not resized later. Each thread appends to its own inner
  // vector, so no lock is needed.
  std::vector<std::vector<uint64_t>> ids(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < COMMITS; ++i) {
        auto txn = db->begin_write();
        ASSERT_TRUE(txn);
        ids[t].push_back(txn->id().value);
        {
          auto table = txn->open_table("counter");
          ASSERT_TRUE(table);
          auto current = table->get(bytes("n"));
          ASSERT_TRUE(current);
          uint64_t n = 0;
          // A missing key leaves n at 0, so the first round of all stores 1. The number is kept in
          // the machine's own byte order, which suffices because the same process reads it back.
          if (*current) std::memcpy(&n, (*current)->value().data(), sizeof n);
          // Releases the guard on the stored value before the key is overwritten. The number has
          // already been copied into n.
          current->reset();
          ++n;
          ASSERT_TRUE(table->insert(bytes("n"), ByteView(reinterpret_cast<uint8_t*>(&n), 8)));
        }
        ASSERT_TRUE(txn->commit());
      }
    });
  }
  // Readers run alongside and always see a whole number of increments.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!stop) {
      auto txn = db->begin_read();
      ASSERT_TRUE(txn);
      auto table = txn->open_table("counter");
      // Until the first writer has committed, the table does not exist, and the reader just tries
      // again.
      if (!table) continue;
      auto value = table->get(bytes("n"));
      // The table and its key arrive in the same commit, so a snapshot that has the table must
      // have the key as well.
      ASSERT_TRUE(value && *value);
      uint64_t n;
      std::memcpy(&n, (*value)->value().data(), sizeof n);
      // A later snapshot is never older than the one before it, so the counter may stand still but
      // must not go back.
      EXPECT_GE(n, last);
      last = n;
    }
  });
  // The writers are joined first and the flag is set next. Joining the reader before the flag is
  // set would wait forever.
  for (auto& thread : threads) thread.join();
  stop = true;
  reader.join();

  auto txn = db->begin_read();
  auto value = txn->open_table("counter")->get(bytes("n"));
  uint64_t n;
  std::memcpy(&n, (*value)->value().data(), sizeof n);
  EXPECT_EQ(n, uint64_t{THREADS * COMMITS});
  std::vector<uint64_t> all;
  for (const auto& per_thread : ids) {
    // Ids must rise strictly within each thread. The check below covers the ids of all threads
    // together.
    for (size_t i = 1; i < per_thread.size(); ++i) EXPECT_LT(per_thread[i - 1], per_thread[i]);
    all.insert(all.end(), per_thread.begin(), per_thread.end());
  }
  // Sorting puts equal ids side by side, so finding no adjacent pair means that no id was given
  // out twice.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// A snapshot is held open through 300 commits that each rewrite all 200 keys. It must keep showing
// round 0, and once it is released the file must stop growing and then shrink.
TEST(DatabaseTest, PinnedReaderKeepsItsSnapshotAndReleasedPagesAreReused) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  constexpr int KEYS = 200;
  auto write_round = [&](int round) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table("t");
      for (int k = 0; k < KEYS; ++k) {
        std::string value = std::to_string(round) + ":" + std::string(200, 'p');
        ASSERT_TRUE(table->insert(bytes("key" + std::to_string(k)), bytes(value)));
      }
    }
    ASSERT_TRUE(txn->commit());
  };
  write_round(0);
  {
    auto pinned = db->begin_read();
    ASSERT_TRUE(pinned);
    auto table = pinned->open_table("t");
    ASSERT_TRUE(table);
    auto range = table->iter();
    ASSERT_TRUE(range);
    int seen = 0;
    // There are more rounds than keys: the scan takes one entry per round and ends after round
    // 200, while the remaining rounds go on checking the point lookups.
    for (int round = 1; round <= 300; ++round) {
      write_round(round);
      // Interleave the pinned scan with the commits that rewrite every key.
      auto entry = range->next();
      ASSERT_TRUE(entry);
      if (*entry) {
        // Values begin with their round number and a colon, so this prefix can come from round 0
        // alone; round 10, for example, starts with "10".
        EXPECT_EQ(text((*entry)->value).substr(0, 2), "0:");
        ++seen;
      }
      // The remainder keeps the index between 0 and 199, so round 200 reads key0 and round 201
      // comes back to key1.
      auto point = table->get(bytes("key" + std::to_string(round % KEYS)));
      ASSERT_TRUE(point && *point);
      EXPECT_EQ((*point)->as_string_view().substr(0, 2), "0:");
    }
    EXPECT_EQ(seen, KEYS);
  }
  // Every handle of the snapshot is released: its pages become reusable.
  const uint64_t pinned_size = file->size();
  write_round(301);
  write_round(302);
  // The commits take the freed pages instead of growing the file, and the space the snapshot
  // held at its end is given back.
  uint64_t size = file->size();
  for (int round = 303; round < 403; ++round) {
    write_round(round);
    // The limit is the size after the previous round, not a fixed one, so the file may shrink from
    // round to round but never grow again.
    EXPECT_LE(file->size(), size) << "round " << round;
    size = file->size();
  }
  EXPECT_LT(file->size(), pinned_size / 4);
}

TEST(DatabaseTest, DroppedTransactionsPagesAreReusedByTheNext) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  std::string value(4000, 'z');  // about one page per entry
  // Writes all entries in one transaction and then either commits it or lets it be destroyed,
  // which rolls it back. The inner block ends the table handle first in both cases.
  auto fill = [&](bool commit) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table("big");
      for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(table->insert(bytes("k" + std::to_string(i)), bytes(value)));
      }
    }
    if (commit) {
      ASSERT_TRUE(txn->commit());
    }
  };
  fill(false);
  uint64_t size = file->size();
  // Shows that the rolled-back fill really did grow the file, past 10,000 × 4096 = 40,960,000
  // bytes. Without this the equality below would prove little.
  ASSERT_GT(size, uint64_t{10000} * 4096);
  fill(true);
  // The same entries need the same room, so an unchanged size means that the rollback gave its
  // pages back for use.
  EXPECT_EQ(file->size(), size);
  EXPECT_EQ(read_value(*db, "big", "k9999"), value);
}

TEST(DatabaseTest, CleanCloseAndReopenRunsNoRepair) {
  auto file = std::make_shared<MemoryFile>();
  OpenReport report;
  {
    auto db = testing::open_memory(file, &report);
    EXPECT_TRUE(report.created);
    // The open's own write transaction (id 2 after the empty commit 0) was rolled back.
    EXPECT_EQ(db->begin_write()->id().value, 3u);
    // The transaction that was asked for its id was a temporary and was rolled back at the end of
    // that statement, so this writer can begin.
    put(*db, "t", "k", "v");
  }
  {
    auto db = testing::open_memory(file, &report);
    EXPECT_FALSE(report.created);
    EXPECT_FALSE(report.repaired);
    EXPECT_FALSE(report.restored_from_allocator_state);
    EXPECT_EQ(read_value(*db, "t", "k"), "v");
    // A commit after a clean reopen, followed by another close, checks that the second cycle needs
    // no repair either.
    put(*db, "t", "k2", "v2");
  }
  auto db = testing::open_memory(file, &report);
  EXPECT_FALSE(report.repaired);
  EXPECT_EQ(read_value(*db, "t", "k2"), "v2");
}

TEST(DatabaseTest, CrashedFileIsRepairedWithItsCommitsIntact) {
  auto file = std::make_shared<MemoryFile>();
  // This database stays open for the whole test, so the bytes copied below are those of a file
  // that was not closed.
  auto db = testing::open_memory(file);
  for (int i = 0; i < 50; ++i) put(*db, "t", "k" + std::to_string(i), std::string(500, 'c'));
  // What the disk holds at this moment is what a power loss would leave.
  auto crashed = std::make_shared<MemoryFile>();
  crashed->replace(file->snapshot());
  OpenReport report;
  auto reopened = testing::open_memory(crashed, &report);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(report.repaired);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(read_value(*reopened, "t", "k" + std::to_string(i)), std::string(500, 'c'));
  }
  // The repaired allocator state is consistent: more commits work and survive a clean reopen.
  for (int i = 50; i < 100; ++i) put(*reopened, "t", "k" + std::to_string(i), "after");
  // Closes the repaired database properly, so the next open must find nothing to repair.
  reopened.reset();
  auto again = testing::open_memory(crashed, &report);
  EXPECT_FALSE(report.repaired);
  EXPECT_EQ(read_value(*again, "t", "k99"), "after");
  EXPECT_EQ(read_value(*again, "t", "k0"), std::string(500, 'c'));
}

TEST(DatabaseTest, RepairFallsBackToThePreviousCommitWhenTheLatestIsDamaged) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  // Two commits to the same key leave the earlier state to fall back on when the root of the later
  // one is damaged.
  put(*db, "t", "k", "first");
  put(*db, "t", "k", "second");
  const auto& mem = db->core()->mem;
  // The root page of the latest commit's table directory. With it unreadable, no table of that
  // commit can be reached.
  PageNumber root = mem->header_snapshot().primary().data_root->root;
  auto image = file->snapshot();
  image[mem->page_offset(root) + 3] ^= 0xFF;  // inside the page's checksummed bytes
  auto crashed = std::make_shared<MemoryFile>();
  crashed->replace(image);

  OpenReport report;
  auto reopened = testing::open_memory(crashed, &report);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(report.repaired);
  EXPECT_EQ(read_value(*reopened, "t", "k"), "first");
  // The commit made after the fallback must become the current one, and the damaged commit must
  // not come up again at the next open.
  put(*reopened, "t", "k", "third");
  reopened.reset();
  reopened = testing::open_memory(crashed, &report);
  EXPECT_FALSE(report.repaired);
  EXPECT_EQ(read_value(*reopened, "t", "k"), "third");
}

TEST(DatabaseTest, FailedCommitRefusesLaterWritersAndReopenRepairs) {
  auto file = std::make_shared<MemoryFile>();
  // Shared with the backend, so the test can switch a failure on and off while the database is
  // open.
  auto faults = std::make_shared<testing::Faults>();
  auto opened = open_database_with_backend(std::make_unique<testing::FaultyBackend>(file, faults));
  ASSERT_TRUE(opened);
  auto db = *opened;
  put(*db, "t", "good", "1");
  {
    auto txn = db->begin_write();
    {
      auto table = txn->open_table("t");
      ASSERT_TRUE(table->insert(bytes("bad"), bytes("2")));
    }
    // Switched on after the insert, so the failure falls in the commit and not in the change
    // itself.
    faults->fail_sync = true;
    auto committed = txn->commit();
    ASSERT_FALSE(committed);
    ASSERT_NE(committed.error().storage(), nullptr);
    EXPECT_TRUE(committed.error().storage()->is_io());
  }
  // Syncs work again from here on, so the refusal below comes from the failure the database
  // remembers and not from a new one.
  faults->fail_sync = false;
  auto refused = db->begin_write();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Previous I/O error occurred. Please close and re-open the database.");
  // Reads go on.
  EXPECT_EQ(read_value(*db, "t", "good"), "1");
  // Both variables hold a reference to the database. It closes when the second one is dropped, and
  // the file can then be opened again.
  db.reset();
  opened = {};

  OpenReport report;
  auto reopened = testing::open_memory(file, &report);
  EXPECT_TRUE(report.repaired);
  EXPECT_EQ(read_value(*reopened, "t", "good"), "1");
  put(*reopened, "t", "later", "3");
  EXPECT_EQ(read_value(*reopened, "t", "later"), "3");
}

// A full disk refuses the growth of the file: the change that needed it fails and its transaction
// can only be rolled back, but changes that fit in the file's free pages go on, in this process
// and in the next one.
TEST(DatabaseTest, AFullDiskFailsGrowthButWritesInFreePagesGoOn) {
  auto file = std::make_shared<MemoryFile>();
  auto faults = std::make_shared<testing::Faults>();
  // Every open uses the same file and the same faults, so a disk that is full stays full across
  // the reopen. A failed open is reported and gives a null pointer, because a lambda that returns
  // a value cannot use ASSERT.
  auto open = [&](OpenReport* report = nullptr) {
    auto db = open_database_with_backend(std::make_unique<testing::FaultyBackend>(file, faults), {},
                                         report);
    EXPECT_TRUE(db) << db.error();
    return db ? *db : nullptr;
  };
  auto db = open();
  for (int i = 0; i < 20; ++i) put(*db, "t", "row" + std::to_string(i), std::string(300, 'r'));
  const std::string full = "I/O error: No space left on device (os error 28)";
  faults->fail_grow = true;
  {
    auto txn = db->begin_write();
    auto table = txn->open_table("t");
    // Starts as success and takes the first failure, which also ends the loop. The bound of
    // 100,000 rows just keeps the test finite if no insert fails.
    Status<StorageError> inserted;
    for (int i = 0; i < 100000 && inserted; ++i) {
      auto r = table->insert(bytes("k" + std::to_string(i)), bytes(std::string(2000, 'g')));
      if (!r) inserted = fail(std::move(r).error());
    }
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().to_string(), full);
    // Putting an error in place of the handle releases the table. Otherwise the commit would be
    // refused because a table is open, and not because of the full disk.
    table = fail(TableError::table_does_not_exist("released"));
    auto committed = txn->commit();
    ASSERT_FALSE(committed);
    // The commit repeats the error of the failed insert, so a half-made change cannot be stored.
    EXPECT_EQ(committed.error().to_string(), full);
  }
  // The disk is still full.
  auto change = [&](Database& d, const std::string& removed, const std::string& updated) {
    auto txn = d.begin_write();
    ASSERT_TRUE(txn) << txn.error();
    {
      auto table = txn->open_table("t");
      // One row goes and another shrinks from 300 bytes to 5, so the change needs little room.
      ASSERT_TRUE(table->remove(bytes(removed)));
      ASSERT_TRUE(table->insert(bytes(updated), bytes("small")));
    }
    auto committed = txn->commit();
    ASSERT_TRUE(committed) << committed.error();
  };
  change(*db, "row0", "row1");
  // The close cannot save the allocator state on the full disk (it needs a larger block than the
  // file has free), so the next open rebuilds it.
  db.reset();
  db = open();
  ASSERT_TRUE(db);
  change(*db, "row2", "row3");
  // The expected rows after both changes: 0 and 2 are gone, 1 and 3 are small, and the other 16
  // are as first written.
  for (int i = 0; i < 20; ++i) {
    std::string key = "row" + std::to_string(i);
    std::optional<std::string> expected = std::string(300, 'r');
    if (i == 0 || i == 2) expected.reset();
    if (i == 1 || i == 3) expected = "small";
    EXPECT_EQ(read_value(*db, "t", key), expected) << key;
  }
  // This key was inserted before the disk filled up, in the transaction that could not commit, so
  // it must not have survived.
  EXPECT_EQ(read_value(*db, "t", "k0"), std::nullopt);
}

// Creating, opening, locking and the directory sync of a new file all go through the backend: a
// new file syncs its directory once, an existing one never, and each failure is the open's error.
TEST(DatabaseTest, TheFileIsOpenedThroughTheBackend) {
  TempDir dir;
  std::string path = dir.file("data.tarn");
  // Wraps the real file backend in a counting one. Each call takes its own counters, so the
  // numbers checked below belong to a single open.
  auto open = [&](const std::shared_ptr<testing::BackendCounters>& counters) {
    return open_database_with_backend(
        std::make_unique<testing::CountingBackend>(std::make_unique<FileBackend>(path), counters));
  };
  {
    auto counters = std::make_shared<testing::BackendCounters>();
    auto db = open(counters);
    ASSERT_TRUE(db) << db.error();
    put(**db, "t", "k", "v");
    // The commit above must not have added to these counts: opening, locking and the directory
    // sync belong to the open.
    EXPECT_EQ(counters->opens, 1);
    EXPECT_EQ(counters->locks, 1);
    EXPECT_EQ(counters->directory_syncs, 1);
  }
  {
    auto counters = std::make_shared<testing::BackendCounters>();
    auto db = open(counters);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(read_value(**db, "t", "k"), "v");
    EXPECT_EQ(counters->opens, 1);
    EXPECT_EQ(counters->locks, 1);
    EXPECT_EQ(counters->directory_syncs, 0);
  }

  struct Case {
    const char* name;
    std::function<void(testing::BackendCounters&)> inject;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"creating or opening the file", [](auto& c) { c.fail_open_at = 1; },
       "I/O error: Permission denied (os error 13)"},
      {"taking the lock", [](auto& c) { c.fail_lock_at = 1; },
       "I/O error: Input/output error (os error 5)"},
      {"the lock is held", [](auto& c) { c.lock_held = true; },
       "Database already open. Cannot acquire lock."},
      {"syncing the directory of the new file", [](auto& c) { c.fail_directory_sync_at = 1; },
       "I/O error: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to start without a file, since the directory is synced for new files only. For
    // the first case this also removes the database written above.
    std::filesystem::remove(path);
    auto counters = std::make_shared<testing::BackendCounters>();
    c.inject(*counters);
    auto db = open(counters);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().to_string(), c.error);
    // Nothing was written: the next open starts a new database.
    auto again = open_database(path);
    // The failed open must not have kept the lock, or this one would be refused.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_value(**again, "t", "k"), std::nullopt);
  }
}

TEST(DatabaseTest, SecondOpenOfTheSameFileIsRefused) {
  TempDir dir;
  std::string path = dir.file("data.tarn");
  auto first = open_database(path);
  ASSERT_TRUE(first);
  auto second = open_database(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  // Another process is kept out the same way.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status. It leaves with _exit so that no destructors or exit
  // handlers run on the database, the directory and the test state it inherited from the parent.
  if (child == 0) {
    auto other = open_database(path);
    bool refused = !other && other.error().kind() == OpenError::Kind::AlreadyOpen &&
                   other.error().to_string() == "Database already open. Cannot acquire lock.";
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended normally, so that is tested first; a
  // child killed by a signal fails the check.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Closing the first database frees the lock, and the same path opens again.
  first->reset();
  EXPECT_TRUE(open_database(path));
}

TEST(DatabaseTest, FilesThatAreNotDatabasesAreRefusedUnchanged) {
  TempDir dir;
  // A cleanly closed database cut short: without the recovery flag nothing explains the loss.
  std::string whole = dir.file("whole.tarn");
  {
    auto db = open_database(whole);
    ASSERT_TRUE(db);
    put(**db, "t", "k", "v");
  }
  std::vector<uint8_t> truncated = read_file(whole);
  // Guards the subtraction below, which would wrap around for a file of less than 32,768 bytes.
  ASSERT_GT(truncated.size(), 8 * 4096u);
  // Takes 8 × 4096 = 32,768 bytes off the end. The expected message adds them back to name the
  // full length.
  truncated.resize(truncated.size() - 8 * 4096);
  // The same database with its header zeroed: its pages are still there, so it is not a new file
  // that was never finished.
  std::vector<uint8_t> zeroed_header = read_file(whole);
  std::fill_n(zeroed_header.begin(), 320, 0);
  const std::string holds_data =
      "DB corrupted: Database header is zeroed, but the file holds data after it";

  struct Case {
    const char* name;
    std::vector<uint8_t> contents;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"too short for the magic", {1, 2, 3, 4, 5}, "I/O error: invalid data"},
      {"wrong magic", std::vector<uint8_t>(100, 'x'), "I/O error: invalid data"},
      {"wrong magic, longer than a header", std::vector<uint8_t>(9000, 0x5A),
       "I/O error: invalid data"},
      {"a database whose header was zeroed", zeroed_header, holds_data},
      {"all zero, but longer than a new file", std::vector<uint8_t>(4 << 20, 0), holds_data},
      {"shorter than its layout", truncated,
       "DB corrupted: Database file is " + std::to_string(truncated.size()) +
           " bytes, shorter than the " + std::to_string(truncated.size() + 8 * 4096) +
           " bytes its header describes"},
  };
  // Each case overwrites the same path and must fail with its exact message. Comparing the bytes
  // afterwards shows that the refused open wrote nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("refused.tarn");
    write_file(path, c.contents);
    auto db = open_database(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), OpenError::Kind::Storage);
    EXPECT_EQ(db.error().to_string(), c.error);
    EXPECT_EQ(read_file(path), c.contents);
  }
}

TEST(DatabaseTest, ValueLimitsAreReported) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  auto txn = db->begin_write();
  auto table = txn->open_table("t");
  // Only the length is checked before anything is read, so a view of a small buffer suffices.
  uint8_t tiny = 0;
  // 0xC0000001 is 3,221,225,473, one byte more than 3 GiB (3 × 1,073,741,824 = 3,221,225,472), so
  // this is the smallest length that must be refused.
  ByteView huge(&tiny, size_t{0xC0000001});
  auto refused = table->insert(bytes("k"), huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
}

// A file whose regions are smaller than a value's page (its header says so) refuses the value as
// too large; nothing stops.
TEST(DatabaseTest, AValueLargerThanARegionIsRefused) {
  auto file = std::make_shared<MemoryFile>();
  PageManagerOptions small_regions;
  // With pages of 4096 bytes a region holds 64 × 4096 = 262,144 bytes, less than the 307,200 bytes
  // of the value below.
  small_regions.region_max_data_pages = 64;
  auto db = open_database_with_backend(std::make_unique<MemoryBackend>(file), small_regions);
  ASSERT_TRUE(db) << db.error();
  auto txn = (*db)->begin_write();
  {
    auto table = txn->open_table("t");
    std::string value(300 * 1024, 'v');
    auto refused = table->insert(bytes("k"), bytes(value));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::ValueTooLarge);
  }
}

// Snapshots of different commits each see their own table, whichever of them opened it first:
// a table changed, dropped, created again or created after an older snapshot began.
TEST(DatabaseTest, EverySnapshotOpensTheTableOfItsOwnCommit) {
  TempDir dir;
  auto db = open_database(dir.file("data.tarn"));
  ASSERT_TRUE(db) << db.error();
  Database& d = **db;
  // Turns each outcome into a string, so one comparison tells a missing table from another error,
  // an absent key or a value. The table is opened anew on each call, which is what the test wants
  // to exercise.
  auto value_in = [](const ReadTransaction& txn, std::string_view table) -> std::string {
    auto t = txn.open_table(table);
    if (!t) return t.error().kind() == TableError::Kind::TableDoesNotExist ? "missing" : "error";
    auto found = t->get(bytes("k"));
    if (!found || !*found) return "no key";
    return text((*found)->value());
  };
  put(d, "t", "k", "1");
  auto first = d.begin_read();
  ASSERT_TRUE(first);
  EXPECT_EQ(value_in(*first, "t"), "1");
  // Asked before "u" exists and again after a later commit has created it. The answer for this
  // snapshot must stay the same.
  EXPECT_EQ(value_in(*first, "u"), "missing");

  put(d, "t", "k", "2");
  put(d, "u", "k", "new");
  auto second = d.begin_read();
  ASSERT_TRUE(second);
  EXPECT_EQ(value_in(*second, "t"), "2");
  EXPECT_EQ(value_in(*second, "u"), "new");
  EXPECT_EQ(value_in(*first, "t"), "1");
  EXPECT_EQ(value_in(*first, "u"), "missing");

  {
    auto txn = d.begin_write();
    ASSERT_TRUE(txn);
    // No handle on "t" is open in this transaction, so the deletion is allowed.
    ASSERT_TRUE(txn->delete_table("t"));
    ASSERT_TRUE(txn->commit());
  }
  auto third = d.begin_read();
  ASSERT_TRUE(third);
  EXPECT_EQ(value_in(*third, "t"), "missing");
  // Creates a new table under the deleted name. The third snapshot lies between the deletion and
  // this commit, so it must go on reporting the table as missing.
  put(d, "t", "k", "3");
  auto fourth = d.begin_read();
  ASSERT_TRUE(fourth);
  // The snapshots are read from newest to oldest, so opening the recreated table first must not
  // affect what the older ones find under the same name.
  EXPECT_EQ(value_in(*fourth, "t"), "3");
  EXPECT_EQ(value_in(*third, "t"), "missing");
  EXPECT_EQ(value_in(*second, "t"), "2");
  EXPECT_EQ(value_in(*first, "t"), "1");
}

}  // namespace
}  // namespace nimbat::tarn
