// Hexadecimal text of ObjectIds: the 24-digit form Python code reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbat::py {

namespace hex_detail {
// Value of an ASCII hexadecimal digit, or 0xff.
inline constexpr uint8_t digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0xff;
}
struct DigitTable {
  uint8_t v[256];
  constexpr DigitTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = digit_value(static_cast<unsigned char>(i));
  }
};
inline constexpr DigitTable DIGITS{};
inline constexpr char LOWER[] = "0123456789abcdef";
}  // namespace hex_detail

// True exactly for 24 ASCII hexadecimal digits, either case.
inline bool is_object_id_hex(const char* text, size_t len) {
  if (len != 24) return false;
  for (size_t i = 0; i < 24; ++i) {
    if (hex_detail::DIGITS.v[static_cast<unsigned char>(text[i])] == 0xff) return false;
  }
  return true;
}

// Parses 24 hexadecimal digits into 12 bytes; false (and `out` unspecified) for any other text.
inline bool hex24_to_object_id_bytes(const char* text, size_t len, uint8_t out[12]) {
  if (len != 24) return false;
  uint8_t bad = 0;
  for (size_t i = 0; i < 12; ++i) {
    const uint8_t hi = hex_detail::DIGITS.v[static_cast<unsigned char>(text[2 * i])];
    const uint8_t lo = hex_detail::DIGITS.v[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= (hi | lo) & 0xf0;
    out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0f));
  }
  return bad == 0;
}

// Writes the 24 lowercase digits of 12 bytes (no terminator).
inline void object_id_bytes_to_hex(const uint8_t bytes[12], char out[24]) {
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = hex_detail::LOWER[bytes[i] >> 4];
    out[2 * i + 1] = hex_detail::LOWER[bytes[i] & 0x0f];
  }
}

}  // namespace nimbat::py
