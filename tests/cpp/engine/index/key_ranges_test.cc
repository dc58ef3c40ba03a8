/*
 * Checks the byte ranges that index scans use against a brute-force answer. Rows are encoded from
 * known values, ranges are computed for a query, and range membership is compared with what the
 * value comparators say about the same values. Equality ranges may cover too much but must not
 * miss a matching row, while interval ranges must agree with the sort order exactly. The property
 * tests draw from a seeded generator, and the fixed cases pin down numbers of mixed kinds, a
 * collated index and the end of a prefix range.
 */
#include "engine/index/key_ranges.h"

#include <gtest/gtest.h>

#include "bson/debug.h"
#include "engine/index/key_encoding.h"
#include "engine/index/value_gen.h"
#include "engine/query/json.h"
#include "engine/values/value_compare.h"
#include "engine/values/value_order.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;
using testing::ValueGen;

bool in_any(const std::vector<KeyRange>& ranges, const std::string& row) {
  for (const auto& r : ranges) {
    if (r.contains(row)) return true;
  }
  return false;
}

// A `b` of nullopt leaves the field out of the document instead of storing null. The collation
// must be the one the ranges are computed with, or the string parts would not be comparable.
std::string row_for(const Document& keys, const Value& a, const std::optional<Value>& b,
                    const Value& id, const Collation* collation = nullptr) {
  Document d;
  d.append("a", a);
  if (b) d.append("b", *b);
  return *index_row_key(*index_key_from_document(d, keys, collation), id);
}

// Every stored row whose leading values equal the query's under the matcher lies in one of the
// ranges (including Decimal128, Symbol and Undefined rows, whose parts sort elsewhere).
TEST(EqualityRangesProperty, CoverEveryMatcherEqualRow) {
  for (const char* spec : {R"({"a": 1, "b": 1})", R"({"a": -1, "b": {"$numberLong": "-1"}})"}) {
    Document keys = doc(spec);
    ValueGen gen(7);
    std::vector<std::pair<Value, std::optional<Value>>> stored;
    std::vector<std::string> rows;
    for (int i = 0; i < 400; ++i) {
      // Takes a quarter of the draws straight from other(), which value() alone picks in only 2 of
      // 16 cases, so the rarer kinds get enough rows.
      Value a = gen.pick(4) == 0 ? gen.other() : gen.value(0);
      stored.emplace_back(a, gen.maybe_value());
      // Reads the pair back from `stored`, because a second maybe_value() call would draw a
      // different value. Row i must stay in step with stored[i], which the checks below rely on.
      rows.push_back(row_for(keys, stored.back().first, stored.back().second, Value(i)));
    }
    for (int q = 0; q < 300; ++q) {
      const auto& probe = stored[gen.pick(static_cast<int>(stored.size()))];
      // Two thirds of the queries reuse a stored value, so matches are certain to occur; the rest
      // are fresh draws that may match nothing.
      Value qa = gen.pick(3) == 0 ? gen.value(0) : probe.first;
      std::vector<Value> one{qa};
      auto ranges1 = equality_ranges(keys, one, nullptr);
      ASSERT_TRUE(ranges1);
      // Neighbours are compared, so only the last range may be unbounded. An end equal to the next
      // start passes: ranges may touch.
      for (size_t i = 1; i < ranges1->size(); ++i) {
        ASSERT_FALSE((*ranges1)[i - 1].end_unbounded);
        ASSERT_LE((*ranges1)[i - 1].end, (*ranges1)[i].start);  // sorted, not overlapping
      }
      std::optional<Value> qb = probe.second;
      for (size_t i = 0; i < stored.size(); ++i) {
        // Rows that do not match are skipped without a check, since a range is allowed to hold
        // extra rows.
        if (!query_values_equal(stored[i].first, qa)) continue;
        EXPECT_TRUE(in_any(*ranges1, rows[i])) << spec << " query " << bson::debug_string(qa)
                                               << " misses " << bson::debug_string(stored[i].first);
        // A missing `b` on either side is left out, as the two-value query needs an actual value
        // for both fields.
        if (qb && stored[i].second && query_values_equal(*stored[i].second, *qb)) {
          std::vector<Value> two{qa, *qb};
          auto ranges2 = equality_ranges(keys, two, nullptr);
          EXPECT_TRUE(in_any(*ranges2, rows[i]))
              << spec << " query " << bson::debug_string(qa) << ", " << bson::debug_string(*qb);
        }
      }
    }
  }
}

TEST(EqualityRanges, NumbersOfEveryKindAndNothingElse) {
  Document keys = doc(R"({"a": 1})");
  std::vector<Value> five{Value(5)};
  auto ranges = *equality_ranges(keys, five, nullptr);
  struct Case {
    Value stored;
    bool found;
  } cases[] = {
      {Value(5), true},
      {Value(int64_t{5}), true},
      {Value(5.0), true},
      {Value(*bson::Decimal128::from_string("5.00")), true},
      {Value(6), false},
      {Value("5"), false},
      {Value(bson::Null{}), false},
      {Value(*bson::Decimal128::from_string("5.01")), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_any(ranges, row_for(keys, c.stored, std::nullopt, Value("id"))), c.found)
        << bson::debug_string(c.stored);
  }
  // A collated index finds the case variants of a string, which the residual filter then judges.
  Collation folded = parse_collation(doc(R"({"strength": 2})"));
  // The "Ecoles" row shows that folding does not turn equality into a prefix match.
  std::vector<Value> word{Value("Ecole")};
  auto collated = *equality_ranges(keys, word, &folded);
  EXPECT_TRUE(in_any(collated, row_for(keys, Value("ECOLE"), std::nullopt, Value(1), &folded)));
  EXPECT_FALSE(in_any(collated, row_for(keys, Value("Ecoles"), std::nullopt, Value(1), &folded)));
}

// Rows in an interval range are exactly those whose second part lies between the bounds in sort
// order, for both directions and every inclusiveness.
TEST(IntervalRangesProperty, MatchTheSortOrder) {
  for (const char* spec : {R"({"a": 1, "b": 1})", R"({"a": 1, "b": -1})"}) {
    Document keys = doc(spec);
    bool descending = is_descending_direction(keys.at(1).value);
    ValueGen gen(21);
    std::vector<int> firsts;
    std::vector<std::optional<Value>> seconds;
    std::vector<std::string> rows;
    for (int i = 0; i < 300; ++i) {
      // Rows with a first value of 0 must stay outside the range whatever the bounds on the second
      // part are.
      firsts.push_back(gen.pick(2));
      seconds.push_back(gen.maybe_value());
      rows.push_back(row_for(keys, Value(firsts.back()), seconds.back(), Value(i)));
    }
    Value one(1);
    // Both specs have `a` ascending, so one encoded prefix for a = 1 confines the intervals in
    // either case.
    std::string prefix = *encode_key_part(&one, false, nullptr);
    for (int q = 0; q < 300; ++q) {
      // The bounds below hold pointers into these two optionals, so they must outlive the range
      // computation. The pair is not put in order: a lower bound above the upper one must give a
      // range without rows.
      std::optional<Value> lo_v = gen.maybe_value(), hi_v = gen.maybe_value();
      std::optional<PartBound> lo, hi;
      // An absent bound leaves that side open, which is different from a bound with a null
      // pointer, which stands for a missing field.
      if (gen.pick(4)) lo = PartBound{lo_v ? &*lo_v : nullptr, gen.pick(2) == 0};
      if (gen.pick(4)) hi = PartBound{hi_v ? &*hi_v : nullptr, gen.pick(2) == 0};
      auto range = part_interval_range(prefix, lo, hi, descending, nullptr);
      ASSERT_TRUE(range);
      for (size_t i = 0; i < rows.size(); ++i) {
        bool first_is_one = firsts[i] == 1;
        const Value* v = seconds[i] ? &*seconds[i] : nullptr;
        const Value* lo_value = lo ? lo->value : nullptr;
        const Value* hi_value = hi ? hi->value : nullptr;
        bool above = !lo || (lo->inclusive ? cmp_bson_values(v, lo_value) >= 0
                                           : cmp_bson_values(v, lo_value) > 0);
        bool below = !hi || (hi->inclusive ? cmp_bson_values(v, hi_value) <= 0
                                           : cmp_bson_values(v, hi_value) < 0);
        // `lo` and `hi` keep their meaning in value order even when `b` is descending and the
        // encoded keys run the other way.
        ASSERT_EQ(range->contains(rows[i]), first_is_one && above && below)
            << spec << " row " << i << " value " << (v ? bson::debug_string(*v) : "<missing>");
      }
    }
  }
}

// Trailing 0xFF bytes cannot be raised, so they are dropped and the byte before them is
// incremented: "a\xFF\xFF" gives "b". When no byte is left there is no successor, and the range is
// open at the end.
TEST(KeyRanges, PrefixSuccessor) {
  EXPECT_EQ(prefix_successor("ab"), "ac");
  EXPECT_EQ(prefix_successor(std::string("a\xFF\xFF")), "b");
  EXPECT_EQ(prefix_successor(std::string("\xFF")), std::nullopt);
  EXPECT_EQ(prefix_successor(""), std::nullopt);
  KeyRange all = prefix_range("");
  EXPECT_TRUE(all.end_unbounded);
  EXPECT_TRUE(all.contains("anything"));
}

}  // namespace
}  // namespace nimbat::engine
