// Small helpers shared by the BSON tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"

namespace nimbat::bson::testing {

// Reads two digits at a time, so "0f10" gives 15 and 16. An odd last digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
inline std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The inverse of unhex for lower-case text: the high four bits pick the first digit and the low
// four the second.
inline std::string hex(const std::vector<uint8_t>& bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// The text must be 24 valid hex digits, because the result is dereferenced without a check.
inline ObjectId oid(std::string_view hex24) { return *ObjectId::from_hex(hex24); }

// Takes the 16 bytes in wire order, least significant first, so the coefficient starts the text
// and the sign and exponent end it. The text must have exactly 32 digits: the copy is not bounded
// by the target, and a shorter text would leave the remaining bytes as the constructor set them.
inline Decimal128 decimal_from_hex(std::string_view hex32) {
  Decimal128 d;
  const auto bytes = unhex(hex32);
  std::copy(bytes.begin(), bytes.end(), d.bytes.begin());
  return d;
}

// A plain literal passed as bytes ends at its first zero byte, so a payload containing one needs a
// string_view with an explicit length.
inline Binary binary(uint8_t subtype, std::string_view bytes) {
  return Binary{subtype, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

// One field of every kind, binary subtypes 0, 2, 4 and 128 included; `ALL_KINDS_HEX` is its
// encoding as written by PyMongo (the last three fields appended by hand, as PyMongo cannot
// write undefined, DBPointer or symbol values).
inline Document all_kinds() {
  // The same id serves the "id" field and the pointer in "p".
  const ObjectId id = oid("65a1b2c3d4e5f60718293a4b");
  return Document{
      {"d", 1.5},
      {"s", "h\xc3\xa9llo"},
      {"o", Document{{"x", -1}}},
      {"a", Array{1, "two", Array{3.0}}},
      {"b0", binary(0, "\x01\x02")},
      {"b2", binary(2, "ab")},
      {"b4", binary(4, "0123456789abcdef")},
      {"b8", binary(128, "z")},
      {"id", id},
      {"t", false},
      {"dt", DateTime{1704164645006}},
      {"n", Null{}},
      {"r", Regex{"^a.*b$", "imx"}},
      {"c", JavaScriptCode{"f()"}},
      {"cs", JavaScriptCodeWithScope{"g(x)", Document{{"x", 1}}}},
      {"i", 7},
      {"ts", Timestamp{5, 9}},
      {"l", int64_t{-3}},
      {"dec", decimal_from_hex("7d0000000000000000000000000050b0")},
      {"mn", MinKey{}},
      {"mx", MaxKey{}},
      {"u", Undefined{}},
      {"p", DbPointer{"db.c", id}},
      {"sy", Symbol{"sym"}},
  };
}

// The fields stand in the same order as in all_kinds, since tests compare the two position by
// position. A field added to one has to be added to the other, and the length in the first four
// bytes adjusted.
inline constexpr std::string_view ALL_KINDS_HEX =
    "52010000016400000000000000f83f0273000700000068c3a96c6c6f00036f000c000000107800ffffffff0004"
    "61002a000000103000010000000231000400000074776f00043200100000000130000000000000000840000005"
    "62300002000000000102056232000600000002020000006162056234001000000004303132333435363738396"
    "162636465660562380001000000807a0769640065a1b2c3d4e5f60718293a4b08740000096474008ed820c88c"
    "0100000a6e000b72005e612e2a622400696d78000d630004000000662829000f6373001900000005000000672878"
    "29000c000000107800010000000010690007000000117473000900000005000000126c00fdffffffffffffff1364"
    "6563007d0000000000000000000000000050b0ff6d6e007f6d78000675000c70000500000064622e630065a1b2c3"
    "d4e5f60718293a4b0e7379000400000073796d0000";

}  // namespace nimbat::bson::testing
