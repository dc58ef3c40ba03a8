// The registry of the live transactions of one open database.
//
// It admits one write transaction at a time (further writers wait on a condition variable), hands
// out strictly increasing transaction ids to writers, counts per committed snapshot the readers
// that still look at it (read transactions and persistent savepoints), so that the commit never
// reuses a page a live reader can reach, and keeps the savepoints that pin an old snapshot.
//
// Each transaction is represented towards the tracker by one TransactionGuard, shared by the
// transaction and every handle derived from it (table handles, readers, range iterators); the
// last reference to the guard ends the transaction in the tracker. So a read snapshot stays
// registered for as long as anything that can read it is alive.
//
// Lock order: the tracker mutex is taken after every transaction-level mutex and may be held while
// the page manager's state mutex is taken (reading the last committed id for a new reader), never
// the other way round.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/page_store/base.h"

namespace nimbat::tarn {

// A persistent savepoint's number.
using SavepointId = uint64_t;

class TransactionTracker {
 public:
  // `last_committed` is the id of the latest commit; the first writer gets last_committed + 2.
  explicit TransactionTracker(TransactionId last_committed);

  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // Waits until no writer is live, then takes the next id and makes it the live writer.
  TransactionId start_write();
  // Ends the live writer `id` and wakes one waiting start_write. `id` must be the live writer.
  void end_write(TransactionId id);

  void register_read(TransactionId id);
  // `id` must be registered.
  void deregister_read(TransactionId id);

  // Registers a reader of the snapshot that `read_snapshot` names, reading it while the tracker
  // mutex is held, so that no commit can release that snapshot's pages in between. The read is
  // the only call out of the tracker under its mutex.
  Result<TransactionId, StorageError> register_read_of(
      const std::function<Result<TransactionId, StorageError>()>& read_snapshot);

  // Requires that no savepoint is registered yet.
  void restore_savepoint_counter(uint64_t value);
  uint64_t next_savepoint_id() const;
  // Pins `id` as a reader would and records the savepoint (replacing an earlier record of it).
  void register_persistent_savepoint(SavepointId savepoint, TransactionId id);
  // Forgets the savepoint (no error when absent) and releases the reader registration it held.
  void deallocate_savepoint(SavepointId savepoint, TransactionId id);
  bool any_savepoint_exists() const;
  // The snapshot pinned by the smallest savepoint id; the largest id when there is none.
  TransactionId oldest_savepoint_transaction() const;
  std::optional<TransactionId> oldest_live_read_transaction() const;

  // For tests and diagnostics.
  std::optional<TransactionId> live_write_transaction() const;
  uint64_t live_read_count(TransactionId id) const;

 private:
  void register_read_locked(TransactionId id);
  void deregister_read_locked(TransactionId id);

  mutable std::mutex mutex_;
  std::condition_variable writer_done_;                       // used with mutex_
  std::optional<TransactionId> live_write_transaction_;       // guarded by mutex_
  uint64_t transaction_counter_;                              // guarded by mutex_
  std::map<TransactionId, uint64_t> live_read_transactions_;  // guarded by mutex_
  std::map<SavepointId, TransactionId> valid_savepoints_;     // guarded by mutex_
  uint64_t next_savepoint_id_ = 0;                            // guarded by mutex_
};

// One transaction's registration in the tracker, shared by every handle derived from the
// transaction; destroying the last reference ends the transaction there. An internal guard (no
// tracker, no id) serves the engine's own reads at open, repair and close and ends nothing.
class TransactionGuard {
 public:
  static std::shared_ptr<TransactionGuard> new_read(TransactionId id,
                                                    std::shared_ptr<TransactionTracker> tracker);
  static std::shared_ptr<TransactionGuard> new_write(TransactionId id,
                                                     std::shared_ptr<TransactionTracker> tracker);
  static std::shared_ptr<TransactionGuard> new_internal();

  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard();

  std::optional<TransactionId> id() const { return transaction_id_; }
  bool is_write() const { return write_transaction_; }

  // Ends the transaction in the tracker now rather than with the last reference: a write
  // transaction that has committed or rolled back frees the writer slot at once, even while its
  // handle object still exists. Later calls, and the destructor, do nothing more.
  void end_now();

 private:
  TransactionGuard(std::optional<TransactionId> id, std::shared_ptr<TransactionTracker> tracker,
                   bool write)
      : transaction_id_(id), tracker_(std::move(tracker)), write_transaction_(write) {}

  std::optional<TransactionId> transaction_id_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool write_transaction_;
  std::atomic<bool> ended_{false};
};

using TransactionGuardRef = std::shared_ptr<TransactionGuard>;

}  // namespace nimbat::tarn
