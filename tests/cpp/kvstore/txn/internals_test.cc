// Paths the document engine does not drive itself but every file must survive: the durability of
// one commit, the allocator state saved by the close, persistent savepoints and multimap tables
// found in a file.
#include <gtest/gtest.h>

#include <mutex>

#include "kvstore/multimap_table.h"
#include "kvstore/repair.h"
#include "kvstore/savepoint.h"
#include "kvstore/system_tables.h"
#include "kvstore/transactions.h"
#include "test_support.h"

namespace nimbat::tarn {
namespace {

using testing::bytes;
using testing::put;
using testing::read_value;

// The test and the database share `file` and `faults`, so the bytes can be opened again and the
// sync count read after the database is gone. A failed open records a test failure and returns
// null.
std::shared_ptr<Database> open_faulty(const std::shared_ptr<MemoryFile>& file,
                                      const std::shared_ptr<testing::Faults>& faults,
                                      OpenReport* report = nullptr) {
  auto db = open_database_with_backend(std::make_unique<testing::FaultyBackend>(file, faults), {},
                                       report);
  EXPECT_TRUE(db) << db.error();
  return db ? *db : nullptr;
}

// Starts a write transaction on its internal state, below the public interface, so a test can edit
// system tables and raw trees. The tests that use it set `completed` and `finished` themselves
// before calling commit_inner().
std::shared_ptr<WriteTransactionState> begin_internal(Database& db) {
  auto txn = WriteTransactionState::begin(db.core(), db.core()->mem, db.core()->tracker);
  EXPECT_TRUE(txn) << txn.error();
  return *txn;
}

TEST(DurabilityTest, OneSyncPerCommit) {
  auto file = std::make_shared<MemoryFile>();
  auto faults = std::make_shared<testing::Faults>();
  auto db = open_faulty(file, faults);
  // Creating the table, and whatever else the first commit of a new file sets up, happens here and
  // stays out of the counts below.
  put(*db, "t", "warm", "up");
  for (int i = 0; i < 5; ++i) {
    uint64_t before = faults->syncs;
    put(*db, "t", "k" + std::to_string(i), std::string(3000, 'd'));
    // The difference is taken once put() has returned, so a commit that skips its sync fails just
    // as one that syncs twice does.
    EXPECT_EQ(faults->syncs - before, 1u);
  }
}

TEST(DurabilityTest, CrashAfterTheClosingCommitRestoresTheSavedAllocatorState) {
  auto file = std::make_shared<MemoryFile>();
  auto faults = std::make_shared<testing::Faults>();
  {
    // The end of this scope drops the last reference and so runs the close. The fault limit is an
    // absolute sync count, so it has to be set after the last put: with 21 syncs done it becomes
    // 23, which leaves just the close's two.
    auto db = open_faulty(file, faults);
    for (int i = 0; i < 20; ++i) put(*db, "t", "k" + std::to_string(i), std::string(900, 's'));
    // The close's two-phase commit syncs twice; the region headers written after it never land.
    faults->fail_writes_after_syncs = static_cast<int64_t>(faults->syncs + 2);
  }
  faults->fail_writes_after_syncs = -1;
  OpenReport report;
  auto db = testing::open_memory(file, &report);
  // The two flags tell the ways of recovery apart: the allocator state must come from what the
  // closing commit stored, not from a walk over the trees.
  EXPECT_TRUE(report.restored_from_allocator_state);
  EXPECT_FALSE(report.repaired);
  // These commits allocate from the restored state. If it listed a used page as free, they could
  // overwrite the older values, which the next check would show.
  for (int i = 20; i < 40; ++i) put(*db, "t", "k" + std::to_string(i), "more");
  EXPECT_EQ(read_value(*db, "t", "k0"), std::string(900, 's'));
  // The restored state must agree with the pages in use: a repair from the same point finds the
  // same data, and more commits after it keep everything readable.
  auto crashed = std::make_shared<MemoryFile>();
  // `db` is still open, so this copy holds no closing commit and opening it has to take the repair
  // path.
  crashed->replace(file->snapshot());
  auto repaired = testing::open_memory(crashed, &report);
  EXPECT_TRUE(report.repaired);
  // Keys 0 to 19 were written before the crash and 20 to 39 on top of the restored state; the
  // repair must keep both groups.
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(read_value(*repaired, "t", "k" + std::to_string(i)).has_value()) << i;
  }
}

TEST(SavepointLoadingTest, StoredSavepointsPinTheirSnapshotsAfterOpen) {
  auto file = std::make_shared<MemoryFile>();
  TransactionId pinned;
  {
    auto db = testing::open_memory(file);
    put(*db, "t", "k", "v");
    // Taken before the internal transaction commits, so the id and the roots read below describe
    // the same snapshot, the one the put left behind.
    pinned = *db->core()->mem->get_last_committed_transaction_id();
    auto txn = begin_internal(*db);
    {
      // Held while the system tables are edited; the scope ends before commit_inner() is called.
      std::lock_guard<std::mutex> lock(txn->system_mutex);
      SystemTable table =
          *txn->open_system_table(PERSISTENT_SAVEPOINTS_TABLE, PERSISTENT_SAVEPOINTS_TYPES);
      // Two savepoints with a gap between their ids share one transaction. Each is stored under
      // its id as eight little-endian bytes, so id 4 has the key 04 00 00 00 00 00 00 00.
      for (SavepointId id : {SavepointId{4}, SavepointId{7}}) {
        Savepoint savepoint(id, pinned, FILE_FORMAT_VERSION2, db->core()->mem->get_data_root(),
                            db->core()->mem->get_system_root(), db->core()->mem->get_freed_root(),
                            {}, nullptr, false);
        uint8_t key[8];
        store_u64_le(key, id);
        ASSERT_TRUE(table.tree.insert(key, savepoint.encode()));
      }
      txn->release_system_table(table);
      SystemTable counter =
          *txn->open_system_table(NEXT_SAVEPOINT_ID_TABLE, NEXT_SAVEPOINT_ID_TYPES);
      uint8_t next[8];
      // One above the highest stored id, 7. The counter sits under an empty key, and the open must
      // hand back this 8 rather than work out a number from how many savepoints there are.
      store_u64_le(next, 8);
      ASSERT_TRUE(counter.tree.insert(ByteView(), next));
      txn->release_system_table(counter);
    }
    txn->completed = true;
    txn->finished = true;
    ASSERT_TRUE(txn->commit_inner());
  }
  auto db = testing::open_memory(file);
  const auto& tracker = db->core()->tracker;
  EXPECT_TRUE(tracker->any_savepoint_exists());
  EXPECT_EQ(tracker->next_savepoint_id(), 8u);
  // Savepoints 4 and 7 pin the same transaction and are counted separately, so releasing one would
  // still leave the snapshot pinned.
  EXPECT_EQ(tracker->live_read_count(pinned), 2u);
  EXPECT_EQ(tracker->oldest_savepoint_transaction(), pinned);

  // Commits while a savepoint pins old pages keep them out of reuse, and the file stays sound.
  for (int i = 0; i < 30; ++i) put(*db, "t", "k", "round" + std::to_string(i));
  // Closes the file in the normal way, so the next open must not need a repair even though old
  // pages were pinned throughout.
  db.reset();
  OpenReport report;
  db = testing::open_memory(file, &report);
  EXPECT_FALSE(report.repaired);
  EXPECT_EQ(read_value(*db, "t", "k"), "round29");
  // Leaves a commit after the last close, so the snapshot taken below is that of a file still in
  // use.
  put(*db, "t", "k", "last");
  auto crashed = std::make_shared<MemoryFile>();
  crashed->replace(file->snapshot());
  auto repaired = testing::open_memory(crashed, &report);
  EXPECT_TRUE(report.repaired);
  EXPECT_EQ(read_value(*repaired, "t", "k"), "last");
  // A repair must load the stored savepoints again as well; without their pins, later commits
  // could reuse pages that the savepoints need.
  EXPECT_EQ(repaired->core()->tracker->live_read_count(pinned), 2u);
}

// The bad record goes in through a normal insert and commit, so the tree around it is well formed
// and only decoding the savepoint can fail. The open must then report an error rather than drop
// the savepoint.
TEST(SavepointLoadingTest, DamagedRecordFailsTheOpen) {
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = testing::open_memory(file);
    auto txn = begin_internal(*db);
    {
      std::lock_guard<std::mutex> lock(txn->system_mutex);
      auto opened =
          txn->open_system_table(PERSISTENT_SAVEPOINTS_TABLE, PERSISTENT_SAVEPOINTS_TYPES);
      ASSERT_TRUE(opened) << opened.error();
      SystemTable& table = *opened;
      uint8_t key[8];
      store_u64_le(key, 1);
      std::vector<uint8_t> record = {9, 9, 9};
      ASSERT_TRUE(table.tree.insert(key, record));
      txn->release_system_table(table);
    }
    txn->completed = true;
    txn->finished = true;
    ASSERT_TRUE(txn->commit_inner());
  }
  // Opened without the helper because the failed result itself is what gets checked.
  auto db = open_database_with_backend(std::make_unique<MemoryBackend>(file));
  ASSERT_FALSE(db);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(db.error().to_string().rfind("DB corrupted: ", 0), 0u) << db.error();
}

// A multimap table "mm" whose keys each hold a sub-tree of `values` values.
void write_multimap(Database& db, int keys, int values) {
  // Builds the table by hand from the inside out: each sub-tree is filled first, then its root is
  // encoded as the value of one key in the outer tree, and last the directory is pointed at the
  // outer root.
  auto txn = begin_internal(db);
  {
    std::lock_guard<std::mutex> lock(txn->tables_mutex);
    auto& ns = txn->tables;
    // The outer tree and all sub-trees record their pages in the same two lists of the
    // transaction, so the commit accounts for them together.
    BtreeEditor outer(std::nullopt, BYTES_TREE, txn->mem, ns.freed_pages, ns.allocated_pages);
    // In a sub-tree the multimap's values are the keys, and the value width is 0, which is why the
    // inserts below pass an empty view. With 150 values of 67 to 69 bytes, a sub-tree holds 10,240
    // bytes of keys.
    TreeTypes subtree{KeyOrder{std::nullopt, compare_bytes}, 0};
    for (int k = 0; k < keys; ++k) {
      BtreeEditor sub(std::nullopt, subtree, txn->mem, ns.freed_pages, ns.allocated_pages);
      for (int v = 0; v < values; ++v) {
        std::string value = "value-" + std::to_string(v) + std::string(60, 'm');
        ASSERT_TRUE(sub.insert(bytes(value), ByteView()));
      }
      // The root is read only after the last insert, since inserts can change it. It is
      // dereferenced unchecked, so `values` must be at least 1.
      auto encoded = encode_multimap_subtree_value(*sub.get_root());
      ASSERT_TRUE(outer.insert(bytes("key" + std::to_string(k)), encoded));
    }
    // The record starts out as that of a plain table; changing the kind is what marks it as a
    // multimap.
    TableDefinitionRecord record = TableDefinitionRecord::for_types(BYTES_TABLE_TYPES);
    record.kind = TableKind::Multimap;
    ASSERT_TRUE(ns.directory.create_definition("mm", record));
    // The length passed is the number of outer entries: 40 for 40 keys of 150 values, not 6000.
    ns.directory.stage_update("mm", outer.get_root(), outer.len());
  }
  txn->completed = true;
  txn->finished = true;
  ASSERT_TRUE(txn->commit_inner());
}

TEST(MultimapTest, SubtreeChecksumsAreFinalisedVerifiedAndRepaired) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  write_multimap(*db, 40, 150);
  put(*db, "plain", "k", "v");
  // The repair verifies every tree, sub-trees included, and marks their pages; a sub-tree
  // checksum left unfinalised would make the latest slot look damaged.
  EXPECT_EQ(*verify_primary_checksums(db->core()->mem), true);
  auto crashed = std::make_shared<MemoryFile>();
  crashed->replace(file->snapshot());
  OpenReport report;
  auto repaired = testing::open_memory(crashed, &report);
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(report.repaired);
  EXPECT_EQ(read_value(*repaired, "plain", "k"), "v");
  // Writes 60,000 bytes of values after the repair. Had it missed marking a sub-tree's pages as
  // used, these commits could take them and the checksum pass that follows would fail.
  for (int i = 0; i < 30; ++i)
    put(*repaired, "plain", "k" + std::to_string(i), std::string(2000, 'x'));
  EXPECT_EQ(*verify_primary_checksums(repaired->core()->mem), true);

  auto txn = repaired->begin_read();
  auto opened = txn->open_table("mm");
  // Opening a multimap table as a plain one must give a clear error, and the listing leaves it
  // out, although its pages are still kept and verified.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "mm is a multimap table");
  EXPECT_EQ(*txn->list_tables(), std::vector<std::string>{"plain"});
}

// The page numbers are collected while the table exists, because after the delete no directory
// entry leads to them.
TEST(MultimapTest, DeletingAMultimapTableFreesItsSubtrees) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  write_multimap(*db, 40, 150);
  const auto& mem = db->core()->mem;
  std::vector<PageNumber> pages;
  {
    // The reader ends with this scope. Left open, it could still see the table and would hold back
    // the freeing of its pages.
    auto reader = db->begin_read();
    // Goes to the directory tree directly, as open_table() refuses a multimap table and the
    // record's root is needed.
    BtreeReader directory = *BtreeReader::create(
        mem->get_data_root(), false, TransactionGuard::new_internal(), mem, DIRECTORY_TREE);
    auto stored = directory.get(bytes("mm"));
    ASSERT_TRUE(stored && *stored);
    auto record = TableDefinitionRecord::decode((*stored)->value());
    ASSERT_TRUE(record);
    ASSERT_TRUE(collect_multimap_pages(*mem, *record->root, {std::nullopt, std::nullopt}, pages));
  }
  ASSERT_GT(pages.size(), 40u);  // the outer tree and at least one page per sub-tree
  for (PageNumber page : pages) EXPECT_TRUE(mem->is_allocated(page));
  {
    auto txn = db->begin_write();
    EXPECT_EQ(*txn->delete_table("mm"), true);
    ASSERT_TRUE(txn->commit());
  }
  // Freed by the first commit after no reader can see them any more.
  put(*db, "plain", "a", "1");
  put(*db, "plain", "b", "2");
  // The bound uses integer division and is strict: of 100 pages, 24 may still be allocated but 25
  // may not.
  size_t still_allocated = 0;
  for (PageNumber page : pages) still_allocated += mem->is_allocated(page) ? 1 : 0;
  // Pages may be taken again by the commits since; most of them are free.
  EXPECT_LT(still_allocated, pages.size() / 4);
}

// The page-list tables the latest commit's system tree defines, of those a version-2 file keeps.
std::vector<std::string_view> page_list_tables_defined(Database& db) {
  const auto& mem = db.core()->mem;
  std::vector<std::string_view> defined;
  // A new file has no system tree before its first commit, and that counts as no tables defined.
  if (!mem->get_system_root()) return defined;
  BtreeReader directory = *BtreeReader::create(
      mem->get_system_root(), false, TransactionGuard::new_internal(), mem, DIRECTORY_TREE);
  for (std::string_view name :
       {DATA_PAGES_ALLOCATED, DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE}) {
    // Three outcomes: an error fails the test, a missing definition is skipped, and a definition
    // that is found must have no root, meaning an empty table.
    auto record = TableDirectory::open_typed(directory, name, PAGE_LIST_TABLE_TYPES);
    EXPECT_TRUE(record) << record.error();
    if (record && *record) {
      EXPECT_FALSE((*record)->root) << name << " holds entries";
      defined.push_back(name);
    }
  }
  return defined;
}

// In the same order as the loop above, since comparing vectors also compares the order of their
// elements.
const std::vector<std::string_view> ALL_PAGE_LIST_TABLES{
    DATA_PAGES_ALLOCATED, DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE};

TEST(PageListTablesTest, TheFirstCommitOfANewFileDefinesThemAndLaterCommitsKeepThem) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  EXPECT_TRUE(page_list_tables_defined(*db).empty());
  put(*db, "t", "k", "v");
  EXPECT_EQ(page_list_tables_defined(*db), ALL_PAGE_LIST_TABLES);
  // Commits that free and reuse pages, and the close's commit, leave them defined and empty.
  for (int i = 0; i < 20; ++i) put(*db, "t", "k" + std::to_string(i), std::string(3000, 'p'));
  EXPECT_EQ(page_list_tables_defined(*db), ALL_PAGE_LIST_TABLES);
  // Brings the close's own commit into the check; the reopened file must show the same
  // definitions.
  db.reset();
  db = testing::open_memory(file);
  EXPECT_EQ(page_list_tables_defined(*db), ALL_PAGE_LIST_TABLES);
  EXPECT_EQ(read_value(*db, "t", "k19"), std::string(3000, 'p'));
}

TEST(PageListTablesTest, AFileWithoutThemGetsThemAtItsNextCommit) {
  // Cases: which definitions the file lacks when it is opened again.
  const std::vector<std::vector<std::string_view>> cases{
      ALL_PAGE_LIST_TABLES, {DATA_PAGES_ALLOCATED}, {SYSTEM_PAGES_UNREACHABLE}};
  for (const auto& missing : cases) {
    SCOPED_TRACE(::testing::PrintToString(missing));
    // A new file for each case, so definitions removed in one do not carry over to the next.
    auto file = std::make_shared<MemoryFile>();
    // The file as a crash leaves it, so that no closing commit touches it.
    auto copy = std::make_shared<MemoryFile>();
    {
      auto db = testing::open_memory(file);
      put(*db, "t", "k", "v");
      auto txn = begin_internal(*db);
      {
        std::lock_guard<std::mutex> lock(txn->system_mutex);
        for (std::string_view name : missing) {
          // Removes the definition from the system directory, which is separate from the one that
          // holds user tables such as "t".
          ASSERT_TRUE(txn->system_tables.directory.delete_table(name));
        }
      }
      txn->completed = true;
      txn->finished = true;
      ASSERT_TRUE(txn->commit_inner());
      // The copy must contain the commit that removed the definitions, so the snapshot waits until
      // that commit is durable. The close at the end of the scope then changes `file` but not
      // `copy`.
      ASSERT_TRUE(db->core()->mem->wait_durable(txn->transaction_id));
      copy->replace(file->snapshot());
    }
    auto db = testing::open_memory(copy);
    // One ordinary commit must restore whatever is missing, be it one definition or all three; the
    // second put checks that the following commit neither loses nor repeats them.
    put(*db, "t", "k", "w");
    EXPECT_EQ(page_list_tables_defined(*db), ALL_PAGE_LIST_TABLES);
    put(*db, "t", "k", "x");
    EXPECT_EQ(page_list_tables_defined(*db), ALL_PAGE_LIST_TABLES);
    db.reset();
    db = testing::open_memory(copy);
    EXPECT_EQ(read_value(*db, "t", "k"), "x");
    EXPECT_EQ(page_list_tables_defined(*db), ALL_PAGE_LIST_TABLES);
  }
}

}  // namespace
}  // namespace nimbat::tarn
