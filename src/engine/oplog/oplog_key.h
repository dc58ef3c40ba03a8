// Oplog row keys.
//
// A key is 57 ASCII characters:
//   bytes 0..19   the write time in nanoseconds since the Unix epoch, decimal, zero-padded to 20
//                 digits (all zeros when the clock reads before the epoch)
//   byte  20      "-"
//   bytes 21..56  a random version-4 UUID, lowercase, hyphenated 8-4-4-4-12
// The fixed-width time makes byte order equal write order, so readers use keys as checkpoints and
// read the oplog in key order. Times are kept strictly increasing per oplog table: each key takes
// the next tick of the process's logical clock (values/clock.h) past the previous key's time, the
// previous time being seeded from the table's last key the first time a process writes to it. A
// clock step backwards therefore never puts a new record before an older one, two records never
// share a time (in one table or across tables), and a key sorts after every cluster time the wire
// server handed out before it was drawn.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::engine {

inline constexpr size_t OPLOG_KEY_LENGTH = 57;

// 16 bytes from the operating system's random source.
Result<std::array<uint8_t, 16>, OplogError> random_bytes_16();

// The key text for a time and 16 random bytes (the version and variant bits are set here).
std::string format_oplog_key(uint64_t nanos, const std::array<uint8_t, 16>& random);

// The 20 digits a key of time `nanos` starts with: it sorts after every key of an earlier time and
// before every key of this time or a later one.
std::string oplog_time_prefix(uint64_t nanos);

// A stream position that names no row, in the key's own form: the time digits of `nanos` with the
// nil UUID, which no key carries (keys hold version-4 UUIDs). It sorts exactly where
// oplog_time_prefix(nanos) does: after every key of an earlier time, before every key of this
// time or a later one.
std::string oplog_position_key(uint64_t nanos);

// The position before every row of a table: oplog_position_key(0).
inline constexpr std::string_view OPLOG_ORIGIN_KEY =
    "00000000000000000000-00000000-0000-0000-0000-000000000000";

// Whether `key` has the key form (57 characters, 20 digits, "-", then anything) with the nil
// UUID, that is, was made by oplog_position_key.
bool is_oplog_position_key(std::string_view key);

// The time part of a key: its first 20 characters when they are all digits (held at the largest
// 64-bit value when they spell more), else nullopt.
std::optional<uint64_t> oplog_key_time(std::string_view key);

// The time for the next key of `table` (see above). Reads the table's last key, through the
// backend, only the first time this process writes to that table of that database.
Result<uint64_t, OplogError> next_oplog_time(const TarnBackend& backend, std::string_view table);

// The newest time the oplog tables of the backend's file hold: the greatest time of any table's
// last key or of the last key removed from it, and of the last drop or rename of a table
// (storage/table_incarnations.h); 0 when there is none. A table whose last key cannot be read
// counts nothing. The client makes the logical clock start after it (values/clock.h).
Result<uint64_t, OplogError> newest_oplog_time(const TarnBackend& backend);

// A fresh key for `table`: next_oplog_time and a new UUID.
Result<std::string, OplogError> next_oplog_key(const TarnBackend& backend, std::string_view table);

}  // namespace nimbat::engine
