#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <latch>
#include <mutex>
#include <vector>

#include "bindings/wire/server/connection_threads.h"

namespace nimbat::py {
namespace {

// Small enough to write through quickly, large enough to hold the thread's static TLS, which
// ThreadSanitizer's runtime makes nearly a MiB.
constexpr size_t SMALL_STACK = size_t{2} << 20;

// Where the calling thread's stack lies, as pthread reports it.
struct StackRange {
  char* low = nullptr;
  size_t bytes = 0;
};

StackRange own_stack() {
  pthread_attr_t attr;
  StackRange range;
  void* low = nullptr;
  EXPECT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
  EXPECT_EQ(::pthread_attr_getstack(&attr, &low, &range.bytes), 0);
  ::pthread_attr_destroy(&attr);
  range.low = static_cast<char*>(low);
  return range;
}

// Writes the calling thread's whole stack below the frames it runs in.
void write_own_stack(const StackRange& range) {
  // This frame and what memset itself needs stay untouched.
  const auto in_use = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 16384;
  std::memset(range.low, 0xa5, in_use - reinterpret_cast<uintptr_t>(range.low));
}

// Holds threads until open() lets them all go at once.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

bool ended_fd_readable(const ConnectionThreads& pool, int timeout_ms) {
  pollfd fd{pool.ended_fd(), POLLIN, 0};
  return ::poll(&fd, 1, timeout_ms) == 1;
}

size_t glibc_default_stack() {
  pthread_attr_t attr;
  size_t bytes = 0;
  EXPECT_EQ(::pthread_getattr_default_np(&attr), 0);
  EXPECT_EQ(::pthread_attr_getstacksize(&attr, &bytes), 0);
  ::pthread_attr_destroy(&attr);
  return bytes;
}

// Pages of [low, low + bytes) resident now.
size_t resident_pages(const char* low, size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages(bytes / page);
  EXPECT_EQ(::mincore(const_cast<char*>(low), bytes, pages.data()), 0);
  return static_cast<size_t>(std::ranges::count_if(pages, [](unsigned char p) { return p & 1; }));
}

TEST(ConnectionThreadsTest, StacksAreDistinctWritableThroughoutAndGuardedBelow) {
  ConnectionThreads pool;  // glibc's default size, as connection threads had it
  ASSERT_EQ(pool.stack_bytes(), glibc_default_stack());
  constexpr size_t THREADS = 20;  // more than one slab
  std::vector<StackRange> stacks(THREADS);
  for (size_t i = 0; i < THREADS; ++i) {
    ASSERT_TRUE(pool.start([&stacks, i] {
      stacks[i] = own_stack();
      write_own_stack(stacks[i]);
    }));
  }
  pool.join_all();
  std::ranges::sort(stacks, {}, &StackRange::low);
  for (size_t i = 0; i < THREADS; ++i) {
    EXPECT_EQ(stacks[i].bytes, pool.stack_bytes());
    if (i > 0) {
      EXPECT_GT(stacks[i].low, stacks[i - 1].low + stacks[i - 1].bytes);
    }
  }
  // The stacks stay mapped in the pool. A write just below one whose neighbour's top lies a page
  // below it (so that without the guard it would land in the neighbour) faults.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto above_neighbour = std::ranges::find_if(stacks.begin() + 1, stacks.end(), [&](auto& s) {
    const StackRange& below = (&s)[-1];
    return below.low + below.bytes + page == s.low;
  });
  ASSERT_NE(above_neighbour, stacks.end());
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share the parent's mappings
  char* below = above_neighbour->low - 1;
  EXPECT_DEATH(*reinterpret_cast<volatile char*>(below) = 1, "");
}

TEST(ConnectionThreadsTest, AStackIsReusedOnlyOnceItsThreadIsJoined) {
  ConnectionThreads pool(SMALL_STACK);
  StackRange first, second, third;
  ASSERT_TRUE(pool.start([&] { first = own_stack(); }));
  ASSERT_TRUE(ended_fd_readable(pool, 60000));
  // Ended but not joined: its stack is not handed out.
  ASSERT_TRUE(pool.start([&] { second = own_stack(); }));
  pool.join_all();
  EXPECT_NE(second.low, first.low);
  EXPECT_FALSE(ended_fd_readable(pool, 0));
  EXPECT_EQ(pool.counts().threads, 0u);

  // Joined: the oldest free stack is the first's again.
  ASSERT_TRUE(pool.start([&] { third = own_stack(); }));
  ASSERT_TRUE(ended_fd_readable(pool, 60000));
  pool.reap();
  EXPECT_EQ(third.low, first.low);
  EXPECT_EQ(pool.counts().threads, 0u);
}

TEST(ConnectionThreadsTest, ThousandsOfThreadsEndingTogetherAllRunAndAreJoined) {
  ConnectionThreads pool(SMALL_STACK);
  constexpr int WAVES = 4;
  constexpr int PER_WAVE = 500;
  std::atomic<int> ran{0};
  size_t most_slabs = 0;
  for (int wave = 0; wave < WAVES; ++wave) {
    Gate gate;
    for (int i = 0; i < PER_WAVE; ++i) {
      ASSERT_TRUE(pool.start([&] {
        gate.wait();
        ran.fetch_add(1);
      }));
    }
    EXPECT_EQ(pool.counts().threads, size_t{PER_WAVE});
    gate.open();
    // Reaped as they end, the way the runtime's acceptor does, until every one is joined.
    while (pool.counts().threads > 0) {
      if (ended_fd_readable(pool, 60000)) pool.reap();
    }
    EXPECT_EQ(ran.load(), (wave + 1) * PER_WAVE);
    // Each wave runs on the stacks the one before gave back.
    if (wave == 0) most_slabs = pool.counts().slabs;
    EXPECT_EQ(pool.counts().slabs, most_slabs);
  }
  EXPECT_EQ(pool.counts().free_stacks, most_slabs * 16);
}

TEST(ConnectionThreadsTest, TrimUnmapsFreeSlabsBeyondTheKeptOnesAndGivesBackTouchedStacks) {
  ConnectionThreads pool(SMALL_STACK);
  constexpr size_t SLABS = 6;
  constexpr size_t PER_SLAB = 16;
  std::vector<StackRange> stacks(SLABS * PER_SLAB);
  Gate gate;
  std::latch staying(SLABS);
  // The first thread of each slab stays; the rest touch their whole stack and end.
  for (size_t i = 0; i < stacks.size(); ++i) {
    const bool stays = i % PER_SLAB == 0;
    ASSERT_TRUE(pool.start([&, i, stays] {
      stacks[i] = own_stack();
      write_own_stack(stacks[i]);
      if (!stays) return;
      staying.count_down();
      gate.wait();
    }));
  }
  staying.wait();
  while (pool.counts().threads > SLABS) {
    if (ended_fd_readable(pool, 60000)) pool.reap();
  }
  ASSERT_EQ(pool.counts().slabs, SLABS);
  ASSERT_GT(pool.counts().touched_free_stacks, ConnectionThreads::RESIDENT_FREE_STACKS);
  ASSERT_NE(pool.trim_due(), ConnectionThreads::Clock::time_point::max());
  const StackRange& given_back = stacks[1];
  ASSERT_GT(resident_pages(given_back.low, given_back.bytes / 2), 0u);

  pool.trim();
  // No slab is all free: every stack that ended gives its pages back, the running ones keep theirs.
  EXPECT_EQ(pool.counts().slabs, SLABS);
  EXPECT_EQ(pool.counts().touched_free_stacks, 0u);
  EXPECT_EQ(resident_pages(given_back.low, given_back.bytes / 2), 0u);
  EXPECT_GT(resident_pages(stacks[0].low, stacks[0].bytes / 2), 0u);
  EXPECT_EQ(pool.trim_due(), ConnectionThreads::Clock::time_point::max());

  gate.open();
  pool.join_all();
  // All free now: all but the kept slabs go.
  pool.trim();
  EXPECT_EQ(pool.counts().slabs, ConnectionThreads::KEPT_FREE_SLABS);
  EXPECT_EQ(pool.counts().free_stacks, ConnectionThreads::KEPT_FREE_SLABS * PER_SLAB);
  EXPECT_EQ(pool.trim_due(), ConnectionThreads::Clock::time_point::max());
  // The kept slabs still serve.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.start([&] { ran = true; }));
  pool.join_all();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace nimbat::py
