/*
 * Checks the Extended JSON writer and reader against each other and against fixed texts. Documents
 * built in code go through to_extjson and are compared with exact canonical text, while literal
 * texts go through parse_extjson and are compared by value and kind. Refused texts are compared by
 * error kind and, for syntax and wrapper errors, by a piece of the message. The tests share no
 * state, so each can run alone.
 */
#include "bson/extjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bson/test_util.h"

namespace nimbat::bson {
namespace {

// The reader's result is compared with the original document and not with text, so a field that
// came back in another numeric kind would fail even if it printed the same. On a parse failure the
// written text is printed too, to show what the reader was given.
TEST(ExtJson, EveryKindRoundTripsThroughCanonicalText) {
  const Document doc = testing::all_kinds();
  auto text = to_extjson(doc);
  ASSERT_TRUE(text) << text.error().message;
  auto back = parse_extjson(*text);
  ASSERT_TRUE(back) << back.error().message << "\n" << *text;
  EXPECT_EQ(*back, doc);
}

// Pins the exact bytes, key order included. Doubles keep a mark of their kind: 1.0 is written with
// its ".0" and negative zero with its sign, while NaN and the infinities become words. The
// decimal's first byte, 0f, is the coefficient 15, which with an exponent of -1 gives "1.5".
TEST(ExtJson, WritesCanonicalForms) {
  const Document doc{
      {"i", 1},
      {"l", int64_t{-2}},
      {"d", 1.0},
      {"big", 1e16},
      {"small", 1.5e-7},
      {"neg0", -0.0},
      {"nan", std::nan("")},
      {"inf", -std::numeric_limits<double>::infinity()},
      {"s", "q\"\\\n\x01\xc3\xa9"},
      {"b", testing::binary(4, "\x01\x02\x03")},
      {"t", DateTime{-5}},
      {"ts", Timestamp{7, 8}},
      {"r", Regex{"a/b", "im"}},
      {"dec", testing::decimal_from_hex("0f000000000000000000000000003e30")},
      {"a", Array{Null{}, true, MinKey{}, MaxKey{}, Undefined{}}},
      {"p", DbPointer{"d.c", testing::oid("65a1b2c3d4e5f60718293a4b")}},
      {"cs", JavaScriptCodeWithScope{"f", Document{}}},
  };
  EXPECT_EQ(*to_extjson(doc),
            R"({"i":{"$numberInt":"1"},"l":{"$numberLong":"-2"},"d":{"$numberDouble":"1.0"},)"
            R"("big":{"$numberDouble":"1e+16"},"small":{"$numberDouble":"1.5e-07"},)"
            R"("neg0":{"$numberDouble":"-0.0"},"nan":{"$numberDouble":"NaN"},)"
            R"("inf":{"$numberDouble":"-Infinity"},"s":"q\"\\\n\u0001)"
            "\xc3\xa9"
            R"(","b":{"$binary":{"base64":"AQID","subType":"04"}},)"
            R"("t":{"$date":{"$numberLong":"-5"}},"ts":{"$timestamp":{"t":7,"i":8}},)"
            R"("r":{"$regularExpression":{"pattern":"a/b","options":"im"}},)"
            R"("dec":{"$numberDecimal":"1.5"},)"
            R"("a":[null,true,{"$minKey":1},{"$maxKey":1},{"$undefined":true}],)"
            R"("p":{"$dbPointer":{"$ref":"d.c","$id":{"$oid":"65a1b2c3d4e5f60718293a4b"}}},)"
            R"("cs":{"$code":"f","$scope":{}}})");
}

// A bare number takes the narrowest kind that holds it: 2147483648 is one past the Int32 maximum
// and becomes Int64, while 18446744073709551616 is 2^64 and falls back to a double. A fraction or
// an exponent makes a double at once, so 1e2 is 100.0.
TEST(ExtJson, ReadsRelaxedNumbersAndDates) {
  auto doc = parse_extjson(
      R"({"a": 1, "b": 2147483648, "c": -2147483648, "d": 1.5, "e": 1e2,
          "f": 18446744073709551616, "g": {"$date": "2024-01-02T03:04:05.006Z"},
          "h": {"$date": "1970-01-01T01:00:00+01:00"}, "i": {"$date": 1000},
          "j": {"$numberDouble": "1.2345678921232E+18"}, "k": {"$binary": {"subType": "80",
          "base64": "eg=="}}})");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(*doc->get("a"), Value(1));
  EXPECT_EQ(*doc->get("b"), Value(int64_t{2147483648}));
  EXPECT_EQ(*doc->get("c"), Value(std::numeric_limits<int32_t>::min()));
  EXPECT_EQ(*doc->get("d"), Value(1.5));
  EXPECT_EQ(*doc->get("e"), Value(100.0));
  EXPECT_EQ(*doc->get("f"), Value(18446744073709551616.0));
  EXPECT_EQ(*doc->get("g"), Value(DateTime{1704164645006}));
  // 01:00 at an offset of +01:00 is midnight UTC, so the offset has to be subtracted to arrive at
  // 0.
  EXPECT_EQ(*doc->get("h"), Value(DateTime{0}));
  EXPECT_EQ(*doc->get("i"), Value(DateTime{1000}));
  EXPECT_EQ(*doc->get("j"), Value(1.2345678921232e18));
  // The subType text is hexadecimal, so "80" is 128, and the wrapper is accepted with subType
  // ahead of base64.
  EXPECT_EQ(*doc->get("k"), Value(testing::binary(128, "z")));
}

// A key that starts with a dollar sign does not make a wrapper by itself. Query operators, the
// $regex with $options pair and a $ref with $id pair stay ordinary documents with their keys in
// order. The last field shows escapes decoded in a key as well, with a surrogate pair joined into
// one four-byte character.
TEST(ExtJson, ObjectsWithoutWrapperKeysStayDocuments) {
  auto doc = parse_extjson(
      R"({"q": {"$gt": 1}, "r": {"$regex": "a", "$options": "i"}, "ref": {"$ref": "c", "$id": 1},
          "u": {"\u00e9\ud83d\ude00": "x\/y"}})");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(*doc->get("q"), Value(Document{{"$gt", 1}}));
  EXPECT_EQ(*doc->get("r"), Value(Document{{"$regex", "a"}, {"$options", "i"}}));
  EXPECT_EQ(*doc->get("ref"), Value(Document{{"$ref", "c"}, {"$id", 1}}));
  EXPECT_EQ(*doc->get("u"), Value(Document{{"\xc3\xa9\xf0\x9f\x98\x80", "x/y"}}));
}

// Each text breaks one rule, often by the smallest step: 2147483648 and 9223372036854775808 are
// one past their integer ranges, the decimal has 35 digits where Decimal128 holds 34, and subType
// "100" does not fit in a byte.
TEST(ExtJson, MalformedTextIsAnError) {
  const struct {
    const char* text;
    const char* message_part;
  } cases[] = {
      {"", "expected an object"},
      {"[1]", "expected an object"},
      {R"({"a": 1,})", "expected a key"},
      {R"({"a": 1} x)", "unexpected text after the value"},
      {R"({"a": "b)", "unterminated string"},
      {"{\"a\": \"\x01\"}", "control character"},
      {R"({"a": "\q"})", "invalid escape"},
      {R"({"a": "\ud800"})", "unpaired surrogate"},
      {R"({"a": "\udc00x"})", "unpaired surrogate"},
      {R"({"a": 01})", "leading zero"},
      {R"({"a": 1e999})", "out of range"},
      {R"({"a": tru})", "unexpected character"},
      {R"({"a": {"$numberInt": 1}})", "$numberInt"},
      {R"({"a": {"$numberInt": "2147483648"}})", "$numberInt"},
      {R"({"a": {"$numberInt": "+1"}})", "$numberInt"},
      {R"({"a": {"$numberLong": "9223372036854775808"}})", "$numberLong"},
      {R"({"a": {"$numberDouble": "inf"}})", "$numberDouble"},
      {R"({"a": {"$numberDecimal": "1.2345678901234567890123456789012345"}})", "$numberDecimal"},
      {R"({"a": {"$oid": "xyz"}})", "$oid"},
      {R"({"a": {"$oid": "65a1b2c3d4e5f60718293a4b", "x": 1}})", "unexpected keys beside $oid"},
      {R"({"a": {"$binary": {"base64": "!!", "subType": "00"}}})", "not valid base64"},
      {R"({"a": {"$binary": {"base64": "", "subType": "100"}}})", "subType"},
      {R"({"a": {"$binary": {"base64": ""}}})", "base64 and subType"},
      {R"({"a": {"$timestamp": {"t": -1, "i": 0}}})", "$timestamp"},
      {R"({"a": {"$timestamp": {"t": 1}}})", "$timestamp"},
      {R"({"a": {"$regularExpression": {"pattern": 1, "options": ""}}})", "$regularExpression"},
      {R"({"a": {"$dbPointer": {"$ref": "c", "$id": 1}}})", "$dbPointer"},
      {R"({"a": {"$date": "2024-13-01T00:00:00Z"}})", "$date"},
      {R"({"a": {"$date": 1.5}})", "$date"},
      {R"({"a": {"$minKey": 2}})", "$minKey must be 1"},
      {R"({"a": {"$undefined": false}})", "$undefined must be true"},
      {R"({"a": {"$scope": {}}})", "$code"},
      {R"({"a": {"$code": "x", "$scope": 1}})", "$scope must be an object"},
      {R"({"a": {"$symbol": "s", "$code": "c"}})", "unexpected keys"},
  };
  // The text is printed with each check because the failing row could not be told from the loop's
  // line alone. The message is searched for a part, which leaves the rest of its wording free to
  // change.
  for (const auto& c : cases) {
    auto doc = parse_extjson(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().kind, ErrorKind::ExtJson) << c.text;
    EXPECT_NE(doc.error().message.find(c.message_part), std::string::npos)
        << c.text << " -> " << doc.error().message;
  }
  // This text stands outside the table because a byte that is not UTF-8 is reported under its own
  // error kind.
  EXPECT_EQ(parse_extjson("{\"a\": \"\xff\"}").error().kind, ErrorKind::InvalidUtf8);
}

// Deep input has to end in an error and not in an exhausted stack, so the first text nests far
// past the limit.
TEST(ExtJson, NestingIsBounded) {
  std::string deep = "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_EQ(parse_extjson(deep).error().kind, ErrorKind::TooDeep);

  // 200 levels of documents, the innermost holding a wrapped value, are readable.
  std::string ok;
  // The loop opens 199 documents and the next line adds the innermost one, which makes 200. The
  // $date and $numberLong objects inside it are read as one value and do not count as further
  // levels.
  for (int i = 1; i < 200; ++i) ok += "{\"a\":";
  ok += "{\"d\":{\"$date\":{\"$numberLong\":\"1\"}}}" + std::string(199, '}');
  auto doc = parse_extjson(ok);
  ASSERT_TRUE(doc) << doc.error().message;
  // One more document around the same text makes 201 levels, which places the limit exactly
  // between the two.
  EXPECT_EQ(parse_extjson("{\"a\":" + ok + "}").error().kind, ErrorKind::TooDeep);
  EXPECT_EQ(*to_extjson(*doc), ok);
}

}  // namespace
}  // namespace nimbat::bson
