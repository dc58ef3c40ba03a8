// Numbers held in BSON values.
#pragma once

#include <cstdint>
#include <optional>

#include "bson/value.h"

namespace nimbat::engine {

// The value of a Double, Int32 or Int64 as a double (an Int64 beyond 2^53 rounds to nearest);
// nullopt for every other kind, Decimal128 included. Not for comparing: two different integers
// can round to one double.
std::optional<double> number_as_double(const bson::Value& v);
inline std::optional<double> number_as_double(const bson::Value* v) {
  return v ? number_as_double(*v) : std::nullopt;
}

// -1, 0 or 1: an integer against a double by their exact values (2^53 + 1 is above the double
// 2^53); NaN sorts below every integer.
int compare_integer_with_double(int64_t i, double d);

// -1, 0 or 1: two binary numbers (Double, Int32, Int64) by their exact values, never through a
// rounded double; NaN equals only NaN and sorts below every other number; -0.0 equals 0.
// Precondition: both are binary numbers.
int compare_binary_numbers(const bson::Value& a, const bson::Value& b);

}  // namespace nimbat::engine
