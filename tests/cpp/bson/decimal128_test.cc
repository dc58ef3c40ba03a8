/*
 * Checks the conversion between decimal text and the 16 stored bytes in both directions. A table
 * fixes bytes and canonical text for chosen inputs, followed by texts that must be refused and bit
 * patterns that have to read as zero or NaN. A seeded random run then builds values straight from
 * their bits and sends them through text and back. Exactness is the common rule: a number that
 * does not fit is refused, not rounded.
 */
#include <gtest/gtest.h>

#include <random>

#include "bson/test_util.h"
#include "bson/value.h"

namespace nimbat::bson {
namespace {

using testing::decimal_from_hex;
using testing::hex;

// Keeps storage order, lowest byte first. For 1.5 the text starts with 0f, the coefficient 15, and
// ends in 3e30, which is 0x303e; shifted right by one that is 6175, or exponent -1 after
// subtracting the bias of 6176.
std::string bytes_hex(const Decimal128& d) {
  return hex(std::vector<uint8_t>(d.bytes.begin(), d.bytes.end()));
}

// Input text, stored bytes and canonical text, as PyMongo's Decimal128 gives them.
struct Case {
  const char* input;
  const char* bytes;
  const char* text;
};
// The largest stored exponent is 6111, so 1E+6112 is held as 10E+6111 and prints as 1.0E+6112. In
// the other direction 10E-6177 gives up its zero to become 1E-6176. The sign of -NaN stays in the
// bytes but is not printed.
constexpr Case CASES[] = {
    {"1.5", "0f000000000000000000000000003e30", "1.5"},
    {"-0", "000000000000000000000000000040b0", "-0"},
    {"0", "00000000000000000000000000004030", "0"},
    {"NaN", "0000000000000000000000000000007c", "NaN"},
    {"-NaN", "000000000000000000000000000000fc", "NaN"},
    {"nan", "0000000000000000000000000000007c", "NaN"},
    {"Infinity", "00000000000000000000000000000078", "Infinity"},
    {"-Infinity", "000000000000000000000000000000f8", "-Infinity"},
    {"inf", "00000000000000000000000000000078", "Infinity"},
    {"1E+3", "01000000000000000000000000004630", "1E+3"},
    {"0E-6176", "00000000000000000000000000000000", "0E-6176"},
    {"1000", "e8030000000000000000000000004030", "1000"},
    {"-1.25E+10", "7d0000000000000000000000000050b0", "-1.25E+10"},
    {"0.000001", "01000000000000000000000000003430", "0.000001"},
    {"0.0000001", "01000000000000000000000000003230", "1E-7"},
    {"123456789012345678901234567890123.4", "f2af967ed05c82de3297ff6fde3c3e30",
     "123456789012345678901234567890123.4"},
    {"9.999999999999999999999999999999999E+6144", "ffffffff638e8d37c087adbe09edff5f",
     "9.999999999999999999999999999999999E+6144"},
    {"1E-6176", "01000000000000000000000000000000", "1E-6176"},
    // Trailing zeros beyond 34 digits fold into the exponent.
    {"12345678901234567890123456789012340000", "f2af967ed05c82de3297ff6fde3c4830",
     "1.234567890123456789012345678901234E+37"},
    // Exponents out of range: zero clamps, others are padded or stripped when exact.
    {"0E+7000", "0000000000000000000000000000fe5f", "0E+6111"},
    {"0E-6177", "00000000000000000000000000000000", "0E-6176"},
    {"1E+6112", "0a00000000000000000000000000fe5f", "1.0E+6112"},
    {"1E+6144", "000000000a5bc138938d44c64d31fe5f", "1.000000000000000000000000000000000E+6144"},
    {"10E-6177", "01000000000000000000000000000000", "1E-6176"},
    {"1.000", "e8030000000000000000000000003a30", "1.000"},
    {"-0.00", "00000000000000000000000000003cb0", "-0.00"},
    {"1e6111", "0100000000000000000000000000fe5f", "1E+6111"},
    {"1E+06", "01000000000000000000000000004c30", "1E+6"},
    {".5", "05000000000000000000000000003e30", "0.5"},
    {"5.", "05000000000000000000000000004030", "5"},
    {"+7", "07000000000000000000000000004030", "7"},
};

TEST(Decimal128, ParsesAndPrintsLikeOtherBsonTools) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.input);
    auto d = Decimal128::from_string(c.input);
    ASSERT_TRUE(d);
    EXPECT_EQ(bytes_hex(*d), c.bytes);
    // Prints from the expected bytes, not from the parsed value, so a parsing mistake cannot hide
    // one in printing.
    EXPECT_EQ(decimal_from_hex(c.bytes).to_string(), c.text);
  }
}

TEST(Decimal128, RefusesTextThatIsNotANumberOrWouldRound) {
  // 1E+6145 would need a coefficient of 35 digits to reach exponent 6111, and 1E-6177 has no
  // trailing zero to give up.
  for (const char* text :
       {"", "abc", "1e", "1.2.3", "--1", "1 ", " 1", "1_0", "e5", ".", "-", "0x10", "1E+",
        "1.2345678901234567890123456789012345",  // 35 significant digits
        "1E+6145", "1E-6177", "Infinit", "NaNa"}) {
    EXPECT_FALSE(Decimal128::from_string(text)) << text;
  }
}

TEST(Decimal128, NonCanonicalCoefficientsReadAsZero) {
  // Coefficient bits above 10^34 - 1, and the form whose implied coefficient is always larger.
  EXPECT_EQ(decimal_from_hex("ffffffffffffffffffffffffffff4130").to_string(), "0");
  // The exponent bits are still read here: they are zero, which gives -6176.
  EXPECT_EQ(decimal_from_hex("00000000000000000000000000000060").to_string(), "0E-6176");
  EXPECT_EQ(decimal_from_hex("0000000000000000000000000000007e").to_string(), "NaN");
}

TEST(Decimal128, CanonicalValuesSurviveTextExactly) {
  std::mt19937_64 rng(12345);
  // Becomes 10^34, one above the largest canonical coefficient, so the remainder below always
  // fits.
  unsigned __int128 max = 1;
  for (int i = 0; i < 34; ++i) max *= 10;
  for (int i = 0; i < 20000; ++i) {
    unsigned __int128 coefficient = ((static_cast<unsigned __int128>(rng()) << 64) | rng()) % max;
    // Without this nearly all coefficients would have 33 or 34 digits.
    if (i % 3 == 0) coefficient %= 1000000;  // short ones too
    // Gives 0 to 12287, which is -6176 to 6111 without the bias. From 12288 on, the top two
    // exponent bits would both be set, and that marks the other form, infinity or NaN.
    const uint64_t exponent = rng() % 12288;
    // The sign is bit 63 and the exponent starts at bit 49. A coefficient below 10^34 fits in 113
    // bits, so its upper part takes at most 49 and cannot reach the exponent.
    const uint64_t high =
        (rng() & 1) << 63 | exponent << 49 | static_cast<uint64_t>(coefficient >> 64);
    const uint64_t low = static_cast<uint64_t>(coefficient);
    Decimal128 d;
    // Shifting the bytes out one by one gives the stored order on any host.
    for (int k = 0; k < 8; ++k) {
      d.bytes[k] = static_cast<uint8_t>(low >> (8 * k));
      d.bytes[8 + k] = static_cast<uint8_t>(high >> (8 * k));
    }
    const std::string text = d.to_string();
    auto back = Decimal128::from_string(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(*back, d) << text;
  }
}

}  // namespace
}  // namespace nimbat::bson
