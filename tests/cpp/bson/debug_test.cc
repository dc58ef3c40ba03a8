/*
 * Pins the exact text that debug_string and quote_text produce, so any change of spacing, naming
 * or escaping shows up as a failure. Each table pairs an input with its full expected output,
 * first for the kinds of value, then for doubles and for quoted strings. The last test differs: it
 * checks only that a very deep value gives a short text with a mark where it was cut.
 */
#include "bson/debug.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bson/test_util.h"

namespace nimbat::bson {
namespace {

TEST(DebugString, EveryKind) {
  const ObjectId id = testing::oid("65a1b2c3d4e5f60718293a4b");
  // Dates print the hour without a leading zero and drop trailing zeros of the fraction but keep
  // one digit: 500 ms gives ".5" and 0 ms gives ".0". A time of -1 ms must round down into 1969
  // rather than toward zero. A value too large for the calendar falls back to the raw
  // milliseconds. Decimals appear as their stored bytes in hex, not as a number.
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value(5), "Int32(5)"},
      {Value(int64_t{5}), "Int64(5)"},
      {Value(true), "Boolean(true)"},
      {Value(Null{}), "Null"},
      {Value(Undefined{}), "Undefined"},
      {Value(MinKey{}), "MinKey"},
      {Value(MaxKey{}), "MaxKey"},
      {Value("x"), "String(\"x\")"},
      {Value(Array{1, 2}), "Array([Int32(1), Int32(2)])"},
      {Value(Array{}), "Array([])"},
      {Value(Document{{"a", 1}, {"b", Array{"x"}}}),
       "Document({\"a\": Int32(1), \"b\": Array([String(\"x\")])})"},
      {Value(Document{}), "Document({})"},
      {Value(id), "ObjectId(\"65a1b2c3d4e5f60718293a4b\")"},
      {Value(testing::binary(0, "\x01\x02")), "Binary { subtype: Generic, bytes: [1, 2] }"},
      {Value(testing::binary(4, "")), "Binary { subtype: Uuid, bytes: [] }"},
      {Value(testing::binary(128, "\xff")), "Binary { subtype: UserDefined(128), bytes: [255] }"},
      {Value(testing::binary(0x20, "")), "Binary { subtype: Reserved(32), bytes: [] }"},
      {Value(Regex{"^a\\d", "i"}), "Regex { pattern: \"^a\\\\d\", options: \"i\" }"},
      {Value(Timestamp{1, 2}), "Timestamp { time: 1, increment: 2 }"},
      {Value(JavaScriptCode{"f()"}), "JavaScriptCode(\"f()\")"},
      {Value(Symbol{"s"}), "Symbol(\"s\")"},
      {Value(JavaScriptCodeWithScope{"f", Document{{"x", 1}}}),
       "JavaScriptCodeWithScope { code: \"f\", scope: Document({\"x\": Int32(1)}) }"},
      {Value(DbPointer{"db.c", id}),
       "DbPointer { namespace: \"db.c\", id: ObjectId(\"65a1b2c3d4e5f60718293a4b\") }"},
      {Value(testing::decimal_from_hex("0f000000000000000000000000003e30")),
       "Decimal128(0f000000000000000000000000003e30)"},
      {Value(DateTime{0}), "DateTime(1970-01-01 0:00:00.0 +00:00:00)"},
      {Value(DateTime{1704164645006}), "DateTime(2024-01-02 3:04:05.006 +00:00:00)"},
      {Value(DateTime{1704164645500}), "DateTime(2024-01-02 3:04:05.5 +00:00:00)"},
      {Value(DateTime{-1}), "DateTime(1969-12-31 23:59:59.999 +00:00:00)"},
      {Value(DateTime{-62135596800000}), "DateTime(0001-01-01 0:00:00.0 +00:00:00)"},
      {Value(DateTime{std::numeric_limits<int64_t>::max()}), "DateTime(9223372036854775807)"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.value), c.text);
}

TEST(DebugString, DoublesPrintShortestDigitsLikeTheRustNotation) {
  // Plain notation runs from 0.0001 up to 1e15 in these cases, with ".0" added to whole numbers;
  // 1e-5 and 1e16 already switch to an exponent and get no ".0".
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "Double(1.5)"},
      {1.0, "Double(1.0)"},
      {-0.0, "Double(-0.0)"},
      {0.0, "Double(0.0)"},
      {0.1, "Double(0.1)"},
      {123456.789, "Double(123456.789)"},
      {1e15, "Double(1000000000000000.0)"},
      {1e16, "Double(1e16)"},
      {-2.5e20, "Double(-2.5e20)"},
      {0.0001, "Double(0.0001)"},
      {1e-5, "Double(1e-5)"},
      {1.5e-7, "Double(1.5e-7)"},
      {std::numeric_limits<double>::max(), "Double(1.7976931348623157e308)"},
      {std::numeric_limits<double>::denorm_min(), "Double(5e-324)"},
      {std::nan(""), "Double(NaN)"},
      {std::numeric_limits<double>::infinity(), "Double(inf)"},
      {-std::numeric_limits<double>::infinity(), "Double(-inf)"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(Value(c.value)), c.text);
}

TEST(DebugString, StringsAreQuotedWithEscapes) {
  const struct {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\n\t\r\0", 4), R"("\n\t\r\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"h\xc3\xa9llo \xe6\x97\xa5", "\"h\xc3\xa9llo \xe6\x97\xa5\""},  // printable: as is
      {"\xc2\xa0", R"("\u{a0}")"},                                     // no-break space
      {"e\xcc\x81", R"("e\u{301}")"},                                  // combining accent
      {"\xe2\x80\xa8", R"("\u{2028}")"},                               // line separator
      {"\xff", R"("\xff")"},                                           // not UTF-8
      {"'", R"("'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.text), c.quoted);
  EXPECT_EQ(debug_string(Value("x")), "String(\"x\")");
}

TEST(DebugString, DeepValuesAreCutInsteadOfOverflowing) {
  Value v = Array{};
  // This makes 1001 arrays, one inside the other.
  for (int i = 0; i < 1000; ++i) v = Array{std::move(v)};
  const std::string text = debug_string(v);
  EXPECT_NE(text.find("..."), std::string::npos);
  // Uncut, each level would add the 9 characters of "Array([" and "])", about 9000 in all, so
  // staying below 3000 proves that the nesting was cut.
  EXPECT_LT(text.size(), 3000u);
}

}  // namespace
}  // namespace nimbat::bson
