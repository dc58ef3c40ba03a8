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
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/error/error.h"
#include "kvstore/tarn.h"

namespace nimbat::engine {

inline constexpr std::string_view OPLOG_TRIM_POINTS_TABLE = "__trimmed_oplogs";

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

}  // namespace nimbat::engine
