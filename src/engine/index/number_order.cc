#include "engine/index/number_order.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nimbat::engine::key_order {

namespace {

constexpr int DECIMAL_EXPONENT_BIAS = 6176;
constexpr int MAX_DECIMAL_DIGITS = 34;
constexpr int EXPONENT_OFFSET = 0x8000;

void append_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::string digits_of(unsigned __int128 v) {
  std::string s;
  while (v) {
    s += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(s.rbegin(), s.rend());
}

// Builds a finite nonzero number from its significant digits and the exponent of its last digit.
DecimalNumber finite(bool negative, std::string digits, int last_digit_exponent) {
  size_t end = digits.find_last_not_of('0');
  if (end == std::string::npos) return DecimalNumber{};  // zero
  int dropped = static_cast<int>(digits.size() - (end + 1));
  digits.resize(end + 1);
  size_t start = digits.find_first_not_of('0');
  digits.erase(0, start);
  DecimalNumber n;
  n.cls = negative ? DecimalNumber::Negative : DecimalNumber::Positive;
  n.exponent = last_digit_exponent + dropped + static_cast<int>(digits.size());
  n.digits = std::move(digits);
  return n;
}

}  // namespace

void append_binary_number(double value, std::string& out) {
  uint64_t bits = 0;
  if (!std::isnan(value)) {
    if (value == 0) value = 0.0;
    bits = std::bit_cast<uint64_t>(value);
    bits = (bits >> 63) ? ~bits : bits ^ (uint64_t{1} << 63);
  }
  append_be64(out, bits);
}

DecimalNumber decimal_of(const bson::Decimal128& d) {
  uint64_t lo = 0, hi = 0;
  for (int i = 7; i >= 0; --i) lo = (lo << 8) | d.bytes[i];
  for (int i = 15; i >= 8; --i) hi = (hi << 8) | d.bytes[i];
  bool negative = (hi >> 63) != 0;
  unsigned combination = (hi >> 58) & 0x1F;
  DecimalNumber n;
  if (combination == 0x1F) {
    n.cls = DecimalNumber::NaN;
    return n;
  }
  if (combination == 0x1E) {
    n.cls = negative ? DecimalNumber::NegInfinity : DecimalNumber::PosInfinity;
    return n;
  }
  // A coefficient whose implied leading bits are 11 exceeds 10^34 - 1: non-canonical, so zero.
  if (((hi >> 61) & 3) == 3) return n;
  int exponent = static_cast<int>((hi >> 49) & 0x3FFF) - DECIMAL_EXPONENT_BIAS;
  unsigned __int128 coefficient =
      (static_cast<unsigned __int128>(hi & 0x1FFFFFFFFFFFFULL) << 64) | lo;
  unsigned __int128 limit = 1;
  for (int i = 0; i < MAX_DECIMAL_DIGITS; ++i) limit *= 10;
  if (coefficient == 0 || coefficient >= limit) return n;
  return finite(negative, digits_of(coefficient), exponent);
}

DecimalNumber decimal_of(int64_t v) {
  if (v == 0) return DecimalNumber{};
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return finite(v < 0, digits_of(mag), 0);
}

std::optional<DecimalNumber> decimal_of_double_if_representable(double d) {
  DecimalNumber n;
  if (std::isnan(d)) {
    n.cls = DecimalNumber::NaN;
    return n;
  }
  if (std::isinf(d)) {
    n.cls = d < 0 ? DecimalNumber::NegInfinity : DecimalNumber::PosInfinity;
    return n;
  }
  if (d == 0) return n;
  // 41 significant digits: a value whose exact expansion has at most 34 digits comes out exactly,
  // followed by zeros.
  char buf[80];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific, 40);
  std::string_view text(buf, end - buf);
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // digits[0] has weight 10^exp10, so the last digit has weight 10^(exp10 - (size - 1)).
  DecimalNumber out = finite(d < 0, digits, exp10 - static_cast<int>(digits.size()) + 1);
  if (out.digits.size() > MAX_DECIMAL_DIGITS) return std::nullopt;
  return out;
}

void append_decimal(const DecimalNumber& n, std::string& out) {
  out += static_cast<char>(n.cls);
  if (n.cls != DecimalNumber::Negative && n.cls != DecimalNumber::Positive) return;
  size_t start = out.size();
  unsigned biased = static_cast<unsigned>(n.exponent + EXPONENT_OFFSET) & 0xFFFF;
  out += static_cast<char>(biased >> 8);
  out += static_cast<char>(biased & 0xFF);
  for (size_t i = 0; i < n.digits.size(); i += 2) {
    int hi = n.digits[i] - '0';
    int lo = i + 1 < n.digits.size() ? n.digits[i + 1] - '0' : 0;
    out += static_cast<char>(1 + 10 * hi + lo);
  }
  out += '\0';
  if (n.cls == DecimalNumber::Negative) {
    for (size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(~out[i]);
  }
}

std::optional<size_t> decimal_length(std::string_view bytes, uint8_t mask) {
  if (bytes.empty()) return std::nullopt;
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]) ^ mask; };
  uint8_t cls = at(0);
  if (cls < DecimalNumber::NaN || cls > DecimalNumber::PosInfinity) return std::nullopt;
  if (cls != DecimalNumber::Negative && cls != DecimalNumber::Positive) return 1;
  uint8_t terminator = cls == DecimalNumber::Negative ? 0xFF : 0x00;
  for (size_t i = 3; i < bytes.size(); ++i) {
    if (at(i) == terminator) return i + 1;
  }
  return std::nullopt;
}

double nearest_double(const bson::Decimal128& d) {
  DecimalNumber n = decimal_of(d);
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
  if (ec == std::errc::result_out_of_range) value = std::strtod(text.c_str(), nullptr);
  return value;
}

}  // namespace nimbat::engine::key_order
