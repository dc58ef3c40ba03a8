/*
 * Reads and compares numeric BSON values; compare_binary_numbers picks the integer, double or
 * mixed comparison by which side holds a double, so that no comparison rounds an Int64.
 */
#include "engine/values/numbers.h"

#include <cmath>

namespace nimbat::engine {

namespace {

int compare_doubles(double a, double b) {
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return bn - an;
  return (a > b) - (a < b);
}

int64_t integer_of(const bson::Value& v) {
  return v.is<int32_t>() ? v.as<int32_t>() : v.as<int64_t>();
}

}  // namespace

std::optional<double> number_as_double(const bson::Value& v) {
  if (const auto* d = v.get_if<double>()) return *d;
  if (const auto* i = v.get_if<int32_t>()) return static_cast<double>(*i);
  if (const auto* l = v.get_if<int64_t>()) return static_cast<double>(*l);
  return std::nullopt;
}

int compare_integer_with_double(int64_t i, double d) {
  if (std::isnan(d)) return 1;
  constexpr double TWO_63 = 9223372036854775808.0;
  // An Int64 ends at 2^63 - 1, so a d of 2^63 or more, +infinity included, is above every i. -2^63
  // itself fits and goes on to the cast, which is undefined for a d outside this range.
  if (d >= TWO_63) return -1;
  if (d < -TWO_63) return 1;
  // Here the whole part of d fits an Int64 exactly, and so does the fraction left over.
  const double whole = std::trunc(d);
  const auto w = static_cast<int64_t>(whole);
  if (i != w) return i < w ? -1 : 1;
  const double fraction = d - whole;
  // The whole parts agree, so the fraction decides: 3 against 3.5 leaves 0.5 and gives -1, -3
  // against -3.5 leaves -0.5 and gives 1.
  return (fraction < 0) - (fraction > 0);
}

int compare_binary_numbers(const bson::Value& a, const bson::Value& b) {
  const auto* x = a.get_if<double>();
  const auto* y = b.get_if<double>();
  if (x && y) return compare_doubles(*x, *y);
  if (x) return -compare_integer_with_double(integer_of(b), *x);
  if (y) return compare_integer_with_double(integer_of(a), *y);
  const int64_t i = integer_of(a), j = integer_of(b);
  return (i > j) - (i < j);
}

}  // namespace nimbat::engine
