// TarnBackend: the document engine's view of the storage engine tarn — named tables of
// byte-string keys and values (unsigned bytewise key order), reached only through this header and
// tarn_cursor.h.
//
// A backend is a cheap handle over the shared storage database. Copies of a backend, and every
// cursor it opens, share one "buffered transaction open" flag and one write buffer. While a
// buffered transaction is open, cursor writes collect in the buffer (scans of this backend's
// cursors see them; point lookups do not) and commit_transaction replays all of them, over every
// table, in one storage write transaction with one durable commit: all or nothing. Without an open
// buffered transaction every single write commits at once in a write transaction of its own.
//
// Creating, dropping, renaming and listing tables take effect at once, also inside a buffered
// transaction, except through create_table_at_commit and drop_table_at_commit, which make the
// table change part of the buffered transaction's commit. An operation that changes several
// tables at once (renaming or dropping a collection with its index tables) goes through
// change_tables: all of them in one storage write transaction, so a crash or a failure leaves
// every table as it was or every table changed, never some. Read-only operations never open a
// write transaction.
//
// Thread safety: the flag is atomic and the buffer has its own mutex, which is never held while a
// storage transaction starts (commit releases it before begin_write; cursors take it only after
// their read transaction has started).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/tarn_cursor.h"
#include "engine/storage/txn_buffer.h"
#include "kvstore/tarn.h"

namespace nimbat::engine {

// One live storage read transaction shared by many point lookups (for example fetching the
// documents behind a run of index rows): one snapshot, tables opened once.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(tarn::ReadTransaction txn);
  ReadSnapshot(ReadSnapshot&&) noexcept;
  ReadSnapshot& operator=(ReadSnapshot&&) noexcept;
  ~ReadSnapshot();

  // The committed value of `key` in `table` as of this snapshot, without a copy; none when the
  // key or the table is absent. Other for every storage failure.
  Result<std::optional<tarn::AccessGuard>, BackendError> get(std::string_view table, ByteView key);
  // The fingerprint of `table`'s contents in this snapshot (tarn's content_fingerprint): it
  // changes with every committed write to the table, so caches of data derived from the rows key
  // on it. None when the table is absent.
  Result<std::optional<std::string>, BackendError> fingerprint(std::string_view table);
  // Every row of `table` in key order, as of this snapshot; none when the table is absent. The
  // range borrows from the snapshot, which must outlive it.
  Result<std::optional<tarn::TableRange>, BackendError> rows(std::string_view table);
  // The rows of `table` between the bounds, walked in `direction`, as of this snapshot; none
  // when the table is absent. Borrows from the snapshot as rows() does.
  Result<std::optional<tarn::TableRange>, BackendError> range(std::string_view table,
                                                              const tarn::Bound& start,
                                                              const tarn::Bound& end,
                                                              tarn::Direction direction);
  // The number of rows range() would give between the bounds, counted without walking them; 0
  // when the table is absent.
  Result<uint64_t, BackendError> count_range(std::string_view table, const tarn::Bound& start,
                                             const tarn::Bound& end);

 private:
  // The snapshot's table, opened once; null when the snapshot has no such table.
  Result<const tarn::ReadOnlyTable*, BackendError> table(std::string_view name);

  struct Tables;
  tarn::ReadTransaction txn_;
  std::unique_ptr<Tables> tables_;
};

class TarnBackend;

// A key for process-wide caches of data derived from `table`'s rows: it tells one open storage
// file's table apart from another's of the same name, so their entries do not replace each other.
// (Entries must still be checked against the table's content fingerprint.)
std::string table_cache_key(const TarnBackend& backend, std::string_view table);

// Values derived from a table's rows, for every collection of the process, each under its
// table_cache_key and served only while the table's content fingerprint is the one it was derived
// at, whoever wrote to the table since.
template <class V>
class ContentKeyedCache {
 public:
  std::optional<V> find(const std::string& key, const std::string& fingerprint) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.fingerprint != fingerprint) return std::nullopt;
    return it->second.value;
  }
  void store(const std::string& key, std::string fingerprint, V value) {
    std::lock_guard lock(mu_);
    // Files opened and closed over a long life leave entries behind; start afresh past a bound.
    if (entries_.size() >= MAX_ENTRIES && !entries_.contains(key)) entries_.clear();
    entries_[key] = Entry{std::move(fingerprint), std::move(value)};
  }

 private:
  static constexpr size_t MAX_ENTRIES = 4096;
  struct Entry {
    std::string fingerprint;
    V value;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

class TarnBackend {
 public:
  explicit TarnBackend(std::shared_ptr<tarn::Database> database);

  const std::shared_ptr<tarn::Database>& database() const { return handles_.database; }
  const BackendHandles& handles() const { return handles_; }

  // A cursor over `table`. Does not touch the storage engine.
  TarnCursor open_cursor(std::string_view table) const;

  // ---- Tables (never buffered).
  // Makes sure the table exists. An existing table is found with a read transaction, so this
  // costs no write (and no commit) unless the table has to be created.
  Status<BackendError> create_table(std::string_view name) const;
  // Whether the last commit has the table (a read transaction only).
  Result<bool, BackendError> table_exists(std::string_view name) const;
  // Deletes the table with its rows; a missing table is no error.
  Status<BackendError> drop_table(std::string_view name) const;
  // Moves every row of `old_name` into `new_name` (created when missing; equal keys take the
  // source's value) and deletes `old_name`, in one write transaction. A missing source leaves an
  // empty table under the new name; renaming a table onto itself fails ("already opened") and
  // changes nothing.
  Status<BackendError> rename_table(std::string_view old_name, std::string_view new_name) const;
  // Names of all plain tables, in ascending bytewise order.
  Result<std::vector<std::string>, BackendError> list_tables() const;
  // Applies `changes` in the order given in one storage write transaction with one durable
  // commit: all of them or, on any failure, none. Each change does what create_table, drop_table
  // or rename_table would. Never buffered; the open buffered transaction's writes are not part of
  // it.
  Status<BackendError> change_tables(std::span<const TableChange> changes) const;
  // The same for changes chosen from the tables there are: in one storage write transaction the
  // names of the tables its last commit holds are listed (after the writer slot is taken, so no
  // commit comes between the listing and the changes), `plan` chooses the changes from them, they
  // are applied in order, and `also` (when given) makes writes of its own that go with them
  // (bookkeeping rows of the tables changed). All of it commits with one durable commit or, on any
  // failure, none. Returns the changes applied.
  using TablePlan = std::function<Result<std::vector<TableChange>, BackendError>(
      const std::vector<std::string>&)>;
  using TableChangesFollower =
      std::function<Status<BackendError>(tarn::WriteTransaction&, std::span<const TableChange>)>;
  Result<std::vector<TableChange>, BackendError> change_tables_planned(
      const TablePlan& plan, const TableChangesFollower& also = nullptr) const;
  // Makes (create) or deletes (drop) the table when the open buffered transaction commits, in the
  // same storage write transaction as its writes, so the table change and the rows that depend on
  // it commit together or not at all; at once when no buffered transaction is open. A created
  // table exists after the commit even when no row was written to it. A dropped table keeps none
  // of the writes buffered before the drop; writes buffered after it go into a fresh table. Until
  // the commit, readers of the transaction see the tables as the last commit left them. An abort,
  // or a rollback to a savepoint taken before the call, forgets the change.
  Status<BackendError> create_table_at_commit(std::string_view name) const;
  Status<BackendError> drop_table_at_commit(std::string_view name) const;

  // ---- Buffered transactions.
  // Opens a buffered transaction; writes buffered before are discarded.
  Status<BackendError> begin_transaction() const;
  // Ends the buffered transaction and replays its table changes, then its writes, into one
  // storage write transaction that commits durably; all or nothing. The transaction is over
  // whatever the outcome (buffer empty, flag false). An empty buffer costs no storage transaction.
  Status<BackendError> commit_transaction() const;
  // Ends the buffered transaction and discards its writes.
  Status<BackendError> abort_transaction() const;
  // A point in the open buffered transaction to come back to: rollback_to_savepoint drops every
  // write buffered after it, and every after-commit action queued after it, so a failed step of a
  // longer transaction leaves none of its writes behind. Savepoints nest (a rollback to an earlier
  // one also drops what came after the later ones).
  struct Savepoint {
    uint64_t seq = 0;    // the last buffered write before the savepoint
    size_t actions = 0;  // after-commit actions queued before it
  };
  Savepoint savepoint() const;
  void rollback_to_savepoint(const Savepoint& savepoint) const;
  bool in_transaction() const;
  // Whether the open buffered transaction holds writes to `table` (false when none is open): a
  // reader that finds none may read the table from a snapshot of the last commit and see what a
  // cursor of this backend would.
  bool has_buffered_writes(std::string_view table) const;
  // Whether the open buffered transaction holds anything its commit would apply, a write or a
  // table change to any table (false when none is open, or when savepoint rollbacks took back
  // everything it held): a caller that adds rows of its own to a commit adds them only when the
  // commit is one.
  bool has_pending_changes() const;
  // Runs `action` once the writes made so far are durable: after the open buffered transaction
  // commits (an abort, a failed commit or a new begin drops it), or at once when none is open
  // (every write has then already committed on its own). Actions run in the order given, on the
  // committing thread, with no lock held.
  void after_commit(std::function<void()> action) const;
  // The open buffered transaction's companion attached under `tag`; null when none is (or no
  // buffered transaction is open). It lives until the transaction ends: only the thread that
  // writes in the transaction may use it.
  TransactionCompanion* companion(const void* tag) const;
  // Attaches `companion` under `tag` to the open buffered transaction and returns it; null (and
  // `companion` destroyed) when none is open.
  TransactionCompanion* attach_companion(const void* tag,
                                         std::unique_ptr<TransactionCompanion> companion) const;

  // Writes one op to `table` (buffered or committed at once, as TarnCursor::apply).
  Status<BackendError> apply(std::string_view table, TxnOp op) const;

  // ---- Point reads.
  // The committed value of `key`, without a copy; none when the key or table is absent. Buffered
  // writes are not seen. One read transaction per call; use read_snapshot() for many.
  Result<std::optional<tarn::AccessGuard>, BackendError> get(std::string_view table,
                                                             ByteView key) const;
  // The value `key` has for this backend: the committed value with this backend's buffered writes
  // laid over it (a buffered put gives its value, a buffered removal none), also for a table the
  // file does not have yet: the value the key will have once the transaction commits. For checks
  // that must see the open transaction's own writes, such as duplicate keys.
  Result<std::optional<Bytes>, BackendError> get_visible(std::string_view table,
                                                         ByteView key) const;
  // The same over a snapshot made by this backend, so several keys are seen in one view (the
  // buffer is looked at when called, after the snapshot's read transaction started).
  Result<std::optional<Bytes>, BackendError> get_visible(ReadSnapshot& snapshot,
                                                         std::string_view table,
                                                         ByteView key) const;
  // A read transaction for many point lookups against one snapshot.
  Result<ReadSnapshot, BackendError> read_snapshot() const;

  // Test seam: `hook` is asked before every write handed to the storage engine (shared with all
  // copies and cursors of this backend). An empty hook removes it.
  void set_write_fault_hook_for_testing(WriteFaultHook hook) const;

 private:
  // commit_transaction's work; `buffered` gets the bytes the transaction appended.
  Status<BackendError> commit_buffered(uint64_t& buffered) const;

  Status<BackendError> stage_table_change(TableChange change) const;

  BackendHandles handles_;
};

}  // namespace nimbat::engine
