/*
 * Checks compute_accumulator by handing it a JSON spec and a JSON array of group members and
 * comparing the outcome with JSON as well. members_of turns the array text into documents, and
 * run_cases walks a table of spec, members and expected value for input that must succeed. The
 * error test keeps its own table and compares message text instead. The tests share no state, so a
 * row can be added or moved freely, but the member order inside a row matters, as several
 * accumulators depend on it.
 */
#include "engine/expr/accumulators.h"

#include <gtest/gtest.h>

#include "engine/expr/test_values.h"

namespace nimbat::engine {
namespace {

using namespace testing;

// The parsed array is held in a local so that references into it stay valid through the loop.
// Every element has to be a document, since each is read with as<Document>(); "[]" gives an empty
// group.
std::vector<Document> members_of(std::string_view json_array) {
  std::vector<Document> out;
  Value list = J(json_array);
  for (const auto& v : list.as<bson::Array>()) out.push_back(v.as<Document>());
  return out;
}

struct AccCase {
  const char* spec;
  const char* members;  // a JSON array of documents
  const char* expected;
};

// A failed ASSERT_TRUE returns from this helper alone: the later rows of the table are skipped,
// but the calling test goes on after run_cases. A wrong value is reported by EXPECT_EQ and the
// loop continues.
void run_cases(const std::vector<AccCase>& cases) {
  for (const auto& c : cases) {
    auto r = compute_accumulator(J(c.spec), members_of(c.members));
    ASSERT_TRUE(r.has_value()) << c.spec << " over " << c.members << ": " << r.error();
    EXPECT_EQ(*r, J(c.expected)) << c.spec << " over " << c.members;
  }
}

// Sums keep the narrowest type that fits: 2147483647 + 1 becomes a long, and twice the largest
// long becomes a double. The 9007199254740993 row is 2^53 + 1, which no double can hold, so it
// shows that longs are added exactly. Strings and Decimal128 values add nothing, and $avg leaves
// strings out of its divisor too: 1, "a", 3 gives 4 / 2 = 2.0.
TEST(Accumulators, SumAvgAndDeviation) {
  run_cases({
      {R"({"$sum": "$x"})", R"([{"x": 1}, {"x": 2}])", "3"},
      {R"({"$sum": "$x"})", R"([{"x": 1}, {"x": {"$numberLong": "2"}}])",
       R"({"$numberLong": "3"})"},
      {R"({"$sum": "$x"})", R"([{"x": 2147483647}, {"x": 1}])", R"({"$numberLong": "2147483648"})"},
      {R"({"$sum": "$x"})", R"([{"x": 1}, {"x": 2.5}])", "3.5"},
      {R"({"$sum": "$x"})", R"([{"x": "a"}, {"x": "b"}])", "0"},
      {R"({"$sum": "$x"})", "[]", "0"},
      {R"({"$sum": 1})", "[{}, {}, {}]", "3"},
      {R"({"$sum": "$x"})", R"([{"x": {"$numberLong": "9007199254740993"}}, {"x": 1}])",
       R"({"$numberLong": "9007199254740994"})"},
      {R"({"$sum": "$x"})",
       R"([{"x": {"$numberLong": "9223372036854775807"}}, {"x": {"$numberLong": "9223372036854775807"}}])",
       "1.8446744073709552e19"},
      {R"({"$sum": "$x"})", R"([{"x": {"$numberDecimal": "1"}}])", "0"},
      {R"({"$avg": "$x"})", R"([{"x": 1}, {"x": "a"}, {"x": 3}])", "2.0"},
      {R"({"$avg": "$x"})", R"([{"x": "a"}])", "null"},
      {R"({"$avg": "$x"})", "[]", "null"},
      {R"({"$stdDevPop": "$x"})", R"([{"x": 2}, {"x": 4}])", "1.0"},
      {R"({"$stdDevPop": "$x"})", R"([{"x": 2}])", "0.0"},
      {R"({"$stdDevSamp": "$x"})", R"([{"x": 2}])", "null"},
      {R"({"$stdDevSamp": "$x"})", "[]", "null"},
  });
  // The mean of 2 and 4 is 3, the squared deviations add up to 2, and dividing by n - 1 = 1 leaves
  // sqrt(2). That is irrational, so it is compared with a tolerance outside the exact table.
  auto samp =
      compute_accumulator(J(R"({"$stdDevSamp": "$x"})"), members_of(R"([{"x": 2}, {"x": 4}])"));
  ASSERT_TRUE(samp.has_value());
  EXPECT_NEAR(samp->as<double>(), 1.41421356, 1e-6);
}

// $min passes over null and missing fields and gives null when nothing else is left, whereas $last
// takes the final member even if its field is missing. Values of mixed types follow one order: a
// string ranks above numbers and NaN below them.
TEST(Accumulators, MinMaxFirstLast) {
  run_cases({
      {R"({"$min": "$x"})", R"([{"x": null}, {"x": 5}, {"x": 3}, {}])", "3"},
      {R"({"$max": "$x"})", R"([{"x": 5}, {"x": "a"}, {"x": 3}])", R"("a")"},
      {R"({"$min": "$x"})", R"([{"x": null}, {}])", "null"},
      {R"({"$max": "$x"})", "[]", "null"},
      // Of values equal in the order, the first stays.
      {R"({"$min": "$x"})", R"([{"x": 1.0}, {"x": 1}, {"x": {"$numberLong": "1"}}])", "1.0"},
      {R"({"$max": "$x"})", R"([{"x": [1]}, {"x": [9]}])", "[9]"},
      {R"({"$min": "$x"})", R"([{"x": 1}, {"x": {"$numberDouble": "NaN"}}])",
       R"({"$numberDouble": "NaN"})"},
      {R"({"$first": "$x"})", "[]", "null"},
      {R"({"$first": "$x"})", R"([{"x": 1}, {"x": 2}])", "1"},
      {R"({"$last": "$x"})", R"([{"x": 1}, {"y": 2}])", "null"},
      {R"({"$last": "$x"})", R"([{"x": 1}, {"x": 2}])", "2"},
  });
}

// $push keeps a place for a missing field as null. $addToSet compares more strictly than the sort
// order does: int 1, long 1 and 1.0 are three entries, as are 0.0 and -0.0, and field order counts
// in documents. For $firstN and $lastN, n may exceed the group size, 0 gives an empty array and -1
// gives all members.
TEST(Accumulators, CollectingAccumulators) {
  run_cases({
      {R"({"$push": "$x"})", R"([{"x": 1}, {}, {"x": "a"}])", R"([1, null, "a"])"},
      {R"({"$push": "$x"})", "[]", "[]"},
      {R"({"$addToSet": "$x"})", R"([{"x": 1}, {"x": 1}, {"x": {"$numberLong": "1"}}, {"x": 1.0}])",
       R"([1, {"$numberLong": "1"}, 1.0])"},
      {R"({"$addToSet": "$x"})",
       R"([{"x": {"a": 1, "b": 2}}, {"x": {"b": 2, "a": 1}}, {"x": {"a": 1, "b": 2}}])",
       R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])"},
      {R"({"$addToSet": "$x"})", R"([{"x": "1"}, {"x": 1}, {"x": "1"}])", R"(["1", 1])"},
      {R"({"$addToSet": "$x"})", R"([{"x": 0.0}, {"x": -0.0}, {"x": [1, 2]}, {"x": [1, 2]}])",
       R"([0.0, -0.0, [1, 2]])"},
      {R"({"$count": {}})", "[{}, {}, {}]", "3"},
      {R"({"$count": {}})", "[]", "0"},
      {R"({"$mergeObjects": "$x"})",
       R"([{"x": {"a": 1, "b": 1}}, {"x": 5}, {"x": {"c": 1, "a": 2}}])",
       R"({"a": 2, "b": 1, "c": 1})"},
      {R"({"$mergeObjects": "$x"})", "[]", "{}"},
      {R"({"$firstN": {"input": "$x", "n": 2}})", R"([{"x": 1}, {"x": 2}, {"x": 3}])", "[1, 2]"},
      {R"({"$lastN": {"input": "$x", "n": {"$numberLong": "2"}}})",
       R"([{"x": 1}, {"x": 2}, {"x": 3}])", "[2, 3]"},
      {R"({"$lastN": {"input": "$x", "n": 9}})", R"([{"x": 1}, {"x": 2}])", "[1, 2]"},
      {R"({"$firstN": {"input": "$x", "n": 0}})", R"([{"x": 1}])", "[]"},
      {R"({"$firstN": {"input": "$x", "n": {"$numberLong": "9223372036854775807"}}})",
       R"([{"x": 1}])", "[1]"},
      {R"({"$firstN": {"input": "$x", "n": -1}})", R"([{"x": 1}, {"x": 2}])", "[1, 2]"},
  });
}

TEST(Accumulators, TopAndBottom) {
  // Member c has no s and sorts below every number, so it comes first ascending and last
  // descending. Members b and d tie on 3 to expose how equal keys are ordered.
  const char* members = R"([{"name": "a", "s": 2}, {"name": "b", "s": 3}, {"name": "c"},
                            {"name": "d", "s": 3}, {"name": "e", "s": 1}])";
  // Descending order is b, d, a, e, c, so $topN with 3 gives b, d, a. $bottomN reads from the end
  // backwards: ascending order is c, e, a, b, d, hence d, b, a.
  run_cases({
      {R"({"$top": {"sortBy": {"s": 1}, "output": "$name"}})", members, R"("c")"},
      {R"({"$top": {"sortBy": {"s": -1}, "output": "$name"}})", members, R"("b")"},
      // Equal keys: $bottom gives the later member in input order.
      {R"({"$bottom": {"sortBy": {"s": 1}, "output": "$name"}})", members, R"("d")"},
      {R"({"$bottom": {"sortBy": {"s": -1}, "output": "$name"}})", members, R"("c")"},
      {R"({"$topN": {"n": 3, "sortBy": {"s": -1}, "output": "$name"}})", members,
       R"(["b", "d", "a"])"},
      {R"({"$bottomN": {"n": 3, "sortBy": {"s": 1}, "output": "$name"}})", members,
       R"(["d", "b", "a"])"},
      {R"({"$topN": {"n": 2, "sortBy": {"s": {"$numberLong": "-1"}}, "output": "$name"}})", members,
       R"(["b", "d"])"},
      {R"({"$topN": {"n": 2, "sortBy": {"s": -1.0}, "output": "$name"}})", members,
       R"(["b", "d"])"},
      {R"({"$topN": {"n": 1, "sortBy": {"s": -1}}})", R"([{"s": 1}, {"s": 5, "k": true}])",
       R"([{"s": 5, "k": true}])"},
      {R"({"$topN": {"n": -1, "sortBy": {"s": 1}, "output": "$s"}})", R"([{"s": 2}, {"s": 1}])",
       "[1, 2]"},
      {R"({"$top": {"sortBy": {"s": 1}}})", "[]", "null"},
      {R"({"$topN": {"n": 2, "sortBy": {"s": 1}}})", "[]", "[]"},
      {R"({"$bottomN": {"n": 0, "sortBy": {"s": 1}}})", R"([{"s": 1}])", "[]"},
  });
}

// The row with an empty $topN lacks both n and sortBy and pins that n is reported first. A double
// such as 1.0 is refused for n, although a sort direction of -1.0 is accepted.
TEST(Accumulators, Errors) {
  struct Case {
    const char* spec;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {"5", "Invalid operator: Accumulator must be document"},
           {"{}", "Invalid operator: Empty accumulator"},
           {R"({"$median": "$x"})", "Invalid operator: Unknown accumulator: $median"},
           {R"({"$maxN": {"n": 1, "input": "$x"}})",
            "Invalid operator: Unknown accumulator: $maxN"},
           {R"({"$firstN": "$x"})", "Missing field: n required"},
           {R"({"$firstN": {"input": "$x", "n": 1.0}})", "Missing field: n required"},
           {R"({"$topN": {"sortBy": {"s": 1}}})", "Missing field: n required"},
           {R"({"$topN": {}})", "Missing field: n required"},
           {R"({"$top": {"n": 1}})", "Missing field: sortBy required"},
           {R"({"$bottom": {"sortBy": 1}})", "Missing field: sortBy required"},
           {R"({"$sum": {"$bad": 1}})", "Invalid operator: Unknown expression operator: $bad"},
       }) {
    // The group holds one empty document, which gives $sum a member on which to evaluate its
    // operand and run into $bad.
    auto r = compute_accumulator(J(c.spec), members_of("[{}]"));
    ASSERT_FALSE(r.has_value()) << c.spec;
    EXPECT_EQ(r.error().to_string(), c.text) << c.spec;
  }
}

}  // namespace
}  // namespace nimbat::engine
