/*
 * Checks the strict JSON reader and the compact writer. Texts go through parse_json, whose result
 * is either a JsonValue, inspected by kind and content, or an error; some values then go back
 * through to_json_text to show that text and kinds survive the trip. Duplicate keys, number ranges
 * and nesting depth get their own cases, since those are the places where readers differ.
 */
#include "bson/json.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbat::bson {
namespace {

// Integers are Int64 up to 9223372036854775807, unsigned from the next value up to
// 18446744073709551615, and doubles after that. A point or an exponent makes a double even when
// the value is whole.
TEST(JsonParse, NumbersKeepTheirKind) {
  auto v = parse_json(R"([0, -5, 9223372036854775807, 9223372036854775808,
                          18446744073709551615, 18446744073709551616, 1.0, 2e3, -0.5])");
  ASSERT_TRUE(v) << v.error();
  const JsonArray& a = v->as<JsonArray>();
  EXPECT_EQ(a[0], JsonValue(int64_t{0}));
  EXPECT_EQ(a[1], JsonValue(int64_t{-5}));
  EXPECT_TRUE(a[2].is<int64_t>());
  EXPECT_TRUE(a[3].is<uint64_t>());
  EXPECT_EQ(a[4].as<uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(a[5].is<double>());  // beyond 64 bits
  EXPECT_EQ(a[6], JsonValue(1.0));
  EXPECT_EQ(a[7], JsonValue(2000.0));
  EXPECT_EQ(a[8], JsonValue(-0.5));
}

TEST(JsonParse, StringsAndObjects) {
  auto v = parse_json(
      " {\"b\": \"x\\n\\u00e9\\ud83d\\ude00\\\"\", \"a\": [true, false, null], \"b\": 1}\t\r\n");
  ASSERT_TRUE(v) << v.error();
  const JsonObject& o = v->as<JsonObject>();
  ASSERT_EQ(o.size(), 3u);  // duplicates are kept, in order
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[0].value.as<std::string>(), "x\n\xc3\xa9\xf0\x9f\x98\x80\"");
  EXPECT_EQ(o[1].value, JsonValue(JsonArray{true, false, nullptr}));
  // With "b" present twice, member finds the first one.
  EXPECT_EQ(v->member("b")->as<std::string>(), o[0].value.as<std::string>());
}

TEST(JsonParse, RefusesWhatIsNotStrictJson) {
  for (const char* text : {"",      "{",     "[1,]",    "{\"a\":1,}",  "01",          "1.",
                           ".5",    "+1",    "-",       "1e",          "NaN",         "Infinity",
                           "'a'",   "{a:1}", "\"\\x\"", "\"\\ud800\"", "\"\\udc00\"", "\"a\nb\"",
                           "{} {}", "[1] x", "tru",     "1e999",       "\"\xff\""}) {
    EXPECT_FALSE(parse_json(text)) << text;
  }
}

// A depth of exactly JSON_MAX_DEPTH is still accepted.
TEST(JsonParse, NestingIsBounded) {
  std::string ok(JSON_MAX_DEPTH, '[');
  ok += std::string(JSON_MAX_DEPTH, ']');
  EXPECT_TRUE(parse_json(ok));
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(parse_json(deep));
}

TEST(JsonWrite, CompactTextReadsBackEqual) {
  const std::string text =
      R"({"a":[1,-2,18446744073709551615,1.5,1.0,1e+300,true,null],"s":"q\"\\\n\u0001é","o":{}})";
  auto v = parse_json(text);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(to_json_text(*v), text);
}

// Were 3.0 written as a bare 3, it would read back as an integer.
TEST(JsonWrite, DoublesStayDoubles) {
  auto back = parse_json(to_json_text(JsonValue(3.0)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is<double>());
}

}  // namespace
}  // namespace nimbat::bson
