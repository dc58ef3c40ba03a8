#include "bindings/client/result_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace nimbat::py {
namespace {

TEST(ResultBudget, RefusesOneRequestPastItsBoundAndCountsNothingAfter) {
  ResultPool pool(1000);
  ResultBudget budget(pool, 100);
  EXPECT_TRUE(budget.take(60));
  EXPECT_TRUE(budget.take(40));
  EXPECT_FALSE(budget.take(1));
  EXPECT_EQ(budget.refusal(), ResultRefusal::TOO_LARGE);
  // Once refused, a request computes nothing more, however small, and keeps nothing.
  EXPECT_FALSE(budget.take(0));
  EXPECT_EQ(budget.bytes(), 0u);
  EXPECT_EQ(pool.held(), 0u);
  EXPECT_NE(budget.refusal_text().find("too large to keep"), std::string::npos);
}

TEST(ResultBudget, RefusesWhatThePoolCannotHoldAndGivesBackOnDestruction) {
  ResultPool pool(150);
  {
    ResultBudget first(pool, 100);
    ResultBudget second(pool, 100);
    EXPECT_TRUE(first.take(100));
    EXPECT_TRUE(second.take(50));
    EXPECT_FALSE(second.take(1));
    EXPECT_EQ(second.refusal(), ResultRefusal::SERVER_FULL);
    EXPECT_EQ(first.refusal(), ResultRefusal::NONE);
    EXPECT_NE(second.refusal_text().find("all clients at once"), std::string::npos);
    // The refused request's room is the others' at once.
    EXPECT_EQ(pool.held(), 100u);
    EXPECT_TRUE(first.take(0));
  }
  EXPECT_EQ(pool.held(), 0u);
  ResultBudget later(pool, 100);
  EXPECT_TRUE(later.take(100));
}

TEST(ResultBudget, SizesNearTheLimitsDoNotWrapAround) {
  ResultPool pool(SIZE_MAX - 1);
  ResultBudget budget(pool, SIZE_MAX - 1);
  EXPECT_TRUE(budget.take(SIZE_MAX - 10));
  EXPECT_FALSE(budget.take(SIZE_MAX - 10));
  EXPECT_EQ(budget.refusal(), ResultRefusal::TOO_LARGE);
  ResultPool small(10);
  ResultBudget huge(small, SIZE_MAX);
  EXPECT_FALSE(huge.take(SIZE_MAX));
  EXPECT_EQ(huge.refusal(), ResultRefusal::SERVER_FULL);
  EXPECT_EQ(small.held(), 0u);
}

// Many requests counting at once (8 of up to 4,000 bytes against 10,000) never hold more than the
// pool together, and the pool's count is exact once they are gone.
TEST(ResultBudget, ConcurrentRequestsNeverPassThePool) {
  constexpr size_t LIMIT = 10'000;
  ResultPool pool(LIMIT);
  std::atomic<size_t> most{0};
  constexpr int THREADS = 8;
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < 200; ++round) {
        ResultBudget budget(pool, 4'000);
        while (budget.take(7)) {
          const size_t now = pool.held();
          size_t seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), LIMIT);
  EXPECT_EQ(pool.held(), 0u);
}

}  // namespace
}  // namespace nimbat::py
