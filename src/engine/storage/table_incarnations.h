// Table incarnations: telling a table apart from another made later under the same name.
//
// A reader that lets go of its snapshot between two reads (a parked wire cursor, a change stream
// resumed from a point) must not go on in a table that was dropped and made again, or that another
// table was renamed onto, meanwhile: its position would mean nothing there. Every drop and every
// rename made through the backend (TarnBackend::change_tables and the table changes a buffered
// transaction stages) records, in the same write transaction, the logical-clock tick at which it
// ended the table of each name it touched (values/clock.h), in table INCARNATIONS_TABLE:
//   key    the table name, UTF-8
//   value  8 bytes, big-endian: the tick of the last drop or rename that ended a table of that
//          name (the source and the target of a rename both)
// A table is the same as one seen earlier exactly when it exists now as it did then and its
// name's tick is unchanged. A name without a row has had no table ended under it since rows were
// kept, so a file of an earlier build needs none: its tables are their first incarnation, and
// every one made after a drop or a rename carries that change's tick. The rows stay when the
// table is gone (one per name ever dropped or renamed), so a table made again differs from one
// seen before the drop.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::engine {

inline constexpr std::string_view INCARNATIONS_TABLE = "__table_incarnations";

struct TableIncarnation {
  bool exists = false;
  uint64_t ended_before = 0;  // the tick of the last drop or rename of the name; 0 for none

  bool operator==(const TableIncarnation&) const = default;
};

// The incarnation of `table` in `snapshot`.
Result<TableIncarnation, BackendError> table_incarnation(ReadSnapshot& snapshot,
                                                         std::string_view table);

// The tick a row of INCARNATIONS_TABLE holds; Corrupted when the value is not 8 bytes.
Result<uint64_t, BackendError> incarnation_tick(std::string_view table, ByteView value);

// Records, inside `txn`, that the table of `name` was dropped or renamed away or onto at `tick`.
Status<BackendError> record_table_ended(tarn::WriteTransaction& txn, std::string_view name,
                                        uint64_t tick);

}  // namespace nimbat::engine
