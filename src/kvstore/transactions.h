// The state behind the public handles of tarn.h: the database core, read transactions, write
// transactions with their namespaces, and table handles.
//
// A write transaction holds editors over the three trees of the latest commit: the data tree
// (the directory of the engine's tables), the system tree (the directory of the engine's own
// page-list, allocator-state and savepoint tables) and, in format-version-2 files, the freed tree
// (the legacy list of freed pages). Its Table handles share its state; a handle's release stages
// the table's new root in the data directory, and commit writes the staged roots.
//
// When a replaced page becomes reusable:
//   - allocated and replaced in the same transaction: at once;
//   - a committed data or table page: recorded under the transaction's id (freed tree, or
//     data_pages_unreachable in version 3) and freed by the first later commit whose oldest live
//     reader started after this transaction committed;
//   - a committed system-tree or freed-tree page: right after this commit is durable (or, while a
//     savepoint pins old snapshots, recorded like a data page).
//
// Lock order inside a transaction: `tables_mutex`, then `system_mutex`, then `freed_tree_mutex`,
// then a freed-page list, then a page tracker, then the tracker mutex, then the page manager's
// locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tarn.h"
#include "kvstore/transaction_tracker.h"
#include "kvstore/tree_store/btree.h"
#include "kvstore/tree_store/btree_iters.h"
#include "kvstore/tree_store/page_store/page_manager.h"
#include "kvstore/tree_store/table_tree.h"

namespace nimbat::tarn {

// Table definitions as read snapshots found them in the directory, for the next snapshot of the
// same commit. A committed directory root names its contents for good (its checksum covers every
// definition below it), so a definition found under one root holds for every snapshot of that
// root; a snapshot of another root reads its own. Only the definitions of the latest root asked
// about are kept.
class TableDefinitionCache {
 public:
  std::optional<TableDefinitionRecord> find(const std::optional<BtreeRoot>& root,
                                            std::string_view name) const;
  void remember(const std::optional<BtreeRoot>& root, std::string_view name,
                const TableDefinitionRecord& record);

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  static constexpr size_t MAX_ENTRIES = 256;
  mutable std::mutex mutex_;
  std::optional<BtreeRoot> root_;
  std::unordered_map<std::string, TableDefinitionRecord, NameHash, std::equal_to<>> by_name_;
};

// The shared parts of an open database. Every handle holds a reference, so the close (run when
// the last reference goes) never overlaps a live transaction.
struct DatabaseCore {
  DatabaseCore(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionTracker> tracker)
      : mem(std::move(mem)), tracker(std::move(tracker)) {}
  DatabaseCore(const DatabaseCore&) = delete;
  DatabaseCore& operator=(const DatabaseCore&) = delete;
  // Saves the allocator state with one more commit, then lets the page manager mark the file
  // clean and release it; in a forked child it touches the file not at all.
  ~DatabaseCore();

  std::shared_ptr<PageManager> mem;
  std::shared_ptr<TransactionTracker> tracker;
  TableDefinitionCache definitions;
  // Set once the committed system tree of a version-2 file is known to hold the definitions of
  // the page-list tables. Such a file never lists a page in them, so from then on a commit has
  // nothing to read or write there.
  std::atomic<bool> page_list_tables_defined{false};
  // A forked child that inherited the database is refused every transaction (see db.h).
  const pid_t opened_by = current_process_id();
};

// Converts a tree's guard into the public one (one allocation, no copy of the bytes).
AccessGuard make_access_guard(EntryGuard guard, std::shared_ptr<void> lease = {});
AccessGuard make_owned_guard(ByteView bytes);

class RangeImpl {
 public:
  RangeImpl(BtreeRange range, Direction direction, TransactionGuardRef guard,
            std::shared_ptr<DatabaseCore> core, std::shared_ptr<void> lease);
  Result<std::optional<TableRange::Entry>, StorageError> next();

 private:
  BtreeRange range_;
  Direction direction_;
  TransactionGuardRef guard_;
  std::shared_ptr<DatabaseCore> core_;
  std::shared_ptr<void> lease_;
};

struct ReadTransactionState {
  std::shared_ptr<DatabaseCore> core;
  BtreeReader directory;  // over the snapshot's data root; holds the transaction guard
  std::optional<BtreeRoot> data_root;
};

struct ReadOnlyTableState {
  std::shared_ptr<DatabaseCore> core;
  std::string name;
  BtreeReader tree;
};

struct WriteTransactionState;

struct TableState {
  std::shared_ptr<WriteTransactionState> txn;
  std::string name;
  BtreeEditor tree;
  SourceLocation opened_at;

  // Stops the process when the handle is used after its transaction ended, or changed while a
  // range over it lives: both are programming errors of the caller.
  void check_usable(bool changing) const;
  // Records a failed change (other than a refused size) as breaking the transaction.
  StorageError note_failed_change(StorageError error) const;
};

// The data tree's side of a write transaction.
struct TableNamespace {
  TableDirectoryEditor directory;
  std::unordered_map<std::string, SourceLocation> open_tables;
  std::shared_ptr<PageTracker> allocated_pages;
  SharedFreedPageList freed_pages;
};

// The system tree's side of a write transaction.
struct SystemNamespace {
  TableDirectoryEditor directory;
  SharedFreedPageList system_freed_pages;
};

// A table of the system tree opened for editing inside the transaction; release() stages its
// root in the system directory.
struct SystemTable {
  std::string name;
  BtreeEditor tree;
};

struct WriteTransactionState {
  // Null for the transaction the close runs while the core is going away.
  std::shared_ptr<DatabaseCore> core;
  std::shared_ptr<PageManager> mem;
  std::shared_ptr<TransactionTracker> tracker;
  TransactionGuardRef guard;
  TransactionId transaction_id;

  std::mutex tables_mutex;
  TableNamespace tables;  // guarded by tables_mutex
  std::mutex system_mutex;
  SystemNamespace system_tables;  // guarded by system_mutex
  std::mutex freed_tree_mutex;
  BtreeEditor freed_tree;  // guarded by freed_tree_mutex

  SharedFreedPageList legacy_freed_pages;
  SharedFreedPageList post_commit_frees;

  std::mutex savepoints_mutex;
  std::unordered_set<SavepointId> created_persistent_savepoints;  // guarded by savepoints_mutex
  std::vector<std::pair<SavepointId, TransactionId>>
      deleted_persistent_savepoints;  // guarded by savepoints_mutex

  bool completed = false;
  bool two_phase_commit = false;
  bool save_allocator_state = false;
  // Set once commit, abort or the drop has run: the transaction's handles must not be used.
  std::atomic<bool> finished{false};
  // Ranges over writable tables that are still alive, per table: their count and where the table
  // was opened. Guarded by tables_mutex.
  std::unordered_map<std::string, std::pair<int64_t, SourceLocation>> lent_ranges;
  // The failure of a table change that left a tree half rewritten: such a transaction can only
  // be rolled back, and commit refuses with this error. Guarded by tables_mutex.
  std::optional<StorageError> broken_by;
  // Next pagination ids of this transaction's entries in system_pages_unreachable and in the
  // freed tree.
  uint64_t next_system_pagination = 0;
  uint64_t next_freed_pagination = 0;

  // Waits for the writer slot (unless PreviousIo) and builds the transaction over the latest
  // commit.
  static Result<std::shared_ptr<WriteTransactionState>, StorageError> begin(
      std::shared_ptr<DatabaseCore> core, std::shared_ptr<PageManager> mem,
      std::shared_ptr<TransactionTracker> tracker);

  WriteTransactionState(std::shared_ptr<DatabaseCore> core, std::shared_ptr<PageManager> mem,
                        std::shared_ptr<TransactionTracker> tracker, TransactionGuardRef guard,
                        TransactionId id);
  ~WriteTransactionState();

  Result<Table, TableError> open_table(std::shared_ptr<WriteTransactionState> self,
                                       std::string_view name, const SourceLocation& location);
  Result<bool, TableError> delete_table(std::string_view name);
  void release_table(TableState& table);
  // A token that counts a range over table `name` as lent out until it is destroyed.
  std::shared_ptr<void> lend_range(std::shared_ptr<WriteTransactionState> self,
                                   const std::string& name, const SourceLocation& opened_at);

  // Refuses while handles are open; then commits (the transaction is completed afterwards,
  // whatever the result of the storage steps).
  Status<TableError> commit();
  Status<StorageError> abort();
  // What destroying an unfinished transaction does.
  void finish_on_drop();

  // ---- Inside commit.
  Status<StorageError> commit_inner();
  Status<StorageError> durable_commit(std::optional<BtreeRoot> data_root);
  Status<StorageError> rollback();
  // When the tracker has no savepoint, the data namespace stops recording allocations.
  void stop_tracking_allocations_without_savepoints();

  // ---- System tables (callers hold system_mutex).
  Result<SystemTable, StorageError> open_system_table(std::string_view name,
                                                      const TableTypes& types);
  void release_system_table(SystemTable& table);
  // Whether this commit can leave the page-list tables alone (see DatabaseCore).
  bool page_list_tables_settled() const;
  // Records the system pages this commit replaced (in system_pages_unreachable when `keep`, so
  // that savepoints can still reach them; else they are freed after the commit), then writes the
  // legacy freed-page list into the freed tree. Caller holds system_mutex.
  Status<StorageError> store_system_freed_pages(bool keep);
  // Re-creates allocator_state with the allocator state as it will be after this commit. Caller
  // holds system_mutex.
  Status<StorageError> store_allocator_state();
};

}  // namespace nimbat::tarn
