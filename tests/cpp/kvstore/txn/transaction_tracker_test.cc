/*
 * Exercises the bookkeeping of live transactions: one writer at a time with increasing ids,
 * counted reads per snapshot, and savepoints that hold snapshots as reads do. Each test builds its
 * own tracker from a last-used id and drives it either by direct start and end calls or through a
 * TransactionGuard, which ends its transaction when the last reference goes. Every start or
 * registration has to be paired with one end, or a later writer blocks and a snapshot stays live.
 */
#include "kvstore/transaction_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace nimbat::tarn {
namespace {

TEST(TransactionTrackerTest, WriterIdsSkipOneAfterOpenAndStrictlyIncrease) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(7));
  TransactionId first = tracker->start_write();
  EXPECT_EQ(first.value, 9u);
  // Must precede the next start_write: that call blocks while a writer is live, so this thread
  // would wait for itself.
  tracker->end_write(first);
  TransactionId second = tracker->start_write();
  EXPECT_EQ(second.value, 10u);
  tracker->end_write(second);
  EXPECT_FALSE(tracker->live_write_transaction().has_value());
}

TEST(TransactionTrackerTest, SecondWriterWaitsUntilTheGuardOfTheFirstIsGone) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
  auto first = TransactionGuard::new_write(tracker->start_write(), tracker);
  std::atomic<bool> started{false};
  // Zero can stand for "no id yet" because the first id handed out after opening at 0 is 2.
  std::atomic<uint64_t> second_id{0};
  std::thread waiter([&] {
    started = true;
    TransactionId id = tracker->start_write();
    second_id = id.value;
    tracker->end_write(id);
  });
  while (!started) std::this_thread::yield();
  // The waiter cannot have passed start_write while the first writer lives.
  EXPECT_EQ(second_id.load(), 0u);
  EXPECT_EQ(tracker->live_write_transaction()->value, 2u);
  // A copy of the guard keeps the writer live; only the last reference ends it.
  auto copy = first;
  first.reset();
  EXPECT_EQ(second_id.load(), 0u);
  // Has to come before the join: the waiter gets its id, 3, only once this last reference has
  // ended writer 2.
  copy.reset();
  waiter.join();
  EXPECT_EQ(second_id.load(), 3u);
}

TEST(TransactionTrackerTest, ReadersShareOneEntryPerSnapshot) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(4));
  EXPECT_FALSE(tracker->oldest_live_read_transaction().has_value());
  // A guard ends a registration that begin_read made.
  tracker->register_read(TransactionId(4));
  // The guard takes over the registration made just before and adds none, so two registrations of
  // 4 and one guard give a count of 2.
  auto a = TransactionGuard::new_read(TransactionId(4), tracker);
  tracker->register_read(TransactionId(4));
  tracker->register_read(TransactionId(6));
  auto b = TransactionGuard::new_read(TransactionId(6), tracker);
  EXPECT_EQ(tracker->live_read_count(TransactionId(4)), 2u);
  EXPECT_EQ(tracker->oldest_live_read_transaction()->value, 4u);
  // Ends the registration of 4 that has no guard; the one left belongs to `a`.
  tracker->deregister_read(TransactionId(4));
  EXPECT_EQ(tracker->live_read_count(TransactionId(4)), 1u);
  a.reset();
  EXPECT_EQ(tracker->live_read_count(TransactionId(4)), 0u);
  EXPECT_EQ(tracker->oldest_live_read_transaction()->value, 6u);
  b.reset();
  EXPECT_FALSE(tracker->oldest_live_read_transaction().has_value());
}

TEST(TransactionTrackerTest, RegisterReadOfReadsTheSnapshotUnderTheLock) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
  auto ok = tracker->register_read_of(
      [] { return Result<TransactionId, StorageError>(TransactionId(3)); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(tracker->live_read_count(TransactionId(3)), 1u);
  // A failing callback passes its error through and registers nothing, so the count of snapshot 3
  // stays at 1.
  auto failed = tracker->register_read_of(
      [] { return Result<TransactionId, StorageError>(fail(StorageError::previous_io())); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_previous_io());
  EXPECT_EQ(tracker->live_read_count(TransactionId(3)), 1u);
}

TEST(TransactionTrackerTest, SavepointsPinTheirSnapshots) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(10));
  EXPECT_EQ(tracker->oldest_savepoint_transaction().value, std::numeric_limits<uint64_t>::max());
  tracker->restore_savepoint_counter(5);
  EXPECT_EQ(tracker->next_savepoint_id(), 5u);
  tracker->register_persistent_savepoint(2, TransactionId(8));
  tracker->register_persistent_savepoint(1, TransactionId(9));
  tracker->register_persistent_savepoint(3, TransactionId(8));
  EXPECT_TRUE(tracker->any_savepoint_exists());
  EXPECT_EQ(tracker->oldest_savepoint_transaction().value, 9u);  // smallest savepoint id
  // Savepoints 2 and 3 both hold snapshot 8, and each counts as one read of it. The oldest read is
  // therefore 8, although savepoint 1 holds 9.
  EXPECT_EQ(tracker->live_read_count(TransactionId(8)), 2u);
  EXPECT_EQ(tracker->oldest_live_read_transaction()->value, 8u);
  tracker->deallocate_savepoint(1, TransactionId(9));
  tracker->deallocate_savepoint(2, TransactionId(8));
  tracker->deallocate_savepoint(3, TransactionId(8));
  EXPECT_FALSE(tracker->any_savepoint_exists());
  EXPECT_FALSE(tracker->oldest_live_read_transaction().has_value());
}

// The guard gets neither an id nor the tracker, so its destruction must leave both without a live
// transaction.
TEST(TransactionTrackerTest, InternalGuardEndsNothing) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
  { auto guard = TransactionGuard::new_internal(); }
  EXPECT_FALSE(tracker->live_write_transaction().has_value());
  EXPECT_FALSE(tracker->oldest_live_read_transaction().has_value());
}

TEST(TransactionTrackerTest, ManyWritersGetDistinctIncreasingIds) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 500;
  // Sized before the threads start, so each appends to its own element without a lock; the
  // elements are read only after the joins.
  std::vector<std::vector<uint64_t>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        // Dies at the end of each round, which lets a waiting thread in.
        auto guard = TransactionGuard::new_write(tracker->start_write(), tracker);
        seen[t].push_back(guard->id()->value);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint64_t> all;
  for (const auto& ids : seen) {
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{THREADS * ROUNDS});
  // The 2000 sorted ids must be exactly 2 to 2001; a duplicate or a gap would shift a position.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 2);
}

}  // namespace
}  // namespace nimbat::tarn
