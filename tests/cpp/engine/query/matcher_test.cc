/*
 * Pins down how a filter document is judged against a document, including the exact error texts
 * and the point at which an error is reported. Most tests are tables of JSON filter, JSON document
 * and wanted outcome, which `run_cases` parses and passes through `outcome` to `matches_filter`.
 * The rest build values in code, reuse a compiled filter, write through a dotted path, or compare
 * matching on a few decoded fields with matching on the whole document. Many rows exist in pairs,
 * where the same filter gives an error on one document and a plain answer on another.
 */
#include "engine/query/matcher.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/test_support.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;
using testing::val;

// `want` is "true", "false", or the exact error text.
struct Case {
  // Filter and document are both Extended JSON, so {"$numberLong": "5"} stands for a 64-bit
  // integer value and not for an object with that key.
  const char* filter;
  const char* document;
  const char* want;
};

// Folds the three possible results into one string, which lets a table row expect an error in the
// same column as a match or a mismatch.
std::string outcome(const Document& d, const Document& filter) {
  auto r = matches_filter(d, filter);
  if (!r) return r.error();
  return *r ? "true" : "false";
}

// Uses a non-fatal expectation, so one failing row does not hide the rows after it; the message
// names the filter and the document because the rows have no names of their own.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(doc(c.document), doc(c.filter)), c.want)
        << "filter " << c.filter << " on " << c.document;
  }
}

// Numbers compare by value across types, so 5 equals 5.0, a long 5 and a decimal 5, while plain
// equality does not look inside arrays: 5 does not match [5]. Ordering does cross types, and [0]
// ranks above any number tried here. A missing field is not equal to null. An object given as a
// condition is read as operators, so {"x": 1} is an unknown operator and needs `$eq` to be
// compared as a value. Operators run in order: with `$eq` 1 before `$foo`, a document holding 2 is
// false before `$foo` is reached. Paths take array indexes but do not fan out over elements.
TEST(MatcherTest, EqualityAndComparisons) {
  run_cases({
      {R"({"a": 5})", R"({"a": 5})", "true"},
      {R"({"a": 5})", R"({"a": 5.0})", "true"},
      {R"({"a": 5})", R"({"a": {"$numberLong": "5"}})", "true"},
      {R"({"a": 5})", R"({"a": {"$numberDecimal": "5"}})", "true"},
      {R"({"a": 5})", R"({"a": {"$numberDecimal": "6"}})", "false"},
      {R"({"a": 5})", R"({"a": [5]})", "false"},
      {R"({"a": 5})", R"({"a": "5"})", "false"},
      {R"({"a": null})", R"({})", "false"},
      {R"({"a": {"$eq": null}})", R"({"a": null})", "true"},
      {R"({"a": {"$eq": null}})", R"({"a": {"$undefined": true}})", "true"},
      {R"({"a": {"$ne": null}})", R"({})", "true"},
      {R"({"a": {"$gt": 1}})", R"({"a": [0]})", "true"},
      {R"({"a": {"$lt": 5}})", R"({"a": [0]})", "false"},
      {R"({"a": {"$gte": {}}})", R"({"a": {"z": 1}})", "true"},
      {R"({"a": {"$gt": 4, "$lte": 5}})", R"({"a": {"$numberLong": "5"}})", "true"},
      {R"({"a": {"$eq": {"x": 1}}})", R"({"a": {"y": 1}})", "false"},
      {R"({"a": {"$eq": {"x": 1}}})", R"({"a": {"x": 1.0}})", "true"},
      {R"({"a": {}})", R"({})", "true"},
      {R"({"a": {"x": 1}})", R"({"a": 1})", "Unknown operator: x"},
      {R"({"a": {"$eq": 1, "$foo": 2}})", R"({"a": 2})", "false"},
      {R"({"a": {"$eq": 1, "$foo": 2}})", R"({"a": 1})", "Unknown operator: $foo"},
      {R"({"$where": "x"})", R"({"a": 1})", "false"},
      {R"({"items.0.price": 10})", R"({"items": [{"price": 10}]})", "true"},
      {R"({"items.price": 10})", R"({"items": [{"price": 10}]})", "false"},
      {R"({"$comment": "ignored", "a": 1})", R"({"a": 1})", "true"},
  });
}

TEST(MatcherTest, NanMatchesOnlyNan) {
  Document nan_doc{{"price", Value(std::numeric_limits<double>::quiet_NaN())}};
  EXPECT_EQ(outcome(nan_doc, doc(R"({"price": 5})")), "false");
  // NaN ranks below the numbers here, so it counts as less than 5 even though an ordinary
  // floating-point comparison would say no.
  EXPECT_EQ(outcome(nan_doc, doc(R"({"price": {"$lt": 5}})")), "true");
  Document nan_filter{{"price", Value(std::numeric_limits<double>::quiet_NaN())}};
  EXPECT_EQ(outcome(nan_doc, nan_filter), "true");
  EXPECT_EQ(outcome(doc(R"({"price": 5})"), nan_filter), "false");
}

// Empty lists follow logic: no alternative holds for `$or`, and nothing fails for `$and` or
// `$nor`. List elements are checked only when reached, so `$or` with a bad second element is true
// for `a` = 1 but an error for `a` = 2. `$and` is the reverse: a true first element leads on to
// the bad one. `$not` over {"$gt": 1, "$lt": 10} is false for 20, as if each operator were negated
// separately and all negations had to hold: 20 passes `$gt`, so its negation fails.
TEST(MatcherTest, LogicalOperators) {
  run_cases({
      {R"({"$or": []})", R"({"a": 1})", "false"},
      {R"({"$and": []})", R"({"a": 1})", "true"},
      {R"({"$nor": []})", R"({"a": 1})", "true"},
      {R"({"$or": [{"a": 1}, 5]})", R"({"a": 1})", "true"},
      {R"({"$or": [{"a": 1}, 5]})", R"({"a": 2})", "$or requires array of objects"},
      {R"({"$and": [{"a": 1}, 5]})", R"({"a": 1})", "$and requires array of objects"},
      {R"({"$nor": [5]})", R"({"a": 1})", "$nor requires array of objects"},
      {R"({"$and": {"a": 1}})", R"({"a": 1})", "Expected array"},
      {R"({"$nor": [{"a": 1}, {"b": 2}]})", R"({"a": 3, "b": 4})", "true"},
      {R"({"$nor": [{"a": 1}, {"b": 2}]})", R"({"a": 3, "b": 2})", "false"},
      {R"({"a": {"$not": {"$gt": 1, "$lt": 10}}})", R"({"a": 20})", "false"},
      {R"({"a": {"$not": {"$gt": 5}}})", R"({})", "true"},
      {R"({"a": {"$not": 5}})", R"({"a": 1})", "false"},
      {R"({"a": {"$not": {"$bogus": 1}}})", R"({"a": 1})", "Unknown operator: $bogus"},
      // The first false entry ends the evaluation before a later error.
      {R"({"a": 2, "b": {"$bogus": 1}})", R"({"a": 1})", "false"},
  });
}

// For an array field, `$in` tests the elements: ["x", "a"] matches through "a", yet listing the
// whole array as a candidate does not match. A null candidate matches a stored null but not a
// missing field, whereas `$nin` holds for a missing field. The operand must be an array even when
// the field is absent, so that error does not depend on the document.
TEST(MatcherTest, InAndNin) {
  run_cases({
      {R"({"tags": {"$in": ["a", "z"]}})", R"({"tags": ["x", "a"]})", "true"},
      {R"({"tags": {"$in": [["x", "a"]]}})", R"({"tags": ["x", "a"]})", "false"},
      {R"({"a": {"$in": 5}})", R"({})", "Expected array"},
      {R"({"a": {"$nin": 5}})", R"({"a": 1})", "Expected array"},
      {R"({"a": {"$nin": [1]}})", R"({})", "true"},
      {R"({"a": {"$nin": [1]}})", R"({"a": 1.0})", "false"},
      {R"({"a": {"$in": []}})", R"({"a": 1})", "false"},
      {R"({"a": {"$in": [3, 1, 2]}})", R"({"a": {"$numberLong": "2"}})", "true"},
      {R"({"a": {"$in": [{"x": 1}, "s"]}})", R"({"a": {"y": 1}})", "false"},
      {R"({"a": {"$in": [{"x": 1}, "s"]}})", R"({"a": {"x": 1}})", "true"},
      {R"({"a": {"$in": [null]}})", R"({"a": null})", "true"},
      {R"({"a": {"$in": [null]}})", R"({})", "false"},
  });
}

// `$exists` with 0 still asks for presence; the boolean false is what asks for absence. `$type`
// takes a name or an integer code, where 16 is a 32-bit and 18 a 64-bit integer, and the double
// 16.0 matches nothing. `$size` looks at its operand only once the field is known to be an array:
// 2.0 is an error on [1, 2] but merely false on "xy".
TEST(MatcherTest, ExistsTypeSize) {
  run_cases({
      {R"({"a": {"$exists": 0}})", R"({"a": 1})", "true"},
      {R"({"a": {"$exists": false}})", R"({})", "true"},
      {R"({"a": {"$exists": false}})", R"({"a": null})", "false"},
      {R"({"a": {"$exists": true}})", R"({"a": null})", "true"},
      {R"({"a.1": {"$exists": true}})", R"({"a": [1, 2]})", "true"},
      {R"({"a": {"$type": "number"}})", R"({"a": {"$numberDecimal": "1"}})", "true"},
      {R"({"a": {"$type": "number"}})", R"({"a": 1.5})", "true"},
      {R"({"a": {"$type": 16}})", R"({"a": 1})", "true"},
      {R"({"a": {"$type": 16}})", R"({"a": {"$numberLong": "1"}})", "false"},
      {R"({"a": {"$type": {"$numberLong": "18"}}})", R"({"a": {"$numberLong": "1"}})", "true"},
      {R"({"a": {"$type": 16.0}})", R"({"a": 1})", "false"},
      {R"({"a": {"$type": "long"}})", R"({"a": 1})", "false"},
      {R"({"a": {"$type": 6}})", R"({"a": {"$undefined": true}})", "false"},
      {R"({"a": {"$type": "timestamp"}})", R"({"a": {"$timestamp": {"t": 1, "i": 1}}})", "false"},
      {R"({"a": {"$type": ["int", "string"]}})", R"({"a": 1})", "false"},
      {R"({"a": {"$type": "object"}})", R"({"a": {}})", "true"},
      {R"({"a": {"$size": 2}})", R"({"a": [1, 2]})", "true"},
      {R"({"a": {"$size": {"$numberLong": "2"}}})", R"({"a": [1, 2]})", "true"},
      {R"({"a": {"$size": -1}})", R"({"a": []})", "false"},
      {R"({"a": {"$size": 2.0}})", R"({"a": [1, 2]})", "$size requires number"},
      {R"({"a": {"$size": 2.0}})", R"({"a": "xy"})", "false"},
  });
}

// A non-string field is false before the pattern is examined, so the operand 5 is an error only
// against "x". Array elements are not searched. `$options` without `$regex` constrains nothing.
// With option x, spaces and the trailing comment drop out of the pattern, leaving "ab", which is
// found in "xaby". The lookahead row uses the raw string delimiter j because its text contains a
// closing parenthesis followed by a quote, which would end a plain raw string early.
TEST(MatcherTest, Regex) {
  run_cases({
      {R"({"a": {"$regex": 5}})", R"({})", "false"},
      {R"({"a": {"$regex": 5}})", R"({"a": 5})", "false"},
      {R"({"a": {"$regex": 5}})", R"({"a": "x"})", "$regex requires string pattern"},
      {R"({"a": {"$regex": "b"}})", R"({"a": "abc"})", "true"},
      {R"({"a": {"$regex": "^b"}})", R"({"a": "abc"})", "false"},
      {R"({"a": {"$regex": "b"}})", R"({"a": ["abc"]})", "false"},
      // Options are honoured, from $options and from a BSON regex alike.
      {R"({"a": {"$regex": "^ab", "$options": "i"}})", R"({"a": "ABC"})", "true"},
      {R"({"a": {"$regex": {"$regularExpression": {"pattern": "^ab", "options": "i"}}}})",
       R"({"a": "ABC"})", "true"},
      {R"({"a": {"$regex": "^b", "$options": "m"}})", R"({"a": "a\nbc"})", "true"},
      {R"({"a": {"$regex": "a.b", "$options": "s"}})", R"({"a": "a\nb"})", "true"},
      {R"({"a": {"$regex": "a.b"}})", R"({"a": "a\nb"})", "false"},
      {R"({"a": {"$regex": "a b # comment", "$options": "x"}})", R"({"a": "xaby"})", "true"},
      {R"({"a": {"$regex": "ÉCOLE", "$options": "i"}})", R"({"a": "une école"})", "true"},
      // Perl-only syntax runs on the fallback engine.
      {R"({"a": {"$regex": "(a)\\1"}})", R"({"a": "xaax"})", "true"},
      {R"j({"a": {"$regex": "foo(?!bar)"}})j", R"({"a": "foobar"})", "false"},
      {R"({"a": {"$options": "i"}})", R"({})", "true"},
      {R"({"a": {"$not": {"$regex": "^x", "$options": "i"}}})", R"({"a": "Xy"})", "false"},
  });
  auto bad = matches_filter(doc(R"({"a": "x"})"), doc(R"({"a": {"$regex": "("}})"));
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is compared, since what follows the colon is a description of the syntax error
  // and not part of what this test fixes.
  EXPECT_TRUE(bad.error().starts_with("invalid regex pattern '(': ")) << bad.error();
  // Only reported for string fields.
  EXPECT_EQ(outcome(doc(R"({"a": 1})"), doc(R"({"a": {"$regex": "("}})")), "false");
}

TEST(MatcherTest, CatastrophicPatternIsBounded) {
  // Forty letters can be split among the nested repeats in exponentially many ways, and the final
  // "!" makes every split fail at the end anchor. The backreference keeps the pattern off the
  // linear-time engine, so the backtracking limit has to stop the search. A match is impossible,
  // which is why a value, if there is one, must be false.
  std::string subject(40, 'a');
  subject += "!";
  auto r =
      matches_filter(Document{{"a", Value(subject)}}, doc(R"({"a": {"$regex": "^(a+)+\\1$"}})"));
  // Either answer within the backtracking limit, or the limit's error; never a hang.
  if (r) {
    EXPECT_FALSE(*r);
  }
}

// `$mod` truncates both sides to integers and keeps the sign of the dividend: 4.9 becomes 4 and
// leaves 1, -5 leaves -2, and a divisor of 0.5 becomes 0 and is refused. Its operand is checked
// even when the field is missing. The lowest 64-bit value with divisor -1 needs care, because that
// remainder overflows in C++. `$all` is stricter than equality: 1 does not match 1.0, and objects
// must agree in key order. `$elemMatch` needs one element to meet all conditions, so {"b": 2}
// satisfies both bounds where {"b": 5} does not.
TEST(MatcherTest, ModAllElemMatch) {
  run_cases({
      {R"({"a": {"$mod": [3, 1]}})", R"({"a": 4})", "true"},
      {R"({"a": {"$mod": [3, 1]}})", R"({"a": 4.9})", "true"},
      {R"({"a": {"$mod": [3, 1]}})", R"({"a": -2})", "false"},
      {R"({"a": {"$mod": [3, -2]}})", R"({"a": -5})", "true"},
      {R"({"a": {"$mod": [0.5, 0]}})", R"({"a": 4})", "$mod divisor cannot be zero"},
      {R"({"a": {"$mod": [3]}})", R"({})", "$mod requires a 2-element array [divisor, remainder]"},
      {R"({"a": {"$mod": ["3", 1]}})", R"({})", "$mod divisor must be numeric"},
      {R"({"a": {"$mod": [3, "1"]}})", R"({})", "$mod remainder must be numeric"},
      {R"({"a": {"$mod": [-1, 0]}})", R"({"a": {"$numberLong": "-9223372036854775808"}})", "true"},
      {R"({"a": {"$mod": [3, 0]}})", R"({"a": "3"})", "false"},
      // Doubles convert by truncation, saturating, NaN becoming 0.
      {R"({"a": {"$mod": [{"$numberDouble": "NaN"}, 0]}})", R"({"a": 1})",
       "$mod divisor cannot be zero"},
      {R"({"a": {"$mod": [3, 1]}})", R"({"a": 1e30})", "true"},     // INT64_MAX % 3 == 1
      {R"({"a": {"$mod": [3, -1]}})", R"({"a": -1e30})", "false"},  // INT64_MIN % 3 == -2
      {R"({"a": {"$mod": [3, -2]}})", R"({"a": -1e30})", "true"},
      {R"({"a": {"$all": []}})", R"({"a": []})", "true"},
      {R"({"a": {"$all": []}})", R"({"a": 1})", "false"},
      {R"({"a": {"$all": [1]}})", R"({"a": [1.0]})", "false"},
      {R"({"a": {"$all": [1, 2]}})", R"({"a": [2, 3, 1]})", "true"},
      {R"({"a": {"$all": [{"x": 1, "y": 2}]}})", R"({"a": [{"y": 2, "x": 1}]})", "false"},
      {R"({"a": {"$all": 1}})", R"({"a": [1]})", "Expected array"},
      {R"({"a": {"$all": 1}})", R"({"a": 1})", "false"},
      {R"({"a": {"$elemMatch": {"b": 1}}})", R"({"a": [{"b": 1}]})", "true"},
      {R"({"a": {"$elemMatch": {"b": 1}}})", R"({"a": [1, {"b": 2}]})", "false"},
      {R"({"a": {"$elemMatch": {"$gt": 5}}})", R"({"a": [{"b": 9}]})", "false"},
      {R"({"a": {"$elemMatch": {"b": {"$gt": 1, "$lt": 3}}}})", R"({"a": [{"b": 5}, {"b": 2}]})",
       "true"},
      {R"({"a": {"$elemMatch": 1}})", R"({"a": []})", "$elemMatch requires object"},
      {R"({"a": {"$elemMatch": {"b": {"$bad": 1}}}})", R"({"a": [{"b": 1}]})",
       "Unknown operator: $bad"},
  });
}

// Positions 1 and 5 make the mask 2 + 32 = 34, so 34 has all bits set, 34.7 truncates to it, and 2
// lacks bit 5. Positions must be integers from 0 to 63; 99999999999 is reported in full rather
// than narrowed first. As with `$size`, a field of the wrong type is false before a bad operand is
// noticed. An empty position list holds for `$bitsAllClear`.
TEST(MatcherTest, BitOperators) {
  run_cases({
      {R"({"a": {"$bitsAllSet": [1, 5]}})", R"({"a": 34})", "true"},
      {R"({"a": {"$bitsAllSet": [1, 5]}})", R"({"a": 34.7})", "true"},
      {R"({"a": {"$bitsAllSet": [1, 5]}})", R"({"a": 2})", "false"},
      {R"({"a": {"$bitsAllSet": 34}})", R"({"a": 35})", "true"},
      {R"({"a": {"$bitsAnySet": [64]}})", R"({"a": 1})", "$bits position out of range: 64"},
      {R"({"a": {"$bitsAnySet": [-1]}})", R"({"a": 1})", "$bits position out of range: -1"},
      {R"({"a": {"$bitsAnySet": [1.0]}})", R"({"a": 1})",
       "$bits position must be a non-negative integer"},
      {R"({"a": {"$bitsAnySet": "x"}})", R"({"a": 1})",
       "$bits requires a numeric bitmask or array of bit positions"},
      {R"({"a": {"$bitsAnySet": [64]}})", R"({"a": "1"})", "false"},
      {R"({"a": {"$bitsAllClear": []}})", R"({"a": 7})", "true"},
      {R"({"a": {"$bitsAllClear": [0]}})", R"({"a": 6})", "true"},
      {R"({"a": {"$bitsAnyClear": [0, 1]}})", R"({"a": 1})", "true"},
      {R"({"a": {"$bitsAnyClear": [0, 1]}})", R"({"a": 3})", "false"},
      {R"({"a": {"$bitsAllSet": [63]}})", R"({"a": -1})", "true"},
      {R"({"a": {"$bitsAnySet": [{"$numberLong": "99999999999"}]}})", R"({"a": 1})",
       "$bits position out of range: 99999999999"},
      // A Double mask is truncated and saturates: 1e30 is every bit but the sign bit.
      {R"({"a": {"$bitsAllSet": 1e30}})", R"({"a": {"$numberLong": "9223372036854775807"}})",
       "true"},
      {R"({"a": {"$bitsAnySet": 1e30}})", R"({"a": {"$numberLong": "-9223372036854775808"}})",
       "false"},
  });
}

// The search text is split at spaces and each token must occur, ignoring case, somewhere in the
// document's strings, nested ones included. "apple" is found inside "APPLESAUCE" and "pie" in the
// array, while "tart" is nowhere, so the second row fails. A blank search has no tokens and
// matches. Field names are not searched, so "title" misses a document that has only a field of
// that name.
TEST(MatcherTest, TextSearchIsSubstringOfAllStrings) {
  run_cases({
      {R"({"$text": {"$search": "Apple pie"}})",
       R"({"title": "APPLESAUCE", "notes": ["pie dish"]})", "true"},
      {R"({"$text": {"$search": "apple tart"}})",
       R"({"title": "APPLESAUCE", "notes": ["pie dish"]})", "false"},
      {R"({"$text": "  "})", R"({"a": 1})", "true"},
      {R"({"$text": 5})", R"({})", "$text requires a document with $search"},
      {R"({"$text": {"$language": "en"}})", R"({})", "$text requires $search"},
      {R"({"$text": {"$search": 1}})", R"({})", "$text.$search must be a string"},
      {R"({"$text": "title"})", R"({"title": "x"})", "false"},
      {R"({"$text": "ÉCOLE straße"})", R"({"a": {"b": "l'école"}, "c": "STRASSE Straße"})", "true"},
      // Strings are joined with a space, so a token can span two of them.
      {R"({"$text": "ab cd"})", R"({"x": "ab", "y": "cd"})", "true"},
      {R"({"$text": "\"quoted phrase\""})", R"({"x": "a \"quoted phrase\""})", "true"},
  });
}

// The expression's value decides: an empty string, zero and null are false, but an empty array and
// an empty object are true. "$a" stands for the field's value, so the same filter changes its
// answer between `a` = 0 and `a` = 3.
TEST(MatcherTest, ExprUsesTruthiness) {
  run_cases({
      {R"({"$expr": ""})", R"({})", "false"},
      {R"({"$expr": 0})", R"({})", "false"},
      {R"({"$expr": 0.0})", R"({})", "false"},
      {R"({"$expr": null})", R"({})", "false"},
      {R"({"$expr": "x"})", R"({})", "true"},
      {R"({"$expr": []})", R"({})", "true"},
      {R"({"$expr": {}})", R"({})", "true"},
      {R"({"$expr": "$a"})", R"({"a": 0})", "false"},
      {R"({"$expr": "$a"})", R"({"a": 3})", "true"},
  });
  // NaN is neither zero nor null, so it counts as true.
  Document nan_expr{{"$expr", Value(std::numeric_limits<double>::quiet_NaN())}};
  EXPECT_EQ(outcome(Document{}, nan_expr), "true");
  auto r = matches_filter(Document{}, doc(R"({"$expr": {"$noSuchOperator": 1}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("$noSuchOperator"), std::string::npos) << r.error();
}

// One compiled object serves three documents, so no state from a match may leak into the next. The
// second document fails on `a` and the third on the anchored pattern for `b`.
TEST(MatcherTest, CompiledFilterIsReusable) {
  CompiledFilter f =
      CompiledFilter::compile(doc(R"({"a": {"$in": [1, 2]}, "b": {"$regex": "^x"}})"));
  EXPECT_TRUE(*f.matches(doc(R"({"a": 1, "b": "xy"})")));
  EXPECT_FALSE(*f.matches(doc(R"({"a": 3, "b": "xy"})")));
  EXPECT_FALSE(*f.matches(doc(R"({"a": 2, "b": "yx"})")));
  // A default-constructed filter has no conditions and therefore matches.
  EXPECT_TRUE(*CompiledFilter().matches(doc(R"({"z": 1})")));
}

TEST(MatcherTest, DeepNestingIsAnErrorNotACrash) {
  Document filter = doc(R"({"a": 1})");
  // Each pass wraps the previous filter in another `$and`, giving 300 levels against a limit of
  // 200. The innermost condition does match the document, so without the limit the answer would be
  // true rather than an error.
  for (int i = 0; i < 300; ++i) filter = Document{{"$and", bson::Array{Value(filter)}}};
  auto r = matches_filter(doc(R"({"a": 1})"), filter);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "query filter nesting exceeds the maximum depth of 200");
}

TEST(SetPathValueTest, CreatesAndReplacesIntermediates) {
  struct PathCase {
    const char* before;
    const char* path;
    const char* after;
  };
  // A scalar or array standing in the way is replaced by a document. Writing "a.0" to [1, 2]
  // therefore creates a key "0" and drops the array, unlike reading, where digits index into it.
  // An existing document is kept with its other fields, and the empty segment in "a..b" becomes a
  // field with an empty name.
  const PathCase cases[] = {
      {R"({"a": 5})", "a.b", R"({"a": {"b": 1}})"},
      {R"({"a": [1, 2]})", "a.0", R"({"a": {"0": 1}})"},
      {R"({})", "x.y.z", R"({"x": {"y": {"z": 1}}})"},
      {R"({"a": 0, "b": 0})", "a", R"({"a": 1, "b": 0})"},
      {R"({"a": {"c": 0}})", "a.b", R"({"a": {"c": 0, "b": 1}})"},
      {R"({})", "a..b", R"({"a": {"": {"b": 1}}})"},
  };
  for (const PathCase& c : cases) {
    Document d = doc(c.before);
    set_path_value(d, c.path, Value(1));
    EXPECT_EQ(d, doc(c.after)) << c.before << " " << c.path;
  }
}

// Under $not, $options still belongs to its $regex: the negation is of the pattern with its flags.
TEST(MatcherTest, NotRegexHonoursOptions) {
  // "ABC" matches "^ab" once case is ignored, so the negation is false; "xab" fails the anchor, so
  // it is true. The swapped rows show that `$options` may come before `$regex`. With option s the
  // dot also takes the newline in "a\nc", which makes that pattern match and its negation false.
  run_cases({
      {R"({"s": {"$not": {"$regex": "^ab", "$options": "i"}}})", R"({"s": "ABC"})", "false"},
      {R"({"s": {"$not": {"$regex": "^ab", "$options": "i"}}})", R"({"s": "xab"})", "true"},
      {R"({"s": {"$not": {"$options": "i", "$regex": "^ab"}}})", R"({"s": "Abc"})", "false"},
      {R"({"s": {"$not": {"$options": "i", "$regex": "^ab"}}})", R"({"s": "b"})", "true"},
      {R"({"s": {"$not": {"$regex": {"$regularExpression": {"pattern": "^ab", "options": "i"}}}}})",
       R"({"s": "ABx"})", "false"},
      {R"({"s": {"$not": {"$regex": "^a.c$", "$options": "s"}}})", R"({"s": "a\nc"})", "false"},
      // A field that is not a string never matches $regex, so its negation holds.
      {R"({"s": {"$not": {"$regex": "^ab", "$options": "i"}}})", R"({"s": 5})", "true"},
      {R"({"s": {"$not": {"$regex": "^ab", "$options": "i"}}})", R"({})", "true"},
  });
}

}  // namespace
}  // namespace nimbat::engine

namespace nimbat::engine {
namespace {

// Matching only the fields a filter names must give what matching the whole document gives,
// errors included; filters that may read any field name none.
TEST(MatcherTest, DecidingFieldsMatchAsTheWholeDocument) {
  struct FieldsCase {
    const char* filter;
    // Top-level names in order of first use, without repeats. An empty list means that no field
    // matters, as for the filter {}; nullopt means that the whole document has to be read.
    std::optional<std::vector<std::string>> fields;
  };
  using Fields = std::vector<std::string>;
  // Dotted paths shrink to their first segment, so "a.b.0" and "a.c" give a single "a", and
  // `$comment` adds nothing. Names are collected through nested logical lists, in the order met. A
  // malformed list yields nullopt, but an unknown operator still names its field, since matching
  // on that field alone must produce the same error.
  const std::vector<FieldsCase> cases = {
      {R"({})", Fields{}},
      {R"({"a": 5, "$comment": "c"})", Fields{"a"}},
      {R"({"a.b.0": 1, "a.c": {"$exists": false}})", Fields{"a"}},
      {R"({"b": {"$ne": null}, "$or": [{"a": 1}, {"c": {"$gt": 2}}]})", Fields{"b", "a", "c"}},
      {R"({"$nor": [{"$and": [{"d": 1}, {"a": {"$in": [1, 2]}}]}]})", Fields{"d", "a"}},
      {R"({"a": {"$not": {"$bogus": 1}}})", Fields{"a"}},
      {R"({"a": 1, "$expr": {"$eq": ["$b", 2]}})", std::nullopt},
      {R"({"$text": {"$search": "x"}})", std::nullopt},
      {R"({"$where": "x"})", std::nullopt},
      {R"({"$or": [{"a": 1}, 5]})", std::nullopt},
      {R"({"$and": {"a": 1}})", std::nullopt},
  };
  // Chosen to catch a partial read that goes astray: fields to skip before the wanted one, an "a"
  // buried inside "z" that is not the top-level "a", and a document with two "a" fields, 2 and
  // then 5, where both ways of reading must settle on the same answer.
  const std::vector<const char*> documents = {
      R"({})",
      R"({"a": 5, "b": null, "c": 3, "d": 1})",
      R"({"x": [1, 2], "a": {"b": [1], "c": 0}, "b": "s"})",
      R"({"d": 1, "a": 2, "a": 5, "c": {"$numberDecimal": "2.5"}})",
      R"({"z": {"deep": [{"a": 1}]}, "a": [5], "c": 2})",
      R"({"b": 1, "a": 1, "d": 1})",
  };
  for (const FieldsCase& c : cases) {
    const Document filter = doc(c.filter);
    const auto fields = fields_deciding_match(filter);
    EXPECT_EQ(fields, c.fields) << c.filter;
    // Without a field list there is no partial read to compare.
    if (!fields) continue;
    for (const char* text : documents) {
      const Document whole = doc(text);
      auto bytes = document_to_bytes(whole);
      ASSERT_TRUE(bytes) << text;
      // Decodes just the named fields from the encoded bytes, so the comparison covers field
      // selection as well as the list of names.
      auto part = document_fields_from_bytes(*bytes, FieldSelection(*fields));
      ASSERT_TRUE(part) << text;
      // Comparing outcome strings rather than booleans also requires the error texts to agree.
      EXPECT_EQ(outcome(*part, filter), outcome(whole, filter)) << c.filter << " on " << text;
    }
  }
}

}  // namespace
}  // namespace nimbat::engine
