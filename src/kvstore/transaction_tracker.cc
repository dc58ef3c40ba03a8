/*
 * Keeps the bookkeeping that lets one writer run at a time while readers and savepoints pin the
 * snapshots they use. A writer waits for the single live slot, takes a fresh id and later frees
 * the slot, which wakes the next one. Readers and persistent savepoints share one count per
 * snapshot id, and the smallest id still counted is the oldest live reader. Guards tie both kinds
 * of registration to object lifetime: the first end, explicit or by destruction, reports to the
 * tracker. One mutex covers all the tracker's state, and the `_locked` helpers expect it to be
 * held already.
 */
#include "kvstore/transaction_tracker.h"

#include <limits>

#include "common/invariant.h"

namespace nimbat::tarn {

// The open's own internal write transaction takes last + 2 (the counter starts at last + 1 and
// is bumped before use), so an id that a crashed writer may have used is never reused.
TransactionTracker::TransactionTracker(TransactionId last_committed)
    : transaction_counter_(last_committed.value + 1) {}

TransactionId TransactionTracker::start_write() {
  std::unique_lock lock(mutex_);
  // The predicate is rechecked under the mutex after each wakeup, since a spurious wakeup, or
  // another writer taking the slot first, may leave it occupied.
  writer_done_.wait(lock, [&] { return !live_write_transaction_.has_value(); });
  // Ending a writer never lowers the counter, so a rolled-back transaction's id is spent too.
  transaction_counter_ += 1;
  TransactionId id(transaction_counter_);
  live_write_transaction_ = id;
  return id;
}

void TransactionTracker::end_write(TransactionId id) {
  {
    std::lock_guard lock(mutex_);
    NB_INVARIANT(live_write_transaction_.has_value(), "end_write without a live writer");
    NB_INVARIANT(*live_write_transaction_ == id, "end_write of another writer");
    live_write_transaction_.reset();
  }
  // Notified after the mutex is released, so the woken writer need not block on it; one wakeup is
  // enough because only one writer can take the slot.
  writer_done_.notify_one();
}

void TransactionTracker::register_read_locked(TransactionId id) {
  live_read_transactions_[id] += 1;
}

void TransactionTracker::deregister_read_locked(TransactionId id) {
  auto it = live_read_transactions_.find(id);
  NB_INVARIANT(it != live_read_transactions_.end(), "deregister of an unknown reader");
  // An entry at zero must go, because the oldest reader is read from the first key. With counts
  // {5: 2, 8: 1}, two releases of 5 leave 8 as the oldest.
  if (--it->second == 0) live_read_transactions_.erase(it);
}

void TransactionTracker::register_read(TransactionId id) {
  std::lock_guard lock(mutex_);
  register_read_locked(id);
}

void TransactionTracker::deregister_read(TransactionId id) {
  std::lock_guard lock(mutex_);
  deregister_read_locked(id);
}

Result<TransactionId, StorageError> TransactionTracker::register_read_of(
    const std::function<Result<TransactionId, StorageError>()>& read_snapshot) {
  std::lock_guard lock(mutex_);
  // A failed read returns here, before anything is registered, so there is nothing to undo. The
  // callback must not call the tracker's locking methods: the mutex is not recursive.
  TransactionId id = NB_TRY(read_snapshot());
  register_read_locked(id);
  return id;
}

void TransactionTracker::restore_savepoint_counter(uint64_t value) {
  std::lock_guard lock(mutex_);
  NB_INVARIANT(valid_savepoints_.empty(),
               "savepoint counter restored while savepoints are registered");
  next_savepoint_id_ = value;
}

uint64_t TransactionTracker::next_savepoint_id() const {
  std::lock_guard lock(mutex_);
  return next_savepoint_id_;
}

void TransactionTracker::register_persistent_savepoint(SavepointId savepoint, TransactionId id) {
  std::lock_guard lock(mutex_);
  register_read_locked(id);
  valid_savepoints_[savepoint] = id;
}

void TransactionTracker::deallocate_savepoint(SavepointId savepoint, TransactionId id) {
  std::lock_guard lock(mutex_);
  valid_savepoints_.erase(savepoint);
  // Runs even if the savepoint was absent, so `id` must still have a registration to give up.
  deregister_read_locked(id);
}

bool TransactionTracker::any_savepoint_exists() const {
  std::lock_guard lock(mutex_);
  return !valid_savepoints_.empty();
}

TransactionId TransactionTracker::oldest_savepoint_transaction() const {
  std::lock_guard lock(mutex_);
  if (valid_savepoints_.empty()) return TransactionId(std::numeric_limits<uint64_t>::max());
  return valid_savepoints_.begin()->second;
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_transaction() const {
  std::lock_guard lock(mutex_);
  if (live_read_transactions_.empty()) return std::nullopt;
  return live_read_transactions_.begin()->first;
}

std::optional<TransactionId> TransactionTracker::live_write_transaction() const {
  std::lock_guard lock(mutex_);
  return live_write_transaction_;
}

uint64_t TransactionTracker::live_read_count(TransactionId id) const {
  std::lock_guard lock(mutex_);
  auto it = live_read_transactions_.find(id);
  return it == live_read_transactions_.end() ? 0 : it->second;
}

std::shared_ptr<TransactionGuard> TransactionGuard::new_read(
    TransactionId id, std::shared_ptr<TransactionTracker> tracker) {
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(id, std::move(tracker), false));
}

std::shared_ptr<TransactionGuard> TransactionGuard::new_write(
    TransactionId id, std::shared_ptr<TransactionTracker> tracker) {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(id, std::move(tracker), true));
}

std::shared_ptr<TransactionGuard> TransactionGuard::new_internal() {
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(std::nullopt, nullptr, false));
}

TransactionGuard::~TransactionGuard() { end_now(); }

void TransactionGuard::end_now() {
  if (!tracker_ || !transaction_id_) return;
  // The atomic exchange lets one caller through. A second pass would trip end_write's invariant or
  // take away another reader's count.
  if (ended_.exchange(true)) return;
  if (write_transaction_) {
    tracker_->end_write(*transaction_id_);
  } else {
    tracker_->deregister_read(*transaction_id_);
  }
}

}  // namespace nimbat::tarn
