// Decimal128 text conversion. The 16 bytes are a little-endian 128-bit word in the binary integer
// decimal (BID) encoding of IEEE 754-2008:
//   bit 127        sign
//   bits 126..122  11111 NaN (bit 121 set: signalling), 11110 Infinity
//   bits 126..125  11: exponent in bits 124..111, coefficient 100 followed by bits 110..0
//                  (always above 10^34 - 1, so it reads as zero)
//   otherwise      exponent in bits 126..113, coefficient in bits 112..0
// The exponent is stored with a bias of 6176 (values -6176..6111); a coefficient above
// 10^34 - 1 is not canonical and reads as zero.
#include <algorithm>
#include <cctype>

#include "bson/value.h"

namespace nimbat::bson {
namespace {

using u128 = unsigned __int128;

constexpr int EXPONENT_BIAS = 6176;
constexpr int EXPONENT_MIN = -6176;
constexpr int EXPONENT_MAX = 6111;
constexpr int MAX_DIGITS = 34;

constexpr u128 max_coefficient() {
  u128 v = 1;
  for (int i = 0; i < MAX_DIGITS; ++i) v *= 10;
  return v - 1;
}

void split(const Decimal128& d, uint64_t& high, uint64_t& low) {
  low = 0;
  high = 0;
  for (int i = 7; i >= 0; --i) low = low << 8 | d.bytes[i];
  for (int i = 15; i >= 8; --i) high = high << 8 | d.bytes[i];
}

Decimal128 join(uint64_t high, uint64_t low) {
  Decimal128 d;
  for (int i = 0; i < 8; ++i) {
    d.bytes[i] = static_cast<uint8_t>(low >> (8 * i));
    d.bytes[8 + i] = static_cast<uint8_t>(high >> (8 * i));
  }
  return d;
}

std::string u128_digits(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {s.rbegin(), s.rend()};
}

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string Decimal128::to_string() const {
  uint64_t high, low;
  split(*this, high, low);
  const bool negative = high >> 63;
  const unsigned combination = (high >> 58) & 0x1F;
  if (combination == 0x1F) return "NaN";
  if (combination == 0x1E) return negative ? "-Infinity" : "Infinity";

  int exponent;
  u128 coefficient;
  if (((high >> 61) & 3) == 3) {
    exponent = static_cast<int>((high >> 47) & 0x3FFF) - EXPONENT_BIAS;
    coefficient = 0;
  } else {
    exponent = static_cast<int>((high >> 49) & 0x3FFF) - EXPONENT_BIAS;
    coefficient = (u128{high & 0x1FFFFFFFFFFFFull} << 64) | low;
    if (coefficient > max_coefficient()) coefficient = 0;
  }

  const std::string digits = u128_digits(coefficient);
  const int n = static_cast<int>(digits.size());
  const int adjusted = exponent + n - 1;
  std::string out = negative ? "-" : "";
  if (exponent <= 0 && adjusted >= -6) {
    if (exponent == 0) return out + digits;
    const int frac = -exponent;
    if (n > frac) {
      out += digits.substr(0, n - frac);
      out += '.';
      out += digits.substr(n - frac);
    } else {
      out += "0.";
      out.append(static_cast<size_t>(frac - n), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'E';
  out += adjusted >= 0 ? '+' : '-';
  out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
  return out;
}

std::optional<Decimal128> Decimal128::from_string(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const uint64_t sign = negative ? uint64_t{1} << 63 : 0;
  if (equals_nocase(text, "inf") || equals_nocase(text, "infinity")) {
    return join(sign | 0x7800000000000000ull, 0);
  }
  if (equals_nocase(text, "nan")) return join(sign | 0x7C00000000000000ull, 0);

  // Significant digits (leading zeros dropped), the count of digits after the point, and the
  // written exponent; the value is digits x 10^(exponent - fraction_digits).
  std::string digits;
  int64_t fraction_digits = 0;
  bool any_digit = false, seen_point = false;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (seen_point) return std::nullopt;
      seen_point = true;
    } else if (c >= '0' && c <= '9') {
      any_digit = true;
      if (seen_point) ++fraction_digits;
      if (!digits.empty() || c != '0') digits.push_back(c);
    } else {
      break;
    }
  }
  if (!any_digit) return std::nullopt;
  int64_t written_exponent = 0;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      // Saturate: anything this far out is clamped or refused below the same way.
      if (written_exponent < 100000000) written_exponent = written_exponent * 10 + (text[i] - '0');
    }
    if (exp_negative) written_exponent = -written_exponent;
  }
  int64_t exponent = written_exponent - fraction_digits;

  // Only exact conversions: trailing zeros may be folded into the exponent, other digits may
  // not be dropped.
  while (static_cast<int>(digits.size()) > MAX_DIGITS && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (static_cast<int>(digits.size()) > MAX_DIGITS) return std::nullopt;

  if (digits.empty()) {
    // Zero keeps its exponent, clamped into range.
    exponent = std::max<int64_t>(EXPONENT_MIN, std::min<int64_t>(EXPONENT_MAX, exponent));
  } else {
    while (exponent > EXPONENT_MAX && static_cast<int>(digits.size()) < MAX_DIGITS) {
      digits.push_back('0');
      --exponent;
    }
    while (exponent < EXPONENT_MIN && digits.back() == '0') {
      digits.pop_back();
      ++exponent;
    }
    if (exponent > EXPONENT_MAX || exponent < EXPONENT_MIN) return std::nullopt;
  }

  u128 coefficient = 0;
  for (char c : digits) coefficient = coefficient * 10 + static_cast<unsigned>(c - '0');
  const auto biased = static_cast<uint64_t>(exponent + EXPONENT_BIAS);
  const uint64_t high = sign | biased << 49 | static_cast<uint64_t>(coefficient >> 64);
  return join(high, static_cast<uint64_t>(coefficient));
}

}  // namespace nimbat::bson
