// String, conversion, date and metadata operators.
#include <gtest/gtest.h>

#include "engine/expr/expression.h"
#include "engine/expr/test_values.h"
#include "engine/expr/value_text.h"

namespace nimbat::engine {
namespace {

using namespace testing;

// The date is the epoch itself. _textScore and dist are the fields from which the $meta rows read
// their results.
constexpr const char* FIXTURE = R"({"s": "str", "d": {"$date": 0}, "_textScore": 1.5, "dist": 7})";

// A row with a third string is evaluated against that document in place of FIXTURE.
void run_cases(const std::vector<EvalCase>& cases) { run_eval_cases(FIXTURE, cases); }

// One value that is not a string makes the whole $concat null. $substr is more lenient: a negative
// or NaN start counts as 0, a negative or non-numeric length means up to the end, and a start past
// the end gives an empty string, as does a source that is not a string. Fractions are cut off, so
// 1.9 and 2.9 act as 1 and 2 and give "el". Fewer than three arguments give null.
TEST(StringOperators, ConcatAndSubstr) {
  run_cases({
      {R"({"$concat": ["a", "b"]})", R"("ab")"},
      {R"({"$concat": ["a", null]})", "null"},
      {R"({"$concat": ["a", 1]})", "null"},
      {R"({"$concat": []})", R"("")"},
      {R"({"$substr": ["hello", 1, 3]})", R"("ell")"},
      {R"({"$substrBytes": ["hello", 1, 3]})", R"("ell")"},
      {R"({"$substr": ["hello", -2, 2]})", R"("he")"},
      {R"({"$substr": ["hello", 1, -1]})", R"("ello")"},
      {R"({"$substr": ["hello", 1, "x"]})", R"("ello")"},
      {R"({"$substr": ["hello", 2, 100]})", R"("llo")"},
      {R"({"$substr": ["hello", 9, 1]})", R"("")"},
      {R"({"$substr": [5, 0, 1]})", R"("")"},
      {R"({"$substr": ["hello", 1]})", "null"},
      {R"({"$substr": ["hello", 1.9, 2.9]})", R"("el")"},
      {R"({"$substr": ["hello", {"$numberDouble": "NaN"}, 2]})", R"("he")"},
      {R"({"$substr": ["hello", 1, 1.8e19]})", R"("ello")"},
  });
}

// Offsets that fall inside a multi-byte character move down to its first byte, so the result is
// always whole characters.
TEST(StringOperators, SubstrNeverCutsACharacter) {
  // "aé€b": a (1 byte) é (2 bytes, offsets 1-2) € (3 bytes, offsets 3-5) b (offset 6).
  run_cases({
      {R"({"$substr": ["aé€b", 0, 2]})", R"("a")"},
      {R"({"$substr": ["aé€b", 1, 2]})", R"("é")"},
      {R"({"$substr": ["aé€b", 2, 1]})", R"("é")"},
      {R"({"$substr": ["aé€b", 2, 3]})", R"("é")"},
      {R"({"$substr": ["aé€b", 2, 4]})", R"("é€")"},
      {R"({"$substr": ["aé€b", 4, 1]})", R"("")"},
      {R"({"$substr": ["aé€b", 5, -1]})", R"("€b")"},
      {R"({"$substr": ["€", 1, 1]})", R"("")"},
  });
}

// Mapping cannot go character by character with a fixed length: ß becomes two letters, the
// ligature ﬁ splits into FI, and İ lowers to i plus a combining dot. Sigma depends on context, as
// the one that ends a word lowers to ς and the others to σ. An operand in a list is not unwrapped
// and gives null.
TEST(StringOperators, CaseMappingIsFullUnicode) {
  run_cases({
      {R"({"$toUpper": "abc"})", R"("ABC")"},
      {R"({"$toUpper": "straße"})", R"("STRASSE")"},
      {R"({"$toLower": "ÀÉÎ İ"})", R"("àéî i̇")"},
      {R"({"$toUpper": "ǆemal ﬁ"})", R"("ǄEMAL FI")"},
      {R"({"$toLower": "ΣΑΣ"})", R"("σας")"},
      {R"({"$toUpper": "$s"})", R"("STR")"},
      {R"({"$toUpper": 5})", "null"},
      {R"({"$toUpper": ["abc"]})", "null"},
      {R"({"$toLower": ""})", R"("")"},
  });
}

// A missing field is reported as "null", the same as an explicit null, so $type cannot tell them
// apart. Decimal128 and timestamp values have no name of their own here and give "unknown".
TEST(ConversionOperators, TypeNames) {
  run_cases({
      {R"({"$type": "$missing"})", R"("null")"},
      {R"({"$type": 1})", R"("int")"},
      {R"({"$type": {"$numberLong": "1"}})", R"("long")"},
      {R"({"$type": 1.5})", R"("double")"},
      {R"({"$type": "$s"})", R"("string")"},
      {R"({"$type": [[1]]})", R"("array")"},
      {R"({"$type": {"$literal": {}}})", R"("object")"},
      {R"({"$type": true})", R"("bool")"},
      {R"({"$type": "$d"})", R"("date")"},
      {R"({"$type": {"$oid": "000102030405060708090a0b"}})", R"("objectId")"},
      {R"({"$type": {"$regularExpression": {"pattern": "a", "options": ""}}})", R"("regex")"},
      {R"({"$type": {"$numberDecimal": "1"}})", R"("unknown")"},
      {R"({"$type": {"$timestamp": {"t": 1, "i": 1}}})", R"("unknown")"},
  });
}

TEST(ConversionOperators, ToStringIntDoubleBool) {
  run_cases({
      {R"({"$toString": 1.0})", R"("1")"},
      {R"({"$toString": 2.5})", R"("2.5")"},
      {R"({"$toString": 1e21})", R"("1000000000000000000000")"},
      {R"({"$toString": 1e-7})", R"("0.0000001")"},
      {R"({"$toString": -0.0})", R"("-0")"},
      {R"({"$toString": 0.1})", R"("0.1")"},
      {R"({"$toString": 123456.789})", R"("123456.789")"},
      {R"({"$toString": {"$numberDouble": "NaN"}})", R"("NaN")"},
      {R"({"$toString": {"$numberDouble": "-Infinity"}})", R"("-inf")"},
      {R"({"$toString": -42})", R"("-42")"},
      {R"({"$toString": {"$numberLong": "-9223372036854775808"}})", R"("-9223372036854775808")"},
      {R"({"$toString": true})", R"("true")"},
      {R"({"$toString": {"$oid": "000102030405060708090A0B"}})", R"("000102030405060708090a0b")"},
      {R"({"$toString": "$d"})", "null"},
      {R"({"$toString": null})", "null"},
      {R"({"$toInt": "42"})", "42"},
      {R"({"$toInt": "+42"})", "42"},
      {R"({"$toInt": "-2147483648"})", "-2147483648"},
      {R"({"$toInt": " 42"})", "null"},
      {R"({"$toInt": "4.2"})", "null"},
      {R"({"$toInt": "-"})", "null"},
      {R"({"$toInt": 3.9})", "3"},
      {R"({"$toInt": -3.9})", "-3"},
      {R"({"$toInt": 2147483647.9})", "2147483647"},
      {R"({"$toInt": -2147483648.9})", "-2147483648"},
      {R"({"$toInt": {"$numberLong": "-2147483648"}})", "-2147483648"},
      {R"({"$toInt": true})", "1"},
      {R"({"$toInt": "$d"})", "null"},
      {R"({"$toDouble": "1e3"})", "1000.0"},
      {R"({"$toDouble": "-2.5"})", "-2.5"},
      {R"({"$toDouble": ".5"})", "0.5"},
      {R"({"$toDouble": "+5."})", "5.0"},
      {R"({"$toDouble": "Infinity"})", R"({"$numberDouble": "Infinity"})"},
      {R"({"$toDouble": "-INF"})", R"({"$numberDouble": "-Infinity"})"},
      {R"({"$toDouble": "1e400"})", R"({"$numberDouble": "Infinity"})"},
      {R"({"$toDouble": "abc"})", "null"},
      {R"({"$toDouble": "1e"})", "null"},
      {R"({"$toDouble": " 1"})", "null"},
      {R"({"$toDouble": "0x10"})", "null"},
      {R"({"$toDouble": true})", "1.0"},
      {R"({"$toDouble": {"$numberLong": "3"}})", "3.0"},
      {R"({"$toBool": ""})", "false"},
      {R"({"$toBool": "false"})", "true"},
      {R"({"$toBool": 0.0})", "false"},
      {R"({"$toBool": "$missing"})", "false"},
  });
  // NaN differs from itself as a double, so isnan checks the result without relying on how Value
  // compares it.
  auto nan = eval_expression(J(R"({"$toDouble": "nan"})"), Document{});
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->as<double>()));
}

// A value with no Int32 of the same value fails the conversion instead of wrapping or clamping.
TEST(ConversionOperators, ToIntOutOfRangeFails) {
  // 4294967301 is 2^32 + 5 and would come out as 5 if it wrapped. The bounds are tested one step
  // outside on both sides for longs and doubles. The message shows doubles in plain decimal, so
  // 1e20 is written out in full, and strings in quotes; NaN has a message of its own. A string of
  // digits that is too large is an error, unlike malformed text, which gives null.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"$numberLong": "4294967301"})",
       "Conversion would overflow target type in $toInt: 4294967301"},
      {R"({"$numberLong": "9007199254740993"})",
       "Conversion would overflow target type in $toInt: 9007199254740993"},
      {R"({"$numberLong": "2147483648"})",
       "Conversion would overflow target type in $toInt: 2147483648"},
      {R"({"$numberLong": "-2147483649"})",
       "Conversion would overflow target type in $toInt: -2147483649"},
      {"2147483648.0", "Conversion would overflow target type in $toInt: 2147483648"},
      {"-2147483649.0", "Conversion would overflow target type in $toInt: -2147483649"},
      {"1e20", "Conversion would overflow target type in $toInt: 100000000000000000000"},
      {R"({"$numberDouble": "-Infinity"})",
       "Conversion would overflow target type in $toInt: -inf"},
      {R"({"$numberDouble": "NaN"})", "Attempt to convert NaN value to integer type in $toInt"},
      {R"("2147483648")", R"(Conversion would overflow target type in $toInt: "2147483648")"},
      {R"("-99999999999999999999")",
       R"(Conversion would overflow target type in $toInt: "-99999999999999999999")"},
  };
  for (const auto& [input, text] : cases) {
    Document doc{{"v", J(input)}};
    auto r = eval_expression(J(R"({"$toInt": "$v"})"), doc);
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_EQ(r.error().to_string(), text) << input;
  }
}

// Weekdays count from Sunday = 1, so the epoch, a Thursday, is 5. Times before the epoch must be
// divided rounding down: -1 ms belongs to 23:59:59 on the day before, where rounding toward zero
// would give 1970. Milliseconds are dropped, so 1709251199999 still reads as second 59.
TEST(DateOperators, AroundAndBeforeTheEpoch) {
  struct Case {
    int64_t millis;
    int year, month, day, hour, minute, second, day_of_week, day_of_year;
  };
  // Day-of-year values can be checked by hand: 29 February is 31 + 29 = 60, and 28 February is 31
  // + 28 = 59. The century rows matter because 2000 has a leap day and 2100 has none.
  std::vector<Case> cases = {
      {0, 1970, 1, 1, 0, 0, 0, 5, 1},
      {-1, 1969, 12, 31, 23, 59, 59, 4, 365},
      {-86400000, 1969, 12, 31, 0, 0, 0, 4, 365},
      {951782400000, 2000, 2, 29, 0, 0, 0, 3, 60},  // leap day of a 400-year leap year
      {1709251199999, 2024, 2, 29, 23, 59, 59, 5, 60},
      {4107542399000, 2100, 2, 28, 23, 59, 59, 1, 59},   // 2100 is not a leap year
      {-62135596800000, 1, 1, 1, 0, 0, 0, 2, 1},         // 0001-01-01, a Monday
      {-62162121600000, 0, 2, 29, 0, 0, 0, 3, 60},       // year 0 is a leap year
      {-12219292800000, 1582, 10, 15, 0, 0, 0, 6, 288},  // proleptic: no Julian switch
      {253402300799000, 9999, 12, 31, 23, 59, 59, 6, 365},
      {int64_t{1} << 62, 146140482, 4, 24, 15, 36, 27, 6, 114},  // far beyond std::chrono::year
  };
  for (const auto& c : cases) {
    Document doc{{"d", Value(bson::DateTime{c.millis})}};
    // The operator name becomes the key of a one-field expression. EXPECT is used because the
    // fatal ASSERT macros return without a value and do not compile in a lambda that returns an
    // int32_t.
    auto part = [&](const char* op) {
      auto r = eval_expression(Value(Document{{op, "$d"}}), doc);
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(r->is<int32_t>()) << op;
      return r->as<int32_t>();
    };
    EXPECT_EQ(part("$year"), c.year) << c.millis;
    EXPECT_EQ(part("$month"), c.month) << c.millis;
    EXPECT_EQ(part("$dayOfMonth"), c.day) << c.millis;
    EXPECT_EQ(part("$hour"), c.hour) << c.millis;
    EXPECT_EQ(part("$minute"), c.minute) << c.millis;
    EXPECT_EQ(part("$second"), c.second) << c.millis;
    EXPECT_EQ(part("$dayOfWeek"), c.day_of_week) << c.millis;
    EXPECT_EQ(part("$dayOfYear"), c.day_of_year) << c.millis;
  }
  // The extremes of the millisecond range still convert.
  for (int64_t millis : {INT64_MIN, INT64_MAX}) {
    // The whole range spans roughly 292 million years on either side of 1970, so the year fits an
    // int32_t even at both ends.
    auto r =
        eval_expression(J(R"({"$year": "$d"})"), Document{{"d", Value(bson::DateTime{millis})}});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is<int32_t>());
  }
  // Text that looks like a date is not parsed, and the form with a "date" field is taken as a
  // plain document; both give null.
  run_cases({
      {R"({"$year": "2020-01-01"})", "null"},
      {R"({"$month": 5})", "null"},
      {R"({"$year": {"date": "$d"}})", "null"},
  });
}

// searchScore and vectorSearchScore read the same _vectorScore field, and indexKey yields the same
// dist value as geoNearDistance. A known keyword whose field is absent gives null, as does an
// operand that is not a string. $bsonSize measures documents and gives null for other values.
TEST(MetaAndSize, Operators) {
  run_cases({
      {R"({"$meta": "textScore"})", "1.5"},
      {R"({"$meta": "textScore"})", "null", R"({})"},
      {R"({"$meta": "searchScore"})", "2", R"({"_vectorScore": 2})"},
      {R"({"$meta": "vectorSearchScore"})", "2", R"({"_vectorScore": 2})"},
      {R"({"$meta": "geoNearDistance"})", "7"},
      {R"({"$meta": "indexKey"})", "7"},
      {R"({"$meta": 5})", "null"},
      {R"({"$bsonSize": {"$literal": {}}})", "5"},
      {R"({"$bsonSize": {"a": 1}})", "12"},
      {R"({"$bsonSize": "$$ROOT"})", "12", R"({"a": 1})"},
      {R"({"$bsonSize": null})", "null"},
      {R"({"$bsonSize": "abc"})", "null"},
  });
  // A string that is no known keyword is an error, in contrast to the number 5 above, which gives
  // null.
  auto r = eval_expression(J(R"({"$meta": "foo"})"), Document{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Invalid operator: Unknown $meta keyword: foo");
}

// The text has to be the shortest plain decimal that reads back as the same double. The smallest
// subnormal and the largest finite double have no expected text, as it would run to hundreds of
// characters, and are checked by their properties alone.
TEST(NumberText, ShortestPlainDecimal) {
  struct Case {
    double d;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{1.0, "1"},
                                         {2.5, "2.5"},
                                         {1e21, "1000000000000000000000"},
                                         {1e-7, "0.0000001"},
                                         {-0.0, "-0"},
                                         {0.0, "0"},
                                         {-1.25e-3, "-0.00125"},
                                         {123.456, "123.456"},
                                         {5e-324, nullptr},
                                         {1.7976931348623157e308, nullptr}}) {
    std::string t = number_text(c.d);
    if (c.text) {
      EXPECT_EQ(t, c.text);
    }
    // No exponent may appear, whatever the magnitude.
    EXPECT_EQ(t.find('e'), std::string::npos) << t;
    // Reading the text back must give the same double. Since -0.0 == 0.0, this cannot detect a
    // lost sign; the expected text "-0" does that.
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), c.d) << t;
  }
}

}  // namespace
}  // namespace nimbat::engine
