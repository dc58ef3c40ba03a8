/*
 * Evaluates expressions written in Extended JSON and compares the results in kind as well as
 * value, so 3 and 3.0 are different answers. Most tests are tables handed to run_cases, which
 * evaluates each row against FIXTURE unless the row brings its own document. The shared runner
 * requires success, so tests that expect an error call eval_expression directly and look at the
 * QueryError. Truthiness and the rewriting of variable references are checked on their helper
 * functions, without evaluating an expression.
 */
#include "engine/expr/expression.h"

#include <gtest/gtest.h>

#include "engine/expr/test_values.h"

namespace nimbat::engine {
namespace {

using namespace testing;

// Rows in several tables depend on these values, so changing one moves their expected results:
// "$x" plus "$a.b" must stay 6, for instance. "n" holds an explicit null, while "missing" is
// deliberately not a field, which lets rows tell a null value from an absent one.
constexpr const char* FIXTURE =
    R"({"a": {"b": 1}, "arr": [10, 20, {"c": 3}], "s": "str", "x": 5, "n": null})";

// A row that ends in an error stops the rest of its table, because the runner asserts inside a
// void function; a wrong value is recorded and the following rows still run.
void run_cases(const std::vector<EvalCase>& cases) { run_eval_cases(FIXTURE, cases); }

// A numeric segment indexes an array, so "$arr.2.c" takes element 2 and then its field c, giving
// 3, while "$arr.c" does not search the elements and gives null. A bare array is returned
// unevaluated, its "$x" still a string, but the fields of a plain document are evaluated. When the
// document starts with an operator, that operator's result is the answer and the extra "z" is
// ignored.
TEST(Evaluator, PathsVariablesAndLiterals) {
  run_cases({
      {R"("$a.b")", "1"},
      {R"("$a.z")", "null"},
      {R"("$s.z")", "null"},
      {R"("$missing.b")", "null"},
      {R"("$arr.1")", "20"},
      {R"("$arr.2.c")", "3"},
      {R"("$arr.c")", "null"},
      {R"("plain")", R"("plain")"},
      {R"(["$x", "$s"])", R"(["$x", "$s"])"},
      {R"({"p": "$x", "q": {"$add": [1, 2]}})", R"({"p": 5, "q": 3})"},
      {R"({"$add": [1, 2], "z": 5})", "3"},
      {R"({})", R"({})"},
      {R"("$$REMOVE")", "null"},
      {R"("$$x")", "5"},
      {R"("$$nothing")", "null"},
      {R"("$$ROOT.x")", "null"},
      {R"("$")", "7", R"({"": 7})"},
      {R"("$$CURRENT")", R"({"k": 1})", R"({"k": 1})"},
  });
}

TEST(Evaluator, UnknownOperatorFails) {
  // Adding one of these operators to the evaluator makes its round fail, and the name then has to
  // leave this list.
  for (const char* op : {"$pow", "$regexMatch", "$dateToString"}) {
    auto r = eval_expression(Value(Document{{op, Array{2, 3}}}), Document{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              QueryError::invalid_operator(std::string("Unknown expression operator: ") + op));
    // to_string puts the error kind in front of the message, whereas text(), used below, gives the
    // message alone.
    EXPECT_EQ(r.error().to_string(),
              std::string("Invalid operator: Unknown expression operator: ") + op);
  }
  // The first error of a nested argument comes back unchanged.
  auto r = eval_expression(J(R"({"out": {"$add": [1, {"$nope": 1}]}})"), Document{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Unknown expression operator: $nope");
}

// Expressions built in memory can nest without bound; evaluation stops with an error instead of
// exhausting the stack.
TEST(Evaluator, NestingIsBounded) {
  // Builds from the inside out: nested(2) is {"$abs": {"$abs": -1}}. Moving e into the new
  // document avoids copying the growing tree at each step.
  auto nested = [](int levels) {
    Value e(-1);
    for (int i = 0; i < levels; ++i) e = Value(Document{{"$abs", std::move(e)}});
    return e;
  };
  // The innermost $abs turns -1 into 1 and the other 99 leave it alone, so a correct result also
  // shows that the value travelled up through the levels.
  auto shallow = eval_expression(nested(100), Document{});
  ASSERT_TRUE(shallow.has_value());
  EXPECT_EQ(*shallow, Value(1));
  // Together the two depths place the limit somewhere from 100 up to 5000 without fixing it, so it
  // can be tuned within that range. The error is checked by kind, not by its wording.
  auto deep = eval_expression(nested(5000), Document{});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), QueryError::Kind::Other);
}

// Zero is falsy as Int32, Int64 or Double, negative zero included, but a Decimal128 zero is
// truthy. Likewise null is falsy and undefined is truthy. Empty arrays and documents count as
// true, unlike the empty string, and so does the string "0", because it has a character in it.
TEST(Evaluator, Truthiness) {
  for (const char* falsy :
       {R"("")", "0", "0.0", "-0.0", "null", R"({"$numberLong": "0"})", "false"}) {
    EXPECT_FALSE(is_truthy(J(falsy))) << falsy;
  }
  for (const char* truthy :
       {R"("0")", "[]", "{}", R"({"$numberDouble": "NaN"})", R"({"$minKey": 1})",
        R"({"$numberDecimal": "0"})", R"({"$undefined": true})"}) {
    EXPECT_TRUE(is_truthy(J(truthy))) << truthy;
  }
}

TEST(Evaluator, RewriteVariableRefs) {
  Value body =
      J(R"({"$add": ["$$v", "$$v.a", "$$va", {"$literal": "$$v"}], "$$v": ["x", "$$v.0"]})");
  // A reference matches when the string is exactly "$$v" or continues with a dot, so "$$v.a"
  // becomes "$__v.a" while "$$va", a different variable, is kept. Strings inside $literal are
  // rewritten too. Field names are not: the key "$$v" survives although the array under it
  // changes.
  Value out = rewrite_variable_refs(body, "$$v", "$__v");
  EXPECT_EQ(
      out,
      J(R"({"$add": ["$__v", "$__v.a", "$$va", {"$literal": "$__v"}], "$$v": ["x", "$__v.0"]})"));
}

// An operand that is not an Int32, Int64 or Double, such as a date or a decimal, makes the result
// null instead of an error. Empty lists give the neutral element, 0 for $add and 1 for $multiply.
// $divide answers with a Double even for 6 / 3, and a zero divisor gives null. $mod takes the sign
// of the dividend: -7 mod 3 is -1 and 7 mod -3 is 1. The smallest Int64 mod -1 needs its own
// handling, since the plain C++ remainder overflows there.
TEST(ArithmeticOperators, KindsAndEdges) {
  run_cases({
      {R"({"$add": [1, 2]})", "3"},
      {R"({"$add": [1, 2.0]})", "3.0"},
      {R"({"$add": [1, null]})", "null"},
      {R"({"$add": []})", "0"},
      {R"({"$add": [1, {"$date": 5}]})", "null"},
      {R"({"$add": [1, {"$numberDecimal": "1"}]})", "null"},
      {R"({"$add": ["$x", "$a.b"]})", "6"},
      {R"({"$add": [{"$numberDouble": "Infinity"}, 1]})", R"({"$numberDouble": "Infinity"})"},
      {R"({"$subtract": [10, 2.5]})", "7.5"},
      {R"({"$subtract": [10, 2]})", "8"},
      {R"({"$subtract": [10, 2, 1]})", "null"},
      {R"({"$multiply": [2, 3]})", "6"},
      {R"({"$multiply": []})", "1"},
      {R"({"$divide": [6, 3]})", "2.0"},
      {R"({"$divide": [1, 0]})", "null"},
      {R"({"$divide": [1, 0.0]})", "null"},
      {R"({"$mod": [7, 3]})", "1"},
      {R"({"$mod": [-7, 3]})", "-1"},
      {R"({"$mod": [7, -3]})", "1"},
      {R"({"$mod": [7.5, 2]})", "1.5"},
      {R"({"$mod": [-7.5, 2]})", "-1.5"},
      {R"({"$mod": [7, 0]})", "null"},
      {R"({"$mod": [7, {"$numberLong": "0"}]})", "null"},
      {R"({"$mod": [{"$numberLong": "-9223372036854775808"}, -1]})", R"({"$numberLong": "0"})"},
      {R"({"$mod": [{"$numberLong": "-9223372036854775808"}, {"$numberLong": "-1"}]})",
       R"({"$numberLong": "0"})"},
  });
}

// Integers are computed exactly, keeping their kind: Int32 widens to Int64 when the result does
// not fit, and only a result past the Int64 range becomes a Double.
TEST(ArithmeticOperators, IntegersStayExact) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so a detour through double would show up
  // as ...992; that is the expected answer only when an operand is itself a Double. For $sum the
  // final total decides the kind, not the steps: the largest Int64 plus 1 minus 1 passes the range
  // on the way and still comes back as an exact Int64.
  run_cases({
      {R"({"$add": [{"$numberLong": "9007199254740993"}, 0]})",
       R"({"$numberLong": "9007199254740993"})"},
      {R"({"$add": [1, {"$numberLong": "2"}]})", R"({"$numberLong": "3"})"},
      {R"({"$add": [2147483647, 1]})", R"({"$numberLong": "2147483648"})"},
      {R"({"$add": [{"$numberLong": "9223372036854775807"}, 1]})", "9223372036854775808.0"},
      {R"({"$add": [{"$numberLong": "9007199254740993"}, 0.0]})", "9007199254740992.0"},
      {R"({"$subtract": [{"$numberLong": "9007199254740993"}, 1]})",
       R"({"$numberLong": "9007199254740992"})"},
      {R"({"$subtract": [-2147483648, 1]})", R"({"$numberLong": "-2147483649"})"},
      {R"({"$subtract": [{"$numberLong": "-9223372036854775808"}, 1]})", "-9223372036854775808.0"},
      {R"({"$multiply": [{"$numberLong": "9007199254740993"}, 1]})",
       R"({"$numberLong": "9007199254740993"})"},
      {R"({"$multiply": [65536, 65536]})", R"({"$numberLong": "4294967296"})"},
      {R"({"$multiply": [{"$numberLong": "9223372036854775807"}, 4]})", "3.6893488147419103e19"},
      {R"({"$multiply": [{"$numberLong": "-9223372036854775807"}, 4]})", "-3.6893488147419103e19"},
      {R"({"$mod": [{"$numberLong": "9007199254740993"}, 10]})", R"({"$numberLong": "3"})"},
      {R"({"$mod": [7, {"$numberLong": "3"}]})", R"({"$numberLong": "1"})"},
      {R"({"$sum": [{"$numberLong": "9007199254740993"}, 0]})",
       R"({"$numberLong": "9007199254740993"})"},
      {R"({"$sum": [{"$numberLong": "9223372036854775807"}, 1, -1]})",
       R"({"$numberLong": "9223372036854775807"})"},
      {R"({"$sum": [{"$numberLong": "9223372036854775807"}, 1]})", "9223372036854775808.0"},
      {R"({"$ceil": {"$numberLong": "9007199254740993"}})",
       R"({"$numberLong": "9007199254740993"})"},
      {R"({"$floor": 3})", "3"},
      {R"({"$eq": [{"$numberLong": "9007199254740993"}, {"$numberLong": "9007199254740992"}]})",
       "false"},
      {R"({"$gt": [{"$numberLong": "9007199254740993"}, 9007199254740992.0]})", "true"},
      {R"({"$eq": [{"$numberLong": "9007199254740992"}, 9007199254740992.0]})", "true"},
  });
}

// $abs reads its operand as a value, not as an argument list, so [-5] is an array and gives null.
// The smallest Int32 and Int64 have no positive twin in their own kind, hence the wider results.
// $sum skips non-numbers in a list but returns an operand that is not a literal list unchanged,
// even an array field. A whole total of doubles becomes an Int64 (1.5 + 1.5 gives 3) unless it is
// out of range, as 2e300 is.
TEST(ArithmeticOperators, AbsCeilFloorRoundSum) {
  run_cases({
      {R"({"$abs": -5})", "5"},
      {R"({"$abs": {"$numberLong": "-5"}})", R"({"$numberLong": "5"})"},
      {R"({"$abs": -0.0})", "0.0"},
      {R"({"$abs": "x"})", "null"},
      {R"({"$abs": [-5]})", "null"},
      {R"({"$abs": -2147483648})", R"({"$numberLong": "2147483648"})"},
      {R"({"$abs": {"$numberLong": "-9223372036854775808"}})", "9223372036854775808.0"},
      {R"({"$ceil": 1.2})", "2.0"},
      {R"({"$floor": -1.2})", "-2.0"},
      {R"({"$floor": 3.0})", "3.0"},
      {R"({"$ceil": "1"})", "null"},
      {R"({"$round": [3.14159, 2]})", "3.14"},
      {R"({"$round": ["x", 1]})", "null"},
      {R"({"$round": []})", "null"},
      {R"({"$sum": [1, "x", 2.5]})", "3.5"},
      {R"({"$sum": [1.5, 1.5]})", R"({"$numberLong": "3"})"},
      {R"({"$sum": [0.5]})", "0.5"},
      {R"({"$sum": []})", "0"},
      {R"({"$sum": ["a"]})", "0"},
      {R"({"$sum": [1, 2]})", "3"},
      {R"({"$sum": [1, {"$numberLong": "2"}]})", R"({"$numberLong": "3"})"},
      {R"({"$sum": [1e300, 1e300]})", "2e300"},
      {R"({"$sum": "$arr"})", R"([10, 20, {"c": 3}])"},
      {R"({"$sum": "$s"})", R"("str")"},
  });
}

// Halves round to even, decided on the exact value of the double; integers keep their kind.
TEST(ArithmeticOperators, RoundHalfToEven) {
  // Negative places round to the left of the point: 1250 at -2 lies midway between 1200 and 1300
  // and goes to 1200, as 12 is even, while 1350 goes to 1400. 0.125 is exact in binary, so it is a
  // true tie. A place that is not a number counts as 0. Rounding can leave the integer's kind:
  // 2147483647 at -1 becomes 2147483650, an Int64, and the largest Int64 at -19 rounds up to
  // 10^19, a Double.
  run_cases({
      {R"({"$round": [2.5, 0]})", "2.0"},
      {R"({"$round": [3.5]})", "4.0"},
      {R"({"$round": [-2.5]})", "-2.0"},
      {R"({"$round": [0.5, 0]})", "0.0"},
      {R"({"$round": [1.5]})", "2.0"},
      {R"({"$round": [-0.4]})", "-0.0"},
      {R"({"$round": [0.125, 2]})", "0.12"},
      {R"({"$round": [0.375, 2]})", "0.38"},
      {R"({"$round": [19.25, 1]})", "19.2"},
      {R"({"$round": [2.675, 2]})", "2.67"},  // the double is just below 2.675
      {R"({"$round": [9.96, 1]})", "10.0"},
      {R"({"$round": [250.0, -2]})", "200.0"},
      {R"({"$round": [99.5, -2]})", "100.0"},
      {R"({"$round": [2.5, "x"]})", "2.0"},
      {R"({"$round": [1.5, 400]})", "1.5"},
      {R"({"$round": [1.5, -400]})", "0.0"},
      {R"({"$round": [{"$numberDouble": "NaN"}, 1]})", R"({"$numberDouble": "NaN"})"},
      {R"({"$round": [7]})", "7"},
      {R"({"$round": [1234, -2]})", "1200"},
      {R"({"$round": [1250, -2]})", "1200"},
      {R"({"$round": [1350, -2]})", "1400"},
      {R"({"$round": [-1350, -2]})", "-1400"},
      {R"({"$round": [2147483647, -1]})", R"({"$numberLong": "2147483650"})"},
      {R"({"$round": [{"$numberLong": "9007199254740993"}, 0]})",
       R"({"$numberLong": "9007199254740993"})"},
      {R"({"$round": [{"$numberLong": "9007199254740995"}, -1]})",
       R"({"$numberLong": "9007199254741000"})"},
      {R"({"$round": [{"$numberLong": "9223372036854775807"}, -19]})", "1e19"},
      {R"({"$round": [{"$numberLong": "9223372036854775807"}, -30]})", R"({"$numberLong": "0"})"},
  });
}

// $eq treats 1 and 1.0 as equal, even inside arrays, but $in also compares kinds, so 1 is not
// found in [1.0]. With a single argument both $eq and $ne are false, so neither can be written as
// the negation of the other. A missing field compares like null, and NaN sorts below the other
// numbers. $not looks at its first argument and takes an empty list as true.
TEST(ComparisonAndLogic, Operators) {
  run_cases({
      {R"({"$eq": [[1], [2]]})", "false"},
      {R"({"$eq": [[1], [1.0]]})", "true"},
      {R"({"$eq": [{"a": 1}, {"b": 2}]})", "false"},
      {R"({"$gt": [2, 1.5]})", "true"},
      {R"({"$eq": [1]})", "false"},
      {R"({"$ne": [1]})", "false"},
      {R"({"$ne": [1, 2]})", "true"},
      {R"({"$gte": [1, {"$numberLong": "1"}]})", "true"},
      {R"({"$lt": [{"$numberDouble": "NaN"}, -1e308]})", "true"},
      {R"({"$eq": [{"$numberDouble": "NaN"}, 5]})", "false"},
      {R"({"$lte": ["$missing", null]})", "true"},
      {R"({"$lt": [null, 0]})", "true"},
      {R"({"$gt": ["a", 99]})", "true"},
      {R"({"$in": [1, [1, 2]]})", "true"},
      {R"({"$in": [1, [1.0]]})", "false"},
      {R"({"$in": [1, "abc"]})", "false"},
      {R"({"$in": [20, "$arr"]})", "true"},
      {R"({"$in": [1]})", "false"},
      {R"({"$and": []})", "true"},
      {R"({"$and": [1, "a", []]})", "true"},
      {R"({"$and": [1, 0]})", "false"},
      {R"({"$or": []})", "false"},
      {R"({"$or": [0, null, "x"]})", "true"},
      {R"({"$not": [""]})", "true"},
      {R"({"$not": [[]]})", "false"},
      {R"({"$not": []})", "true"},
      {R"({"$not": [0, 1]})", "true"},
  });
}

// The document form of $cond treats a missing "if" as false and takes "else"; a true condition
// without "then" gives null and does not fall back to "else". $switch follows the same rule: a
// matching case without "then" gives null, not the default, and a branch that is not a document is
// skipped. $ifNull passes over null and missing values but keeps 0.
TEST(Conditionals, Operators) {
  run_cases({
      {R"({"$cond": [true, 1, 2]})", "1"},
      {R"({"$cond": ["$n", 1, 2]})", "2"},
      {R"({"$cond": [true, 1]})", "null"},
      {R"({"$cond": {"then": 1, "else": 2}})", "2"},
      {R"({"$cond": {"if": 1, "else": 2}})", "null"},
      {R"({"$cond": 5})", "null"},
      // The branch not taken is not evaluated: its unknown operator does not fail.
      {R"({"$cond": [true, "yes", {"$bogus": 1}]})", R"("yes")"},
      {R"({"$switch": {"branches": [5, {"case": true, "then": "a"}]}})", R"("a")"},
      {R"({"$switch": {"branches": []}})", "null"},
      {R"({"$switch": {"branches": [{"case": 0, "then": 1}], "default": "d"}})", R"("d")"},
      {R"({"$switch": {"branches": [{"case": 1}], "default": "d"}})", "null"},
      {R"({"$switch": {"branches": 7, "default": "d"}})", R"("d")"},
      {R"({"$switch": "x"})", "null"},
      {R"({"$ifNull": [null, null, 7]})", "7"},
      {R"({"$ifNull": [null, null]})", "null"},
      {R"({"$ifNull": [0, 7]})", "0"},
      {R"({"$ifNull": ["$missing", "$x"]})", "5"},
      {R"({"$ifNull": []})", "null"},
      {R"({"$ifNull": [3]})", "3"},
  });
}

TEST(Conditionals, ListOperatorsDoNotShortCircuit) {
  // In each expression the first argument already settles the result, so the $bogus error can
  // appear only if the later argument is evaluated as well. Adding an early exit would hide such
  // errors.
  for (const char* expr :
       {R"({"$and": [false, {"$bogus": 1}]})", R"({"$or": [true, {"$bogus": 1}]})",
        R"({"$ifNull": [1, {"$bogus": 1}]})"}) {
    auto r = eval_expression(J(expr), Document{});
    ASSERT_FALSE(r.has_value()) << expr;
    EXPECT_EQ(r.error().text(), "Unknown expression operator: $bogus");
  }
}

}  // namespace
}  // namespace nimbat::engine
