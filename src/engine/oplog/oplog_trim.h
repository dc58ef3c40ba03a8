// Removing the oldest rows of oplog tables, and remembering where each table was cut.
//
// Trim points. Every removal of oplog rows records, in the same write transaction, how far it
// went, so that a reader positioned before the cut learns that history is gone instead of
// silently passing over it. The table OPLOG_TRIM_POINTS_TABLE holds one row per oplog table whose
// rows were ever removed:
//   key    the oplog table's name
//   value  a BSON document: "removed_through" (String), the greatest key removed from it, and,
//          once a removed row was a change event (a document write a listener hands out),
//          "events_removed_through" (String), the greatest such key
// Rows are removed oldest first, so every row with a key above the first point is still stored.
// The row stays when its oplog table is dropped: a table made again under the name then starts
// after the old cut, which only refuses positions from before the drop.
//
// Byte bound. OplogTrimmer keeps the rows of every oplog table ("__oplog_...") of one file within
// a number of bytes, a row counting as the length of its key plus the length of its value. It
// counts rows incrementally: a row is counted once its key is below the point under which no
// write can still commit (the writers' registry knows the oldest key still in flight), and the
// newer rows are counted afresh whenever the table changed; the table's row count checks the
// tally, and a table whose count disagrees (another remover, a drop) is counted again whole. A
// pass that finds no write announced since the last one, which ended within the bound, looks at
// nothing (but once a minute, for writers that do not announce themselves). Over the bound, a
// pass removes the globally oldest rows (by key, across tables) in short write transactions, so a
// writer is never held up long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/tarn_backend.h"
#include "kvstore/tarn.h"

namespace nimbat::engine {

class ChangeListenerRegistry;

inline constexpr std::string_view OPLOG_TRIM_POINTS_TABLE = "__trimmed_oplogs";
inline constexpr std::string_view OPLOG_TABLE_PREFIX = "__oplog_";

struct OplogTrimPoint {
  std::string removed_through;         // the greatest key removed
  std::string events_removed_through;  // the greatest key of a removed change event; empty if none
};

// The trim point of `table` in the last commit; none when no row of it was ever removed.
Result<std::optional<OplogTrimPoint>, BackendError> read_oplog_trim_point(tarn::Database& storage,
                                                                          std::string_view table);

// Removes the first rows of oplog table `table` (key order) for which `take(key, index, rows)`
// holds (`index` counting from 0, `rows` the table's row count), stopping at the first for which
// it does not, in one durable write transaction that also records the trim point and runs
// `also` (when given) for the caller's own writes: all of it commits or none. Returns the number
// removed; a missing table has none.
using OplogRowTake = std::function<bool(std::string_view key, uint64_t index, uint64_t rows)>;
Result<uint64_t, BackendError> remove_oldest_oplog_rows(
    tarn::Database& storage, std::string_view table, const OplogRowTake& take,
    const std::function<Status<BackendError>(tarn::WriteTransaction&)>& also = {});

// Carries trim points over renamed oplog tables, inside the write transaction `txn` that applies
// `changes` (TarnBackend::change_tables_planned's `also`): the point of every oplog table renamed
// goes to its new name too, so that a reader of the new name learns of the rows removed before.
// The old name keeps its point, as a dropped table's does.
Status<BackendError> carry_oplog_trim_points(tarn::WriteTransaction& txn,
                                             std::span<const TableChange> changes);

struct OplogTrimReport {
  uint64_t bytes = 0;          // the oplog tables' bytes after the pass
  uint64_t removed_rows = 0;   // removed by the pass
  uint64_t removed_bytes = 0;  // removed by the pass
};

class OplogTrimmer {
 public:
  // Rows removed per write transaction at most (by count and by bytes).
  static constexpr uint64_t BATCH_ROWS = 2048;
  static constexpr uint64_t BATCH_BYTES = uint64_t{8} << 20;

  // `writers` is the registry every oplog writer of the file announces itself to (its oldest
  // key still in flight bounds the rows counted for good); null counts only rows older than a
  // minute for good.
  OplogTrimmer(std::shared_ptr<tarn::Database> storage, uint64_t max_bytes,
               std::shared_ptr<ChangeListenerRegistry> writers);

  // Brings the tally up to date and, over the bound, removes the oldest rows until the oplog
  // tables are within it. `stopping` is asked while counting and between write transactions;
  // when it answers true the pass ends where it is.
  Result<OplogTrimReport, BackendError> pass(const std::function<bool()>& stopping);

 private:
  // What is known of one table: its rows with keys below `counted_below` (every row when it is
  // empty, none counted yet), counted for good, and as of the last look the rows above, its first
  // key and its content fingerprint (a table whose fingerprint did not change is not read again).
  struct Tally {
    uint64_t rows = 0;
    uint64_t bytes = 0;
    std::string counted_below;
    uint64_t recent_rows = 0;
    uint64_t recent_bytes = 0;
    std::string first_key;
    std::string fingerprint;
  };

  // A pass may skip looking when nothing was announced since the last, within the bound.
  static constexpr std::chrono::seconds LOOK_AT_LEAST_EVERY{60};

  // Brings `tally` up to date with `table`; false when `stopping` cut the count short.
  Result<bool, BackendError> refresh(const tarn::ReadOnlyTable& table, const std::string& mark,
                                     Tally& tally, const std::function<bool()>& stopping) const;
  Result<uint64_t, BackendError> trim(uint64_t excess, OplogTrimReport& report,
                                      const std::function<bool()>& stopping);

  std::shared_ptr<tarn::Database> storage_;
  uint64_t max_bytes_;
  std::shared_ptr<ChangeListenerRegistry> writers_;
  std::map<std::string, Tally, std::less<>> tallies_;
  // What the last pass that looked saw: the writers' announcements then (none when one was under
  // way), when it looked, and its outcome.
  std::optional<uint64_t> quiet_at_;
  std::chrono::steady_clock::time_point looked_at_;
  uint64_t bytes_ = 0;
  bool within_bound_ = false;
};

}  // namespace nimbat::engine
