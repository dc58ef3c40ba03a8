/*
 * Turns BSON numbers into text that can stand for their value. number_key_text prints whole
 * numbers in the Int64 range as integer digits and hands every other double to number_text, which
 * re-lays scientific digits without an exponent.
 */
#include "engine/expr/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "bson/debug.h"

namespace nimbat::engine {

std::string number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest round-trip digits in scientific form ("d.ddde+XX"), laid out without exponent.
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // For 1234.5 the digits are "12345" and the exponent 3, so point is 4 and the text "1234.5".
  int point = exponent + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string number_key_text(const bson::Value& number) {
  int64_t integer = 0;
  if (const auto* d = number.get_if<double>()) {
    constexpr double TWO_63 = 9223372036854775808.0;
    // The upper bound is exclusive because 2^63 overflows Int64. NaN fails the equality,
    // infinities the range.
    const bool whole_in_range = *d == std::trunc(*d) && *d >= -TWO_63 && *d < TWO_63;
    if (!whole_in_range || (*d == 0 && std::signbit(*d))) return number_text(*d);
    // number_text would pad 2^60 to 1152921504606847000, the text of a different Int64.
    integer = static_cast<int64_t>(*d);
  } else {
    integer = number.is<int32_t>() ? number.as<int32_t>() : number.as<int64_t>();
  }
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, integer);
  return std::string(buf, res.ptr);
}

std::string typed_rendering(const bson::Value& value) { return bson::debug_string(value); }

}  // namespace nimbat::engine
