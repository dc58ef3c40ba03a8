// tarn: the embedded, transactional key-value store under the document engine.
//
// One database file holds named tables of byte-string keys and values, sorted by unsigned
// bytewise key order (on a common prefix the shorter key first). This header is the engine's
// whole interface to it.
//
// Transactions
//   - One write transaction at a time: Database::begin_write blocks (on a condition variable)
//     while another write transaction is live, that is until it commits, aborts or is destroyed.
//   - Any number of read transactions, which never wait: each sees the last commit made before
//     it started, however long it lives and whatever commits after it. Pages that a live reader
//     can still reach are never reused; once the last handle of a reader is released, later
//     commits reuse them.
//   - Every commit is durable before it returns (the new commit slot is written and the file is
//     synced). The writer slot is free once the commit is written, before its sync: commits of
//     other threads that are written while one waits share its sync, or the next one. A read
//     transaction sees every commit written before it began, also one whose sync is still
//     running (its writer has not yet returned); a power cut may take such a commit away, never
//     one whose commit returned. A write transaction that is destroyed without commit is rolled
//     back: nothing of it reaches the file, and the pages it allocated are free for the next
//     writer.
//   - After an I/O failure every later write transaction is refused with PreviousIo until the
//     database is closed and opened again (which repairs it). Reads go on.
//   - A full disk is not such a failure: the file grows with its space reserved, so a refused
//     growth fails only the change that needed it (Io "No space left on device"; its transaction
//     can then only be rolled back), and changes that fit in the file's free pages go on.
//
// Damage
//   Every page read from the file is checked against the checksum its parent holds (the table's
//   definition for a root) before it is used, once per fill of the cache: damaged bytes are a
//   Corrupted error, never a different key or value. An error is never turned into an absent key,
//   an empty range or a missing table.
//
// Handles
//   Every handle (transaction, table, range, guard) keeps what it reads alive: a ReadOnlyTable or
//   a TableRange pins its snapshot even after its ReadTransaction is gone, and an AccessGuard
//   keeps its bytes readable after the tree has moved on. Handles of one transaction are used by
//   one thread at a time; different transactions may be used from different threads.
//
//   A writable Table is opened at most once at a time per name in its transaction, and must be
//   released before commit; commit refuses (TableAlreadyOpen) while a Table, or a range taken
//   from one, is still alive. A range taken from a writable Table must be released before that
//   table is changed again, and no Table may outlive its transaction; both are programming errors
//   that stop the process. Guards may be kept as long as wanted.
//
// Closing: the file stays open (and locked against other opens) until the last reference to the
// Database goes; then the allocator state is saved with one more commit and the file is marked
// clean, so that the next open needs no repair.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/page_store/base.h"
#include "kvstore/tree_store/page_store/page_buffer.h"

namespace nimbat::tarn {

using ByteView = std::span<const uint8_t>;

class Database;
class PageManager;
class ReadTransaction;
class WriteTransaction;
class ReadOnlyTable;
class Table;
struct DatabaseCore;
struct ReadTransactionState;
struct WriteTransactionState;
struct TableState;
struct ReadOnlyTableState;
class RangeImpl;

// Opens (creating when missing) the database file at `path` and takes an exclusive lock on it.
// Errors: AlreadyOpen ("Database already open. Cannot acquire lock.") when another open holds the
// file, in this process or another; UpgradeRequired for a version-1 file; Storage for I/O
// failures and for a file that is not a database (a bad magic or a file too short to hold one is
// refused and left unmodified; a zeroed header in front of pages is Corrupted, also unmodified).
// Only an empty file, or one holding nothing but an unfinished creation, is created afresh. A
// file left by a crash is repaired before this returns.
Result<std::shared_ptr<Database>, OpenError> open_database(const std::string& path);

// One end of a key range.
struct Bound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };

  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;

  static Bound unbounded() { return {}; }
  static Bound included(ByteView key) { return {Kind::Included, {key.begin(), key.end()}}; }
  static Bound excluded(ByteView key) { return {Kind::Excluded, {key.begin(), key.end()}}; }
};

enum class Direction : uint8_t { Forward, Reverse };

// A value handed out by a table: a view of bytes kept alive by the guard, without a copy.
class AccessGuard {
 public:
  AccessGuard(std::shared_ptr<const void> owner, ByteView bytes, std::shared_ptr<void> lease = {})
      : owner_(std::move(owner)), bytes_(bytes), lease_(std::move(lease)) {}
  // Bytes inside a page buffer, held by the guard itself: no holder to allocate.
  AccessGuard(SharedPageBuffer page, ByteView bytes, std::shared_ptr<void> lease = {})
      : page_(std::move(page)), bytes_(bytes), lease_(std::move(lease)) {}

  ByteView value() const { return bytes_; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::shared_ptr<const void> owner_;
  SharedPageBuffer page_;
  ByteView bytes_;
  std::shared_ptr<void> lease_;  // counts the guard as lent out by a writable Table
};

// An iterator over the entries of a table between two bounds, in key order (Forward) or in
// reverse key order (Reverse). The key and value views of an entry stay valid until the next
// call of next() or the range's destruction.
class TableRange {
 public:
  struct Entry {
    ByteView key;
    ByteView value;
  };

  explicit TableRange(std::unique_ptr<RangeImpl> impl);
  TableRange(TableRange&&) noexcept;
  TableRange& operator=(TableRange&&) noexcept;
  ~TableRange();

  // The next entry, or none at the end of the range (and every call after it).
  Result<std::optional<Entry>, StorageError> next();

 private:
  std::unique_ptr<RangeImpl> impl_;
};

// A table of a read transaction: the table as of the transaction's snapshot.
class ReadOnlyTable {
 public:
  explicit ReadOnlyTable(std::unique_ptr<ReadOnlyTableState> state);
  ReadOnlyTable(ReadOnlyTable&&) noexcept;
  ReadOnlyTable& operator=(ReadOnlyTable&&) noexcept;
  ~ReadOnlyTable();

  const std::string& name() const;
  // Number of entries.
  uint64_t len() const;
  // The table's committed root as bytes (root page, root checksum, entry count); empty for a table
  // that has no root. Every branch page holds its children's checksums, so the root checksum
  // covers every entry: equal fingerprints mean equal contents, and any write to the table, by
  // whatever path, gives a new one. A cache key for things derived from a table's contents.
  std::string content_fingerprint() const;
  // Whether every page of the table matches the checksum its parent (the table's definition for
  // the root) holds for it; false for a mismatch or a malformed page. Only a page that cannot be
  // read at all is an error. Reads every page of the table.
  Result<bool, StorageError> verify_checksums() const;
  Result<std::optional<AccessGuard>, StorageError> get(ByteView key) const;
  // Entries between `start` and `end` (each open, included or excluded); a start after the end
  // gives an empty range. Reverse yields the same entries from the last to the first.
  Result<TableRange, StorageError> range(const Bound& start, const Bound& end,
                                         Direction direction = Direction::Forward) const;
  Result<TableRange, StorageError> iter(Direction direction = Direction::Forward) const {
    return range(Bound::unbounded(), Bound::unbounded(), direction);
  }
  // The number of entries range(start, end) yields, without stepping them: each leaf of the range
  // is read (and checked) once and counted whole, only the first and last searched for the bounds.
  Result<uint64_t, StorageError> count_range(const Bound& start, const Bound& end) const;

 private:
  std::unique_ptr<ReadOnlyTableState> state_;
};

// A snapshot of the last commit at the time begin_read was called.
class ReadTransaction {
 public:
  explicit ReadTransaction(std::unique_ptr<ReadTransactionState> state);
  ReadTransaction(ReadTransaction&&) noexcept;
  ReadTransaction& operator=(ReadTransaction&&) noexcept;
  ~ReadTransaction();

  // TableDoesNotExist ("Table '{}' does not exist") when the snapshot has no such table.
  Result<ReadOnlyTable, TableError> open_table(std::string_view name) const;
  // Names of every table, in bytewise name order.
  Result<std::vector<std::string>, StorageError> list_tables() const;

 private:
  std::unique_ptr<ReadTransactionState> state_;
};

// A table opened for writing. Reads see the transaction's own changes. Releasing the handle
// records the table's new root in the transaction.
class Table {
 public:
  explicit Table(std::unique_ptr<TableState> state);
  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;
  ~Table();

  const std::string& name() const;
  uint64_t len() const;
  Result<std::optional<AccessGuard>, StorageError> get(ByteView key) const;
  Result<TableRange, StorageError> range(const Bound& start, const Bound& end,
                                         Direction direction = Direction::Forward) const;
  Result<TableRange, StorageError> iter(Direction direction = Direction::Forward) const {
    return range(Bound::unbounded(), Bound::unbounded(), direction);
  }
  // As ReadOnlyTable::count_range, over the transaction's own changes.
  Result<uint64_t, StorageError> count_range(const Bound& start, const Bound& end) const;

  // Stores `value` under `key`, returning the previous value. ValueTooLarge for a key or value
  // over 3 GiB, or both together over 3.75 GiB; nothing changes then. Any other failure of insert
  // or remove may leave the tree half rewritten: commit then refuses with that failure, and
  // dropping the transaction rolls it back.
  Result<std::optional<AccessGuard>, StorageError> insert(ByteView key, ByteView value);
  // Removes `key`, returning its value; a missing key is no error.
  Result<std::optional<AccessGuard>, StorageError> remove(ByteView key);
  // Stores the pairs in an empty table at once, its pages built bottom-up instead of one insert
  // each: the table then reads as if each pair had been inserted. `pairs` must be in strictly
  // ascending key order and within insert's size limits; false, with nothing changed, when they
  // are not or the table is not empty. A failure leaves the transaction as insert's does. `fill`
  // says how full the leaves are packed.
  Result<bool, StorageError> fill_empty(std::span<const std::pair<ByteView, ByteView>> pairs,
                                        LeafFill fill);

 private:
  std::unique_ptr<TableState> state_;
};

class WriteTransaction {
 public:
  explicit WriteTransaction(std::shared_ptr<WriteTransactionState> state);
  WriteTransaction(WriteTransaction&&) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) noexcept;
  // Rolls back unless committed or aborted.
  ~WriteTransaction();

  // Opens `name` for writing, creating an empty table when missing. TableAlreadyOpen ("Table
  // '{}' already opened at: {}", naming where it was opened) while the name is open in this
  // transaction.
  Result<Table, TableError> open_table(
      std::string_view name, std::source_location location = std::source_location::current());
  // Deletes the table with its entries; false when there was no such table. TableAlreadyOpen
  // while it is open.
  Result<bool, TableError> delete_table(std::string_view name);

  // Makes the transaction durable. Refused with TableAlreadyOpen while a Table of it (or a range
  // taken from one) is alive, and with the earlier failure of a change that broke a tree; the
  // transaction then stays live (release the handles and commit again, or drop it to roll back).
  // Storage failures of the commit itself come wrapped (kind Storage, displayed as the
  // StorageError itself); the transaction is then finished, and every later write transaction
  // fails with PreviousIo until the database is opened again, which repairs it.
  Status<TableError> commit();
  // Rolls back now.
  Status<StorageError> abort();

  TransactionId id() const;

 private:
  std::shared_ptr<WriteTransactionState> state_;
};

// While it lives, the commits of the calling thread return as soon as they are written (ordered
// after every earlier commit and seen by later transactions), without waiting for their sync;
// wait() then waits for the sync that covers all of them (a sync covers every commit written
// before it). For a caller that keeps its writers in order with a lock of its own: it lets that
// lock go between its commits and the wait, so that the next writer's work overlaps the sync and
// the commits that meet there share one. Nothing may be acknowledged before wait() returned
// success. One per thread at a time; destroyed without wait(), it waits itself (its error then
// reaches no one).
class DeferredSync {
 public:
  DeferredSync();
  ~DeferredSync();
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;

  // Waits until every commit made under this scope is durable, and ends the scope. The failure
  // of the sync that would have covered them is an error: they may be lost, and every later
  // write transaction fails with PreviousIo until the database is opened again.
  Status<StorageError> wait();

  // ---- For the write transaction's commit.
  // The scope of the calling thread, or null.
  static DeferredSync* current();
  // Records a written commit to wait for.
  Status<StorageError> defer(std::shared_ptr<PageManager> mem, TransactionId id);

 private:
  std::shared_ptr<PageManager> mem_;
  TransactionId latest_;
};

class Database {
 public:
  explicit Database(std::shared_ptr<DatabaseCore> core);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // The close: saves the allocator state and marks the file clean, then unlocks it.
  ~Database();

  // Never waits. Fails only when the snapshot's root page cannot be read.
  Result<ReadTransaction, StorageError> begin_read();
  // Waits while another write transaction lives. PreviousIo after an I/O failure.
  Result<WriteTransaction, StorageError> begin_write();

  const std::shared_ptr<DatabaseCore>& core() const { return core_; }

 private:
  std::shared_ptr<DatabaseCore> core_;
};

}  // namespace nimbat::tarn
