#include "engine/index/number_order.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace nimbat::engine::key_order {

namespace {

constexpr int EXPONENT_OFFSET = 0x8000;

void append_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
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

}  // namespace nimbat::engine::key_order
