// Exact decimal values of numbers: the one form in which the engine compares a Decimal128 with
// other numbers and encodes it into index keys.
//
// A DecimalNumber is sign, significant digits and exponent: value = ±0.d1d2...dn × 10^exponent,
// with d1 != 0 and no trailing zeros, so equal values (1.0 and 1.00, -0 and 0) have equal forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bson/value.h"

namespace nimbat::engine {

// The fields of a Decimal128 in its BID encoding (16 little-endian bytes), read without
// allocating. A non-canonical coefficient (above 10^34 - 1) reads as zero.
struct Decimal128Fields {
  enum Class : uint8_t { NaN, Infinite, Finite };
  Class cls = Finite;
  bool negative = false;
  int exponent = 0;  // unbiased, of the coefficient's last digit
  unsigned __int128 coefficient = 0;
};
Decimal128Fields decimal128_fields(const bson::Decimal128& d);

struct DecimalNumber {
  // The order of the classes is the order of the values; index keys store the class byte.
  enum Class : uint8_t { NaN = 1, NegInfinity, Negative, Zero, Positive, PosInfinity };
  Class cls = Zero;
  std::string digits;  // no leading or trailing zeros; empty unless Negative or Positive
  int exponent = 0;    // adjusted: value = 0.<digits> x 10^exponent
};

DecimalNumber decimal_of(const bson::Decimal128& d);
DecimalNumber decimal_of(int64_t v);
// The exact decimal expansion of a double (at most 767 significant digits).
DecimalNumber exact_decimal_of(double d);
// The exact decimal value of a double when it needs at most 34 significant digits (read from 41
// rounded digits), or nullopt when it needs more (no Decimal128 can then equal it).
std::optional<DecimalNumber> decimal_of_double_if_representable(double d);
// The exact value of a Double, Int32, Int64 or Decimal128. Precondition: v.is_number().
DecimalNumber decimal_of_number(const bson::Value& v);

// -1, 0 or 1 by value: NaN equals NaN and sorts below everything, then -infinity, finite values,
// +infinity.
int compare_decimal_numbers(const DecimalNumber& a, const DecimalNumber& b);

// The double nearest to the value (NaN for NaN), correctly rounded.
double nearest_double(const DecimalNumber& n);
inline double nearest_double(const bson::Decimal128& d) { return nearest_double(decimal_of(d)); }

// The Int64 whose value is exactly n, if there is one (zero excluded).
std::optional<int64_t> int64_of(const DecimalNumber& n);
// The double whose value is exactly n, if there is one (NaN and the infinities included).
std::optional<double> double_of(const DecimalNumber& n);

}  // namespace nimbat::engine
