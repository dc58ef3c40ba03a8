/*
 * Writes numbers as bytes whose unsigned order is the numeric order, and measures such bytes at
 * the start of a key part. The writers append to the caller's string; the length readers undo the
 * mask on the bytes they test and look only at those that decide the length. An integer that a
 * double holds exactly goes through the double writer, which gives equal numbers equal bytes.
 */
#include "engine/index/number_order.h"

#include <bit>
#include <cmath>

#include "engine/values/numbers.h"

namespace nimbat::engine::key_order {

namespace {

constexpr int EXPONENT_OFFSET = 0x8000;
constexpr size_t DOUBLE_BYTES = 8;
constexpr char EXACT = 0x00;
constexpr char ABOVE_DOUBLE = 0x01;

void append_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void append_double_bits(double value, std::string& out) {
  uint64_t bits = 0;
  if (!std::isnan(value)) {
    if (value == 0) value = 0.0;
    bits = std::bit_cast<uint64_t>(value);
    // Flipping the sign bit lifts positive values above negative ones, and inverting reverses the
    // magnitude order of the negative ones: 1.0 turns from 3FF0... into BFF0..., and -1.0 from
    // BFF0... into 400F....
    bits = (bits >> 63) ? ~bits : bits ^ (uint64_t{1} << 63);
  }
  append_be64(out, bits);
}

}  // namespace

void append_binary_number(double value, std::string& out) {
  append_double_bits(value, out);
  out += EXACT;
}

void append_binary_number(int64_t value, std::string& out) {
  const auto nearest = static_cast<double>(value);
  const int side = compare_integer_with_double(value, nearest);
  if (side == 0) return append_binary_number(nearest, out);
  // Beyond 2^53 doubles are whole numbers at most 1024 apart, and every one below 2^63 in
  // magnitude is an exact Int64, so the difference is small and exact.
  const double below = side > 0 ? nearest : std::nextafter(nearest, -INFINITY);
  // Stepping down from a double above the value keeps the difference positive and the cast in
  // range. 9007199254740995 rounds to ...996, so below is ...994 and the difference 1; the largest
  // Int64 rounds to 2^63, which no Int64 holds, and gets 2^63 - 1024 and 1023.
  const auto above_by = static_cast<uint16_t>(value - static_cast<int64_t>(below));
  append_double_bits(below, out);
  out += ABOVE_DOUBLE;
  out += static_cast<char>(above_by >> 8);
  out += static_cast<char>(above_by & 0xFF);
}

std::optional<size_t> binary_number_length(std::string_view bytes, uint8_t mask,
                                           bool earlier_form) {
  if (bytes.size() < DOUBLE_BYTES) return std::nullopt;
  if (earlier_form) return DOUBLE_BYTES;
  if (bytes.size() < DOUBLE_BYTES + 1) return std::nullopt;
  const auto marker = static_cast<char>(static_cast<uint8_t>(bytes[DOUBLE_BYTES]) ^ mask);
  if (marker == EXACT) return DOUBLE_BYTES + 1;
  if (marker == ABOVE_DOUBLE && bytes.size() >= DOUBLE_BYTES + 3) return DOUBLE_BYTES + 3;
  return std::nullopt;
}

// 123.4 has the digits 1234 and the exponent 3, and becomes 05 80 03 0D 23 00; -123.4 becomes 03
// 7F FC F2 DC FF.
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
    // The added 1 keeps a pair within 1 to 100, clear of the 0x00 terminator, so 1.2 ends before
    // 1.234 goes on and sorts first.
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
  // Starts past the class byte and the exponent, which may itself hold the terminator's value: 0.5
  // has the exponent bytes 80 00.
  for (size_t i = 3; i < bytes.size(); ++i) {
    if (at(i) == terminator) return i + 1;
  }
  return std::nullopt;
}

}  // namespace nimbat::engine::key_order
