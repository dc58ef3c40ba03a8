#include "bson/base64.h"

namespace nimbat::bson {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A symbol as the fault descriptions show it: printable ASCII as itself, anything else in hex.
std::string describe_symbol(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  constexpr char HEX[] = "0123456789abcdef";
  return std::string("byte 0x") + HEX[byte >> 4] + HEX[byte & 15];
}

// The bytes of a run of symbols without padding; stops at the first symbol outside the alphabet.
struct Symbols {
  std::vector<uint8_t> bytes;
  size_t bad_offset = std::string_view::npos;
  bool unused_bits_set = false;  // canonical text leaves the bits after the last byte zero
};

Symbols decode_symbols(std::string_view symbols) {
  Symbols out;
  out.bytes.reserve(symbols.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols.size(); ++i) {
    const int s = sextet(symbols[i]);
    if (s < 0) {
      out.bad_offset = i;
      return out;
    }
    acc = acc << 6 | static_cast<uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.bytes.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  out.unused_bits_set = acc != 0;
  return out;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 == 0 && !text.empty()) {
    // Up to two '=' at the end only.
    size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  Symbols decoded = decode_symbols(text);
  if (decoded.bad_offset != std::string_view::npos || decoded.unused_bits_set) return std::nullopt;
  return std::move(decoded.bytes);
}

nimbat::Result<std::vector<uint8_t>, std::string> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("length " + std::to_string(text.size()) + " is not a multiple of 4");
  }
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Whole groups with at most two '=' leave 0, 2 or 4 bits over; a group of one symbol and three
  // '=' shows as misplaced padding.
  Symbols decoded = decode_symbols(text.substr(0, text.size() - pad));
  if (const size_t at = decoded.bad_offset; at != std::string_view::npos) {
    if (text[at] == '=') return fail("misplaced padding at offset " + std::to_string(at));
    return fail("invalid symbol " + describe_symbol(text[at]) + " at offset " + std::to_string(at));
  }
  if (decoded.unused_bits_set) return fail(std::string("non-zero unused bits in the last symbol"));
  return std::move(decoded.bytes);
}

}  // namespace nimbat::bson
