// Small builders shared by the aggregation tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string_view>
#include <vector>

#include "bson/debug.h"
#include "bson/value.h"
#include "engine/expr/expression.h"
#include "engine/test_support.h"

namespace nimbat::bson {
inline void PrintTo(const Value& v, std::ostream* os) { *os << debug_string(v); }
inline void PrintTo(const Document& d, std::ostream* os) { *os << debug_string(d); }
}  // namespace nimbat::bson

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

// A value written in (relaxed) Extended JSON: plain integers are Int32, {"$numberLong": "3"} is
// Int64, numbers with a fraction are Double.
inline Value J(std::string_view text) { return val(text); }
inline Document JD(std::string_view text) { return doc(text); }

struct EvalCase {
  const char* expr;           // Extended JSON
  const char* expected;       // Extended JSON; the kind is part of the expectation
  const char* doc = nullptr;  // the document it runs on; the suite's fixture when null
};

inline void run_eval_cases(const char* fixture, const std::vector<EvalCase>& cases) {
  for (const auto& c : cases) {
    Document doc = JD(c.doc != nullptr ? c.doc : fixture);
    auto r = eval_expression(J(c.expr), doc);
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error();
    EXPECT_EQ(*r, J(c.expected)) << c.expr;
  }
}

}  // namespace nimbat::engine::testing
