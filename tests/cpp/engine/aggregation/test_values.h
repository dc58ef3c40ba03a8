// Small builders shared by the aggregation tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "bson/value.h"

namespace nimbat::engine::testing {

using bson::Array;
using bson::Document;
using bson::Value;

inline Value i64(int64_t v) { return Value(v); }
inline Value dbl(double v) { return Value(v); }
inline Value nan_value() { return Value(std::numeric_limits<double>::quiet_NaN()); }
inline Value null() { return Value(bson::Null{}); }

// A Decimal128 of coefficient x 10^exponent in the BID encoding.
inline Value decimal(bool negative, uint64_t coefficient, int exponent) {
  bson::Decimal128 d;
  uint64_t lo = coefficient;
  uint64_t hi = (static_cast<uint64_t>(exponent + 6176) & 0x3FFF) << 49;
  if (negative) hi |= uint64_t{1} << 63;
  for (int i = 0; i < 8; ++i) d.bytes[i] = static_cast<uint8_t>(lo >> (8 * i));
  for (int i = 0; i < 8; ++i) d.bytes[8 + i] = static_cast<uint8_t>(hi >> (8 * i));
  return Value(d);
}
inline Value decimal_special(bool nan, bool negative) {
  bson::Decimal128 d;
  d.bytes[15] = static_cast<uint8_t>((negative ? 0x80 : 0) | (nan ? 0x7C : 0x78));
  return Value(d);
}

}  // namespace nimbat::engine::testing

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

#include "bson/debug.h"
#include "bson/extjson.h"

namespace nimbat::bson {
inline void PrintTo(const Value& v, std::ostream* os) { *os << debug_string(v); }
inline void PrintTo(const Document& d, std::ostream* os) { *os << debug_string(d); }
}  // namespace nimbat::bson

namespace nimbat::engine::testing {

// A value written in (relaxed) Extended JSON: plain integers are Int32, {"$numberLong": "3"} is
// Int64, numbers with a fraction are Double.
inline Value J(std::string_view text) {
  auto v = bson::parse_extjson_value(text);
  EXPECT_TRUE(v.has_value()) << "bad test JSON: " << text;
  return v ? *v : Value();
}
inline Document JD(std::string_view text) {
  auto d = bson::parse_extjson(text);
  EXPECT_TRUE(d.has_value()) << "bad test JSON: " << text;
  return d ? *d : Document();
}

}  // namespace nimbat::engine::testing
