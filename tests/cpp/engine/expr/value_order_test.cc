/*
 * Pins down the two ways of comparing values and the helpers that read and remove dotted paths.
 * cmp_bson_values gives a total order over mixed kinds, which sorting depends on, so it is checked
 * from tables, on all pairs of a ranked list and by sorting shuffled values. bson_equals answers a
 * narrower question, where number kinds matter and the field order of documents does not. The path
 * tests cover which segments count as array positions and what removal leaves untouched.
 */
#include "engine/values/value_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/expr/test_values.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {
namespace {

using namespace testing;

// The sign of comparing a with b, exactly -1, 0 or 1, since the table compares with equality and
// negates it for the swapped call.
struct OrderCase {
  const char* name;
  Value a;
  Value b;
  int expected;
};

TEST(CmpBsonValues, Table) {
  bson::ObjectId oid_lo, oid_hi;
  oid_hi.bytes[0] = 1;
  const double inf = std::numeric_limits<double>::infinity();
  // Kinds rank first: strings, documents, arrays, booleans, object ids, dates, then the remaining
  // kinds together. Within numbers the exact value decides, so 2^53 + 1 is above the double 2^53
  // it would round to, and the largest Int64 is below the double 2^63. Documents compare field by
  // field in stored order, which is why the same two fields in another order are not equal.
  // Decimals compare by value, not by encoding: 10 x 10^-1 equals 100 x 10^-2.
  std::vector<OrderCase> cases = {
      {"null == null", null(), null(), 0},
      {"int32 2 == int64 2", Value(2), i64(2), 0},
      {"int64 2 == double 2.0", i64(2), dbl(2.0), 0},
      {"int32 1 < double 1.5", Value(1), dbl(1.5), -1},
      {"-0.0 == 0", dbl(-0.0), Value(0), 0},
      {"int64 beyond 2^53 by value", i64((int64_t{1} << 53) + 1), i64(int64_t{1} << 53), 1},
      {"int64 above the double it rounds to", i64((int64_t{1} << 53) + 1), dbl(9007199254740992.0),
       1},
      {"int64 == double of the same value", i64(int64_t{1} << 60), dbl(1152921504606846976.0), 0},
      {"int64 max below double 2^63", i64(INT64_MAX), dbl(9223372036854775808.0), -1},
      {"int64 min == double -2^63", i64(INT64_MIN), dbl(-9223372036854775808.0), 0},
      {"int below a fraction above it", Value(-3), dbl(-2.5), -1},
      {"int above a fraction below it", Value(2), dbl(1.999), 1},
      {"int below inf", i64(INT64_MAX), dbl(inf), -1},
      {"int above -inf", i64(INT64_MIN), dbl(-inf), 1},
      {"NaN below -inf", nan_value(), dbl(-inf), -1},
      {"NaN below int", nan_value(), Value(5), -1},
      {"int above NaN", Value(5), nan_value(), 1},
      {"NaN == NaN", nan_value(), nan_value(), 0},
      {"byte order: B < a", Value("B"), Value("a"), -1},
      {"prefix first", Value("ab"), Value("a"), 1},
      {"string < document", Value("zzz"), Value(Document{}), -1},
      {"document < array", Value(Document{{"z", 1}}), Value(Array{}), -1},
      {"documents by name", Value(Document{{"a", 1}}), Value(Document{{"b", 0}}), -1},
      {"documents by value", Value(Document{{"a", 2}}), Value(Document{{"a", 1}}), 1},
      {"documents by numeric value", Value(Document{{"a", 1}}), Value(Document{{"a", 1.0}}), 0},
      {"document prefix first", Value(Document{{"a", 1}}), Value(Document{{"a", 1}, {"b", 1}}), -1},
      {"field order counts", Value(Document{{"a", 1}, {"b", 1}}),
       Value(Document{{"b", 1}, {"a", 1}}), -1},
      {"arrays element-wise", Value(Array{1, 3}), Value(Array{2}), -1},
      {"array prefix first", Value(Array{1}), Value(Array{1, 0}), -1},
      {"arrays equal", Value(Array{1, "x"}), Value(Array{1.0, "x"}), 0},
      {"array < false", Value(Array{}), Value(false), -1},
      {"false < true", Value(false), Value(true), -1},
      {"true < objectid", Value(true), Value(oid_lo), -1},
      {"objectid bytes", Value(oid_hi), Value(oid_lo), 1},
      {"objectid < date", Value(oid_hi), Value(bson::DateTime{-5}), -1},
      {"date before epoch first", Value(bson::DateTime{-1}), Value(bson::DateTime{0}), -1},
      {"minkey after date", Value(bson::MinKey{}), Value(bson::DateTime{1}), 1},
      {"undefined not with null", Value(bson::Undefined{}), null(), 1},
      {"minkey below timestamp", Value(bson::MinKey{}), Value(bson::Timestamp{1, 2}), -1},
      {"binaries by bytes", Value(bson::Binary{0, {1}}), Value(bson::Binary{0, {2}}), -1},
      {"decimal after date", decimal(false, 1, 0), Value(bson::DateTime{1}), 1},
      {"decimal by value", decimal(false, 1, 0), decimal(false, 2, 0), -1},
      {"decimal 1.0 == 1.00", decimal(false, 10, -1), decimal(false, 100, -2), 0},
      {"decimal 15 > 9.9", decimal(false, 15, 0), decimal(false, 99, -1), 1},
      {"decimal negatives", decimal(true, 5, 0), decimal(true, 4, 0), -1},
      {"decimal -0 == 0", decimal(true, 0, 3), decimal(false, 0, -2), 0},
      {"decimal NaN lowest", decimal_special(true, false), decimal_special(false, true), -1},
      {"decimal inf highest", decimal_special(false, false), decimal(false, 99999, 100), 1},
      {"decimal before other last-rank kinds", decimal(false, 1, 0), Value(bson::MinKey{}), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmp_bson_values(c.a, c.b), c.expected) << c.name;
    // The swapped call catches a comparison that treats its two sides differently, for example one
    // that handles NaN only on the left.
    EXPECT_EQ(cmp_bson_values(c.b, c.a), -c.expected) << c.name << " (swapped)";
  }
}

// The last rank in ascending order: decimals, then each other kind by its contents. Each group
// holds one value (a scope's numbers compare as numbers do).
TEST(CmpBsonValues, LastRankOrdersEveryKindByContents) {
  bson::ObjectId low, high;
  high.bytes.fill(0xFF);
  auto with_scope = [](const char* code, Document scope) {
    return Value(bson::JavaScriptCodeWithScope{code, std::move(scope)});
  };
  // The position in this list is the expected rank, so a new value must go exactly where it sorts.
  // Binaries order by length, then subtype, then bytes: one byte 0xFF with subtype 0 comes before
  // one byte 0x01 with subtype 4, and both come before any two bytes. Code with a scope is ranked
  // after plain code and compares its code before its scope, so "f()" with {x: 2} still precedes
  // "g()" with an empty scope.
  const std::vector<std::vector<Value>> groups = {
      {Value(bson::DateTime{INT64_MAX})},  // the rank before
      {decimal_special(true, false)},
      {decimal(false, 1, 0), decimal(false, 10, -1)},
      {Value(bson::MinKey{})},
      {Value(bson::Undefined{})},
      {Value(bson::Symbol{""})},
      {Value(bson::Symbol{"a"})},
      {Value(bson::Binary{0, {}})},
      {Value(bson::Binary{4, {}})},
      {Value(bson::Binary{0, {0xFF}})},
      {Value(bson::Binary{4, {0x01}})},
      {Value(bson::Binary{0, {1, 2}})},
      {Value(bson::Timestamp{1, 2})},
      {Value(bson::Timestamp{1, 3})},
      {Value(bson::Timestamp{2, 0})},
      {Value(bson::Regex{"a", ""})},
      {Value(bson::Regex{"a", "i"})},
      {Value(bson::Regex{"b", ""})},
      {Value(bson::JavaScriptCode{"f()"})},
      {Value(bson::JavaScriptCode{"g()"})},
      {with_scope("f()", Document{})},
      {with_scope("f()", Document{{"x", 1}}), with_scope("f()", Document{{"x", 1.0}})},
      {with_scope("f()", Document{{"x", 2}})},
      {with_scope("g()", Document{})},
      {Value(bson::DbPointer{"a.b", low})},
      {Value(bson::DbPointer{"a.b", high})},
      {Value(bson::DbPointer{"a.c", low})},
      {Value(bson::MaxKey{})},
  };
  // Runs over all ordered pairs, a group with itself included, so equality within a group and both
  // directions between groups are covered. The expected sign is built from the positions: i = 3, j
  // = 1 gives 1 - 0 = 1, and equal positions give 0.
  for (size_t i = 0; i < groups.size(); ++i) {
    for (size_t j = 0; j < groups.size(); ++j) {
      for (const Value& a : groups[i]) {
        for (const Value& b : groups[j]) {
          EXPECT_EQ(cmp_bson_values(a, b), (i > j) - (i < j))
              << bson::debug_string(a) << " vs " << bson::debug_string(b);
        }
      }
    }
  }
}

// A null pointer stands for a value that is not there. It sorts below even an explicit null, so
// the two stay distinguishable, and two absent values are equal.
TEST(CmpBsonValues, AbsentSortsFirst) {
  Value n = null();
  EXPECT_EQ(cmp_bson_values(nullptr, &n), -1);
  EXPECT_EQ(cmp_bson_values(&n, nullptr), 1);
  EXPECT_EQ(cmp_bson_values(nullptr, nullptr), 0);
}

// A sort over a mix of kinds, NaN included, must give a consistent order: every adjacent pair in
// order, which only holds when the comparison is transitive.
TEST(CmpBsonValues, SortsMixedValuesConsistently) {
  // The checks at the end of each round count on this mix holding one null and exactly two NaN
  // doubles.
  std::vector<Value> values = {nan_value(),
                               Value(3),
                               dbl(-1.5),
                               nan_value(),
                               i64(2),
                               Value("a"),
                               Value(Document{{"a", 1}}),
                               Value(Array{2}),
                               Value(Array{1}),
                               decimal(false, 3, 0),
                               Value(bson::MaxKey{}),
                               decimal_special(true, false),
                               null(),
                               Value(true),
                               dbl(0.5)};
  // The fixed seed makes a failure repeat on the next run with the same standard library.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::shuffle(values.begin(), values.end(), rng);
    auto sorted = values;
    // std::sort requires a strict weak ordering and has undefined behaviour without one. Plain <
    // on doubles would break it here, because NaN would seem equivalent to numbers that differ
    // from each other.
    std::sort(sorted.begin(), sorted.end(),
              [](const Value& a, const Value& b) { return cmp_bson_values(a, b) < 0; });
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
      // Compares each element with all later ones, not just its neighbour, so an order that merely
      // looks right step by step is still caught.
      for (size_t j = i + 1; j < sorted.size(); ++j) {
        ASSERT_LE(cmp_bson_values(sorted[i], sorted[j]), 0) << i << " " << j;
      }
    }
    // Null has the lowest rank in this mix, and the NaNs open the numbers. Reading them as double
    // is possible because the decimal NaN ranks far behind, with the decimals.
    EXPECT_TRUE(sorted[0] == null());
    EXPECT_TRUE(std::isnan(sorted[1].as<double>()));
    EXPECT_TRUE(std::isnan(sorted[2].as<double>()));
  }
}

TEST(BsonEquals, Table) {
  struct Case {
    const char* name;
    Value a;
    Value b;
    bool expected;
  };
  // Several rows differ on purpose from cmp_bson_values. Int32 1 and Int64 1 compare as 0 there
  // but are not equal here, and the same goes for {a: 1} and {a: 1.0}. Documents with the same
  // fields in another order are equal here but ordered there. NaN equals itself, against the usual
  // floating-point rule, and 10 x 10^-1 equals the decimal 1.
  std::vector<Case> cases = {
      {"int32 vs int64", Value(1), i64(1), false},
      {"int32 vs double", Value(1), dbl(1.0), false},
      {"zeros", dbl(0.0), dbl(-0.0), true},
      {"NaN equals NaN", nan_value(), nan_value(), true},
      {"NaN vs number", nan_value(), dbl(1.0), false},
      {"documents in any order", Value(Document{{"a", 1}, {"b", Array{1, 2}}}),
       Value(Document{{"b", Array{1, 2}}, {"a", 1}}), true},
      {"documents differ in kind", Value(Document{{"a", 1}}), Value(Document{{"a", 1.0}}), false},
      {"documents differ in size", Value(Document{{"a", 1}}), Value(Document{{"a", 1}, {"b", 1}}),
       false},
      {"arrays in order", Value(Array{1, 2}), Value(Array{2, 1}), false},
      {"strings", Value("x"), Value("x"), true},
      {"binary content", Value(bson::Binary{0, {1}}), Value(bson::Binary{0, {2}}), false},
      {"decimal by value", decimal(false, 10, -1), decimal(false, 1, 0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(bson_equals(c.a, c.b), c.expected) << c.name;
}

TEST(DocumentOps, ReadPathValue) {
  // The field with the empty name makes the path "" readable: it names that field, not the whole
  // document. A position may carry a plus sign or leading zeros, so "a.+1" and "a.01" both reach
  // element 1.
  Document d{{"a", Array{10, 20, Document{{"b", 1}}}}, {"", 7}, {"s", "str"}};
  EXPECT_EQ(*read_path_value(d, "a.+1"), Value(20));
  EXPECT_EQ(*read_path_value(d, "a.01"), Value(20));
  EXPECT_EQ(*read_path_value(d, "a.2.b"), Value(1));
  EXPECT_EQ(*read_path_value(d, ""), Value(7));
  // None of these is an error; each yields a null pointer. Among them are a negative position,
  // digits followed by a letter, a plus sign without digits, a position past the end and one too
  // large for an integer. "s.0" shows that strings are not indexed.
  for (const char* missing :
       {"a.-1", "a.1x", "a.3", "a.b", "a.", "a.+", "s.0", "x", "a.99999999999999999999999"}) {
    EXPECT_EQ(read_path_value(d, missing), nullptr) << missing;
  }
}

TEST(DocumentOps, RemovePathValue) {
  Document d{
      {"a", Document{{"x", 1}, {"y", 2}, {"z", 3}}}, {"arr", Array{Document{{"q", 1}}}}, {"b", 1}};
  // Removing a nested field leaves its siblings in their order, x before z.
  remove_path_value(d, "a.y");
  EXPECT_EQ(
      d, (Document{
             {"a", Document{{"x", 1}, {"z", 3}}}, {"arr", Array{Document{{"q", 1}}}}, {"b", 1}}));
  Document before = d;
  remove_path_value(d, "arr.0.q");  // arrays are not walked
  // A path that runs through a scalar or an absent field changes nothing and creates no
  // intermediate documents.
  remove_path_value(d, "b.c");
  remove_path_value(d, "missing.c");
  EXPECT_EQ(d, before);
  remove_path_value(d, "a");
  // With "a" gone the later fields move up by one, so "arr" is now at position 0.
  EXPECT_EQ(d.at(0).key, "arr");
  // Hands back the removed value, and the fields behind it close the gap in order. An absent key
  // gives an empty optional instead, as the last check shows.
  auto removed = document_shift_remove(d, "arr");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, Value(Array{Document{{"q", 1}}}));
  EXPECT_EQ(d, (Document{{"b", 1}}));
  EXPECT_FALSE(document_shift_remove(d, "nope").has_value());
}

}  // namespace
}  // namespace nimbat::engine
