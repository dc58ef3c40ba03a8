// Exact calendar arithmetic for BSON DateTime values (milliseconds since the Unix epoch, UTC).
//
// Everything is integer arithmetic on the proleptic Gregorian calendar, so a millisecond count
// survives a trip through Python's datetime unchanged at any distance from the epoch (floating
// seconds lose the last digits far from 1970).
#pragma once

#include <cstdint>
#include <optional>

namespace nimbat::py {

struct CivilTime {
  int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, int month, int day);

// The UTC calendar time of a millisecond count (years far outside 1..9999 included).
CivilTime civil_from_millis(int64_t millis);

// Seconds since the epoch of the civil time's date and time of day, read as UTC (microseconds
// are not included).
int64_t epoch_seconds_of(const CivilTime& t);

// Truncates a microsecond count toward zero to milliseconds, the rule for datetimes written to
// BSON.
inline int64_t micros_to_millis(int64_t micros) { return micros / 1000; }

// The UTC seconds of a wall-clock time in the process's local time zone, given as seconds since
// the epoch read as if it were UTC. `fold` picks the later of two candidates in a repeated hour;
// a time in a skipped hour maps as Python's datetime.timestamp() maps it. Empty when the C
// library cannot convert a time in the range searched.
std::optional<int64_t> local_wall_to_utc_seconds(int64_t wall_seconds, bool fold);

}  // namespace nimbat::py
