/*
 * Brings integers, doubles and Decimal128 bytes into one normalized decimal form, compares numbers
 * in that form, and turns it back into a double or an Int64. Nonzero finite inputs pass through
 * finite(), which trims the zeros at both ends and adjusts the exponent. The comparison depends on
 * that normalization, and double_of depends on the comparison to tell whether its rounded result
 * is exact.
 */
#include "engine/values/decimal_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace nimbat::engine {
namespace {

constexpr int DECIMAL_EXPONENT_BIAS = 6176;
constexpr int MAX_DECIMAL_DIGITS = 34;

// The remainders come out lowest digit first, hence the reversal. Zero would give an empty string,
// so both callers deal with zero before calling.
std::string digits_of(unsigned __int128 v) {
  std::string s;
  while (v) {
    s += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(s.rbegin(), s.rend());
}

// Builds a finite number from its digits and the exponent of its last digit (zero when every
// digit is 0).
DecimalNumber finite(bool negative, std::string digits, int last_digit_exponent) {
  size_t end = digits.find_last_not_of('0');
  if (end == std::string::npos) return DecimalNumber{};  // zero
  // Each trailing zero dropped raises the weight of the last digit by one power of ten; leading
  // zeros change nothing.
  int dropped = static_cast<int>(digits.size() - (end + 1));
  digits.resize(end + 1);
  size_t start = digits.find_first_not_of('0');
  digits.erase(0, start);
  DecimalNumber n;
  n.cls = negative ? DecimalNumber::Negative : DecimalNumber::Positive;
  // Read after both trims and before `digits` is moved away. "01200" with last exponent -2 (12.00)
  // drops two zeros and becomes "12" with exponent -2 + 2 + 2 = 2, that is 0.12 x 10^2.
  n.exponent = last_digit_exponent + dropped + static_cast<int>(digits.size());
  n.digits = std::move(digits);
  return n;
}

// Callers pass only NaN, an infinity or a zero; a zero of either sign fails both tests and keeps
// the default class Zero.
DecimalNumber special(double d) {
  DecimalNumber n;
  if (std::isnan(d)) n.cls = DecimalNumber::NaN;
  if (std::isinf(d)) n.cls = d < 0 ? DecimalNumber::NegInfinity : DecimalNumber::PosInfinity;
  return n;
}

// The digits and the exponent of the first digit of |d| written in scientific notation with
// `precision` digits after the point.
std::pair<std::string, int> scientific_digits(double d, int precision, char* buf, size_t size) {
  // The buffer must hold precision + 1 digits, the point and up to five characters of exponent
  // ("e-324"): 774 characters for a precision of 767.
  auto [end, ec] =
      std::to_chars(buf, buf + size, std::fabs(d), std::chars_format::scientific, precision);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars reads a minus sign but rejects a plus sign, which to_chars writes for exponents of
  // zero and up.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  return {std::move(digits), exp10};
}

// When one string is a prefix of the other the shorter sorts first, which matches the values of
// digits after a point: 0.12 is below 0.123.
int compare_bytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  if (int c = n ? std::memcmp(a.data(), b.data(), n) : 0) return c < 0 ? -1 : 1;
  return (a.size() > b.size()) - (a.size() < b.size());
}

}  // namespace

Decimal128Fields decimal128_fields(const bson::Decimal128& d) {
  uint64_t lo = 0, hi = 0;
  // The bytes are little-endian, so each half is built from its highest byte down.
  for (int i = 7; i >= 0; --i) lo = (lo << 8) | d.bytes[i];
  for (int i = 15; i >= 8; --i) hi = (hi << 8) | d.bytes[i];
  Decimal128Fields f;
  f.negative = (hi >> 63) != 0;
  unsigned combination = (hi >> 58) & 0x1F;
  if (combination == 0x1F) {
    f.cls = Decimal128Fields::NaN;
    return f;
  }
  if (combination == 0x1E) {
    f.cls = Decimal128Fields::Infinite;
    return f;
  }
  // NaN and the infinities have these two bits set as well, so they must have been told apart
  // before this test. In this form the exponent field sits two bits lower.
  if (((hi >> 61) & 3) == 3) {
    // The coefficient's implied leading bits make it exceed 10^34 - 1: non-canonical, zero.
    f.exponent = static_cast<int>((hi >> 47) & 0x3FFF) - DECIMAL_EXPONENT_BIAS;
    return f;
  }
  f.exponent = static_cast<int>((hi >> 49) & 0x3FFF) - DECIMAL_EXPONENT_BIAS;
  // 49 bits of the high half and 64 of the low one make 113 bits, which can reach about 1.038 x
  // 10^34; that is why the limit below is still needed.
  unsigned __int128 coefficient =
      (static_cast<unsigned __int128>(hi & 0x1FFFFFFFFFFFFULL) << 64) | lo;
  unsigned __int128 limit = 1;
  for (int i = 0; i < MAX_DECIMAL_DIGITS; ++i) limit *= 10;
  f.coefficient = coefficient < limit ? coefficient : 0;
  return f;
}

DecimalNumber decimal_of(const bson::Decimal128& d) {
  Decimal128Fields f = decimal128_fields(d);
  DecimalNumber n;
  if (f.cls == Decimal128Fields::NaN) {
    n.cls = DecimalNumber::NaN;
    return n;
  }
  if (f.cls == Decimal128Fields::Infinite) {
    n.cls = f.negative ? DecimalNumber::NegInfinity : DecimalNumber::PosInfinity;
    return n;
  }
  // Zeros of any sign or exponent collapse into the one default form.
  if (f.coefficient == 0) return n;
  return finite(f.negative, digits_of(f.coefficient), f.exponent);
}

DecimalNumber decimal_of(int64_t v) {
  if (v == 0) return DecimalNumber{};
  // Negated as unsigned because the magnitude of the smallest Int64, 9223372036854775808, does not
  // fit in an Int64.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return finite(v < 0, digits_of(mag), 0);
}

DecimalNumber exact_decimal_of(double d) {
  if (!std::isfinite(d) || d == 0) return special(d);
  // Every finite double has an exact decimal expansion of at most 767 significant digits.
  char buf[800];
  auto [digits, exp10] = scientific_digits(d, 767, buf, sizeof buf);
  // The first digit has weight 10^exp10, so the last of the 768 digits weighs 10^(exp10 - 767).
  // For 1.5 that is -767; finite() drops 766 zeros and leaves "15" with exponent 1.
  return finite(d < 0, digits, exp10 - static_cast<int>(digits.size()) + 1);
}

std::optional<DecimalNumber> decimal_of_double_if_representable(double d) {
  if (!std::isfinite(d) || d == 0) return special(d);
  // 41 significant digits: a value whose exact expansion has at most 34 digits comes out exactly,
  // followed by zeros.
  char buf[80];
  auto [digits, exp10] = scientific_digits(d, 40, buf, sizeof buf);
  // digits[0] has weight 10^exp10, so the last digit has weight 10^(exp10 - (size - 1)).
  DecimalNumber out = finite(d < 0, digits, exp10 - static_cast<int>(digits.size()) + 1);
  // 0.5 trims to the single digit 5 and is returned; 0.1 still has 41 digits after rounding and
  // gives nullopt.
  if (out.digits.size() > MAX_DECIMAL_DIGITS) return std::nullopt;
  return out;
}

DecimalNumber decimal_of_number(const bson::Value& v) {
  if (const auto* d = v.get_if<double>()) return exact_decimal_of(*d);
  if (const auto* i = v.get_if<int32_t>()) return decimal_of(int64_t{*i});
  if (const auto* l = v.get_if<int64_t>()) return decimal_of(*l);
  return decimal_of(v.as<bson::Decimal128>());
}

int compare_decimal_numbers(const DecimalNumber& a, const DecimalNumber& b) {
  if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
  if (a.cls != DecimalNumber::Negative && a.cls != DecimalNumber::Positive) return 0;
  // The exponents decide first, which is right only because the first digit is never 0: 0.99 x
  // 10^1 is below 0.1 x 10^2. For negative numbers the result is flipped, so -12 sorts below -5.
  int magnitude = a.exponent != b.exponent ? (a.exponent < b.exponent ? -1 : 1)
                                           : compare_bytes(a.digits, b.digits);
  return a.cls == DecimalNumber::Negative ? -magnitude : magnitude;
}

double nearest_double(const DecimalNumber& n) {
  switch (n.cls) {
    case DecimalNumber::NaN:
      return std::nan("");
    case DecimalNumber::NegInfinity:
      return -HUGE_VAL;
    case DecimalNumber::PosInfinity:
      return HUGE_VAL;
    case DecimalNumber::Zero:
      return 0.0;
    default:
      break;
  }
  // "0.<digits>e<exponent>" is read correctly rounded.
  std::string text = (n.cls == DecimalNumber::Negative ? "-0." : "0.") + n.digits + "e" +
                     std::to_string(n.exponent);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves `value` untouched when the result is out of range, so strtod reads the same
  // text again and supplies the infinity or the tiny or zero result.
  if (ec == std::errc::result_out_of_range) value = std::strtod(text.c_str(), nullptr);
  return value;
}

std::optional<int64_t> int64_of(const DecimalNumber& n) {
  const int digits = static_cast<int>(n.digits.size());
  // No digits means zero, NaN or an infinity; an exponent below the digit count means a fraction
  // (1.5 is "15" with exponent 1); above 19 the integer part is too long for an Int64.
  if (digits == 0 || n.exponent < digits || n.exponent > 19) return std::nullopt;
  std::string text = n.cls == DecimalNumber::Negative ? "-" : "";
  text += n.digits;
  // The test above keeps this count from going negative. 1200 is "12" with exponent 4, so two
  // zeros are appended.
  text.append(static_cast<size_t>(n.exponent - digits), '0');
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Catches the 19-digit values beyond the Int64 range, which pass the exponent test.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> double_of(const DecimalNumber& n) {
  const double nearest = nearest_double(n);
  // A value that overflowed to infinity or underflowed to zero differs in class and is refused
  // here too. Decimal 0.5 passes, while decimal 0.1 does not equal the expansion of its nearest
  // double.
  if (compare_decimal_numbers(exact_decimal_of(nearest), n) != 0) return std::nullopt;
  return nearest;
}

}  // namespace nimbat::engine
