// The shared state behind a TarnBackend and every cursor it opens: the storage database, the
// "buffered transaction open" flag, and the buffer of writes made while it is open.
//
// The buffer keeps, per table, each written key with its versions in write order. A version is
// stamped with a sequence number; a cursor view records the last number it may see, so writes made
// after a view was fixed stay invisible to it while the cursor walks the live buffer (no copy of
// the buffered writes per view). No key is ever erased from a table's writes while it is in the
// buffer; begin, commit and abort replace the whole map, and views keep the tables they read
// alive, so their iterators stay valid. A rollback to a savepoint drops the versions written
// after it (under the mutex, which every reader of versions holds), which may leave a key with
// no version: every reader treats that key as not buffered.
//
// Replaying a table's writes in key order with each key's last version gives the same table as
// replaying every write in write order (a later write of a key always wins), which is what commit
// relies on.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvstore/error.h"
#include "kvstore/tarn.h"

namespace nimbat::engine {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Unsigned bytewise order, a proper prefix first: the storage engine's key order.
inline int compare_keys(ByteView a, ByteView b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

struct KeyLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const { return compare_keys(a, b) < 0; }
  bool operator()(const Bytes& a, const Bytes& b) const { return compare_keys(a, b) < 0; }
  bool operator()(const Bytes& a, ByteView b) const { return compare_keys(a, b) < 0; }
  bool operator()(ByteView a, const Bytes& b) const { return compare_keys(a, b) < 0; }
};

// One buffered write.
struct TxnOp {
  enum class Kind : uint8_t { Put, Remove };

  Kind kind = Kind::Put;
  Bytes key;
  Bytes value;  // Put only

  static TxnOp put(Bytes key, Bytes value) { return {Kind::Put, std::move(key), std::move(value)}; }
  static TxnOp remove(Bytes key) { return {Kind::Remove, std::move(key), {}}; }
};

// One state of a buffered key: its value, or none for a removal.
struct BufferedVersion {
  uint64_t seq = 0;
  std::optional<Bytes> value;
};

// The versions of one buffered key, oldest first. Almost every key has one version, so it lives
// inline: a bulk write then costs no extra allocation per row to build or to free.
class KeyVersions {
 public:
  bool empty() const { return !has_first_; }
  BufferedVersion& back() { return rest_.empty() ? first_ : rest_.back(); }
  const BufferedVersion& back() const { return rest_.empty() ? first_ : rest_.back(); }
  void push_back(BufferedVersion version) {
    if (!has_first_) {
      first_ = std::move(version);
      has_first_ = true;
    } else {
      rest_.push_back(std::move(version));
    }
  }
  // Drops every version stamped after `seq`.
  void drop_after(uint64_t seq) {
    while (!rest_.empty() && rest_.back().seq > seq) rest_.pop_back();
    if (has_first_ && first_.seq > seq) has_first_ = false;
  }
  // The newest version stamped at or before `seq`; null when every version is later.
  const BufferedVersion* newest_up_to(uint64_t seq) const {
    if (!has_first_ || first_.seq > seq) return nullptr;
    const BufferedVersion* visible = &first_;
    for (const BufferedVersion& version : rest_) {
      if (version.seq > seq) break;
      visible = &version;
    }
    return visible;
  }

 private:
  bool has_first_ = false;
  BufferedVersion first_;
  std::vector<BufferedVersion> rest_;
};

// The buffered writes of one table. Guarded by the owning TxnBuffer's mutex.
struct TableWrites {
  using Map = std::map<Bytes, KeyVersions, KeyLess>;
  Map keys;

  // Whether the key lies beyond every buffered one: a load in ascending key order (generated
  // ObjectIds, a sorted index build) writes and looks up only such keys, which need no search.
  bool after_last(ByteView key) const {
    return !keys.empty() && compare_keys(key, keys.rbegin()->first) > 0;
  }

  // The versions of a key, or null.
  const KeyVersions* find(ByteView key) const {
    if (after_last(key)) return nullptr;
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
  }
};

// One change to the set of tables: made (an existing table is kept), deleted with its rows (a
// missing table is no error), or renamed (every row moved into the new name, see
// TarnBackend::rename_table).
struct TableChange {
  enum class Kind : uint8_t { Create, Drop, Rename };

  Kind kind = Kind::Create;
  std::string name;
  std::string new_name;  // Rename only

  static TableChange create(std::string name) { return {Kind::Create, std::move(name), {}}; }
  static TableChange drop(std::string name) { return {Kind::Drop, std::move(name), {}}; }
  static TableChange rename(std::string from, std::string to) {
    return {Kind::Rename, std::move(from), std::move(to)};
  }
};

// A table change waiting for the buffered transaction's commit, stamped with the sequence number
// of the writes it comes after: a table dropped at `seq` keeps none of the writes stamped before.
struct StagedTableChange {
  TableChange change;
  uint64_t seq = 0;
};

// State a layer above keeps for the whole of one buffered transaction, found again at each write by
// the tag it was attached under (TarnBackend::companion). Once the transaction has committed
// durably, after its after-commit actions, `committed` runs, on the committing thread with no lock
// held; an abort, a failed commit or a new begin destroy it without. A rollback to a savepoint
// keeps it: what the transaction wrote before is then read from the committed rows.
class TransactionCompanion {
 public:
  virtual ~TransactionCompanion() = default;
  virtual void committed() = 0;
};

using TransactionCompanions =
    std::vector<std::pair<const void*, std::unique_ptr<TransactionCompanion>>>;

// Test seam: consulted before each write the backend hands to the storage engine (commit replay
// and unbuffered writes); a returned error stands in for the storage engine refusing that write.
using WriteFaultHook =
    std::function<std::optional<tarn::StorageError>(std::string_view table, const TxnOp& op)>;

struct TxnBuffer {
  std::mutex mutex;
  // Guarded by `mutex`. Ordered by name so replay order is reproducible.
  std::map<std::string, std::shared_ptr<TableWrites>, std::less<>> tables;
  // Guarded by `mutex`: the last sequence number handed out, and the highest one any cursor view
  // has fixed (a key's newest version above it is seen by no view and may be replaced in place).
  uint64_t last_seq = 0;
  // Bytes of the keys and values appended since the transaction began (a measure of the memory
  // its rows took, rolled-back ones included).
  uint64_t appended_bytes = 0;
  uint64_t max_view_seq = 0;
  // Guarded by `mutex`; empty outside tests.
  WriteFaultHook write_fault;
  // Guarded by `mutex`: actions to run once the open buffered transaction has committed durably
  // (dropped by begin, abort and a failed commit).
  std::vector<std::function<void()>> after_commit;
  // Guarded by `mutex`: the open buffered transaction's companions, by tag (dropped by begin, abort
  // and a failed commit; destroyed outside `mutex`, as their destructors may take other locks).
  TransactionCompanions companions;

  // Guarded by `mutex`: tables to make or drop when the open buffered transaction commits, in the
  // order they were asked for (dropped by begin, abort, a rollback past them and a failed commit).
  std::vector<StagedTableChange> table_changes;

  // Appends `op` to its table's writes. Caller holds `mutex`.
  void append_locked(std::string_view table, TxnOp op);
};

// The three shared handles every backend and cursor holds.
struct BackendHandles {
  std::shared_ptr<tarn::Database> database;
  std::shared_ptr<std::atomic<bool>> in_transaction;
  std::shared_ptr<TxnBuffer> buffer;
};

}  // namespace nimbat::engine
