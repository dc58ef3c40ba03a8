#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn {
namespace {

// Readers of committed pages run while the single writer allocates, writes, commits and frees,
// with a read cache small enough that pages are evicted all the time. Every reader must see the
// bytes its page was committed with. (Most useful under the thread sanitizer.)
TEST(PageManagerConcurrencyTest, ReadersSeeCommittedBytesWhileTheWriterWorks) {
  PageManagerOptions options;
  options.max_read_cache_bytes = 16 * 4096;
  options.max_write_buffer_bytes = 8 * 4096;
  auto opened = PageManager::open(std::make_unique<MemoryBackend>(), options);
  ASSERT_TRUE(opened);
  std::shared_ptr<PageManager> pm = *opened;
  ASSERT_TRUE(pm->begin_writable());

  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  std::vector<PageNumber> stable;
  for (int i = 0; i < 64; ++i) {
    auto page = pm->allocate(4096, ignore);
    ASSERT_TRUE(page);
    std::memset(page->memory_mut().data(), i + 1, 4096);
    stable.push_back(page->get_page_number());
  }
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(1), false));

  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      size_t i = static_cast<size_t>(t);
      while (!done.load()) {
        size_t k = i++ % stable.size();
        auto page = pm->get_page(stable[k], (i & 1) != 0);
        if (!page || page->memory()[100] != k + 1 || page->memory()[4095] != k + 1) ++mismatches;
      }
    });
  }
  std::vector<PageNumber> previous;
  for (uint64_t round = 2; round < 60; ++round) {
    std::vector<PageNumber> fresh;
    for (int i = 0; i < 12; ++i) {
      auto page = pm->allocate(4096 << (i % 3), ignore);
      ASSERT_TRUE(page);
      std::memset(page->memory_mut().data(), 0xEE, page->memory().size());
      fresh.push_back(page->get_page_number());
    }
    for (PageNumber p : previous) pm->free(p, ignore);
    ASSERT_TRUE(
        pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(round), round % 5 == 0));
    previous = fresh;
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace nimbat::tarn
