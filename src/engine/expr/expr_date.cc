// Calendar parts of dates, in UTC on the proleptic Gregorian calendar.
//
// The civil-from-days conversion is the era-based algorithm behind the std::chrono calendar
// types, written on 64-bit integers: std::chrono::year stops at +-32767, while every
// millisecond count of a DateTime (about +-292 million years) must convert.
#include <cstdint>

#include "engine/expr/expr_internal.h"

namespace nimbat::engine::expr {

namespace {

using bson::Value;

// C++ division truncates toward zero, which would put moments before 1970 in the wrong second or
// day. This rounds down: -1 by 1000 gives -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Counts from 1 March of year 0 in 400-year eras of 146097 days, so a leap day falls at the end of
// its counting year. Day 0 gives era 4, yoe 369, doy 306 and mp 10, which is 1 January 1970.
CivilDate civil_from_days(int64_t days) {
  int64_t z = days + 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;                                       // [0, 146096]
  // The corrections take out the leap days before dividing by 365; without them the last days of a
  // year could spill into the next.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // Months counted from March fall in runs of five that total 153 days, so mp 0 is March and 11 is
  // February.
  int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the counting year that began the March before, so they belong to
  // the next calendar year.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// The inverse of civil_from_days, with the same March-based year, so the two must change together:
// 1970-01-01 gives 0.
int64_t days_from_civil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  int64_t era = floor_div(year, 400);
  int64_t yoe = year - era * 400;
  int64_t mp = month > 2 ? month - 3 : month + 9;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct DateParts {
  int64_t days;           // since 1970-01-01
  int64_t second_of_day;  // [0, 86399]
};

DateParts split(int64_t millis) {
  // Flooring both steps keeps second_of_day non-negative: -1 ms gives day -1 and second 86399, the
  // last second of 1969.
  int64_t seconds = floor_div(millis, 1000);
  int64_t days = floor_div(seconds, 86400);
  return {days, seconds - days * 86400};
}

// Any value that is not a DateTime gives Null, numbers and strings included.
template <class Part>
ExprResult date_part(const Value& arg, const bson::Document& doc, Part part) {
  Value v = NB_TRY(eval_expression(arg, doc));
  const auto* date = v.get_if<bson::DateTime>();
  if (!date) return null_value();
  int64_t result = part(split(date->millis));
  if (result < INT32_MIN || result > INT32_MAX) return null_value();
  return Value(static_cast<int32_t>(result));
}

}  // namespace

ExprResult op_year(const Value& arg, const bson::Document& doc) {
  return date_part(arg, doc, [](DateParts p) { return civil_from_days(p.days).year; });
}

ExprResult op_month(const Value& arg, const bson::Document& doc) {
  return date_part(arg, doc, [](DateParts p) { return int64_t{civil_from_days(p.days).month}; });
}

ExprResult op_day_of_month(const Value& arg, const bson::Document& doc) {
  return date_part(arg, doc, [](DateParts p) { return int64_t{civil_from_days(p.days).day}; });
}

ExprResult op_hour(const Value& arg, const bson::Document& doc) {
  return date_part(arg, doc, [](DateParts p) { return p.second_of_day / 3600; });
}

ExprResult op_minute(const Value& arg, const bson::Document& doc) {
  return date_part(arg, doc, [](DateParts p) { return (p.second_of_day / 60) % 60; });
}

ExprResult op_second(const Value& arg, const bson::Document& doc) {
  return date_part(arg, doc, [](DateParts p) { return p.second_of_day % 60; });
}

// 1 for Sunday ... 7 for Saturday; 1970-01-01 was a Thursday.
ExprResult op_day_of_week(const Value& arg, const bson::Document& doc) {
  // Adding 7 offsets the negative remainder of days before 1970, and 4 places Thursday: day 0
  // gives 5, day -1 gives 4.
  return date_part(arg, doc, [](DateParts p) { return (p.days % 7 + 7 + 4) % 7 + 1; });
}

ExprResult op_day_of_year(const Value& arg, const bson::Document& doc) {
  return date_part(arg, doc, [](DateParts p) {
    // Adding 1 makes 1 January day 1; 1 February 1970 is 31 - 0 + 1 = 32.
    return p.days - days_from_civil(civil_from_days(p.days).year, 1, 1) + 1;
  });
}

}  // namespace nimbat::engine::expr
