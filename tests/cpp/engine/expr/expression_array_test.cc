// Array, object and variable-binding operators.
#include <gtest/gtest.h>

#include "engine/expr/expression.h"
#include "engine/expr/test_values.h"

namespace nimbat::engine {
namespace {

using namespace testing;

// The field a holds 9, so a $$a that finds no binding and falls back to the document field shows
// up as 9 in the $let rows.
constexpr const char* FIXTURE = R"({"arr": [1, 2, 3, 4], "a": 9, "o": {"p": 1, "q": 2}})";

// Rows are evaluated against FIXTURE unless they carry a third string, which is then the document
// for that row.
void run_cases(const std::vector<EvalCase>& cases) { run_eval_cases(FIXTURE, cases); }

// A single operand is not unwrapped from a list: $size of "$arr" is 4, but of ["$arr"] it is 1,
// the length of the list itself. Indexes truncate, so 1.9 picks element 1, and text counts as 0.
// $slice with two arguments takes from the front or, if negative, from the back; with three it
// takes a start and a count. A start of -9 on four elements is clamped to 0, a negative count
// gives an empty array, and a huge count takes the rest.
TEST(ArrayOperators, ElementsSizesAndSlices) {
  run_cases({
      {R"({"$arrayElemAt": [[1, 2, 3], -1]})", "3"},
      {R"({"$arrayElemAt": [[1, 2, 3], 3]})", "null"},
      {R"({"$arrayElemAt": [[1, 2, 3], -4]})", "null"},
      {R"({"$arrayElemAt": [[1, 2, 3], 1.9]})", "2"},
      {R"({"$arrayElemAt": [[1, 2, 3], "x"]})", "1"},
      {R"({"$arrayElemAt": [[1, 2, 3], {"$numberLong": "-9223372036854775808"}]})", "null"},
      {R"({"$arrayElemAt": ["$arr", 1]})", "2"},
      {R"({"$arrayElemAt": ["x", 0]})", "null"},
      {R"({"$size": "$arr"})", "4"},
      {R"({"$size": ["$arr"]})", "1"},
      {R"({"$size": "abc"})", "null"},
      {R"({"$isArray": "$arr"})", "true"},
      {R"({"$isArray": "$a"})", "false"},
      {R"({"$isArray": ["$a"]})", "true"},
      {R"({"$reverseArray": "$arr"})", "[4, 3, 2, 1]"},
      {R"({"$reverseArray": "$a"})", "null"},
      {R"({"$slice": ["$arr", 2]})", "[1, 2]"},
      {R"({"$slice": ["$arr", -2]})", "[3, 4]"},
      {R"({"$slice": ["$arr", 10]})", "[1, 2, 3, 4]"},
      {R"({"$slice": ["$arr", -10]})", "[1, 2, 3, 4]"},
      {R"({"$slice": ["$arr", 1, 2]})", "[2, 3]"},
      {R"({"$slice": ["$arr", -2, 5]})", "[3, 4]"},
      {R"({"$slice": ["$arr", -9, 2]})", "[1, 2]"},
      {R"({"$slice": ["$arr", 1, -1]})", "[]"},
      {R"({"$slice": ["$arr", 9, 2]})", "[]"},
      {R"({"$slice": ["$arr", 1, 2, "ignored"]})", "[2, 3]"},
      {R"({"$slice": ["$arr", 1, 1.8e19]})", "[2, 3, 4]"},
      {R"({"$slice": "$arr"})", "null"},
      {R"({"$slice": ["$a", 1]})", "null"},
      {R"({"$slice": ["$arr"]})", "null"},
      {R"({"$concatArrays": [[1], [2, 3]]})", "[1, 2, 3]"},
      {R"({"$concatArrays": [[1], "$missing"]})", "null"},
      {R"({"$concatArrays": "$arr"})", "null"},
      {R"({"$concatArrays": []})", "[]"},
  });
}

// $arrayToObject accepts pairs and k/v documents and drops entries of another shape, such as a
// one-element list, a key that is not a string or a missing v. When a key repeats, the last value
// wins but the key keeps its first position, as in $mergeObjects, which also skips null. $literal
// hands its operand back without evaluating it.
TEST(ObjectOperators, ConversionsAndMerging) {
  run_cases({
      {R"({"$objectToArray": {"a": 1, "b": 2}})", R"([{"k": "a", "v": 1}, {"k": "b", "v": 2}])"},
      {R"({"$objectToArray": "$o"})", R"([{"k": "p", "v": 1}, {"k": "q", "v": 2}])"},
      {R"({"$objectToArray": "$arr"})", "null"},
      {R"({"$arrayToObject": [["a", 1], {"k": "b", "v": 2}, ["c"], 5, {"k": 1, "v": 2}, {"k": "z"}]})",
       R"({"a": 1, "b": 2})"},
      {R"({"$arrayToObject": [["a", 1], ["b", 0], ["a", 2]]})", R"({"a": 2, "b": 0})"},
      {R"({"$arrayToObject": "$a"})", "null"},
      {R"({"$mergeObjects": [{"a": 1, "b": 1}, null, {"a": 2}]})", R"({"a": 2, "b": 1})"},
      {R"({"$mergeObjects": []})", "{}"},
      {R"({"$mergeObjects": "$o"})", R"({"p": 1, "q": 2})"},
      {R"({"$literal": "$a"})", R"("$a")"},
      {R"({"$literal": {"$add": [1, 2]}})", R"({"$add": [1, 2]})"},
  });
}

// Variables are stored as ordinary fields in a copy of the document, and $$name in the body is
// rewritten to read them: $$this becomes $__this, $$value becomes $__value__ and a $let variable v
// becomes $__let_v. $let evaluates its variables against the outer document, so b = "$$a" does not
// see the sibling a = 1 and yields the field's 9, or null without that field. A missing body gives
// null per element in $map and keeps nothing in $filter, while $reduce then returns its initial
// value even for input that is not an array.
TEST(BindingOperators, MapFilterReduceLet) {
  run_cases({
      {R"({"$map": {"input": [1, 2], "in": {"$add": ["$$this", 1]}}})", "[2, 3]"},
      {R"({"$map": {"input": [{"a": 5}], "as": "x", "in": "$$x.a"}})", "[5]"},
      {R"({"$map": {"input": "abc", "in": 1}})", "null"},
      {R"({"$map": {"input": [1, 2]}})", "[null, null]"},
      {R"({"$map": {"input": [1], "as": 7, "in": "$$this"}})", "[1]"},
      // The body sees the document copy with its binding field; the document's own a stays.
      {R"({"$map": {"input": [1], "in": "$$ROOT"}})", R"([{"a": 9, "__this": 1}])", R"({"a": 9})"},
      {R"({"$map": {"input": [7], "in": "$__this"}})", "[7]"},
      {R"({"$map": {"input": [1, 2], "in": {"$add": ["$$this", "$a"]}}})", "[10, 11]"},
      // A field with the binding field's name is shadowed inside the body.
      {R"({"$map": {"input": [1], "in": "$__this"}})", "[1]", R"({"__this": "mine"})"},
      // Nested bindings: the inner $$this wins, the outer reaches in by its own name.
      {R"({"$map": {"input": [[1, 2], [3]], "as": "row", "in": {"$map": {"input": "$$row", "in": {"$multiply": ["$$this", {"$size": "$$row"}]}}}}})",
       "[[2, 4], [3]]"},
      {R"({"$filter": {"input": [0, 1, "", "a", null], "cond": "$$this"}})", R"([1, "a"])"},
      {R"({"$filter": {"input": "$arr", "as": "v", "cond": {"$gt": ["$$v", 2]}}})", "[3, 4]"},
      {R"({"$filter": {"input": [1, 2]}})", "[]"},
      {R"({"$filter": {"input": null, "cond": true}})", "null"},
      {R"({"$reduce": {"input": [1, 2, 3], "initialValue": 0, "in": {"$add": ["$$value", "$$this"]}}})",
       "6"},
      {R"({"$reduce": {"input": [], "initialValue": 0, "in": {"$add": ["$$value", "$$this"]}}})",
       "0"},
      {R"({"$reduce": {"input": "x", "initialValue": 0}})", "0"},
      {R"({"$reduce": {"input": "x", "initialValue": 0, "in": 1}})", "null"},
      {R"({"$reduce": {"input": ["a", "b"], "initialValue": "", "in": {"$concat": ["$__value__", "$$this"]}}})",
       R"("ab")"},
      {R"({"$reduce": {"input": [{"n": 1}, {"n": 2}], "initialValue": {"n": 0}, "in": {"n": {"$add": ["$$value.n", "$$this.n"]}}}})",
       R"({"n": 3})"},
      {R"({"$let": {"vars": {"a": 1}, "in": {"$add": ["$$a", 1]}}})", "2"},
      {R"({"$let": {"vars": {"a": 1, "b": "$$a"}, "in": "$$b"}})", "9"},
      {R"({"$let": {"vars": {"a": 1, "b": "$$a"}, "in": "$$b"}})", "null", "{}"},
      {R"({"$let": {"vars": {"o": {"x": [5, 6]}}, "in": "$$o.x.1"}})", "6"},
      {R"({"$let": {"vars": 5, "in": "$$a"}})", "9"},
      {R"({"$let": {"vars": {"a": 1}}})", "null"},
      {R"({"$let": 5})", "null"},
      // Strings inside $literal are rewritten like any other.
      {R"({"$let": {"vars": {"v": 3}, "in": {"$literal": "$$v"}}})", R"("$__let_v")"},
  });
}

// The binding operators here get a non-empty input or a variable to evaluate, so $bad is actually
// reached. Even operators that answer bad types with null must not turn an error from a nested
// expression into null.
TEST(BindingOperators, ErrorsInBodiesArePassedOn) {
  for (const char* expr : {R"({"$map": {"input": [1], "in": {"$bad": 1}}})",
                           R"({"$filter": {"input": [1], "cond": {"$bad": 1}}})",
                           R"({"$reduce": {"input": [1], "initialValue": 0, "in": {"$bad": 1}}})",
                           R"({"$let": {"vars": {"a": {"$bad": 1}}, "in": 1}})",
                           R"({"$slice": [[1], {"$bad": 1}]})"}) {
    auto r = eval_expression(J(expr), Document{});
    ASSERT_FALSE(r.has_value()) << expr;
    // text() gives the message without the "Invalid operator: " prefix that to_string() puts in
    // front.
    EXPECT_EQ(r.error().text(), "Unknown expression operator: $bad") << expr;
  }
  // An empty input never evaluates the body.
  auto r = eval_expression(J(R"({"$map": {"input": [], "in": {"$bad": 1}}})"), Document{});
  // Success here means that expressions are not checked up front: an unknown operator is found
  // when it is evaluated, and with no elements the body does not run.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, J("[]"));
}

}  // namespace
}  // namespace nimbat::engine
