/*
 * Formats doubles in two steps: `shortest` splits the number into sign, digits and decimal
 * exponent, then `fixed` or `mantissa` lays those digits out again. Both public functions share
 * these steps and the choice made by `use_fixed`, and differ in how they spell infinities and
 * exponents.
 */
#include "bson/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nimbat::bson {
namespace {

struct Digits {
  bool negative = false;
  std::string digits;  // shortest significant digits, no leading zero (a lone "0" for zero)
  int exponent = 0;    // the value is d.ddd x 10^exponent
};

// Expects a finite number, because it looks for the 'e' of scientific notation. 1500.0 prints as
// "1.5e+03" and becomes digits "15" with exponent 3.
Digits shortest(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, end - buf);
  Digits out;
  if (s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view exp = s.substr(e + 1);
  // std::from_chars does not accept a leading plus sign.
  if (exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
  return out;
}

bool use_fixed(double d) {
  const double a = std::fabs(d);
  return a == 0 || (a >= 1e-4 && a < 1e16);
}

std::string fixed(const Digits& g) {
  std::string out = g.negative ? "-" : "";
  // With digits "15", exponent 3 gives point 4 and "1500.0", exponent 0 gives point 1 and "1.5",
  // and exponent -2 gives point -1 and "0.015".
  const int point = g.exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(g.digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += g.digits;
  } else if (point >= n) {
    out += g.digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else {
    out += g.digits.substr(0, point);
    out += '.';
    out += g.digits.substr(point);
  }
  return out;
}

std::string mantissa(const Digits& g) {
  std::string out = g.negative ? "-" : "";
  out += g.digits[0];
  if (g.digits.size() > 1) {
    out += '.';
    out += g.digits.substr(1);
  }
  return out;
}

}  // namespace

std::string debug_double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  Digits g = shortest(d);
  if (use_fixed(d)) return fixed(g);
  return mantissa(g) + "e" + std::to_string(g.exponent);
}

std::string json_double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  Digits g = shortest(d);
  if (use_fixed(d)) return fixed(g);
  const int e = std::abs(g.exponent);
  // Pads the exponent to two digits, as in 1.5e-05; longer ones such as 1e+100 stay as they are.
  return mantissa(g) + (g.exponent < 0 ? "e-" : "e+") + (e < 10 ? "0" : "") + std::to_string(e);
}

}  // namespace nimbat::bson
