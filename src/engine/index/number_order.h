// Order-preserving byte forms of numbers, used by the index key encoding (key_encoding.h, which
// describes where these bytes sit in a key).
//
// Binary numbers (Double, Int32, Int64) sort by their exact value, as the sort order compares
// them, and two equal numbers have the same bytes whatever their kinds (Int32 5, Int64 5, 5.0):
//   8 bytes   the double d at or below the value: its bits, big-endian, with the sign bit flipped
//             for positive values and every bit inverted for negative ones; -0.0 is written as 0.0
//             and every NaN as eight zero bytes, below -infinity
//   0x00      when the value is d itself: every Double and Int32, and every Int64 a double holds
//   or 0x01 and a u16 big-endian   the value minus d (1 .. 1023), for an Int64 no double holds
//             (beyond 2^53 in magnitude); it sorts after d and before the next double
// Earlier builds wrote the 8 bytes alone, of the double nearest the value, so that Int64 values
// a double cannot hold shared their bytes with other numbers (key_format.h).
//
// Decimal128 values sort by decimal value:
//   class byte   0x01 NaN, 0x02 -infinity, 0x03 negative, 0x04 zero, 0x05 positive, 0x06 +infinity
//   then, for negative and positive values only:
//     u16 big-endian   adjusted exponent E + 0x8000, where the value is 0.d1d2d3... x 10^E, d1 != 0
//     digit pairs      one byte 1 + 10 * d(2i-1) + d(2i) per pair, the last digit padded with 0
//                      (trailing zeros are dropped first, so 1.0 and 1.00 give the same bytes)
//     0x00             end of the digits
//   A negative value's bytes after the class byte are inverted, so larger magnitudes sort first
//   and its digits end with 0xFF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bson/value.h"
#include "engine/values/decimal_number.h"

namespace nimbat::engine::key_order {

// The bytes after the tag, of a binary number.
void append_binary_number(double value, std::string& out);
void append_binary_number(int64_t value, std::string& out);

// The length of a binary number's bytes at the start of `bytes` (read with every byte XOR
// `mask`), or nullopt when they are cut short or malformed. `earlier_form`: as earlier builds
// wrote them.
std::optional<size_t> binary_number_length(std::string_view bytes, uint8_t mask,
                                           bool earlier_form = false);

// The decimal form of numbers is the values layer's DecimalNumber.
using engine::decimal_of;
using engine::decimal_of_double_if_representable;
using engine::DecimalNumber;
using engine::double_of;
using engine::int64_of;

void append_decimal(const DecimalNumber& n, std::string& out);

// The length of a decimal form at the start of `bytes` (read with every byte XOR `mask`), or
// nullopt when it is cut short or malformed.
std::optional<size_t> decimal_length(std::string_view bytes, uint8_t mask);

}  // namespace nimbat::engine::key_order
