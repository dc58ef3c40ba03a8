/*
 * Checks the conversion between BSON values and JSON in each direction, then both chained
 * together. One table converts BSON values and compares the resulting JSON text; the other parses
 * JSON text, converts it and compares typed BSON values, so a wrong numeric type counts as a
 * failure. The remaining tests cover objects that merely resemble Extended JSON wrappers, and
 * round trips, where a small int64 is the one value expected to come back with a different type.
 */
#include "engine/oplog/json_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "bson/debug.h"
#include "bson/extjson.h"

namespace nimbat::engine {
namespace {

using bson::JsonValue;

const char* OID = "65a1b2c3d4e5f60718293a4b";

// The parse result is dereferenced unchecked, so OID has to stay a valid string of 24 hex digits.
bson::Value oid() { return bson::Value(*bson::ObjectId::from_hex(OID)); }

// A parse failure is recorded without stopping the test, and a default JsonValue stands in for the
// result. The error is streamed only when the expectation fails, so v.error() is not touched on
// success.
JsonValue json(std::string_view text) {
  auto v = bson::parse_json(text);
  EXPECT_TRUE(v) << text << ": " << v.error();
  return v ? *v : JsonValue();
}

TEST(BsonToJson, Table) {
  struct Case {
    bson::Value in;
    std::string out;
  };
  // The keys are deliberately not in alphabetical order: the expected text has z before a, so
  // sorting them during conversion would fail the case.
  bson::Document nested{{"z", bson::Value(int32_t{1})}, {"a", oid()}};
  const Case cases[] = {
      {bson::Value(1.5), "1.5"},
      {bson::Value(-0.0), "-0.0"},
      {bson::Value("tx\"t"), R"("tx\"t")"},
      {bson::Value(bson::Array{bson::Value(int32_t{1}), bson::Value("a")}), R"([1,"a"])"},
      {bson::Value(nested), R"({"z":1,"a":{"$oid":"65a1b2c3d4e5f60718293a4b"}})"},
      {bson::Value(true), "true"},
      {bson::Value(bson::Null{}), "null"},
      {bson::Value(int32_t{-7}), "-7"},
      {bson::Value(int64_t{1} << 40), "1099511627776"},
      {oid(), R"({"$oid":"65a1b2c3d4e5f60718293a4b"})"},
      // Values without a plain JSON form keep their type through canonical Extended JSON.
      {bson::Value(std::numeric_limits<double>::quiet_NaN()), R"({"$numberDouble":"NaN"})"},
      {bson::Value(-std::numeric_limits<double>::infinity()), R"({"$numberDouble":"-Infinity"})"},
      {bson::Value(bson::DateTime{1700000000123}), R"({"$date":{"$numberLong":"1700000000123"}})"},
      {bson::Value(bson::Binary{4, {1, 2, 3}}), R"({"$binary":{"base64":"AQID","subType":"04"}})"},
      {bson::Value(bson::Regex{"^a", "i"}),
       R"({"$regularExpression":{"pattern":"^a","options":"i"}})"},
      {bson::Value(bson::Timestamp{5, 6}), R"({"$timestamp":{"t":5,"i":6}})"},
      {bson::Value(bson::MinKey{}), R"({"$minKey":1})"},
      {bson::Value(bson::Undefined{}), R"({"$undefined":true})"},
      {bson::Value(bson::Symbol{"s"}), R"({"$symbol":"s"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_text(bson_to_json(c.in)), c.out) << bson::debug_string(c.in);
  }
}

TEST(JsonToBson, Table) {
  struct Case {
    std::string in;
    bson::Value out;
  };
  // These two hold a $oid that is not a valid hex id, one too short and one an integer. Both are
  // expected to stay ordinary documents instead of raising an error.
  bson::Document with_oid{{"$oid", bson::Value("abc")}};
  bson::Document with_int_oid{{"$oid", bson::Value(int32_t{5})}};
  // Integers take the narrowest type that fits: 2147483647 is the int32 maximum, so 2147483648
  // becomes int64, and 18446744073709551615 exceeds int64 and becomes a double. 1.0 stays a double
  // despite its whole value. A valid $oid wins even beside other keys, in either order and in
  // upper-case hex.
  const Case cases[] = {
      {"null", bson::Value(bson::Null{})},
      {"false", bson::Value(false)},
      {"5", bson::Value(int32_t{5})},
      {"-2147483648", bson::Value(int32_t{-2147483647 - 1})},
      {"2147483648", bson::Value(int64_t{2147483648})},
      {"-2147483649", bson::Value(int64_t{-2147483649})},
      {"18446744073709551615", bson::Value(18446744073709551615.0)},
      {"1.0", bson::Value(1.0)},
      {"\"t\"", bson::Value("t")},
      {R"([1, "a"])", bson::Value(bson::Array{bson::Value(int32_t{1}), bson::Value("a")})},
      {R"({"$oid": "65A1B2C3D4E5F60718293A4B", "x": 1})", oid()},
      {R"({"x": 1, "$oid": "65a1b2c3d4e5f60718293a4b"})", oid()},
      {R"({"$oid": "abc"})", bson::Value(with_oid)},
      {R"({"$oid": 5})", bson::Value(with_int_oid)},
      {R"({"$date": {"$numberLong": "-5"}})", bson::Value(bson::DateTime{-5})},
      {R"({"$numberDouble": "Infinity"})", bson::Value(std::numeric_limits<double>::infinity())},
  };
  for (const Case& c : cases) {
    const bson::Value got = json_to_bson(json(c.in));
    EXPECT_EQ(got, c.out) << c.in << " gave " << bson::debug_string(got);
  }
}

// Unlike $oid, a $date with a second key is not unwrapped. $numberLong and $numberInt also stay
// documents, although the numbers they describe have a plain JSON form.
TEST(JsonToBson, ObjectsThatAreNotExactlyAWrapperStayDocuments) {
  for (const char* text :
       {R"({"$date": "not a date"})", R"({"$date": 1, "x": 2})", R"({"$numberLong": "5"})",
        R"({"$numberInt": "5"})", R"({"$scope": {}})", R"({"$minKey": 2})"}) {
    const bson::Value got = json_to_bson(json(text));
    ASSERT_TRUE(got.is<bson::Document>()) << text << " gave " << bson::debug_string(got);
    // Both sides are printed by the same function, so spacing in the source text does not matter,
    // only keys, values and their order.
    EXPECT_EQ(to_json_text(bson_to_json(got)), to_json_text(json(text)));
  }
}

TEST(JsonBridge, RoundTripKeepsTypesExceptSmallInt64) {
  // The int64 5 is written as a bare 5, which reads back as int32. 1 << 40 is beyond int32 and so
  // keeps its type.
  EXPECT_EQ(json_to_bson(bson_to_json(bson::Value(int64_t{5}))), bson::Value(int32_t{5}));
  EXPECT_EQ(json_to_bson(bson_to_json(bson::Value(int64_t{1} << 40))),
            bson::Value(int64_t{1} << 40));

  bson::Document scope{{"n", bson::Value(int32_t{1})}};
  bson::Decimal128 dec = *bson::Decimal128::from_string("1.50");
  // The NaN entry passes only because bson::Value equality treats NaN as equal to itself, unlike a
  // plain double comparison. The last entry puts wrapped values inside a document and an array, so
  // unwrapping has to work at depth too.
  const bson::Value kept[] = {
      bson::Value(std::numeric_limits<double>::quiet_NaN()),
      bson::Value(std::numeric_limits<double>::infinity()),
      bson::Value(2.5),
      bson::Value(bson::DateTime{1700000000123}),
      bson::Value(bson::Binary{0, {0xff, 0}}),
      bson::Value(bson::Regex{"a.b", "ims"}),
      bson::Value(bson::Timestamp{1, 2}),
      bson::Value(dec),
      bson::Value(bson::JavaScriptCode{"f()"}),
      bson::Value(bson::JavaScriptCodeWithScope{"g()", scope}),
      bson::Value(bson::Symbol{"sym"}),
      bson::Value(bson::Undefined{}),
      bson::Value(bson::MinKey{}),
      bson::Value(bson::MaxKey{}),
      bson::Value(bson::DbPointer{"db.c", *bson::ObjectId::from_hex(OID)}),
      oid(),
      bson::Value(bson::Document{{"when", bson::Value(bson::DateTime{7})},
                                 {"list", bson::Value(bson::Array{bson::Value(dec)})}}),
  };
  for (const bson::Value& v : kept) {
    EXPECT_EQ(json_to_bson(bson_to_json(v)), v) << bson::debug_string(v);
  }
}

}  // namespace
}  // namespace nimbat::engine
