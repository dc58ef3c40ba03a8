#include "kvstore/tree_store/page_store/page_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvstore/page_store/test_backends.h"

namespace nimbat::tarn {
namespace {

using testing::BackendCounters;
using testing::counting_memory_backend;

constexpr uint32_t PAGE = 4096;
const std::string PREVIOUS_IO =
    "Previous I/O error occurred. Please close and re-open the database.";

// A page manager over an in-memory file, with counted backend calls.
struct Store {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::shared_ptr<BackendCounters> counters = std::make_shared<BackendCounters>();
  std::shared_ptr<PageManager> pm;

  // Opens (or creates) the store over `file`.
  Result<std::shared_ptr<PageManager>, OpenError> open(PageManagerOptions options = {},
                                                       PageStoreOpenInfo* info = nullptr) {
    return PageManager::open(counting_memory_backend(file, counters), options, info);
  }

  // A store whose file has exactly `layout`, with page 0 of region 0 holding the region
  // tracker, so that later pages are handed out in order. Nothing is written until the first
  // commit.
  void assemble(const DatabaseLayout& layout) {
    file->replace(std::vector<uint8_t>(layout.len(), 0));
    Allocators allocators = Allocators::new_for_layout(layout);
    allocators.region_allocators[0].mark_allocated(0, 0);
    DatabaseHeader header = DatabaseHeader::new_for_layout(layout, PageNumber(0, 0, 0));
    auto cached = std::make_unique<CachedFile>(counting_memory_backend(file, counters), PAGE);
    pm = std::make_shared<PageManager>(std::move(cached),
                                       PageStoreState{header, std::move(allocators)}, false);
  }

  int syncs() const { return counters->syncs; }
};

DatabaseLayout trailing_only(uint32_t pages, uint32_t capacity = 1u << 20) {
  uint32_t header_pages = compute_region_header_pages(PAGE, capacity);
  return DatabaseLayout(RegionLayout{capacity, header_pages, PAGE}, 0,
                        RegionLayout{pages, header_pages, PAGE});
}

DatabaseLayout full_regions(uint32_t count, uint32_t capacity, uint32_t trailing = 0) {
  uint32_t header_pages = compute_region_header_pages(PAGE, capacity);
  std::optional<RegionLayout> t;
  if (trailing) t = RegionLayout{trailing, header_pages, PAGE};
  return DatabaseLayout(RegionLayout{capacity, header_pages, PAGE}, count, t);
}

PageNumber alloc_page(PageManager& pm, size_t size = PAGE) {
  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  auto page = pm.allocate(size, ignore);
  EXPECT_TRUE(page) << page.error().to_string();
  return page->get_page_number();
}

// A commit as a write transaction makes it: written, then durable.
Status<StorageError> commit(PageManager& pm, uint64_t id, bool two_phase = false) {
  BtreeRoot root{PageNumber(0, 1, 0), Checksum(id, id), id};
  NB_CHECK(pm.commit(root, std::nullopt, std::nullopt, TransactionId(id), two_phase));
  return pm.wait_durable(TransactionId(id));
}

TEST(PageManagerOpenTest, NewFileLayoutAndHeader) {
  Store s;
  PageStoreOpenInfo info;
  auto pm = s.open({}, &info);
  ASSERT_TRUE(pm) << pm.error().to_string();
  EXPECT_TRUE(info.created);
  EXPECT_EQ(s.file->size(), 1589248u);
  EXPECT_EQ(s.syncs(), 2);  // once without magic, once with

  auto bytes = s.file->snapshot();
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "tarn");
  EXPECT_EQ(bytes[9], 0x04);
  auto decoded = DatabaseHeader::decode(bytes);
  ASSERT_TRUE(decoded);
  const DatabaseHeader& h = decoded->first;
  EXPECT_EQ(h.region_header_pages, 130u);
  EXPECT_EQ(h.region_max_data_pages, 1u << 20);
  EXPECT_EQ(h.full_region_count, 0u);
  EXPECT_EQ(h.trailing_region_pages, 257u);
  // The tracker takes the lowest free block of order 0: page 256, after the 256-page block.
  EXPECT_EQ(h.region_tracker_page, PageNumber(0, 256, 0));
  for (const auto& slot : h.slots) {
    EXPECT_EQ(slot.version, 2);
    EXPECT_EQ(slot.transaction_id, TransactionId(0));
    EXPECT_FALSE(slot.data_root || slot.system_root || slot.freed_root);
  }
  // Region 0's header and the tracker page.
  EXPECT_EQ(bytes[PAGE], 1);
  EXPECT_EQ(load_u32_le(&bytes[PAGE + 4]), 529312u);
  EXPECT_EQ(load_u32_le(&bytes[PAGE * (131 + 256)]), 21u);
  EXPECT_EQ(load_u32_le(&bytes[PAGE * (131 + 256) + 4]), 156u);
  EXPECT_TRUE((*pm)->is_allocated(PageNumber(0, 256, 0)));
}

TEST(PageManagerOpenTest, CleanCloseThenReopenLoadsTheSavedAllocatorState) {
  Store s;
  std::vector<PageNumber> pages;
  {
    auto pm = s.open();
    ASSERT_TRUE(pm);
    ASSERT_TRUE((*pm)->begin_writable());
    EXPECT_TRUE(DatabaseHeader::decode(s.file->snapshot())->first.recovery_required);
    for (int i = 0; i < 3; ++i) pages.push_back(alloc_page(**pm, PAGE << i));
    ASSERT_TRUE(commit(**pm, 1));
  }
  EXPECT_FALSE(DatabaseHeader::decode(s.file->snapshot())->first.recovery_required);
  PageStoreOpenInfo info;
  auto pm = s.open({}, &info);
  ASSERT_TRUE(pm) << pm.error().to_string();
  EXPECT_FALSE(info.created);
  EXPECT_FALSE(info.needs_recovery);
  EXPECT_FALSE((*pm)->recovery_required());
  for (PageNumber p : pages) EXPECT_TRUE((*pm)->is_allocated(p)) << p.to_string();
  EXPECT_EQ((*pm)->get_data_root()->length, 1u);
  EXPECT_EQ(*(*pm)->get_last_committed_transaction_id(), TransactionId(1));
  // The next page handed out is a new one.
  PageNumber next = alloc_page(**pm);
  EXPECT_EQ(std::count(pages.begin(), pages.end(), next), 0);
}

TEST(PageManagerOpenTest, CrashLeavesTheRecoveryFlag) {
  Store s;
  auto pm = s.open();
  ASSERT_TRUE(pm);
  ASSERT_TRUE((*pm)->begin_writable());
  alloc_page(**pm);
  ASSERT_TRUE(commit(**pm, 1));
  Store crashed;
  crashed.file->replace(s.file->snapshot());  // the file as a power loss would leave it
  PageStoreOpenInfo info;
  auto again = crashed.open({}, &info);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(info.needs_recovery);
  EXPECT_TRUE((*again)->needs_recovery());
  EXPECT_EQ(*(*again)->get_last_committed_transaction_id(), TransactionId(1));
}

TEST(PageManagerOpenTest, DamagedInactiveSlotDoesNotBlockOpening) {
  Store s;
  { ASSERT_TRUE(s.open()); }
  auto bytes = s.file->snapshot();
  uint8_t primary = bytes[9] & 1;
  uint8_t* secondary = &bytes[64 + 128 * (primary ^ 1)];
  secondary[0] = 0x09;  // a torn write: unknown version, checksum no longer matches
  secondary[50] ^= 0xFF;
  s.file->replace(bytes);
  auto pm = s.open();
  ASSERT_TRUE(pm) << pm.error().to_string();
  EXPECT_EQ(*(*pm)->get_last_committed_transaction_id(), TransactionId(0));
}

TEST(PageManagerOpenTest, RefusedFiles) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<uint8_t> not_ours(100, 'x');
  std::vector<uint8_t> five(5, 0);
  five[0] = 't';
  Store good;
  { ASSERT_TRUE(good.open()); }
  auto wrong_page_size = good.file->snapshot();
  store_u32_le(&wrong_page_size[12], 8192);
  auto committed_without_magic = good.file->snapshot();
  {
    auto h = DatabaseHeader::decode(committed_without_magic)->first;
    h.slots[0].transaction_id = TransactionId(5);
    h.slots[0].data_root = BtreeRoot{};
    auto encoded = h.encode(false);
    std::memcpy(committed_without_magic.data(), encoded.data(), encoded.size());
  }
  std::vector<Case> cases = {
      {"wrong magic", not_ours, "I/O error: invalid data"},
      {"five bytes", five, "I/O error: invalid data"},
      {"no magic but a commit", committed_without_magic, "I/O error: invalid data"},
      {"page size", wrong_page_size, "DB corrupted: Invalid database header: page size 8192"},
  };
  for (const auto& c : cases) {
    Store s;
    s.file->replace(c.bytes);
    auto pm = s.open();
    ASSERT_FALSE(pm) << c.name;
    EXPECT_EQ(pm.error().to_string(), c.error) << c.name;
    EXPECT_EQ(s.file->snapshot(), c.bytes) << c.name;  // untouched
  }
}

// A crash between the two header writes of a creation leaves a file without magic that holds
// no commit; it is created afresh.
TEST(PageManagerOpenTest, UnfinishedCreationIsCreatedAfresh) {
  Store good;
  { ASSERT_TRUE(good.open()); }
  auto bytes = good.file->snapshot();
  std::memset(bytes.data(), 0, 9);
  for (auto& file : {bytes, std::vector<uint8_t>(100000, 0)}) {
    Store s;
    s.file->replace(file);
    PageStoreOpenInfo info;
    auto pm = s.open({}, &info);
    ASSERT_TRUE(pm) << pm.error().to_string();
    EXPECT_TRUE(info.created);
    EXPECT_EQ(s.file->size(), 1589248u);
  }
}

// A file cut short of its header's layout: repaired when the header says a writer did not
// finish, refused otherwise; never a crash.
TEST(PageManagerOpenTest, FileShorterThanItsLayout) {
  Store s;
  { ASSERT_TRUE(s.open()); }
  auto clean = s.file->snapshot();
  clean.resize(clean.size() - 10 * PAGE);
  s.file->replace(clean);
  auto refused = s.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "DB corrupted: Database file is 1548288 bytes, shorter than the 1589248 bytes its "
            "header describes");
  EXPECT_EQ(s.file->snapshot(), clean);  // refused files are left as they are

  auto flagged = clean;
  flagged[9] |= 0x02;
  s.file->replace(flagged);
  PageStoreOpenInfo info;
  auto pm = s.open({}, &info);
  ASSERT_TRUE(pm) << pm.error().to_string();
  EXPECT_TRUE(info.needs_recovery);
  EXPECT_EQ(s.file->size(), 1589248u);
}

// The geometry fields carry no checksum: a damaged one that describes far more than the file
// holds is refused even after a crash, instead of reserving gigabytes to match it.
TEST(PageManagerOpenTest, DamagedGeometryIsNotGrownInto) {
  Store s;
  { ASSERT_TRUE(s.open()); }
  auto damaged = s.file->snapshot();
  {
    auto h = DatabaseHeader::decode(damaged)->first;
    h.full_region_count += 1;  // one more region of 4 GiB
    h.recovery_required = true;
    auto encoded = h.encode();
    std::memcpy(damaged.data(), encoded.data(), encoded.size());
  }
  s.file->replace(damaged);
  auto refused = s.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "DB corrupted: Database file is 1589248 bytes, shorter than the 4297089024 bytes its "
            "header describes");
  EXPECT_EQ(s.file->snapshot(), damaged);
}

TEST(PageManagerPagesTest, RequestSizeToOrder) {
  Store s;
  s.assemble(trailing_only(256));
  struct Case {
    size_t size;
    uint8_t order;
  };
  for (Case c : {Case{4096, 0}, Case{4097, 1}, Case{12288, 2}, Case{0, 0}, Case{1, 0}}) {
    PageTrackerState ignore(PageTrackerState::Mode::Ignore);
    auto page = s.pm->allocate(c.size, ignore);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_page_number().page_order, c.order) << c.size;
    EXPECT_EQ(page->memory().size(), PAGE << c.order) << c.size;
  }
}

TEST(PageManagerPagesTest, WrittenPagesReadBackAndTrackingRecordsThem) {
  Store s;
  s.assemble(trailing_only(64));
  PageTrackerState tracker(PageTrackerState::Mode::Tracking);
  PageNumber number;
  {
    auto page = s.pm->allocate(PAGE, tracker);
    ASSERT_TRUE(page);
    number = page->get_page_number();
    std::memset(page->memory_mut().data(), 0x5A, PAGE);
  }
  EXPECT_EQ(tracker.pages().count(number), 1u);
  EXPECT_TRUE(s.pm->uncommitted(number));
  {
    auto again = s.pm->get_page_mut(number);
    ASSERT_TRUE(again);
    again->memory_mut()[1] = 0x01;
  }
  auto ref = s.pm->get_page(number);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->memory()[0], 0x5A);
  EXPECT_EQ(ref->memory()[1], 0x01);

  EXPECT_TRUE(s.pm->free_if_uncommitted(number, tracker));
  EXPECT_TRUE(tracker.pages().empty());
  EXPECT_FALSE(s.pm->is_allocated(number));
  EXPECT_FALSE(s.pm->uncommitted(number));
  auto closed = tracker.close();
  EXPECT_TRUE(closed.empty());
}

TEST(PageManagerPagesTest, CommittedPagesAreNotFreedAtOnce) {
  Store s;
  s.assemble(trailing_only(64));
  PageNumber p = alloc_page(*s.pm);
  ASSERT_TRUE(commit(*s.pm, 1));
  EXPECT_FALSE(s.pm->uncommitted(p));
  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  EXPECT_FALSE(s.pm->free_if_uncommitted(p, ignore));
  EXPECT_TRUE(s.pm->is_allocated(p));
  s.pm->free(p, ignore);
  EXPECT_FALSE(s.pm->is_allocated(p));
}

TEST(PageManagerPagesTest, FreedPendingWriteNeverReachesTheFile) {
  Store s;
  s.assemble(trailing_only(64));
  PageNumber p;
  {
    PageTrackerState ignore(PageTrackerState::Mode::Ignore);
    auto page = s.pm->allocate(PAGE, ignore);
    p = page->get_page_number();
    page->memory_mut()[0] = 0x77;
  }
  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  s.pm->free(p, ignore);
  ASSERT_TRUE(commit(*s.pm, 1));
  EXPECT_EQ(s.file->snapshot()[s.pm->page_offset(p)], 0);
}

std::vector<uint32_t> alloc_indexes(PageManager& pm, int count) {
  std::vector<uint32_t> indexes;
  for (int i = 0; i < count; ++i) indexes.push_back(alloc_page(pm).page_index);
  return indexes;
}

// A transaction's single pages come one after another from a free extent (the lowest free
// block of 16 pages, else of the largest order below) rather than from the holes earlier
// commits left; pages it frees again are taken first; its commit writes them in one run besides
// the header.
TEST(PageManagerPagesTest, ATransactionsPagesComeFromOneFreeExtent) {
  Store s;
  s.assemble(trailing_only(64));  // page 0 holds the region tracker
  // Pages 1-15 are free in blocks of up to 8 pages: the first block of 16 is pages 16-31.
  std::vector<uint32_t> first = alloc_indexes(*s.pm, 20);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(first[i], 16 + i);
  ASSERT_TRUE(commit(*s.pm, 1));
  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  for (uint32_t i : {19u, 23u, 28u}) s.pm->free(PageNumber(0, i, 0), ignore);
  ASSERT_TRUE(commit(*s.pm, 2));

  EXPECT_EQ(alloc_indexes(*s.pm, 5), (std::vector<uint32_t>{48, 49, 50, 51, 52}));
  EXPECT_TRUE(s.pm->free_if_uncommitted(PageNumber(0, 49, 0), ignore));
  EXPECT_EQ(alloc_indexes(*s.pm, 2), (std::vector<uint32_t>{49, 53}));
  int writes = s.counters->writes;
  ASSERT_TRUE(commit(*s.pm, 3));
  EXPECT_EQ(s.counters->writes - writes, 2);

  // No block of 16 is left: the next transaction takes the lowest block of 8.
  EXPECT_EQ(alloc_indexes(*s.pm, 3), (std::vector<uint32_t>{8, 9, 10}));
}

// A page placed apart (the copy of a long-standing page) fills the lowest gap that a single page
// left among pages in use, so that the extent keeps the pages copied at every commit together;
// a gap the running extent will reach is the extent's, and a page placed apart then simply
// continues the extent.
TEST(PageManagerPagesTest, APagePlacedApartFillsTheLowestLoneGap) {
  Store s;
  s.assemble(trailing_only(64));
  ASSERT_EQ(alloc_indexes(*s.pm, 20).front(), 16u);
  ASSERT_TRUE(commit(*s.pm, 1));
  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  // Page 1 (beside the region tracker), 19, 23 and 28 are free on their own; 34 and 35 are free
  // as a pair, 2-15 in larger blocks.
  for (uint32_t i : {19u, 23u, 28u, 34u, 35u}) s.pm->free(PageNumber(0, i, 0), ignore);
  ASSERT_TRUE(commit(*s.pm, 2));

  auto apart = [&] {
    auto page = s.pm->allocate(PAGE, ignore, PageManager::Placement::Apart);
    EXPECT_TRUE(page) << page.error().to_string();
    return page->get_page_number().page_index;
  };
  EXPECT_EQ(alloc_indexes(*s.pm, 2), (std::vector<uint32_t>{48, 49}));
  EXPECT_EQ(apart(), 1u);
  EXPECT_EQ(apart(), 19u);
  EXPECT_EQ(apart(), 23u);
  EXPECT_EQ(alloc_indexes(*s.pm, 1), (std::vector<uint32_t>{50}));
  EXPECT_EQ(apart(), 28u);
  // Only the extent's next page is left free on its own.
  EXPECT_EQ(apart(), 51u);
  EXPECT_EQ(alloc_indexes(*s.pm, 1), (std::vector<uint32_t>{52}));
  int writes = s.counters->writes;
  ASSERT_TRUE(commit(*s.pm, 3));
  // The header, the extent's run 48-52 and the four gaps.
  EXPECT_EQ(s.counters->writes - writes, 6);
}

// A file of 64 pages, every one in use, then the odd pages of [1, `last_freed`] freed: free
// space that lies in single pages only.
void fill_then_free_odd_pages(Store& s, uint32_t last_freed) {
  s.assemble(trailing_only(64));
  const uint64_t len = s.file->size();
  // The extents take pages 2-63; page 1, beside the region tracker, is the last lone page.
  ASSERT_EQ(alloc_indexes(*s.pm, 62).front(), 16u);
  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  {
    auto last = s.pm->allocate(PAGE, ignore, PageManager::Placement::Apart);
    ASSERT_TRUE(last) << last.error().to_string();
    ASSERT_EQ(last->get_page_number().page_index, 1u);
  }
  ASSERT_TRUE(commit(*s.pm, 1));
  ASSERT_EQ(s.file->size(), len);
  for (uint32_t i = 1; i <= last_freed; i += 2) s.pm->free(PageNumber(0, i, 0), ignore);
  ASSERT_TRUE(commit(*s.pm, 2));
}

// Once the free space has come apart into single pages, a transaction that took them would write
// each page as a run of its own, and the pages it frees later would be as scattered: such a file
// never gets its runs back. While those pages are a small part of the file it grows instead, and
// the transaction's pages lie together in the new space; the lone pages still take the copies of
// long-standing pages.
TEST(PageManagerPagesTest, AFileWhoseFewFreePagesLieApartGrowsForAnExtent) {
  Store s;
  fill_then_free_odd_pages(s, 15);  // 8 lone pages of 64
  const uint64_t before = s.file->size();
  EXPECT_EQ(alloc_indexes(*s.pm, 4), (std::vector<uint32_t>{64, 65, 66, 67}));
  EXPECT_GT(s.file->size(), before);
  {
    PageTrackerState ignore(PageTrackerState::Mode::Ignore);
    auto apart = s.pm->allocate(PAGE, ignore, PageManager::Placement::Apart);
    ASSERT_TRUE(apart) << apart.error().to_string();
    EXPECT_EQ(apart->get_page_number().page_index, 1u);
  }
  ASSERT_TRUE(commit(*s.pm, 3));
}

// The growth is bounded by a share of the file: where the lone pages are many, or the disk has
// no room, they are taken as they lie and the commit goes through.
TEST(PageManagerPagesTest, ManyLonePagesOrAFullDiskTakeTheLonePages) {
  for (bool full_disk : {false, true}) {
    SCOPED_TRACE(full_disk ? "full disk" : "many lone pages");
    Store s;
    fill_then_free_odd_pages(s, full_disk ? 7 : 63);
    const uint64_t before = s.file->size();
    if (full_disk) s.counters->device_bytes = before;
    EXPECT_EQ(alloc_indexes(*s.pm, 3), (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(s.file->size(), before);
    EXPECT_TRUE(commit(*s.pm, 3));
  }
}

// A new page's buffer answers "uncommitted" without a lookup only for its own transaction: never
// once it is committed or rolled back, nor for a holder of the image of a page freed again.
TEST(PageManagerPagesTest, TheMarkOfANewPageEndsWithItsTransaction) {
  Store s;
  s.assemble(trailing_only(64));
  auto ref = [&](PageNumber p) {
    auto page = s.pm->get_page(p);
    EXPECT_TRUE(page) << page.error().to_string();
    return std::move(*page);
  };
  PageNumber committed = alloc_page(*s.pm);
  PageRef held_committed = ref(committed);
  EXPECT_TRUE(s.pm->uncommitted(held_committed));
  ASSERT_TRUE(commit(*s.pm, 1));
  EXPECT_FALSE(s.pm->uncommitted(held_committed));
  EXPECT_FALSE(s.pm->uncommitted(ref(committed)));

  PageNumber rolled_back = alloc_page(*s.pm);
  PageRef held_rolled_back = ref(rolled_back);
  ASSERT_TRUE(s.pm->rollback_uncommitted());
  EXPECT_FALSE(s.pm->uncommitted(held_rolled_back));

  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  PageNumber reused = alloc_page(*s.pm);
  PageRef held_freed = ref(reused);
  ASSERT_TRUE(s.pm->free_if_uncommitted(reused, ignore));
  EXPECT_FALSE(s.pm->uncommitted(held_freed));
  EXPECT_EQ(alloc_page(*s.pm), reused);
  EXPECT_TRUE(s.pm->uncommitted(ref(reused)));
  EXPECT_FALSE(s.pm->uncommitted(ref(committed)));

  // The same held through a spill to the file and back through the read cache.
  ASSERT_TRUE(s.pm->storage().flush_write_buffer());
  EXPECT_TRUE(s.pm->uncommitted(ref(reused)));
  ASSERT_TRUE(commit(*s.pm, 2));
  EXPECT_FALSE(s.pm->uncommitted(ref(reused)));
}

TEST(PageManagerPagesTest, PageOutsideTheFileIsCorruptionNotAnIoFailure) {
  Store s;
  s.assemble(trailing_only(64));
  for (PageNumber bad : {PageNumber(3, 0, 0), PageNumber(0, 64, 0), PageNumber(0, 0, 7)}) {
    auto r = s.pm->get_page(bad);
    ASSERT_FALSE(r) << bad.to_string();
    EXPECT_TRUE(r.error().is_corrupted()) << r.error().to_string();
  }
  EXPECT_FALSE(s.pm->io_failed());
  EXPECT_FALSE(s.pm->mark_allocated(PageNumber(0, 0, 0)));  // the tracker page is in use
  EXPECT_FALSE(s.pm->mark_allocated(PageNumber(9, 0, 0)));
}

TEST(PageManagerGrowthTest, PartialRegionDoublesItsDataSize) {
  Store s;
  s.assemble(trailing_only(256));
  // Page 0 holds the region tracker; page 1, left alone beside it, is kept for the copies of
  // long-standing pages: the 255th single page grows the file.
  for (int i = 0; i < 254; ++i) alloc_page(*s.pm);
  EXPECT_EQ(s.file->size(), uint64_t{PAGE} * (1 + 130 + 256));
  alloc_page(*s.pm);
  EXPECT_EQ(s.file->size(), uint64_t{PAGE} * (1 + 130 + 512));
  EXPECT_EQ(s.pm->layout().trailing_region()->num_pages, 512u);
}

TEST(PageManagerGrowthTest, FullRegionsGrowByWholeRegions) {
  const uint32_t cap = 64;
  const uint32_t hp = compute_region_header_pages(PAGE, cap);
  const uint64_t region = uint64_t{PAGE} * (hp + cap);
  struct Case {
    std::string name;
    DatabaseLayout layout;
    uint8_t order;
    uint64_t grown_len;
  };
  std::vector<Case> cases = {
      {"full regions only", full_regions(2, cap), 0, PAGE + 3 * region},
      {"trailing with room", full_regions(1, cap, 16), 3, PAGE + 2 * region},
      {"trailing without room", full_regions(1, cap, 60), 1, PAGE + 3 * region},
  };
  for (const auto& c : cases) {
    Store s;
    s.assemble(c.layout);
    // Use up every block of the requested order.
    PageTrackerState ignore(PageTrackerState::Mode::Ignore);
    uint64_t before = s.file->size();
    while (s.file->size() == before) ASSERT_TRUE(s.pm->allocate(PAGE << c.order, ignore));
    EXPECT_EQ(s.file->size(), c.grown_len) << c.name;
    EXPECT_EQ(s.pm->layout().len(), c.grown_len) << c.name;
  }
}

// A large file grows by an eighth (at most a gibibyte), never less than twice the block asked
// for, and the new space always holds an aligned block of that order: in the room left at the end
// of the last region, or at the start of a new one.
TEST(PageManagerGrowthTest, LargeFilesGrowByAnEighthAndTheNewSpaceHoldsTheBlock) {
  auto header = [](uint32_t capacity, uint32_t full, uint32_t trailing) {
    DatabaseHeader h;
    h.page_size = PAGE;
    h.region_max_data_pages = capacity;
    h.full_region_count = full;
    h.trailing_region_pages = trailing;
    return h;
  };
  // An aligned block of 2^order pages lies in pages [from, to) of one region.
  auto holds = [](uint64_t from, uint64_t to, uint8_t order) {
    uint64_t block = uint64_t{1} << order;
    return (from + block - 1) / block * block + block <= to;
  };
  // Data pages of region r in a layout (0 past its end).
  auto region_pages = [](const DatabaseLayout& l, uint32_t r) -> uint64_t {
    if (r < l.full_region_count()) return l.full_region_layout().num_pages;
    if (r == l.full_region_count() && l.trailing_region()) return l.trailing_region()->num_pages;
    return 0;
  };
  const uint64_t gib = uint64_t{1} << 30;
  const uint32_t big = 1u << 20;  // 4 GiB regions
  struct Case {
    std::string name;
    DatabaseHeader h;
    uint8_t order;
    uint64_t grown;
  };
  std::vector<Case> cases = {
      {"one GiB grows by an eighth", header(big, 0, big / 4), 0, gib + gib / 8},
      {"large regions grow by at most a GiB", header(big, 3, 0), 0, 13 * gib},
      {"trailing region grows by a GiB", header(big, 2, big / 2), 4, 10 * gib + gib},
      {"a large block gets twice its size", header(big, 0, 1u << 15), 16,
       (128ull << 20) + (512ull << 20)},
      {"the step may fill a region past its end", header(big, 0, big - 8), 0,
       (4 * gib - 8 * PAGE) / 8 * 9},
  };
  for (const auto& c : cases) EXPECT_EQ(grown_usable_bytes(c.h, c.order), c.grown) << c.name;

  // Property over region ends: growth is bounded and leaves room for the block.
  for (uint32_t capacity : {1u << 15, 1u << 17, big}) {
    for (uint8_t order : {uint8_t{0}, uint8_t{3}, uint8_t{10}, uint8_t{14}}) {
      if ((uint64_t{1} << order) > capacity) continue;
      for (uint32_t full : {0u, 1u, 5u}) {
        for (uint64_t room : {0ull, 1ull, 7ull, 1ull << order, (3ull << order) / 2 + 3,
                              (2ull << order) + 1, 4096ull, capacity / 2 + 0ull}) {
          if (room >= capacity) continue;
          uint32_t trailing = room == 0 ? 0 : capacity - static_cast<uint32_t>(room);
          DatabaseHeader h = header(capacity, full, trailing);
          uint64_t usable = (uint64_t{full} * capacity + trailing) * PAGE;
          if (usable < GROWTH_STEP_FROM) continue;
          uint64_t grown = grown_usable_bytes(h, order);
          std::string what = std::to_string(capacity) + "/" + std::to_string(full) + "/" +
                             std::to_string(trailing) + " order " + std::to_string(order);
          uint64_t block_bytes = uint64_t{PAGE} << order;
          ASSERT_GE(grown, usable + 2 * block_bytes) << what;
          ASSERT_LE(grown, usable + std::max(MAX_GROWTH_STEP, 3 * block_bytes)) << what;
          DatabaseLayout before = DatabaseLayout::calculate(usable, capacity, PAGE);
          DatabaseLayout after = DatabaseLayout::calculate(grown, capacity, PAGE);
          // The pages the growth adds to region r are [pages before, pages after).
          bool fits = false;
          for (uint32_t r = 0; r < after.num_regions(); ++r) {
            fits = fits || holds(region_pages(before, r), region_pages(after, r), order);
          }
          EXPECT_TRUE(fits) << what;
        }
      }
    }
  }
}

// A full disk refuses the growth: the allocation fails, layout, file and allocator are as they
// were, and the page store goes on (the next growth is tried again).
TEST(PageManagerGrowthTest, RefusedGrowthKeepsTheLayoutAndTheStoreUsable) {
  Store s;
  s.assemble(trailing_only(2));  // page 0 holds the tracker, page 1 is free
  alloc_page(*s.pm);
  uint64_t file_len = s.file->size();
  s.counters->device_bytes = file_len;
  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  auto r = s.pm->allocate(PAGE, ignore);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "I/O error: No space left on device (os error 28)");
  EXPECT_FALSE(s.pm->needs_recovery());
  EXPECT_FALSE(s.pm->io_failed());
  EXPECT_EQ(s.pm->layout().trailing_region()->num_pages, 2u);
  EXPECT_EQ(s.file->size(), file_len);
  ASSERT_TRUE(commit(*s.pm, 1));
  s.counters->device_bytes = ~uint64_t{0};
  auto again = s.pm->allocate(PAGE, ignore);
  ASSERT_TRUE(again) << again.error();
  EXPECT_GT(s.file->size(), file_len);
}

// A device without room for the usual growth (the region doubled) still gives the least growth
// that holds the block asked for: the end of the region rounded up to the block, plus the block.
TEST(PageManagerGrowthTest, ANearlyFullDeviceGetsTheLeastGrowthThatHoldsTheBlock) {
  Store s;
  s.assemble(trailing_only(6));
  s.counters->device_bytes = trailing_only(12).len();
  // Pages 1-5: the region is full. The device has no room to grow it for a run of single pages,
  // so the last of them takes the lone page 1.
  for (int i = 0; i < 5; ++i) alloc_page(*s.pm);
  EXPECT_EQ(s.file->size(), trailing_only(6).len());
  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  auto page = s.pm->allocate(4 * PAGE, ignore);  // order 2: pages 8-11
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->get_page_number(), PageNumber(0, 2, 2));
  EXPECT_EQ(s.pm->layout().trailing_region()->num_pages, 12u);
  EXPECT_EQ(s.file->size(), trailing_only(12).len());
  EXPECT_FALSE(s.pm->io_failed());

  // Not even that fits: refused as before, nothing changed.
  auto refused = s.pm->allocate(8 * PAGE, ignore);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "I/O error: No space left on device (os error 28)");
  EXPECT_EQ(s.file->size(), trailing_only(12).len());
  EXPECT_FALSE(s.pm->needs_recovery());
}

// A growth that fails in any other way (the file's length is then unknown) stops every later write
// until the database is opened again.
TEST(PageManagerGrowthTest, FailedGrowthOfUnknownOutcomeSetsNeedsRecovery) {
  Store s;
  s.assemble(trailing_only(2));
  alloc_page(*s.pm);
  s.counters->fail_len_at = s.counters->len + 2;  // the length after the failed growth
  s.counters->fail_grow_at = s.counters->grows + 1;
  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  ASSERT_FALSE(s.pm->allocate(PAGE, ignore));
  EXPECT_TRUE(s.pm->needs_recovery());
  auto again = s.pm->allocate(PAGE, ignore);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), PREVIOUS_IO);
}

TEST(PageManagerCommitTest, OneSyncForOnePhaseTwoForTwoPhase) {
  Store s;
  s.assemble(trailing_only(64));
  alloc_page(*s.pm);
  int before = s.syncs();
  ASSERT_TRUE(commit(*s.pm, 1, false));
  EXPECT_EQ(s.syncs() - before, 1);
  EXPECT_EQ(s.file->snapshot()[9] & 0x04, 0);

  alloc_page(*s.pm);
  before = s.syncs();
  ASSERT_TRUE(commit(*s.pm, 2, true));
  EXPECT_EQ(s.syncs() - before, 2);
  EXPECT_EQ(s.file->snapshot()[9] & 0x04, 0x04);
}

TEST(PageManagerCommitTest, SlotsAlternate) {
  Store s;
  s.assemble(trailing_only(64));
  uint8_t start = s.pm->header_snapshot().primary_slot;
  ASSERT_TRUE(commit(*s.pm, 1));
  ASSERT_TRUE(commit(*s.pm, 2));
  auto h = DatabaseHeader::decode(s.file->snapshot())->first;
  EXPECT_EQ(h.primary_slot, start);
  EXPECT_EQ(h.primary().transaction_id, TransactionId(2));
  EXPECT_EQ(h.secondary().transaction_id, TransactionId(1));
  EXPECT_EQ(h.primary().data_root->length, 2u);
  EXPECT_EQ(*s.pm->get_last_committed_transaction_id(), TransactionId(2));
}

// The k-th backend call of a kind fails during a commit: the commit reports it, the page manager
// needs recovery, and every later file operation is refused until reopen.
TEST(PageManagerCommitTest, FaultInjection) {
  struct Case {
    std::string name;
    bool two_phase;
    int write_k;
    int sync_k;
    std::string error;
  };
  const std::string eio = "I/O error: Input/output error (os error 5)";
  std::vector<Case> cases = {
      {"first write", false, 1, 0, eio},          {"second write", false, 2, 0, eio},
      {"one-phase sync", false, 0, 1, eio},       {"two-phase first sync", true, 0, 1, eio},
      {"two-phase second sync", true, 0, 2, eio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.assemble(trailing_only(64));
    ASSERT_TRUE(commit(*s.pm, 1));
    PageNumber committed = alloc_page(*s.pm);
    ASSERT_TRUE(commit(*s.pm, 2));
    s.pm->storage().clear_read_cache();
    alloc_page(*s.pm);
    if (c.write_k) s.counters->fail_write_at = s.counters->writes + c.write_k;
    if (c.sync_k) s.counters->fail_sync_at = s.counters->syncs + c.sync_k;
    auto r = commit(*s.pm, 3, c.two_phase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_TRUE(s.pm->needs_recovery());
    EXPECT_TRUE(s.pm->io_failed());
    EXPECT_EQ(*s.pm->get_last_committed_transaction_id(), TransactionId(2));

    auto read = s.pm->get_page(committed);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), PREVIOUS_IO);
    EXPECT_EQ(s.pm->begin_writable().error().to_string(), PREVIOUS_IO);

    // Dropping the page manager writes nothing more: the next open repairs.
    int writes = s.counters->writes;
    s.pm.reset();
    EXPECT_EQ(s.counters->writes, writes);
  }
}

TEST(PageManagerCommitTest, CachedPagesAreStillServedAfterAFailure) {
  Store s;
  s.assemble(trailing_only(64));
  PageNumber p = alloc_page(*s.pm);
  ASSERT_TRUE(commit(*s.pm, 1));
  ASSERT_TRUE(s.pm->get_page(p));  // now cached
  s.counters->fail_sync_at = s.counters->syncs + 1;
  ASSERT_FALSE(commit(*s.pm, 2));
  EXPECT_TRUE(s.pm->get_page(p));
}

TEST(PageManagerCommitTest, ShrinkRules) {
  const uint32_t cap = 64;
  const uint32_t hp = compute_region_header_pages(PAGE, cap);
  struct Case {
    std::string name;
    DatabaseLayout layout;
    uint32_t keep_pages;  // pages in use from the start of region 0 (the tracker page included)
    uint64_t len_after;
  };
  std::vector<Case> cases = {
      {"60 of 100 free", trailing_only(100), 40, uint64_t{PAGE} * (1 + 130 + 70)},
      {"40 of 100 free", trailing_only(100), 60, uint64_t{PAGE} * (1 + 130 + 100)},
      {"second region free", full_regions(2, cap), 64, uint64_t{PAGE} * (1 + hp + cap)},
      // 63 free pages at the end of the only region: half of them go.
      {"single region nearly free", full_regions(1, cap), 1, uint64_t{PAGE} * (1 + hp + 33)},
      {"nothing free", full_regions(1, cap), 64, uint64_t{PAGE} * (1 + hp + cap)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.assemble(c.layout);
    for (uint32_t i = 1; i < c.keep_pages; ++i) ASSERT_TRUE(s.pm->mark_allocated({0, i, 0}));
    ASSERT_TRUE(commit(*s.pm, 1));
    EXPECT_EQ(s.file->size(), c.len_after);
    EXPECT_EQ(s.pm->layout().len(), c.len_after);
    auto h = DatabaseHeader::decode(s.file->snapshot())->first;
    EXPECT_EQ(h.layout().len(), c.len_after);
  }
}

TEST(PageManagerCommitTest, RollbackGivesBackUncommittedPages) {
  Store s;
  s.assemble(trailing_only(64));
  PageNumber kept = alloc_page(*s.pm);
  ASSERT_TRUE(commit(*s.pm, 1));
  std::vector<PageNumber> dropped;
  for (int i = 0; i < 5; ++i) dropped.push_back(alloc_page(*s.pm, PAGE << (i % 3)));
  int writes = s.counters->writes;
  ASSERT_TRUE(s.pm->rollback_uncommitted());
  for (PageNumber p : dropped) {
    EXPECT_FALSE(s.pm->is_allocated(p));
    EXPECT_FALSE(s.pm->uncommitted(p));
  }
  EXPECT_TRUE(s.pm->is_allocated(kept));
  ASSERT_TRUE(s.pm->storage().flush_write_buffer());
  EXPECT_EQ(s.counters->writes, writes);
  EXPECT_EQ(alloc_page(*s.pm), dropped[0]);
}

// A store whose commits neither grow nor shrink the file: one-phase commits wait for a group sync.
void assemble_settled(Store& s) {
  s.assemble(trailing_only(64));
  for (uint32_t i = 1; i < 48; ++i) ASSERT_TRUE(s.pm->mark_allocated({0, i, 0}));
}

// A settled store where commit 1 is durable and commit 2 was made without waiting for its sync;
// gives the root commit 2 named, for the commits a test makes next.
BtreeRoot commit_waiting_for_its_sync(Store& s) {
  assemble_settled(s);
  EXPECT_TRUE(commit(*s.pm, 1));
  alloc_page(*s.pm);
  BtreeRoot root{PageNumber(0, 1, 0), Checksum(2, 2), 2};
  EXPECT_TRUE(s.pm->commit(root, std::nullopt, std::nullopt, TransactionId(2), false));
  return root;
}

// A committer's sync fails while the writer is at work on the next transaction, built on the
// commit that sync would have made durable. Whatever the writer then does is refused: readers stay
// on the last durable commit, and nothing is given back to an allocator state left to the repair.
TEST(PageManagerSyncFailureTest, TheWriterAtWorkWhenASyncFailsIsRefused) {
  enum class Then { OnePhaseCommit, TwoPhaseCommit, Rollback };
  const std::pair<std::string, Then> cases[] = {{"one-phase commit", Then::OnePhaseCommit},
                                                {"two-phase commit", Then::TwoPhaseCommit},
                                                {"rollback", Then::Rollback}};
  for (const auto& [name, then] : cases) {
    SCOPED_TRACE(name);
    Store s;
    const BtreeRoot root = commit_waiting_for_its_sync(s);
    PageNumber pending = alloc_page(*s.pm);  // the next writer's page

    s.counters->fail_sync_at = s.counters->syncs + 1;
    auto synced = s.pm->wait_durable(TransactionId(2));
    ASSERT_FALSE(synced);
    EXPECT_TRUE(synced.error().is_io());
    EXPECT_EQ(*s.pm->get_last_committed_transaction_id(), TransactionId(1));

    Status<StorageError> r;
    if (then == Then::Rollback) {
      r = s.pm->rollback_uncommitted();
    } else {
      r = s.pm->commit(root, std::nullopt, std::nullopt, TransactionId(3),
                       then == Then::TwoPhaseCommit);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), PREVIOUS_IO);
    EXPECT_EQ(*s.pm->get_last_committed_transaction_id(), TransactionId(1));
    EXPECT_EQ(s.pm->durable_transaction_id(), TransactionId(1));
    EXPECT_TRUE(s.pm->is_allocated(pending));
  }
}

// A commit that runs alone first makes the commits written before it durable; when that sync
// fails, readers go back to the last durable commit, as they do when a committer's sync fails.
TEST(PageManagerSyncFailureTest, AFailedSyncBeforeACommitThatRunsAloneWithdrawsTheEarlierCommit) {
  Store s;
  const BtreeRoot root = commit_waiting_for_its_sync(s);
  EXPECT_EQ(*s.pm->get_last_committed_transaction_id(), TransactionId(2));
  ASSERT_EQ(s.pm->durable_transaction_id(), TransactionId(1));
  alloc_page(*s.pm);

  s.counters->fail_sync_at = s.counters->syncs + 1;
  auto r = s.pm->commit(root, std::nullopt, std::nullopt, TransactionId(3), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(*s.pm->get_last_committed_transaction_id(), TransactionId(1));
  EXPECT_EQ(s.pm->header_snapshot().primary().transaction_id, TransactionId(1));
  // The committer of 2 gets the sync's error.
  auto waited = s.pm->wait_durable(TransactionId(2));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is_io());
}

// The writer's pages reach the file, then a committer's sync fails, then the writer would make its
// commit the latest: it must not, or readers would be back on a commit built on a lost one.
TEST(PageManagerSyncFailureTest, ACommitWrittenBeforeASyncFailedIsNotPublishedAfterIt) {
  Store s;
  const BtreeRoot root = commit_waiting_for_its_sync(s);
  alloc_page(*s.pm);  // commit 3 writes this one page, in one backend write

  s.counters->pause_write_at = s.counters->writes + 1;
  Status<StorageError> third;
  std::thread writer(
      [&] { third = s.pm->commit(root, std::nullopt, std::nullopt, TransactionId(3), false); });
  s.counters->wait_for_paused_write();
  s.counters->fail_sync_at = s.counters->syncs + 1;
  auto synced = s.pm->wait_durable(TransactionId(2));
  s.counters->resume_write();
  writer.join();

  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().is_io());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().to_string(), PREVIOUS_IO);
  EXPECT_EQ(*s.pm->get_last_committed_transaction_id(), TransactionId(1));
  EXPECT_FALSE(s.pm->wait_durable(TransactionId(3)));
}

// The writer's pages do not reach the file: no sync can succeed after that, so the commit written
// before it is withdrawn at once, and its committer gets the write's error.
TEST(PageManagerSyncFailureTest, ARefusedWriteWithdrawsTheCommitsWaitingForTheirSync) {
  Store s;
  const BtreeRoot root = commit_waiting_for_its_sync(s);
  alloc_page(*s.pm);

  s.counters->fail_write_at = s.counters->writes + 1;
  auto r = s.pm->commit(root, std::nullopt, std::nullopt, TransactionId(3), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  EXPECT_EQ(*s.pm->get_last_committed_transaction_id(), TransactionId(1));
  auto waited = s.pm->wait_durable(TransactionId(2));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is_io()) << waited.error();
}

TEST(PageManagerRecoveryTest, EndRepairSyncFailures) {
  // The rebuilt allocator state is synced before the header that declares it valid. A failure
  // there leaves the repair pending; a failure of the final header sync does not, since the
  // header on disk either still asks for recovery or is already the clean one.
  struct Case {
    int failing_sync;
    bool still_needs_recovery;
  } cases[] = {{1, true}, {2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_sync);
    Store s;
    { ASSERT_TRUE(s.open()); }
    auto bytes = s.file->snapshot();
    bytes[9] |= 0x02;
    s.file->replace(bytes);
    auto pm = s.open();
    ASSERT_TRUE(pm);
    ASSERT_TRUE((*pm)->needs_recovery());
    s.counters->fail_sync_at = s.counters->syncs + c.failing_sync;
    auto r = (*pm)->end_repair();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io());
    EXPECT_EQ((*pm)->needs_recovery(), c.still_needs_recovery);
  }
}

TEST(PageManagerRecoveryTest, EndRepairWritesACleanHeader) {
  Store s;
  { ASSERT_TRUE(s.open()); }
  auto bytes = s.file->snapshot();
  bytes[9] |= 0x02;
  s.file->replace(bytes);
  {
    auto pm = s.open();
    ASSERT_TRUE(pm);
    ASSERT_TRUE((*pm)->end_repair());
    EXPECT_FALSE((*pm)->needs_recovery());
    EXPECT_FALSE(DatabaseHeader::decode(s.file->snapshot())->first.recovery_required);
    (*pm)->close();
  }
  PageStoreOpenInfo info;
  auto pm = s.open({}, &info);
  ASSERT_TRUE(pm) << pm.error().to_string();
  EXPECT_FALSE(info.needs_recovery);
}

}  // namespace
}  // namespace nimbat::tarn
