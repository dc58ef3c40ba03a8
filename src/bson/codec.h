// Encoding documents to BSON bytes and decoding them back.
//
// Byte layout (integers little-endian, two's complement):
//   document := int32 total_length, element*, 0x00   (total_length counts itself and the 0x00)
//   element  := kind byte, key, value                 (key: UTF-8 bytes without NUL, then 0x00)
//   value by kind:
//     0x01 double          8 bytes, IEEE 754 binary64
//     0x02 string          int32 n, n-1 UTF-8 bytes, 0x00   (n counts the terminator)
//     0x03 document        document
//     0x04 array           document keyed "0", "1", ... (keys are not checked when reading)
//     0x05 binary          int32 n, subtype byte, n bytes (subtype 2: the n bytes begin with an
//                          int32 n-4, which the in-memory `Binary` leaves out)
//     0x06 undefined       nothing
//     0x07 ObjectId        12 bytes
//     0x08 boolean         one byte, 0x00 or 0x01
//     0x09 date-time       int64 milliseconds since the Unix epoch
//     0x0A null            nothing
//     0x0B regex           pattern C string, options C string (C string: bytes, then 0x00)
//     0x0C DBPointer       string (namespace), 12-byte ObjectId
//     0x0D code            string
//     0x0E symbol          string
//     0x0F code with scope int32 total (counting itself), string (code), document (scope)
//     0x10 int32           4 bytes
//     0x11 timestamp       uint32 increment, then uint32 seconds
//     0x12 int64           8 bytes
//     0x13 decimal128      16 bytes, IEEE 754-2008 BID
//     0x7F max key, 0xFF min key: nothing
//
// Reading is strict: every length is checked against the bytes that hold it, strings and keys
// must be well-formed UTF-8, booleans must be 0 or 1, and nesting stops at MAX_NESTING_DEPTH.
// Writing refuses what could not be read back: keys and C strings holding NUL, invalid UTF-8,
// nesting past MAX_NESTING_DEPTH, and documents longer than the int32 length prefix allows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "bson/error.h"
#include "bson/raw.h"
#include "bson/value.h"

namespace nimbat::bson {

// Appends the encoding of `doc` to `out`. On error `out` is left as it was.
Status encode(const Document& doc, std::vector<uint8_t>& out);
Result<std::vector<uint8_t>> encode(const Document& doc);

// Appends one element (kind byte, key, value) for code that writes a document's bytes itself;
// `depth` is the level of the document the element goes into.
Status append_element(std::string_view key, const Value& value, std::vector<uint8_t>& out,
                      int depth = 1);

// The exact number of bytes `encode` writes, found without allocating. It checks nesting and
// size only; `encode` may still refuse the contents (a NUL in a key, invalid UTF-8).
Result<size_t> encoded_size(const Document& doc);
// The bytes of a value's encoding alone (no kind byte, no key), found the same way.
Result<size_t> encoded_value_size(const Value& value);

// The length of the decimal key an array element is stored under ("0", "17", ...).
inline size_t array_key_length(size_t index) {
  size_t n = 1;
  while (index >= 10) {
    index /= 10;
    ++n;
  }
  return n;
}

// Decodes bytes that hold exactly one document.
Result<Document> decode(std::span<const uint8_t> bytes);
// Checks bytes that hold exactly one document as `decode` would, without building it.
Status validate(std::span<const uint8_t> bytes);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace nimbat::bson
