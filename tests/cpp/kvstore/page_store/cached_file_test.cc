#include "kvstore/tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kvstore/page_store/test_backends.h"
#include "kvstore/tree_store/page_store/flat_table.h"

namespace nimbat::tarn {
namespace {

using testing::BackendCounters;
using testing::counting_memory_backend;

constexpr uint64_t PAGE = 4096;

class CachedFileTest : public ::testing::Test {
 protected:
  void SetUp() override { make(CachedFile::DEFAULT_MAX_READ_CACHE_BYTES, 64 * PAGE); }

  void make(uint64_t read_budget, uint64_t write_budget) {
    file_ = std::make_shared<MemoryFile>();
    std::vector<uint8_t> bytes(64 * PAGE);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / PAGE + 1);
    file_->replace(bytes);
    counters_ = std::make_shared<BackendCounters>();
    cached_ = std::make_unique<CachedFile>(counting_memory_backend(file_, counters_), PAGE,
                                           read_budget, write_budget);
  }

  std::shared_ptr<MemoryFile> file_;
  std::shared_ptr<BackendCounters> counters_;
  std::unique_ptr<CachedFile> cached_;
};

// The caches' table under heavy collisions (a hash whose few homes are the last slots, so
// every cluster wraps around the end of the slot array): after every insert and erase it holds
// exactly what a map holds, and erasing from the middle of a cluster keeps every later member
// findable.
TEST(FlatTableTest, MatchesAMapUnderCollisions) {
  struct FewHomes {
    size_t operator()(uint64_t key) const { return ~size_t{0} - (key % 5) * 3; }
  };
  FlatTable<uint64_t, FewHomes> table;
  std::map<uint64_t, uint64_t> model;
  std::mt19937_64 rng(11);
  for (int step = 0; step < 20000; ++step) {
    uint64_t key = rng() % 300;
    if (rng() % 3 == 0) {
      uint64_t out = 0;
      bool erased = table.erase(key, &out);
      auto it = model.find(key);
      ASSERT_EQ(erased, it != model.end()) << "step " << step;
      if (erased) {
        EXPECT_EQ(out, it->second);
        model.erase(it);
      }
    } else {
      auto [value, inserted] = table.try_emplace(key, step);
      ASSERT_EQ(inserted, model.emplace(key, step).second) << "step " << step;
      EXPECT_EQ(*value, model[key]);
    }
    ASSERT_EQ(table.size(), model.size());
    if (step % 500 == 0) {
      for (uint64_t k = 0; k < 300; ++k) {
        const uint64_t* found = table.find(k);
        auto it = model.find(k);
        ASSERT_EQ(found != nullptr, it != model.end()) << "key " << k << " step " << step;
        if (found) {
          EXPECT_EQ(*found, it->second);
        }
      }
      size_t visited = 0;
      table.for_each([&](uint64_t k, uint64_t& v) {
        ++visited;
        EXPECT_EQ(model.at(k), v);
      });
      EXPECT_EQ(visited, model.size());
    }
  }
  EXPECT_EQ(table.find(FlatTable<uint64_t, FewHomes>::EMPTY_KEY), nullptr);
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.find(7), nullptr);
}

TEST_F(CachedFileTest, SecondReadIsServedFromTheCacheWithoutACopy) {
  auto a = cached_->read(3 * PAGE, PAGE, false);
  auto b = cached_->read(3 * PAGE, PAGE, false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(counters_->reads, 1);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->bytes()[0], 4);
  EXPECT_EQ(cached_->read_cache_bytes(), PAGE);
}

TEST_F(CachedFileTest, WriteTakesThePageOutOfTheReadCache) {
  ASSERT_TRUE(cached_->read(2 * PAGE, PAGE, false));
  {
    auto w = cached_->write(2 * PAGE, PAGE, false);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->memory()[0], 3);  // the cached bytes
    EXPECT_FALSE(cached_->in_read_cache(2 * PAGE));
    EXPECT_EQ(cached_->read_cache_bytes(), 0u);
    w->memory_mut()[0] = 0xAB;
  }
  // Not yet in the file, but readers of the write path see it.
  EXPECT_EQ(file_->snapshot()[2 * PAGE], 3);
  auto r = cached_->read(2 * PAGE, PAGE, false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->bytes()[0], 0xAB);
  ASSERT_TRUE(cached_->flush_write_buffer());
  EXPECT_EQ(file_->snapshot()[2 * PAGE], 0xAB);
  EXPECT_TRUE(cached_->in_read_cache(2 * PAGE));
  EXPECT_EQ(cached_->write_buffer_bytes(), 0u);
}

TEST_F(CachedFileTest, OverwriteGivesZerosAndPlainWriteGivesTheFileBytes) {
  {
    auto w = cached_->write(5 * PAGE, PAGE, true);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->memory()[0], 0);
  }
  {
    auto w = cached_->write(6 * PAGE, PAGE, false);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->memory()[0], 7);
  }
  EXPECT_EQ(cached_->write_buffer_bytes(), 2 * PAGE);
}

// A reader that still holds a cached image must not see it change when the page is taken for
// writing.
TEST_F(CachedFileTest, WriterNeverChangesBytesAReaderHolds) {
  auto held = cached_->read(1 * PAGE, PAGE, false);
  ASSERT_TRUE(held);
  auto w = cached_->write(1 * PAGE, PAGE, false);
  ASSERT_TRUE(w);
  w->memory_mut()[0] = 0x55;
  EXPECT_EQ((*held)->bytes()[0], 2);
}

// Holders on several threads share one buffer; the last one to let go frees it, and a block that
// comes back from the pool starts as a new buffer (no checked layout, the bytes asked for).
TEST(SharedPageBufferTest, CountsHoldersAcrossThreadsAndRecyclesBlocksClean) {
  std::vector<uint8_t> bytes(PAGE, 0xAB);
  SharedPageBuffer buffer = SharedPageBuffer::copy_of(std::span<const uint8_t>(bytes));
  buffer->set_checked_layout(9);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&buffer] {
      for (int i = 0; i < 10000; ++i) {
        SharedPageBuffer copy = buffer;
        SharedPageBuffer moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(moved->bytes()[PAGE - 1], 0xAB);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(buffer.use_count(), 1);

  SharedPageBuffer copy = SharedPageBuffer::copy_of(*buffer);
  EXPECT_EQ(copy->checked_layout(), 9u);
  EXPECT_NE(copy->bytes().data(), buffer->bytes().data());
  buffer.reset();
  EXPECT_EQ(buffer.use_count(), 0);
  copy.reset();

  for (int i = 0; i < 4; ++i) {
    SharedPageBuffer fresh = SharedPageBuffer::zeroed(PAGE);
    EXPECT_EQ(fresh.use_count(), 1);
    EXPECT_EQ(fresh->checked_layout(), 0u);
    EXPECT_EQ(fresh->bytes()[0], 0);
    EXPECT_EQ(fresh->bytes()[PAGE - 1], 0);
  }
}

// Buffers of every pooled length, made and dropped on several threads in a shuffled order,
// never share bytes: each keeps the pattern written into it, on a cache-line boundary, across the
// many slabs of blocks they fill.
TEST(SharedPageBufferTest, BuffersNeverOverlapWhileMadeAndDroppedAcrossThreads) {
  const std::vector<size_t> lengths = {512, 4096, 65536};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &lengths] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<std::pair<SharedPageBuffer, uint8_t>> live;
      auto make = [&](size_t len) {
        SharedPageBuffer b = SharedPageBuffer::uninitialized(len);
        const auto mark = static_cast<uint8_t>(rng());
        std::memset(b->mutable_bytes().data(), mark, len);
        live.emplace_back(std::move(b), mark);
      };
      for (int round = 0; round < 3; ++round) {
        for (size_t len : lengths) {
          for (int i = 0; i < (len == 65536 ? 100 : 800); ++i) make(len);
        }
        std::shuffle(live.begin(), live.end(), rng);
        live.resize(live.size() / 2);
      }
      for (const auto& [b, mark] : live) {
        const auto bytes = b->bytes();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 64, 0u);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), mark),
                  static_cast<std::ptrdiff_t>(bytes.size()));
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Memory of dropped buffers goes back to the system beyond a bounded reserve: a cache that once
// held many pages does not keep their memory after it lets them go.
TEST(SharedPageBufferTest, DroppedBuffersGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds hold freed memory in quarantine";
#endif
  auto resident_bytes = [] {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  };
  constexpr uint64_t MIB = uint64_t{1} << 20;
  const uint64_t before = resident_bytes();
  {
    std::vector<SharedPageBuffer> held;
    for (int i = 0; i < 131072; ++i) held.push_back(SharedPageBuffer::zeroed(PAGE));  // 512 MiB
    EXPECT_GT(resident_bytes(), before + 400 * MIB);
  }
  // The reserve (256 MiB for pages of one size) stays for the next cache to take.
  EXPECT_LT(resident_bytes(), before + 304 * MIB);
}

// Changes a page of the write buffer: its first byte becomes `mark`.
void change_page(CachedFile& cached, uint64_t page, uint8_t mark) {
  auto w = cached.write(page * PAGE, PAGE, true);
  ASSERT_TRUE(w);
  w->memory_mut()[0] = mark;
}

// Past its own budget the write buffer takes the read cache's unused budget, then clean pages
// give way down to a quarter of the read budget; no changed page is written before that.
TEST_F(CachedFileTest, ChangedPagesTakeTheReadBudgetBeforeAnyIsWritten) {
  make(8 * PAGE, 4 * PAGE);
  for (uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(cached_->read(i * PAGE, PAGE, false));
  EXPECT_EQ(cached_->read_cache_bytes(), 8 * PAGE);
  for (uint64_t i = 0; i < 4; ++i) change_page(*cached_, 10 + i, 0xC0);
  EXPECT_EQ(cached_->read_cache_bytes(), 8 * PAGE);

  change_page(*cached_, 14, 0xC0);
  EXPECT_EQ(cached_->read_cache_bytes(), 2 * PAGE);
  for (uint64_t i = 15; i < 20; ++i) change_page(*cached_, i, 0xC0);
  EXPECT_EQ(cached_->write_buffer_bytes(), 10 * PAGE);
  EXPECT_EQ(counters_->writes, 0);
  EXPECT_EQ(counters_->reads, 8);
}

// Beyond both budgets a batch of the least recently used changed pages (an eighth of the write
// budget) goes to the file early, sorted by offset and each contiguous run in one call, and
// leaves the write buffer.
TEST_F(CachedFileTest, ATransactionLargerThanBothBudgetsSpillsInContiguousRuns) {
  make(4 * PAGE, 32 * PAGE);
  // The four oldest changes are pages 0 to 3, not in offset order.
  std::vector<uint64_t> order = {3, 1, 2, 0};
  for (uint64_t i = 10; i < 42; ++i) order.push_back(i);
  for (uint64_t page : order) change_page(*cached_, page, static_cast<uint8_t>(0x80 + page));
  ASSERT_EQ(cached_->write_buffer_bytes(), 36 * PAGE);
  EXPECT_EQ(counters_->writes, 0);

  change_page(*cached_, 50, 0xFF);
  EXPECT_EQ(counters_->writes, 1);
  EXPECT_EQ(cached_->write_buffer_bytes(), 33 * PAGE);
  auto bytes = file_->snapshot();
  for (uint64_t page : {0, 1, 2, 3}) {
    EXPECT_EQ(bytes[page * PAGE], 0x80 + page) << page;
    EXPECT_FALSE(cached_->in_write_buffer(page * PAGE)) << page;
  }
  EXPECT_TRUE(cached_->in_write_buffer(10 * PAGE));
  EXPECT_TRUE(cached_->in_write_buffer(50 * PAGE));
}

TEST_F(CachedFileTest, LentOutPagesAreNotWrittenBack) {
  make(0, 2 * PAGE);
  auto a = cached_->write(0, PAGE, true);
  auto b = cached_->write(PAGE, PAGE, true);
  auto c = cached_->write(2 * PAGE, PAGE, true);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(counters_->writes, 0);
  EXPECT_EQ(cached_->write_buffer_bytes(), 3 * PAGE);
}

// Pages just committed are the likeliest to be read next: a flush into a full read cache puts
// them in place of its least recently used clean pages, and the cache keeps to its budget.
// (Pages 131 and 132 share the cache's stripes with pages 0 and 1.)
TEST_F(CachedFileTest, FlushedPagesTakeThePlaceOfTheOldestCleanPages) {
  make(2 * PAGE, 64 * PAGE);
  ASSERT_TRUE(cached_->read(0, PAGE, false));
  ASSERT_TRUE(cached_->read(PAGE, PAGE, false));
  for (uint64_t page : {131, 132}) change_page(*cached_, page, static_cast<uint8_t>(page));
  ASSERT_TRUE(cached_->flush_write_buffer());
  EXPECT_EQ(counters_->writes, 1);  // one contiguous run
  EXPECT_EQ(cached_->read_cache_bytes(), 2 * PAGE);
  EXPECT_FALSE(cached_->in_read_cache(0));
  EXPECT_FALSE(cached_->in_read_cache(PAGE));
  uint64_t reads = counters_->reads;
  for (uint64_t page : {131, 132}) {
    auto read = cached_->read(page * PAGE, PAGE, false);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)->bytes()[0], page);
  }
  EXPECT_EQ(counters_->reads, reads);
}

// A flush writes the pages sorted by offset, one backend call per contiguous run.
TEST_F(CachedFileTest, FlushWritesEachContiguousRunInOneCall) {
  for (uint64_t page : {9, 5, 2, 1, 3, 12, 11}) {
    change_page(*cached_, page, static_cast<uint8_t>(0x40 + page));
  }
  ASSERT_TRUE(cached_->flush_write_buffer());
  EXPECT_EQ(counters_->writes, 4);  // 1-3, 5, 9, 11-12
  auto bytes = file_->snapshot();
  for (uint64_t page : {1, 2, 3, 5, 9, 11, 12}) EXPECT_EQ(bytes[page * PAGE], 0x40 + page);
  for (uint64_t page : {0, 4, 10}) EXPECT_EQ(bytes[page * PAGE], page + 1);
}

TEST_F(CachedFileTest, CancelAndInvalidateForgetThePage) {
  ASSERT_TRUE(cached_->read(0, PAGE, false));
  cached_->invalidate(0, PAGE);
  EXPECT_FALSE(cached_->in_read_cache(0));
  {
    auto w = cached_->write(PAGE, PAGE, true);
    ASSERT_TRUE(w);
    w->memory_mut()[0] = 9;
  }
  EXPECT_TRUE(cached_->cancel_pending_write(PAGE, PAGE));
  EXPECT_TRUE(cached_->cancel_pending_write(40 * PAGE, PAGE));  // in neither cache
  cached_->invalidate(41 * PAGE, PAGE);
  ASSERT_TRUE(cached_->flush_write_buffer());
  EXPECT_EQ(counters_->writes, 0);
  EXPECT_EQ(file_->snapshot()[PAGE], 2);
  EXPECT_EQ(cached_->write_buffer_bytes(), 0u);
}

// A second holder of a page lent out for change only comes from a damaged allocator state that
// handed the page out twice: an error, or (for a free) a refusal that leaves the page with its
// holder, never a stop.
TEST_F(CachedFileTest, APageLentOutTwiceIsCorruption) {
  auto lent = cached_->write(PAGE, PAGE, true);
  ASSERT_TRUE(lent);
  const std::string twice =
      "DB corrupted: Page at offset 4096 handed out twice: the allocator state is damaged";
  auto again = cached_->write(PAGE, PAGE, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), twice);
  auto read = cached_->read(PAGE, PAGE, false);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), twice);
  EXPECT_FALSE(cached_->cancel_pending_write(PAGE, PAGE));
  lent->memory_mut()[0] = 7;
  lent = fail(StorageError::previous_io());  // gives the page back
  EXPECT_TRUE(cached_->in_write_buffer(PAGE));
}

TEST_F(CachedFileTest, ResizeEmptiesTheReadCacheButKeepsTheWriteBuffer) {
  ASSERT_TRUE(cached_->read(0, PAGE, false));
  ASSERT_TRUE(cached_->write(PAGE, PAGE, true));
  ASSERT_TRUE(cached_->resize(128 * PAGE));
  EXPECT_FALSE(cached_->in_read_cache(0));
  EXPECT_TRUE(cached_->in_write_buffer(PAGE));
  EXPECT_EQ(file_->size(), 128 * PAGE);
}

TEST_F(CachedFileTest, AfterOneFailedCallEveryFileOperationIsRefused) {
  ASSERT_TRUE(cached_->read(0, PAGE, false));
  ASSERT_TRUE(cached_->write(PAGE, PAGE, true));
  counters_->fail_write_at = 1;
  auto first = cached_->flush_write_buffer();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "I/O error: Input/output error (os error 5)");
  EXPECT_TRUE(cached_->io_failed());

  // A cache hit still works.
  auto hit = cached_->read(0, PAGE, false);
  ASSERT_TRUE(hit);
  const std::string previous =
      "Previous I/O error occurred. Please close and re-open the database.";
  int calls = counters_->reads + counters_->writes + counters_->syncs + counters_->set_lens +
              counters_->grows + counters_->len;
  EXPECT_EQ(cached_->read(7 * PAGE, PAGE, false).error().to_string(), previous);
  EXPECT_EQ(cached_->flush_write_buffer().error().to_string(), previous);
  EXPECT_EQ(cached_->flush_and_sync().error().to_string(), previous);
  EXPECT_EQ(cached_->resize(PAGE).error().to_string(), previous);
  EXPECT_EQ(cached_->grow(1024 * PAGE).error().to_string(), previous);
  EXPECT_EQ(cached_->raw_file_len().error().to_string(), previous);
  EXPECT_EQ(cached_->read_direct(0, PAGE).error().to_string(), previous);
  EXPECT_EQ(cached_->write(9 * PAGE, PAGE, false).error().to_string(), previous);
  EXPECT_EQ(counters_->reads + counters_->writes + counters_->syncs + counters_->set_lens +
                counters_->grows + counters_->len,
            calls);
  // The failed flush kept the page.
  EXPECT_TRUE(cached_->in_write_buffer(PAGE));
}

// A full disk refuses a growth: the file is as it was, so it is no failed I/O.
TEST_F(CachedFileTest, ARefusedGrowthLeavesTheFileUsable) {
  uint64_t before = file_->size();
  counters_->fail_grow_at = counters_->grows + 1;
  auto refused = cached_->grow(before + 8 * PAGE);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "I/O error: No space left on device (os error 28)");
  EXPECT_FALSE(cached_->io_failed());
  EXPECT_EQ(file_->size(), before);
  ASSERT_TRUE(cached_->write(PAGE, PAGE, true));
  ASSERT_TRUE(cached_->flush_and_sync());
  ASSERT_TRUE(cached_->grow(before + 8 * PAGE));
  EXPECT_EQ(file_->size(), before + 8 * PAGE);
}

// A transaction that grows the file for its pages writes each of them there once: the backend is
// asked to prepare (fill with zeros, for the file backend) only what of the grown ranges the
// pages left free, once the flush has written them, spilled ones included, and at most
// MAX_FILLED_GROWTH of it. A flush after no growth prepares nothing.
TEST_F(CachedFileTest, AGrownRangeIsPreparedOnlyWhereTheFlushLeftItFree) {
  make(0, 4 * PAGE);
  const uint64_t start = file_->size() / PAGE;  // 64
  ASSERT_TRUE(cached_->grow((start + 16) * PAGE));
  ASSERT_TRUE(cached_->grow((start + 40) * PAGE));
  // Pages 64-69 and 72, 73, 80: more than the budgets hold, so the first ones spill early.
  for (uint64_t page : {64, 65, 66, 67, 68, 69, 72, 73, 80}) {
    change_page(*cached_, page, 0x5A);
  }
  ASSERT_GT(counters_->writes, 0) << "nothing spilled";
  ASSERT_TRUE(cached_->flush_write_buffer());
  std::vector<std::pair<uint64_t, uint64_t>> fills;
  {
    std::lock_guard<std::mutex> lock(counters_->fills_mutex);
    fills = counters_->fills;
  }
  const std::vector<std::pair<uint64_t, uint64_t>> free_parts = {
      {70 * PAGE, 2 * PAGE}, {74 * PAGE, 6 * PAGE}, {81 * PAGE, 23 * PAGE}};
  EXPECT_EQ(fills, free_parts);
  for (uint64_t page : {64, 69, 72, 80}) EXPECT_EQ(file_->snapshot()[page * PAGE], 0x5A) << page;

  change_page(*cached_, 70, 0x5B);
  ASSERT_TRUE(cached_->flush_write_buffer());
  ASSERT_TRUE(cached_->grow((start + 40) * PAGE + 2 * CachedFile::MAX_FILLED_GROWTH));
  ASSERT_TRUE(cached_->flush_write_buffer());
  std::lock_guard<std::mutex> lock(counters_->fills_mutex);
  ASSERT_EQ(counters_->fills.size(), 4u);
  EXPECT_EQ(counters_->fills.back(),
            std::make_pair((start + 40) * PAGE, CachedFile::MAX_FILLED_GROWTH));
}

TEST_F(CachedFileTest, EmptyFlushSucceeds) {
  ASSERT_TRUE(cached_->flush_write_buffer());
  EXPECT_EQ(counters_->writes, 0);
}

TEST_F(CachedFileTest, ShortReadIsAnIoError) {
  auto r = cached_->read(64 * PAGE - 40, 100, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "I/O error: failed to fill whole buffer");
}

}  // namespace
}  // namespace nimbat::tarn
