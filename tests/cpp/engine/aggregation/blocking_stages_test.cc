// The blocking stages and the group-key identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "engine/aggregation/group.h"
#include "engine/aggregation/pipeline_fixture.h"

namespace nimbat::engine {
namespace {

using namespace testing;

// The group documents in a fixed order (their own order is not defined).
std::vector<Document> sorted_by_text(std::vector<Document> groups) {
  // Sorting both the actual and the expected groups by their text gives equal sets the same order,
  // so the tests can compare them as plain vectors. The argument is taken by value, which leaves
  // the caller's vector as it was.
  std::sort(groups.begin(), groups.end(),
            [](const Document& a, const Document& b) { return debug_string(a) < debug_string(b); });
  return groups;
}

// A key is a kind tag followed by the value's text, so the string "1" and the number 1 cannot
// meet. Int32, Int64 and double share the tag "n:", which is what puts 1 and 1.0 in one group.
TEST(GroupKeys, KeyTexts) {
  // Doubles are spelled out without an exponent, so that a whole double gives the same text as the
  // equal integer. Integers must not pass through a double on the way: 9007199254740993 is 2^53 +
  // 1, which a double would round to 9007199254740992 and so merge two different keys.
  const std::vector<std::pair<Value, const char*>> cases = {
      {Value(1), "n:1"},
      {i64(1), "n:1"},
      {dbl(1.0), "n:1"},
      {dbl(2.5), "n:2.5"},
      {dbl(1e21), "n:1000000000000000000000"},
      {dbl(1e-7), "n:0.0000001"},
      {dbl(-0.0), "n:-0"},
      {dbl(-3.0), "n:-3"},
      {nan_value(), "n:NaN"},
      {dbl(-std::numeric_limits<double>::infinity()), "n:-inf"},
      {i64(9007199254740993), "n:9007199254740993"},
      {dbl(9007199254740992.0), "n:9007199254740992"},
      {dbl(1152921504606846976.0), "n:1152921504606846976"},  // 2^60, as the Int64 2^60 gives
      {Value("abc"), "s:abc"},
      {Value(""), "s:"},
      {Value(true), "bool:true"},
      {null(), "null"},
      {J(R"({"$oid": "65a1b2c3d4e5f60718293a4b"})"), "oid:65a1b2c3d4e5f60718293a4b"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(group_key_string(value), text) << text;
}

// Inside documents and arrays the numeric kind counts, unlike at the top level: 1 and 1.0 give one
// key by themselves, but {"a": 1} and {"a": 1.0} give two. Field order counts as well.
TEST(GroupKeys, IdentityOfStructuredValues) {
  auto same = [](const char* a, const char* b) {
    return group_key_string(J(a)) == group_key_string(J(b));
  };
  EXPECT_TRUE(same(R"({"a": 1, "b": [1, "x"]})", R"({"a": 1, "b": [1, "x"]})"));
  EXPECT_FALSE(same(R"({"a": 1})", R"({"a": 1.0})"));
  EXPECT_FALSE(same(R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})"));
  EXPECT_FALSE(same(R"([1])", R"([{"$numberLong": "1"}])"));
  EXPECT_FALSE(same(R"("1")", R"(1)"));
  EXPECT_FALSE(same(R"({"a": -0.0})", R"({"a": 0.0})"));
  // The two NaNs differ in sign and payload bits, so a key built from the raw bits would split
  // them.
  EXPECT_EQ(group_key_string(Value(Document{{"a", nan_value()}})),
            group_key_string(Value(Document{{"a", Value(-std::nan("7"))}})));
  // Decimal128 groups by value, never with the other numeric kinds.
  EXPECT_EQ(group_key_string(decimal(false, 10, -1)), group_key_string(decimal(false, 100, -2)));
  // A decimal zero loses its sign and exponent, whereas a double keeps negative zero as a key of
  // its own.
  EXPECT_EQ(group_key_string(decimal(true, 0, 3)), group_key_string(decimal(false, 0, 0)));
  EXPECT_NE(group_key_string(decimal(false, 1, 0)), group_key_string(Value(1)));
  // The same coefficient with exponents 0 and 1 stands for 1 and 10, so the exponent may not
  // simply be dropped.
  EXPECT_NE(group_key_string(decimal(false, 1, 0)), group_key_string(decimal(false, 1, 1)));
  // The value rule for decimals also holds inside an array, where the other numeric kinds are kept
  // apart.
  EXPECT_EQ(group_key_string(Value(Array{decimal(false, 10, -1)})),
            group_key_string(Value(Array{decimal(false, 1, 0)})));
  EXPECT_EQ(group_key_string(decimal_special(true, false)),
            group_key_string(decimal_special(true, true)));
}

// Pins the partition numbers themselves, because a change in how keys are spread could leave the
// grouped results the same and go unnoticed elsewhere. The empty key has a partition too.
TEST(GroupKeys, Partitions) {
  EXPECT_EQ(group_partition("null"), 12u);
  EXPECT_EQ(group_partition("n:1"), 0u);
  EXPECT_EQ(group_partition("s:abc"), 54u);
  EXPECT_EQ(group_partition(""), 5u);
}

// The group's _id is the value met first, so the group of 1, 1.0 and the Int64 1 is reported with
// the Int32 1. A missing "k" joins the null group, the two zeros stay apart, the NaNs share one
// group, and the decimal 1 stands alone. Within a group, $push lists the members in input order.
TEST(GroupStage, Groups) {
  auto r = run(R"([{"k": 1, "v": 1}, {"k": 1.0, "v": 2}, {"k": {"$numberLong": "1"}, "v": 3},
                   {"k": null, "v": 4}, {"v": 5}, {"k": 0, "v": 6}, {"k": -0.0, "v": 7},
                   {"k": {"$numberDouble": "NaN"}, "v": 8}, {"k": {"$numberDouble": "NaN"}, "v": 9}, {"k": {"$numberDecimal": "1"}, "v": 10}])",
               R"([{"$group": {"_id": "$k", "vs": {"$push": "$v"}, "n": {"$sum": 1}}}])");
  ASSERT_TRUE(r.has_value()) << r.error();
  // Both sides go through the same sort, and the comparison of documents also checks numeric
  // kinds, so an _id of 1.0 in place of 1 would fail.
  EXPECT_EQ(sorted_by_text(*r), sorted_by_text(docs(R"([
      {"_id": 1, "vs": [1, 2, 3], "n": 3},
      {"_id": null, "vs": [4, 5], "n": 2},
      {"_id": 0, "vs": [6], "n": 1},
      {"_id": -0.0, "vs": [7], "n": 1},
      {"_id": {"$numberDouble": "NaN"}, "vs": [8, 9], "n": 2},
      {"_id": {"$numberDecimal": "1"}, "vs": [10], "n": 1}])")));
}

// A constant _id collects everything into one group, and an _id without accumulators just lists
// the distinct keys. For a document as key the nested rule applies, so y of 2 and y of 2.0 form
// two groups.
TEST(GroupStage, ConstantKeysSpecsAndErrors) {
  // Each row gives the input, the pipeline, and either the expected documents or the full error
  // text. The malformed specifications are refused even with an empty input, whereas an empty
  // input with a valid specification yields no group.
  run_cases({
      {R"([{"a": 1}, {"a": 2}])", R"([{"$group": {"_id": null, "t": {"$sum": "$a"}}}])",
       R"([{"_id": null, "t": 3}])"},
      {R"([{"a": 1}, {"a": 1}])", R"([{"$group": {"_id": "$a"}}])", R"([{"_id": 1}])"},
      {R"([{"a": 1, "b": 2}, {"a": 1, "b": 2.0}])",
       R"([{"$group": {"_id": {"x": "$a", "y": "$b"}}}])",
       R"([{"_id": {"x": 1, "y": 2}}, {"_id": {"x": 1, "y": 2.0}}])"},
      {"[]", R"([{"$group": {"_id": "$a"}}])", "[]"},
      {"[]", R"([{"$group": {"n": {"$sum": 1}}}])", "Missing field: _id required in $group"},
      {"[]", R"([{"$group": [1]}])", "Invalid stage: $group requires document"},
      {"[]", R"([{"$group": "x"}])", "Invalid stage: $group requires document"},
      {R"([{"a": 1}])", R"([{"$group": {"_id": null, "x": {"$foo": 1}}}])",
       "Invalid operator: Unknown accumulator: $foo"},
      {R"([{"a": 1}])", R"([{"$group": {"_id": {"$nope": 1}}}])",
       "Invalid operator: Unknown expression operator: $nope"},
  });
}

// Values that exercise the running accumulators: integer overflow, doubles, NaN, Decimal128,
// non-numbers, Null and missing fields.
Value awkward_value(uint32_t r) {
  // The remainder by 11 picks the kind and r also supplies the value, so equal inputs give equal
  // values. Remainders 9 and 10 both reach the default, which makes large integers twice as likely
  // as the other cases.
  switch (r % 11) {
    case 0:
      // The range is -500 to 499; r = 22, for example, has remainder 0 by 11 and gives 22 - 500 =
      // -478.
      return Value(static_cast<int32_t>(r % 1000) - 500);
    case 1:
      // Two of these already exceed the Int64 range when added, which forces the sum to deal with
      // overflow.
      return i64(INT64_MAX - static_cast<int64_t>(r % 3));
    case 2:
      return i64(INT64_MIN + static_cast<int64_t>(r % 3));
    case 3:
      // A quotient such as 1/7 has no exact double, so a sum depends on the order of its
      // additions. The two ways of grouping agree only if both add the members in the same order.
      return dbl(static_cast<double>(r % 977) / 7.0);
    case 4:
      return nan_value();
    case 5:
      return decimal(false, r % 50, 0);
    case 6:
      return Value("s" + std::to_string(r % 5));
    case 7:
      return null();
    case 8:
      return dbl(-0.0);
    default:
      // The largest product is 99999 * 100000000, about 10^13, which stays well inside Int64. A
      // single value is harmless here, and the sums remain exact integers for longer than with the
      // extreme cases.
      return i64(static_cast<int64_t>(r % 100000) * 100000000);
  }
}

// Runs one specification twice, once as it stands and once with a $push added, and demands
// identical results. Overflow, NaN and mixed kinds are where an accumulator updated per document
// could drift from one computed over the finished list.
TEST(GroupStage, RunningAccumulatorsMatchTheMemberLists) {
  // The seed is fixed and std::mt19937 yields the same sequence on every platform, so a failure
  // can be repeated.
  std::mt19937 gen(17);
  std::vector<Document> input;
  for (int i = 0; i < 3000; ++i) {
    Document d{{"g", Value(static_cast<int32_t>(gen() % 7))}};
    // About one document in ten gets no "x", which exercises a missing field beside an explicit
    // null. The value comes from a fresh draw, so it does not depend on the number that decided
    // whether the field is present.
    if (gen() % 10 != 0) d.append("x", awkward_value(gen()));
    input.push_back(std::move(d));
  }
  // Both runs are built from this one text, so the $push is the only difference between their
  // $group stages.
  const char* running = R"({"_id": "$g", "s": {"$sum": "$x"}, "a": {"$avg": "$x"},
      "lo": {"$min": "$x"}, "hi": {"$max": "$x"}, "n": {"$count": {}}, "one": {"$sum": 1}})";
  auto fast = run(input, std::string(R"([{"$group": )") + running + "}]");
  // A $push keeps the members, and every accumulator is then computed over the member list.
  Document with_push = JD(running);
  with_push.append("p", Value(Document{{"$push", Value("$x")}}));
  // The pushed list has to be removed again, or the two results would differ by the field "p".
  std::vector<Document> stages{Document{{"$group", Value(with_push)}},
                               Document{{"$unset", Value("p")}}};
  auto listed = collect_document_stream(*execute_pipeline(vec_stream(input), stages));
  // Both results are dereferenced below, so a failed run has to end the test here.
  ASSERT_TRUE(fast.has_value() && listed.has_value());
  EXPECT_EQ(sorted_by_text(*fast), sorted_by_text(*listed));
  // Two empty or equally truncated results would also compare equal; seven groups, one for each
  // remainder in "g", rules that out.
  EXPECT_EQ(fast->size(), 7u);
}

TEST(GroupStage, ErrorsComeInTheOrderOfDrainingFirst) {
  // The "_id" expression fails at the first document, but the input's error item, and the
  // memory error, come first, as they would if the stage drained its input before grouping.
  auto input = [] {
    // The stream is built afresh by each call. Its third item is an error and not a document,
    // which imitates an input that breaks off halfway. The vector is moved into the stream, and
    // the counter in c is handed over alongside it.
    Counted c;
    std::vector<Result<Document, QueryError>> items = {JD(R"({"a": 1})"), JD(R"({"a": 2})"),
                                                       fail(QueryError::other("bad row"))};
    c.stream = std::make_unique<CountingStream>(std::move(items), c.pulled);
    return c;
  };
  // The unknown $bogus operator is wrong for the first document already, so a stage that reported
  // errors as it met them would name it first in all three runs below.
  auto stages = docs(R"([{"$group": {"_id": {"$bogus": 1}, "n": {"$sum": 1}}}])");
  auto r = execute_pipeline(input().stream, stages);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QueryError::other("bad row"));
  // The two documents count for 24 bytes, 12 each, which is over the limit of 20. The memory error
  // therefore comes before the expression error.
  auto two = execute_pipeline(vec_stream(docs(R"([{"a": 1}, {"a": 2}])")), stages, limited(20));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error(), QueryError::memory_limit_exceeded("$group", 24, 20));
  // A limit of 24 is met exactly and not exceeded, so the draining succeeds and the expression
  // error finally shows.
  auto fits = execute_pipeline(vec_stream(docs(R"([{"a": 1}, {"a": 2}])")), stages, limited(24));
  ASSERT_FALSE(fits.has_value());
  EXPECT_EQ(fits.error().to_string(), "Invalid operator: Unknown expression operator: $bogus");
}

// Checks direction, ties, dotted paths and the order between kinds. Most rows project only "i", so
// the expected text shows the resulting order and nothing else.
TEST(SortStages, Sort) {
  // Document 1 has no "a" and sorts below the numbers. Documents 0 and 3 tie on "a", which reveals
  // whether the sort is stable.
  const char* d = R"([{"i": 0, "a": 2, "b": 1}, {"i": 1, "b": 5}, {"i": 2, "a": 1, "b": 2},
                      {"i": 3, "a": 2, "b": 3}])";
  // Ties keep their input order in both directions: descending gives 0, 3, 2, 1 and not the plain
  // reverse of the ascending 1, 2, 0, 3. A direction of -1 works as Int32, Int64 or double, while
  // the text "down" sorts ascending. An empty specification leaves the input order alone, and a
  // number in a path, as in "a.0", picks an array element.
  run_cases({
      {d, R"([{"$sort": {"a": 1}}, {"$project": {"_id": 0, "i": 1}}])",
       R"([{"i": 1}, {"i": 2}, {"i": 0}, {"i": 3}])"},
      {d, R"([{"$sort": {"a": -1}}, {"$project": {"_id": 0, "i": 1}}])",
       R"([{"i": 0}, {"i": 3}, {"i": 2}, {"i": 1}])"},
      {d, R"([{"$sort": {"a": {"$numberLong": "-1"}}}, {"$project": {"_id": 0, "i": 1}}])",
       R"([{"i": 0}, {"i": 3}, {"i": 2}, {"i": 1}])"},
      {d, R"([{"$sort": {"a": -1.0}}, {"$project": {"_id": 0, "i": 1}}])",
       R"([{"i": 0}, {"i": 3}, {"i": 2}, {"i": 1}])"},
      {d, R"([{"$sort": {"a": "down"}}, {"$project": {"_id": 0, "i": 1}}])",
       R"([{"i": 1}, {"i": 2}, {"i": 0}, {"i": 3}])"},
      {d, R"([{"$sort": {"a": 1, "b": -1}}, {"$project": {"_id": 0, "i": 1}}])",
       R"([{"i": 1}, {"i": 2}, {"i": 3}, {"i": 0}])"},
      {d, R"([{"$sort": {}}, {"$project": {"_id": 0, "i": 1}}])",
       R"([{"i": 0}, {"i": 1}, {"i": 2}, {"i": 3}])"},
      {R"([{"a": {"b": 2}}, {"a": {"b": 1}}])", R"([{"$sort": {"a.b": 1}}])",
       R"([{"a": {"b": 1}}, {"a": {"b": 2}}])"},
      {R"([{"a": [3, 0]}, {"a": [1, 9]}])", R"([{"$sort": {"a.0": 1}}])",
       R"([{"a": [1, 9]}, {"a": [3, 0]}])"},
      // NaN sorts below every other number; Decimal128 by value.
      {R"([{"a": 1}, {"a": {"$numberDouble": "NaN"}}, {"a": -1e300}])", R"([{"$sort": {"a": 1}}])",
       R"([{"a": {"$numberDouble": "NaN"}}, {"a": -1e300}, {"a": 1}])"},
      {R"([{"a": {"$numberDecimal": "10"}}, {"a": {"$numberDecimal": "9.5"}}])",
       R"([{"$sort": {"a": 1}}])",
       R"([{"a": {"$numberDecimal": "9.5"}}, {"a": {"$numberDecimal": "10"}}])"},
      {d, R"([{"$sort": "a"}])", "Invalid stage: $sort requires document"},
  });
}

// These stages have edge cases around nothing at all: $count reports a document with 0 for an
// empty input, where a $group would output none, and a $sample of size 0 is valid and empty.
TEST(SortStages, CountSampleAndSortByCount) {
  // The sample size has to be an integer kind, so 2.0 is answered as if the field were missing.
  // $sortByCount puts the largest group first.
  run_cases({
      {"[]", R"([{"$count": "total"}])", R"([{"total": 0}])"},
      {R"([{}, {}])", R"([{"$count": ""}])", R"([{"": 2}])"},
      {"[]", R"([{"$count": 1}])", "Invalid stage: $count requires string"},
      {R"([{"a": 1}])", R"([{"$sample": {"size": 0}}])", "[]"},
      {R"([{"a": 1}])", R"([{"$sample": {"size": 2.0}}])", "Missing field: $sample.size required"},
      {R"([{"a": 1}])", R"([{"$sample": {}}])", "Missing field: $sample.size required"},
      {R"([{"a": 1}])", R"([{"$sample": 1}])", "Invalid stage: $sample requires document"},
      {R"([{"v": "a"}, {"v": "b"}, {"v": "a"}])", R"([{"$sortByCount": "$v"}])",
       R"([{"_id": "a", "count": 2}, {"_id": "b", "count": 1}])"},
  });
  auto input = R"([{"a": 1}, {"a": 2}, {"a": 3}, {"a": 4}])";
  // A size above the input, a negative size and a size equal to the input all return the whole
  // input.
  for (const char* size : {"10", "-1", R"({"$numberLong": "4"})"}) {
    auto r = run(input, std::string(R"([{"$sample": {"size": )") + size + "}}]");
    ASSERT_TRUE(r.has_value()) << size;
    // The sampled order is random, hence the sort. The expected side needs none because the input
    // is written in text order already.
    EXPECT_EQ(sorted_by_text(*r), docs(input)) << size;
  }
  auto two = run(input, R"([{"$sample": {"size": 2}}])");
  ASSERT_EQ(two->size(), 2u);
  // The input documents are all different, so two equal results would mean that one was drawn
  // twice.
  EXPECT_NE(two->at(0), two->at(1));
}

// Each value goes to the bucket whose lower boundary it has reached: 5 to the bucket of 0 and 15
// to that of 10. The boundaries come back as doubles, whatever kind they were written in.
TEST(BucketStages, Bucket) {
  // The value 25 lies beyond the last boundary, 20, and so shows what happens to a value that no
  // bucket takes.
  const char* d = R"([{"v": 5}, {"v": 15}, {"v": 25}])";
  // A value outside the boundaries is dropped, or counted under "default" if there is one; NaN and
  // non-numbers go the same way. Buckets without members are still output with a count of 0. A
  // boundary that is not a number is skipped, so [0, "x", 10] acts as [0, 10], while [0, "x"]
  // leaves one boundary and is refused. An "output" specification replaces the count.
  run_cases({
      {d, R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 10, 20]}}])",
       R"([{"_id": 0.0, "count": 1}, {"_id": 10.0, "count": 1}])"},
      {d, R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 10, 20], "default": "other"}}])",
       R"([{"_id": 0.0, "count": 1}, {"_id": 10.0, "count": 1}, {"_id": "other", "count": 1}])"},
      {R"([{"v": 5}])", R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 10, 20]}}])",
       R"([{"_id": 0.0, "count": 1}, {"_id": 10.0, "count": 0}])"},
      {R"([{"v": 5}, {"v": "x"}])",
       R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, "x", 10], "default": null}}])",
       R"([{"_id": 0.0, "count": 1}, {"_id": null, "count": 1}])"},
      {d, R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 10, 20],
                          "output": {"t": {"$sum": "$v"}, "m": {"$max": "$v"}}}}])",
       R"([{"_id": 0.0, "t": 5, "m": 5},
           {"_id": 10.0, "t": 15, "m": 15}])"},
      // Equal boundaries share one bucket, output by the first of them.
      {R"([{"v": 5}])", R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 0.0, 10]}}])",
       R"([{"_id": 0.0, "count": 1}, {"_id": 0.0, "count": 0}])"},
      {R"([{"v": {"$numberDouble": "NaN"}}])",
       R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, 10], "default": "d"}}])",
       R"([{"_id": 0.0, "count": 0}, {"_id": "d", "count": 1}])"},
      {d, R"([{"$bucket": {"groupBy": "$v", "boundaries": [0, "x"]}}])",
       "Invalid stage: $bucket requires at least 2 boundaries"},
      {d, R"([{"$bucket": {"boundaries": [0, 1]}}])", "Missing field: $bucket.groupBy required"},
      {d, R"([{"$bucket": {"groupBy": "$v", "boundaries": 1}}])",
       "Missing field: $bucket.boundaries required"},
      {d, R"([{"$bucket": 1}])", "Invalid stage: $bucket requires document"},
  });
}

// Buckets are filled from the values in ascending order, and a bucket's max is the min of the next
// one, except in the last, where it is the largest value itself.
TEST(BucketStages, BucketAuto) {
  // The string "s" takes no part: the counts below add up to 5 for six documents.
  const char* d = R"([{"v": 3}, {"v": 1}, {"v": 5}, {"v": 2}, {"v": 4}, {"v": "s"}])";
  // Five values in two buckets split as 3 and 2, with the bounds 1 to 4 and 4 to 5. A bucket count
  // of 0 gives a single bucket, while -1 gives one bucket per value for the two values here. The
  // count must be an integer kind, so 2.0 is answered as missing, and an empty input gives no
  // buckets.
  run_cases({
      {d, R"([{"$bucketAuto": {"groupBy": "$v", "buckets": 2}}])",
       R"([{"_id": {"min": 1.0, "max": 4.0}, "count": 3}, {"_id": {"min": 4.0, "max": 5.0}, "count": 2}])"},
      {d, R"([{"$bucketAuto": {"groupBy": "$v", "buckets": 0}}])",
       R"([{"_id": {"min": 1.0, "max": 5.0}, "count": 5}])"},
      {R"([{"v": 2}, {"v": 1}])", R"([{"$bucketAuto": {"groupBy": "$v", "buckets": -1}}])",
       R"([{"_id": {"min": 1.0, "max": 2.0}, "count": 1}, {"_id": {"min": 2.0, "max": 2.0}, "count": 1}])"},
      {d, R"([{"$bucketAuto": {"groupBy": "$v", "buckets": {"$numberLong": "1"},
                              "output": {"vs": {"$push": "$v"}}}}])",
       R"([{"_id": {"min": 1.0, "max": 5.0}, "vs": [1, 2, 3, 4, 5]}])"},
      {"[]", R"([{"$bucketAuto": {"groupBy": "$v", "buckets": 3}}])", "[]"},
      {d, R"([{"$bucketAuto": {"groupBy": "$v", "buckets": 2.0}}])",
       "Missing field: $bucketAuto.buckets required"},
      {d, R"([{"$bucketAuto": {"buckets": 2}}])", "Missing field: $bucketAuto.groupBy required"},
      {d, R"([{"$bucketAuto": []}])", "Invalid stage: $bucketAuto requires document"},
  });
}

// Without a window an operator reads its whole partition, and each document receives the result.
// After a tie $rank skips ahead and $denseRank does not: the scores 10, 10, 20 get 1, 1, 3 and 1,
// 1, 2. With no sortBy all documents tie, so both give 1 throughout.
TEST(WindowStage, Operators) {
  // The two documents with a score of 10 belong to different groups, so this input tests ties and
  // partitions together.
  const char* scores = R"([{"s": 20, "g": "a"}, {"s": 10, "g": "b"}, {"s": 10, "g": "a"}])";
  // $avg divides by the numbers it found and not by the documents: 1, 2 and "s" give 3 / 2 = 1.5.
  // With no numbers the sum is 0.0 but $avg and $min are null. Partitions do not reorder the
  // output, which follows sortBy across all of them, with ties in input order. $shift counts from
  // the current document inside its partition, so -1 is the one before, and "default" fills in
  // where there is none.
  run_cases({
      {R"([{"x": 1}, {"x": 2}, {"x": "s"}])",
       R"([{"$setWindowFields": {"output": {"t": {"$sum": "$x"}, "a": {"$avg": "$x"}}}}])",
       R"([{"x": 1, "t": 3.0, "a": 1.5}, {"x": 2, "t": 3.0, "a": 1.5}, {"x": "s", "t": 3.0, "a": 1.5}])"},
      {R"([{"x": "a"}])",
       R"([{"$setWindowFields": {"output": {"t": {"$sum": "$x"}, "a": {"$avg": "$x"},
                                            "m": {"$min": "$x"}}}}])",
       R"([{"x": "a", "t": 0.0, "a": null, "m": null}])"},
      {scores,
       R"([{"$setWindowFields": {"sortBy": {"s": 1},
            "output": {"r": {"$rank": {}}, "d": {"$denseRank": {}}, "n": {"$documentNumber": {}}}}}])",
       R"([{"s": 10, "g": "b", "r": 1, "d": 1, "n": 1}, {"s": 10, "g": "a", "r": 1, "d": 1, "n": 2},
           {"s": 20, "g": "a", "r": 3, "d": 2, "n": 3}])"},
      {scores,
       R"([{"$setWindowFields": {"output": {"r": {"$rank": {}}, "d": {"$denseRank": {}}}}}])",
       R"([{"s": 20, "g": "a", "r": 1, "d": 1}, {"s": 10, "g": "b", "r": 1, "d": 1},
           {"s": 10, "g": "a", "r": 1, "d": 1}])"},
      {scores,
       R"([{"$setWindowFields": {"partitionBy": "$g", "sortBy": {"s": -1},
            "output": {"c": {"$count": {}}, "f": {"$first": "$s"}, "l": {"$last": "$s"},
                       "mx": {"$max": "$s", "window": {"documents": [-1, 0]}},
                       "p": {"$shift": {"output": "$s", "by": -1}},
                       "q": {"$shift": {"output": "$s", "by": {"$numberLong": "1"}, "default": "none"}}}}}])",
       R"([{"s": 20, "g": "a", "c": 2, "f": 20, "l": 10, "mx": 20, "p": null, "q": 10},
           {"s": 10, "g": "b", "c": 1, "f": 10, "l": 10, "mx": 10, "p": null, "q": "none"},
           {"s": 10, "g": "a", "c": 2, "f": 20, "l": 10, "mx": 20, "p": 20, "q": "none"}])"},
      // A $rank written over its own sort field still ranks by the values before the stage.
      {R"([{"s": 1}, {"s": 1}, {"s": 2}])",
       R"([{"$setWindowFields": {"sortBy": {"s": 1}, "output": {"s": {"$rank": {}}}}}])",
       R"([{"s": 1}, {"s": 1}, {"s": 3}])"},
      // $min keeps the kind of the value it picked.
      {R"([{"x": {"$numberLong": "5"}}, {"x": 5.0}, {"x": 7}])",
       R"([{"$setWindowFields": {"output": {"m": {"$min": "$x"}, "M": {"$max": "$x"}}}}])",
       R"([{"x": {"$numberLong": "5"}, "m": {"$numberLong": "5"}, "M": 7},
           {"x": 5.0, "m": {"$numberLong": "5"}, "M": 7}, {"x": 7, "m": {"$numberLong": "5"}, "M": 7}])"},
      {"[]", R"([{"$setWindowFields": {"output": {"f": {"$first": "$x"}}}}])", "[]"},
  });
}

// A documents window counts positions from the current document, and a range window measures
// distance in the sortBy value. Both bounds are inclusive, and a window is cut off at the ends of
// its partition.
TEST(WindowStage, Windows) {
  // The values are out of order, so a window taken before sorting would give visibly different
  // sums.
  const char* xs = R"([{"x": 3}, {"x": 1}, {"x": 2}, {"x": 4}])";
  // The dates lie 36 and 12 hours apart once sorted, which places one of them exactly on the edge
  // of a 36-hour window.
  const char* days = R"([{"d": {"$date": "2024-01-03T00:00:00Z"}, "v": 4},
                         {"d": {"$date": "2024-01-01T00:00:00Z"}, "v": 1},
                         {"d": {"$date": "2024-01-02T12:00:00Z"}, "v": 2}])";
  // For documents [-1, 0] the first row has only itself, giving 1, and the second gives 1 + 2 = 3.
  // A window with no documents yields a count of 0 and null for $first, $last and $max. Under a
  // descending sort a range runs downwards too: at 3, [-1, 0] covers 4 and 3, for a sum of 7.
  // Thirty-six hours before noon on January 2 is midnight on January 1, which still counts, so
  // that row sums to 1 + 2 = 3.
  run_cases({
      // Documents windows, in sort order: moving, running (grown forwards), trailing (grown
      // backwards), and the same windows read by every accumulating operator.
      {xs, R"([{"$setWindowFields": {"sortBy": {"x": 1}, "output": {
                 "m": {"$sum": "$x", "window": {"documents": [-1, 0]}},
                 "run": {"$sum": "$x", "window": {"documents": ["unbounded", "current"]}},
                 "rest": {"$sum": "$x", "window": {"documents": ["current", "unbounded"]}},
                 "all": {"$sum": "$x", "window": {"documents": ["unbounded", "unbounded"]}}}}}])",
       R"([{"x": 1, "m": 1.0, "run": 1.0, "rest": 10.0, "all": 10.0},
           {"x": 2, "m": 3.0, "run": 3.0, "rest": 9.0, "all": 10.0},
           {"x": 3, "m": 5.0, "run": 6.0, "rest": 7.0, "all": 10.0},
           {"x": 4, "m": 7.0, "run": 10.0, "rest": 4.0, "all": 10.0}])"},
      {xs, R"([{"$setWindowFields": {"sortBy": {"x": -1}, "output": {
                 "a": {"$avg": "$x", "window": {"documents": [-1, 1]}},
                 "lo": {"$min": "$x", "window": {"documents": [0, 1]}},
                 "hi": {"$max": "$x", "window": {"documents": ["unbounded", -1]}},
                 "n": {"$count": {}, "window": {"documents": [1, 2]}},
                 "f": {"$first": "$x", "window": {"documents": [1, 2]}},
                 "l": {"$last": "$x", "window": {"documents": [-2, -1]}}}}}])",
       R"([{"x": 4, "a": 3.5, "lo": 3, "hi": null, "n": 2, "f": 3, "l": null},
           {"x": 3, "a": 3.0, "lo": 2, "hi": 4, "n": 2, "f": 2, "l": 4},
           {"x": 2, "a": 2.0, "lo": 1, "hi": 4, "n": 1, "f": 1, "l": 3},
           {"x": 1, "a": 1.5, "lo": 1, "hi": 4, "n": 0, "f": null, "l": 2}])"},
      // Range windows over the sortBy value, counted in the sort's direction.
      {R"([{"x": 1}, {"x": 2}, {"x": 2}, {"x": 4}, {"x": 7.5}])",
       R"([{"$setWindowFields": {"sortBy": {"x": 1}, "output": {
                 "near": {"$sum": "$x", "window": {"range": [-1, 1]}},
                 "same": {"$count": {}, "window": {"range": ["current", "current"]}},
                 "upto": {"$sum": "$x", "window": {"range": ["unbounded", 0.5]}}}}}])",
       R"([{"x": 1, "near": 5.0, "same": 1, "upto": 1.0}, {"x": 2, "near": 5.0, "same": 2, "upto": 5.0},
           {"x": 2, "near": 5.0, "same": 2, "upto": 5.0}, {"x": 4, "near": 4.0, "same": 1, "upto": 9.0},
           {"x": 7.5, "near": 7.5, "same": 1, "upto": 16.5}])"},
      {R"([{"x": 1}, {"x": 3}, {"x": 4}])",
       R"([{"$setWindowFields": {"sortBy": {"x": -1}, "output": {
                 "s": {"$sum": "$x", "window": {"range": [-1, 0]}}}}}])",
       R"([{"x": 4, "s": 4.0}, {"x": 3, "s": 7.0}, {"x": 1, "s": 1.0}])"},
      {days,
       R"([{"$setWindowFields": {"sortBy": {"d": 1}, "output": {
                 "s": {"$sum": "$v", "window": {"range": [-36, 0], "unit": "hour"}},
                 "w": {"$sum": "$v", "window": {"range": [-1, "current"], "unit": "week"}}}}}])",
       R"([{"d": {"$date": "2024-01-01T00:00:00Z"}, "v": 1, "s": 1.0, "w": 1.0},
           {"d": {"$date": "2024-01-02T12:00:00Z"}, "v": 2, "s": 3.0, "w": 3.0},
           {"d": {"$date": "2024-01-03T00:00:00Z"}, "v": 4, "s": 6.0, "w": 7.0}])"},
      // Partitions are windowed on their own.
      {R"([{"g": 2, "x": 10}, {"g": 1, "x": 2}, {"g": 2, "x": 20}, {"g": 1, "x": 1}])",
       R"([{"$setWindowFields": {"partitionBy": "$g", "sortBy": {"x": 1}, "output": {
                 "run": {"$sum": "$x", "window": {"documents": ["unbounded", "current"]}}}}}])",
       R"([{"g": 1, "x": 1, "run": 1.0}, {"g": 1, "x": 2, "run": 3.0},
           {"g": 2, "x": 10, "run": 10.0}, {"g": 2, "x": 20, "run": 30.0}])"},
  });
}

// The window is described by the user, so its shape is checked piece by piece, and each fault has
// a message that names the output field and the option at fault.
TEST(WindowStage, WindowsItCannotComputeAreRefused) {
  // The second value is a string, which matters for the last two rows: their windows are well
  // formed and fail on the values.
  const char* xs = R"([{"x": 1}, {"x": "a"}])";
  // Pastes the window, the operator and the sort into one pipeline as raw text. A row therefore
  // states just the part it gets wrong, and the defaults supply a valid $sum and a sort on one
  // field.
  auto stage = [](const char* window, const char* op = R"("$sum": "$x")",
                  const char* sort = R"({"x": 1})") {
    return std::string(R"([{"$setWindowFields": {"sortBy": )") + sort + R"(, "output": {"f": {)" +
           op + R"(, "window": )" + window + "}}}}]";
  };
  const std::string prefix = "Invalid stage: $setWindowFields.output.f.window";
  // Each row pairs a pipeline with its complete message. Equal bounds would be allowed, so the
  // rows for inverted bounds use a lower bound strictly above the upper one. A fraction is refused
  // for documents but is a valid range bound.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {stage("1"), prefix + " must be a document"},
      {stage(R"({"documents": [0, 1], "range": [0, 1]})"),
       prefix + " cannot have both documents and range"},
      {stage(R"({"rows": [0, 1]})"), prefix + " has no option 'rows'"},
      {stage(R"({"documents": [0]})"),
       prefix + ".documents must be an array of a lower and an upper bound"},
      {stage(R"({"documents": [1, 0]})"),
       prefix + ".documents lower bound must not be above its upper bound"},
      {stage(R"({"documents": [0.5, 1]})"),
       prefix + ".documents bounds must be integers, \"current\" or \"unbounded\""},
      {stage(R"({"documents": ["start", 1]})"),
       prefix + ".documents bounds must be integers, \"current\" or \"unbounded\""},
      {stage(R"({"range": [0, "x"]})"),
       prefix + ".range bounds must be numbers, \"current\" or \"unbounded\""},
      {stage(R"({"range": [2, 1]})"),
       prefix + ".range lower bound must not be above its upper bound"},
      {stage(R"({"range": [0, 1]})", R"("$sum": "$x")", R"({"x": 1, "y": 1})"),
       prefix + ".range needs a sortBy of exactly one field"},
      {stage(R"({"range": [-1, 0], "unit": "month"})"),
       prefix + ".unit must be \"week\", \"day\", \"hour\", \"minute\", \"second\" or "
                "\"millisecond\""},
      {stage(R"({"documents": [-1, 0], "unit": "day"})"), prefix + ".unit needs a range"},
      {stage(R"({"documents": [-1, 0]})", R"("$rank": {})"),
       "Invalid stage: $setWindowFields.output.f: $rank does not take a window"},
      {stage(R"({"documents": [-1, 0]})", R"("$shift": {"output": "$x"})"),
       "Invalid stage: $setWindowFields.output.f: $shift does not take a window"},
      // A range reads the sortBy values as numbers (or dates with a unit), never anything else.
      {stage(R"({"range": [-1, 0]})"),
       "Type error: $setWindowFields: a range window needs every sortBy value to be a number "
       "(dates need a unit)"},
      {stage(R"({"range": [-1, 0], "unit": "day"})"),
       "Type error: $setWindowFields: a range window needs every sortBy value to be a date (the "
       "window has a unit)"},
  };
  for (const auto& [pipeline, error] : cases) {
    auto r = run(xs, pipeline);
    ASSERT_FALSE(r.has_value()) << pipeline;
    // The whole text is compared, prefix included, so "Invalid stage" and "Type error" are told
    // apart as well.
    EXPECT_EQ(r.error().to_string(), error) << pipeline;
  }
}

// Covers faults in the stage and its operators, apart from those of a window.
TEST(WindowStage, Errors) {
  // The input is one empty document. A "window" key alone does not count as an operator, so
  // {"window": {}} gets the same message as an output that is no document at all.
  run_cases({
      {"[{}]", R"([{"$setWindowFields": 1}])", "Invalid stage: $setWindowFields requires document"},
      {"[{}]", R"([{"$setWindowFields": {}}])", "Missing field: $setWindowFields.output required"},
      {"[{}]", R"([{"$setWindowFields": {"output": {"f": {"window": {}}}}}])",
       "Invalid stage: $setWindowFields.output.f needs an operator"},
      {"[{}]", R"([{"$setWindowFields": {"output": {"f": 1}}}])",
       "Invalid stage: $setWindowFields.output.f needs an operator"},
      {"[{}]", R"([{"$setWindowFields": {"output": {"f": {"$median": "$x"}}}}])",
       "Invalid operator: Unknown $setWindowFields operator: $median"},
      {"[{}]", R"([{"$setWindowFields": {"output": {"f": {"$shift": 1}}}}])",
       "Invalid stage: $shift requires a document with output and by"},
      {"[{}]", R"([{"$setWindowFields": {"output": {"f": {"$shift": {"by": 1}}}}}])",
       "Missing field: $shift.output required"},
      {"[{}]", R"([{"$setWindowFields": {"output": {"f": {"$sum": {"$nope": 1}}}}}])",
       "Invalid operator: Unknown expression operator: $nope"},
  });
}

// $facet gathers its whole input into one output document with an array for each named pipeline.
// That document appears even for an empty input, and with no pipelines it is simply empty.
TEST(FacetStage, Facets) {
  // Each pipeline starts from the same input, so the $sort in "sorted" does not disturb the order
  // seen by "all", and an empty pipeline returns the input as it came. An entry that is not a
  // document, like the 5 in "skip", is passed over. Facets may nest, and an unknown stage inside
  // one fails the whole pipeline with the usual message.
  run_cases({
      {"[]", R"([{"$facet": {"a": [{"$match": {}}], "b": [{"$count": "n"}]}}])",
       R"([{"a": [], "b": [{"n": 0}]}])"},
      {R"([{"x": 1}])", R"([{"$facet": {}}])", "[{}]"},
      {R"([{"x": 2}, {"x": 1}])",
       R"([{"$facet": {"all": [], "sorted": [{"$sort": {"x": 1}}], "skip": [5, {"$skip": 1}]}}])",
       R"([{"all": [{"x": 2}, {"x": 1}], "sorted": [{"x": 1}, {"x": 2}], "skip": [{"x": 1}]}])"},
      {R"([{"x": 1}])",
       R"([{"$facet": {"in": [{"$facet": {"deep": [{"$project": {"_id": 0}}]}}]}}])",
       R"([{"in": [{"deep": [{}]}]}])"},
      {"[]", R"([{"$facet": {"a": {"$match": {}}}}])", "Invalid stage: $facet.a must be an array"},
      {"[]", R"([{"$facet": {"a": "x"}}])", "Invalid stage: $facet.a must be an array"},
      {"[]", R"([{"$facet": 1}])", "Invalid stage: $facet requires document"},
      {R"([{"x": 1}])", R"([{"$facet": {"a": [{"$bogus": 1}]}}])",
       "Invalid stage: Unknown stage: $bogus"},
  });
}

}  // namespace
}  // namespace nimbat::engine
