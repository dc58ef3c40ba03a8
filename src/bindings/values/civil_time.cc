/*
 * Converts between millisecond counts and calendar fields with integer arithmetic, and finds the
 * UTC second of a local wall time by probing the C library. The date formulas count years from
 * March, which puts the leap day last and spares it a special case. Local times are handled as
 * seconds read as UTC, so a zone offset is a plain subtraction.
 */
#include "bindings/values/civil_time.h"

#include <time.h>

#include <algorithm>

namespace nimbat::py {

namespace {

// Rounds down where C++ truncates toward zero, so times before 1970 keep non-negative remainders:
// -1 ms gives second -1 and 999 ms.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Wall-clock seconds (read as UTC) that the local zone shows at UTC second `u`.
std::optional<int64_t> local_wall_at(int64_t u) {
  time_t t = static_cast<time_t>(u);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  CivilTime c;
  c.year = int64_t{tm.tm_year} + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = std::min(tm.tm_sec, 59);  // a leap second reads as :59, as Python does
  return epoch_seconds_of(c);
}

}  // namespace

int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
  // 719468 is 0.
  return era * 146097 + doe - 719468;
}

CivilTime civil_from_millis(int64_t millis) {
  const int64_t secs = floor_div(millis, 1000);
  const int64_t ms = millis - secs * 1000;
  int64_t days = floor_div(secs, 86400);
  const int64_t sod = secs - days * 86400;

  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;

  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.microsecond = static_cast<int>(ms * 1000);
  return c;
}

int64_t epoch_seconds_of(const CivilTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// The same search as CPython's datetime.timestamp() for naive values: guess the offset at the
// wall time, correct it once, and settle folds and gaps by which candidates map back.
std::optional<int64_t> local_wall_to_utc_seconds(int64_t t, bool fold) {
  constexpr int64_t MAX_FOLD_SECONDS = 24 * 3600;
  auto lt = local_wall_at(t);
  if (!lt) return std::nullopt;
  const int64_t a = *lt - t;
  const int64_t u1 = t - a;
  auto t1 = local_wall_at(u1);
  if (!t1) return std::nullopt;
  int64_t b;
  if (*t1 == t) {
    // The guess maps back, but the hour may be repeated, so the offset a day away on the side
    // `fold` names is tried too.
    const int64_t u2 = fold ? u1 + MAX_FOLD_SECONDS : u1 - MAX_FOLD_SECONDS;
    auto lt2 = local_wall_at(u2);
    if (!lt2) return std::nullopt;
    b = *lt2 - u2;
    if (a == b) return u1;
  } else {
    b = *t1 - u1;
  }
  const int64_t u2 = t - b;
  auto t2 = local_wall_at(u2);
  if (!t2) return std::nullopt;
  if (*t2 == t) return u2;
  if (*t1 == t) return u1;
  // Neither candidate maps back, so the wall time lies in a skipped hour.
  return fold ? std::min(u1, u2) : std::max(u1, u2);
}

}  // namespace nimbat::py
