// The order encoding of single values inside index keys (the byte layout is described in
// key_encoding.h): writing a value, measuring one, and reading back the few kinds whose bytes hold
// their whole value. Internal to the index folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bson/value.h"
#include "common/result.h"

namespace nimbat::engine::key_order {

inline constexpr uint8_t TAG_MISSING = 0x10;
inline constexpr uint8_t TAG_NULL = 0x14;
inline constexpr uint8_t TAG_NUMBER = 0x20;
inline constexpr uint8_t TAG_STRING = 0x28;
inline constexpr uint8_t TAG_DOCUMENT = 0x30;
inline constexpr uint8_t TAG_ARRAY = 0x34;
inline constexpr uint8_t TAG_FALSE = 0x38;
inline constexpr uint8_t TAG_TRUE = 0x39;
inline constexpr uint8_t TAG_OBJECT_ID = 0x40;
inline constexpr uint8_t TAG_DATETIME = 0x48;
inline constexpr uint8_t TAG_DECIMAL = 0x50;
inline constexpr uint8_t TAG_MIN_KEY = 0x60;
inline constexpr uint8_t TAG_UNDEFINED = 0x61;
inline constexpr uint8_t TAG_SYMBOL = 0x62;
inline constexpr uint8_t TAG_BINARY = 0x63;
inline constexpr uint8_t TAG_TIMESTAMP = 0x64;
inline constexpr uint8_t TAG_REGEX = 0x65;
inline constexpr uint8_t TAG_CODE = 0x66;
inline constexpr uint8_t TAG_CODE_WITH_SCOPE = 0x67;
inline constexpr uint8_t TAG_DB_POINTER = 0x68;
inline constexpr uint8_t TAG_MAX_KEY = 0x6F;

// Files written by earlier builds hold this one byte for every value of the kinds above from
// MinKey to MaxKey, whatever its contents. Nothing writes it any more; only the check that finds
// such keys to rebuild them reads it (key_format.h).
inline constexpr uint8_t LEGACY_TAG_OTHER = 0x58;

// Inside documents and arrays: before each field or element, and after the last.
inline constexpr uint8_t ITEM_MARK = 0x02;
inline constexpr uint8_t END_MARK = 0x01;

// The tag a value's encoding starts with.
uint8_t tag_of(const bson::Value& value);

// Appends the value's order encoding. Fails (with a message) only past the nesting limit.
Result<void, std::string> append_value(const bson::Value& value, std::string& out);
void append_string(std::string_view text, std::string& out);  // tag and body

// Byte i of `bytes` read as bytes[i] XOR mask (0xFF for a descending field).
struct MaskedBytes {
  std::string_view bytes;
  uint8_t mask = 0;
  size_t size() const { return bytes.size(); }
  uint8_t operator[](size_t i) const { return static_cast<uint8_t>(bytes[i]) ^ mask; }
};

// The length of the value encoding starting at `pos`, or nullopt when it is malformed or cut.
// With `earlier` given, the bytes are read as earlier builds wrote them (a LEGACY_TAG_OTHER byte
// is a whole value, a binary number has no byte after its double), and *earlier is set on
// meeting a value whose bytes the current form changed: a LEGACY_TAG_OTHER byte or a number.
std::optional<size_t> value_length(const MaskedBytes& b, size_t pos, bool* earlier = nullptr);

// The text of a string encoding (tag included) of exactly `length` bytes at `pos`.
std::string read_string(const MaskedBytes& b, size_t pos, size_t length);
uint64_t read_be64(const MaskedBytes& b, size_t pos);

}  // namespace nimbat::engine::key_order
