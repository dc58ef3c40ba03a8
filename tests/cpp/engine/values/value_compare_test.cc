/*
 * Checks one ordering across values of many kinds, and a set whose membership follows the equality
 * of that ordering. Tables list pairs with the expected sign, and their loops compare each pair in
 * both directions. The later tests share one list of groups in which position is the expected
 * order: one compares every value with every other, the next builds sets that each lack one group.
 * A value added to that list must therefore go exactly where it sorts, or into the group it
 * equals.
 */
#include "engine/values/value_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/test_support.h"

namespace nimbat::engine {
namespace {

using bson::Value;
using testing::val;

// NaN differs from itself under ==, so a comparison built on that operator alone could not give
// the 0 that the tables expect for two of them.
Value nan() { return Value(std::numeric_limits<double>::quiet_NaN()); }

// The wanted result is exactly -1, 0 or 1. The loops test for equality, so another negative or
// positive number would fail even with the right sign.
struct Case {
  Value a;
  Value b;
  int want;
};

TEST(CompareQueryValuesTest, OrderTable) {
  // Strings compare by their UTF-8 bytes: "é" starts with 0xC3 and "z" is 0x7A, so "é" is greater.
  // When one string or array is the beginning of another, the shorter comes first. Across kinds
  // the rank decides and the content does not matter, so the decimal 0 is below the string "0" and
  // an empty document is below an empty array.
  const Case cases[] = {
      {Value(7), Value(int64_t{7}), 0},
      {Value(7), Value(7.0), 0},
      {Value(int64_t{7}), Value(7.0), 0},
      {Value(7.5), Value(int64_t{7}), 1},
      {val(R"("abc")"), val(R"("abd")"), -1},
      {val(R"("ab")"), val(R"("abc")"), -1},
      {val(R"("é")"), val(R"("z")"), 1},
      {val("[1, 2]"), val("[1, 3]"), -1},
      {val("[1, 2]"), val("[1, 2, 0]"), -1},
      {val("[1]"), val("[1.0]"), 0},
      {val("{}"), val("[]"), -1},
      {Value(bson::Null{}), Value(bson::Undefined{}), 0},
      {Value(bson::MinKey{}), Value(bson::Null{}), -1},
      {Value(bson::MaxKey{}), Value(bson::MinKey{}), 1},
      {Value(bson::Timestamp{1, 2}), Value(bson::Timestamp{3, 4}), -1},
      {Value(bson::Binary{0, {1}}), Value(bson::Binary{0, {2}}), -1},
      {val(R"("a")"), Value(bson::Symbol{"b"}), -1},
      {Value(false), Value(true), -1},
      {Value(true), Value(bson::DateTime{0}), -1},
      {Value(bson::DateTime{-5}), Value(bson::DateTime{3}), -1},
      {val(R"({"$numberDecimal": "0"})"), val(R"("0")"), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_query_values(c.a, c.b), c.want)
        << bson::to_extjson(c.a).value_or("?") << " vs " << bson::to_extjson(c.b).value_or("?");
    // Swapping the operands must flip the sign. This catches a comparison that handles a pair of
    // kinds in one order only.
    EXPECT_EQ(compare_query_values(c.b, c.a), -c.want);
  }
}

// NaN equals only NaN and sorts below every other number; documents compare field by field and
// Decimal128 by value, so none of these is "equal to everything".
TEST(CompareQueryValuesTest, NanDecimalAndDocumentsAreOrdered) {
  // Trailing zeros in a decimal do not change its value, so 5.00 equals 5. In documents the field
  // name counts as well as the value: {"x": 1} is below {"y": 1} although the values match, and a
  // document that runs out of fields first is the lower one.
  const Case cases[] = {
      {nan(), nan(), 0},
      {nan(), Value(1), -1},
      {nan(), Value(-std::numeric_limits<double>::infinity()), -1},
      {nan(), val(R"({"$numberDecimal": "NaN"})"), 0},
      {val(R"({"$numberDecimal": "5"})"), Value(5), 0},
      {val(R"({"$numberDecimal": "5.00"})"), Value(int64_t{5}), 0},
      {val(R"({"$numberDecimal": "6"})"), Value(5), 1},
      {val(R"({"$numberDecimal": "0.1"})"), Value(0.1), -1},  // the double 0.1 is above 1/10
      {val(R"({"$numberDecimal": "-0"})"), Value(0.0), 0},
      {val(R"({"$numberDecimal": "Infinity"})"), Value(1e308), 1},
      {val(R"({"$numberDecimal": "9223372036854775807"})"), Value(int64_t{INT64_MAX}), 0},
      {val(R"({"$numberDecimal": "1.5"})"), val(R"({"$numberDecimal": "1.50"})"), 0},
      {val(R"({"x": 1})"), val(R"({"y": 1})"), -1},
      {val(R"({"x": 1})"), val(R"({"x": 2})"), -1},
      {val(R"({"x": 1})"), val(R"({"x": 1.0})"), 0},
      {val(R"({"x": 1})"), val(R"({"x": 1, "y": 0})"), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_query_values(c.a, c.b), c.want)
        << bson::to_extjson(c.a).value_or("?") << " vs " << bson::to_extjson(c.b).value_or("?");
    EXPECT_EQ(compare_query_values(c.b, c.a), -c.want);
  }
}

// Numbers compare by their exact values across kinds: an Int64 that no double holds is neither
// equal to the double it rounds to nor ordered like it, and a Decimal128 between two such values
// falls between them.
TEST(CompareQueryValuesTest, NumbersCompareByExactValue) {
  // From 2^53 = 9007199254740992 upwards doubles are 2 apart, so 2^53 + 1 has no double of its own
  // and rounds to 2^53. Comparing through double would make the first row 0 instead of 1.
  const int64_t two_53 = int64_t{1} << 53;
  // INT64_MAX is 2^63 - 1, which rounds up to 2^63 as a double, a value no int64_t can hold; the
  // next double below is 2^63 - 1024. INT64_MIN is exactly -2^63, hence the 0. Near 2^60 doubles
  // are 256 apart, so adding 24 would vanish in a conversion.
  const Case cases[] = {
      {Value(int64_t{two_53 + 1}), Value(9007199254740992.0), 1},
      {Value(int64_t{two_53 + 1}), Value(9007199254740994.0), -1},
      {Value(int64_t{two_53 - 1}), Value(9007199254740992.0), -1},
      {Value(int64_t{two_53}), Value(9007199254740992.0), 0},
      {Value(int64_t{two_53 + 1}), Value(int64_t{two_53}), 1},
      {Value(int64_t{INT64_MAX}), Value(9223372036854775808.0), -1},
      {Value(int64_t{INT64_MAX}), Value(9223372036854774784.0), 1},
      {Value(int64_t{INT64_MIN}), Value(-9223372036854775808.0), 0},
      {Value(int64_t{INT64_MIN + 1}), Value(-9223372036854775808.0), 1},
      {Value(int64_t{INT64_MIN}), Value(-std::numeric_limits<double>::infinity()), 1},
      {Value(int64_t{INT64_MAX}), Value(1e300), -1},
      {Value(int64_t{1} << 60), Value(1152921504606846976.0), 0},
      {Value(int64_t{(int64_t{1} << 60) + 24}), Value(1152921504606846976.0), 1},
      {Value(int32_t{-3}), Value(-2.5), -1},
      {Value(int64_t{-3}), Value(-3.5), 1},
      {Value(int32_t{0}), Value(-0.0), 0},
      {Value(int64_t{two_53 + 1}), val(R"({"$numberDecimal": "9007199254740993"})"), 0},
      {Value(9007199254740992.0), val(R"({"$numberDecimal": "9007199254740992.5"})"), -1},
      {Value(int64_t{two_53 + 1}), val(R"({"$numberDecimal": "9007199254740992.5"})"), 1},
      {Value(int64_t{INT64_MAX}), val(R"({"$numberDecimal": "9223372036854775807.5"})"), -1},
      {nan(), Value(int64_t{INT64_MIN}), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_query_values(c.a, c.b), c.want)
        << bson::to_extjson(c.a).value_or("?") << " vs " << bson::to_extjson(c.b).value_or("?");
    EXPECT_EQ(compare_query_values(c.b, c.a), -c.want);
  }
}

// Values of every rank in ascending order, several per rank with the edge ones (an empty Binary,
// one bytes under two subtypes, Timestamps one increment apart, one pattern under two option sets,
// code with and without a scope). Each group holds one value, in every kind that holds it.
std::vector<std::vector<Value>> ascending_groups() {
  bson::ObjectId low, high;
  // 0xFF is the largest byte when read as unsigned but -1 when read as signed, so this id sorts
  // last only if bytes compare unsigned.
  high.bytes.fill(0xFF);
  auto code_with_scope = [](const char* code, const char* scope) {
    return Value(bson::JavaScriptCodeWithScope{code, testing::doc(scope)});
  };
  const std::vector<uint8_t> uuid_a(16, 0x11), uuid_b(16, 0x22);
  // Binary values order by length, then subtype, then bytes: the single byte 0xFF under subtype 0
  // comes before 0x01 under subtype 3, and both come before the two bytes {1, 2}. Symbols share
  // the rank of strings, so the symbol "b" follows the string "ab". Regexes order by pattern
  // before options, Timestamps by seconds before increment, and scopes by value, so 1 and 1.0 in a
  // scope are equal.
  return {
      {Value(bson::MinKey{})},
      {Value(bson::Null{}), Value(bson::Undefined{})},
      {nan(), val(R"({"$numberDecimal": "NaN"})")},
      {Value(-1), Value(int64_t{-1}), Value(-1.0), val(R"({"$numberDecimal": "-1.0"})")},
      {Value(0), Value(-0.0), val(R"({"$numberDecimal": "0E+3"})")},
      {Value(5), Value(int64_t{5}), Value(5.0), val(R"({"$numberDecimal": "5.00"})")},
      {val(R"("")"), Value(bson::Symbol{""})},
      {val(R"("a")"), Value(bson::Symbol{"a"})},
      {val(R"("ab")")},
      {Value(bson::Symbol{"b"})},
      {val("{}")},
      {val(R"({"a": 1})"), val(R"({"a": 1.0})")},
      {val(R"({"a": {"$binary": {"base64": "AQ==", "subType": "00"}}})")},
      {val(R"({"a": {"$binary": {"base64": "Ag==", "subType": "00"}}})")},
      {val("[]")},
      {val("[1]"), val(R"([{"$numberLong": "1"}])")},
      {val(R"([{"$timestamp": {"t": 1, "i": 1}}])")},
      {val(R"([{"$timestamp": {"t": 1, "i": 2}}])")},
      {Value(bson::Binary{0, {}})},
      {Value(bson::Binary{4, {}})},
      {Value(bson::Binary{0, {0xFF}})},
      {Value(bson::Binary{3, {0x01}})},
      {Value(bson::Binary{4, {0x01}})},
      {Value(bson::Binary{0, {1, 2}})},
      {Value(bson::Binary{4, uuid_a})},
      {Value(bson::Binary{4, uuid_b})},
      {Value(low)},
      {Value(high)},
      {Value(false)},
      {Value(true)},
      {Value(bson::DateTime{-1})},
      {Value(bson::DateTime{0})},
      {Value(bson::Timestamp{0, 0})},
      {Value(bson::Timestamp{1, 2})},
      {Value(bson::Timestamp{1, 3})},
      {Value(bson::Timestamp{2, 0})},
      {Value(bson::Regex{"a", ""})},
      {Value(bson::Regex{"a", "i"})},
      {Value(bson::Regex{"a", "im"})},
      {Value(bson::Regex{"b", ""})},
      {Value(bson::JavaScriptCode{""})},
      {Value(bson::JavaScriptCode{"f()"})},
      {Value(bson::JavaScriptCode{"g()"})},
      {code_with_scope("a", "{}")},
      {code_with_scope("f()", "{}")},
      {code_with_scope("f()", R"({"x": 1})"), code_with_scope("f()", R"({"x": 1.0})")},
      {code_with_scope("f()", R"({"x": 2})")},
      {Value(bson::DbPointer{"a.b", low})},
      {Value(bson::DbPointer{"a.b", high})},
      {Value(bson::DbPointer{"a.c", low})},
      {Value(bson::MaxKey{})},
  };
}

std::string shown(const Value& v) { return bson::to_extjson(v).value_or("?"); }

TEST(CompareQueryValuesTest, EveryValueComparesByValueWithinItsRank) {
  const auto groups = ascending_groups();
  for (size_t i = 0; i < groups.size(); ++i) {
    for (size_t j = 0; j < groups.size(); ++j) {
      // The difference of the two tests gives the sign: i = 3 and j = 5 gives 0 - 1 = -1, and
      // equal indexes give 0.
      const int want = (i > j) - (i < j);
      // Both indexes run over the full list, so every pair is met in both orders and every value
      // also meets itself.
      for (const Value& a : groups[i]) {
        for (const Value& b : groups[j]) {
          EXPECT_EQ(compare_query_values(a, b), want) << shown(a) << " vs " << shown(b);
        }
      }
    }
  }
}

TEST(ValueSetTest, HoldsExactlyTheValuesEqualToAMember) {
  const auto groups = ascending_groups();
  std::vector<Value> firsts;
  // Only the first value of a group becomes a member. The others can be found only because they
  // compare equal to it, not because they were stored.
  for (const auto& g : groups) firsts.push_back(g.front());
  // Each round leaves out one group, whose values must then miss while all others hit. With index
  // 5 left out, the Int32, Int64, double and decimal forms of 5 are absent, but 0 and the empty
  // string beside them are still found.
  for (size_t left_out = 0; left_out < groups.size(); ++left_out) {
    std::vector<Value> members;
    for (size_t i = 0; i < firsts.size(); ++i) {
      if (i != left_out) members.push_back(firsts[i]);
    }
    // The list is built afresh in each round, so it can be moved into the set.
    const ValueSet set(std::move(members));
    for (size_t i = 0; i < groups.size(); ++i) {
      for (const Value& probe : groups[i]) {
        EXPECT_EQ(set.contains(probe), i != left_out) << shown(probe);
      }
    }
  }
}

TEST(ValueSetTest, FindsEqualValuesOfEveryKind) {
  // Kinds are mixed on purpose: many probes below use another kind than the stored member, such as
  // 5.0 for the Int32 5, the double 2.5 for a decimal, and Undefined for Null.
  ValueSet set({Value(5), val(R"("a")"), val(R"({"x": 1})"), nan(), Value(bson::Null{}),
                Value(bson::Binary{0, {9}}), val(R"({"$numberDecimal": "2.5"})"),
                Value(int64_t{(1LL << 53) + 1})});
  EXPECT_TRUE(set.contains(Value(5.0)));
  EXPECT_TRUE(set.contains(Value(int64_t{5})));
  EXPECT_TRUE(set.contains(val(R"({"$numberDecimal": "5"})")));
  EXPECT_TRUE(set.contains(Value(2.5)));
  EXPECT_TRUE(set.contains(nan()));
  EXPECT_TRUE(set.contains(Value(bson::Undefined{})));
  EXPECT_FALSE(set.contains(Value(bson::Binary{1, {}})));
  EXPECT_TRUE(set.contains(Value(bson::Symbol{"a"})));
  EXPECT_FALSE(set.contains(Value(bson::Symbol{"zzz"})));
  EXPECT_TRUE(set.contains(val(R"({"x": 1.0})")));
  EXPECT_TRUE(set.contains(Value(int64_t{(1LL << 53) + 1})));
  // 2^53 is one less than the stored member but has the same double, so a lookup that trusted the
  // double would wrongly find it.
  EXPECT_FALSE(set.contains(Value(int64_t{1LL << 53})));
  EXPECT_FALSE(set.contains(Value(9007199254740992.0)));  // shares the bucket, not the value
  EXPECT_FALSE(set.contains(val(R"({"y": 1})")));
  EXPECT_FALSE(set.contains(val(R"("b")")));
  EXPECT_FALSE(set.contains(Value(6)));
  EXPECT_FALSE(set.contains(Value(-0.0)));
  // Zero matches whatever its sign once it is a member; the probe before this one missed only
  // because that set holds no zero.
  EXPECT_TRUE(ValueSet({Value(0)}).contains(Value(-0.0)));
  // Sharing a rank is not enough: a string has to match the text of the stored symbol.
  EXPECT_FALSE(ValueSet({Value(bson::Symbol{"s"})}).contains(val(R"("t")")));
}

}  // namespace
}  // namespace nimbat::engine
