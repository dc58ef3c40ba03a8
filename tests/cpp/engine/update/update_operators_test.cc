/*
 * Runs update documents against small in-memory documents and compares the result, or the text of
 * the refusal, with what each case expects. Most tests feed a table of JSON triples to run_cases,
 * which goes through outcome: parse, apply with apply_update_document, print as canonical Extended
 * JSON. Both sides are printed the same way, so a case fails on a changed number type or field
 * order as well as on a changed value. Tests that need the error's size flag, an array's length,
 * the clock or values built in code call apply_update_document or inc_value themselves. No state
 * passes from one case to the next, as each parses or builds its own document.
 */
#include "engine/update/update_operators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "bson/extjson.h"
#include "engine/test_support.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;

// `want` is the document after the update (canonical Extended JSON, so types show), or
// "error: <text>".
struct Case {
  // Relaxed JSON: a plain 1 is read as Int32 and 1.0 as Double. A case that needs a small number
  // as Int64 has to spell it with $numberLong, or it tests the Int32 path instead.
  const char* before;
  const char* update;
  const char* want;
};

// Applies `update` to a fresh parse of `before` and turns either result into one string, so a
// refusal and a document can stand in the same column of a table. `upsert_insert` is false unless
// given, which is what makes $setOnInsert do nothing in the table cases.
std::string outcome(const char* before, const char* update, bool upsert_insert = false) {
  Document d = doc(before);
  auto r = apply_update_document(d, doc(update), upsert_insert);
  // On a refusal only the text is returned; what the document looks like at that point is not part
  // of the result.
  if (!r) return "error: " + r.error().text;
  // This fallback differs from the "?" in canonical on purpose of comparison: if neither side
  // could be printed, the two strings would still be unequal and the case would fail rather than
  // pass.
  return bson::to_extjson(d).value_or("<unprintable>");
}

// Brings an expected document to the spelling outcome produces, by parsing and printing it again.
// Tables can then write {"n": 1} and still demand an Int32, since the canonical form names the
// type.
std::string canonical(const char* json) { return bson::to_extjson(doc(json)).value_or("?"); }

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // An expected refusal is compared word for word, so it must not go through the JSON parser;
    // everything else is normalised first. The "error: " prefix is the only mark that tells the
    // two apart, and outcome puts the same prefix on its errors.
    std::string want = std::string_view(c.want).starts_with("error: ") ? c.want : canonical(c.want);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it. The update
    // and the starting document are printed because all rows share this source line.
    EXPECT_EQ(outcome(c.before, c.update), want) << c.update << " on " << c.before;
  }
}

// Every top-level key has to be a known operator, and one bad key refuses the update even when a
// valid $set stands before it, as the "b" and "$foo" rows show. An update with no keys at all is
// accepted and changes nothing.
TEST(UpdateOperatorsTest, KeysOrderAndSet) {
  // The path rows show how far each operator goes to reach its target. $set replaces a scalar in
  // the way, so "a.b" on {"a": 5} gives {"a": {"b": 1}}. $unset ignores a path that is not there
  // and does not step into arrays, so "a.0.b" leaves the element whole. A replaced field keeps its
  // place, while a new one goes to the end.
  run_cases({
      {R"({"a": 0})", R"({"a": 1})",
       "error: Update keys must be operators starting with $, found: a"},
      {R"({"a": 0})", R"({"$set": {"a": 1}, "b": 2})",
       "error: Update keys must be operators starting with $, found: b"},
      {R"({"a": 0})", R"({"$set": 5})", "error: $set must be a document"},
      {R"({"a": 0})", R"({})", R"({"a": 0})"},
      {R"({"a": 0})", R"({"$set": {"a": 1}, "$foo": {"a": 1}})",
       "error: Unknown modifier: $foo. Expected a valid update modifier or pipeline-style update "
       "specified as an array"},
      // Fixed order: $set runs before $inc whatever the order in the update.
      {R"({})", R"({"$inc": {"n": 1}, "$set": {"n": 5}})", R"({"n": 6})"},
      {R"({"a": 5})", R"({"$set": {"a.b": 1}})", R"({"a": {"b": 1}})"},
      {R"({"a": 1, "b": 2})", R"({"$set": {"a": 3, "c": 4}})", R"({"a": 3, "b": 2, "c": 4})"},
      {R"({"a": {"b": 1, "c": 2}})", R"({"$unset": {"a.b": "", "x.y": 1}})", R"({"a": {"c": 2}})"},
      {R"({"a": [{"b": 1}]})", R"({"$unset": {"a.0.b": 1}})", R"({"a": [{"b": 1}]})"},
      {R"({})", R"({"$setOnInsert": {"a": 1}})", R"({})"},
  });
  // The same update as the last row, now as the insert of an upsert: the flag alone decides
  // whether $setOnInsert writes.
  EXPECT_EQ(outcome(R"({})", R"({"$setOnInsert": {"a": 1}})", true), canonical(R"({"a": 1})"));
}

// A position on an array addresses that element, for every operator that writes; an array is
// never turned into a document (its elements would be lost).
TEST(UpdateOperatorsTest, WritesStepIntoArraysByPosition) {
  // A position past the end pads with Null up to it: "x.5" on [1, 2] fills positions 2 to 4 and
  // writes 9 at 5, while "x.2" equals the length and appends without padding. Whether "5" is a
  // position or a field name depends on the container, so on {"x": {"5": 1}} it overwrites the
  // field. A scalar element in the middle of a path, such as the 7 at "x.1.q", is replaced by a
  // document.
  run_cases({
      {R"({"x": [1, 2]})", R"({"$set": {"x.1": 9}})", R"({"x": [1, 9]})"},
      {R"({"x": [1, 2]})", R"({"$set": {"x.5": 9}})", R"({"x": [1, 2, null, null, null, 9]})"},
      {R"({"x": [1, 2]})", R"({"$set": {"x.2": 9}})", R"({"x": [1, 2, 9]})"},
      {R"({"x": [{"q": 1}, 7]})", R"({"$set": {"x.0.q": 2, "x.1.q": 3}})",
       R"({"x": [{"q": 2}, {"q": 3}]})"},
      {R"({"x": []})", R"({"$set": {"x.1.q": 1}})", R"({"x": [null, {"q": 1}]})"},
      {R"({"x": [[1], [2]]})", R"({"$set": {"x.1.0": 5}})", R"({"x": [[1], [5]]})"},
      {R"({"x": {"5": 1}})", R"({"$set": {"x.5": 9}})", R"({"x": {"5": 9}})"},
      {R"({"x": [1, 2]})", R"({"$inc": {"x.1": 5}})", R"({"x": [1, 7]})"},
      {R"({"x": [1, 2]})", R"({"$mul": {"x.0": 3}, "$max": {"x.1": 8}})", R"({"x": [3, 8]})"},
      {R"({"x": [[1], 2]})", R"({"$push": {"x.0": 5}, "$pop": {"x.0": -1}})", R"({"x": [[5], 2]})"},
      {R"({"x": [1]})", R"({"$addToSet": {"x.1": 5}})", R"({"x": [1, [5]]})"},
      {R"({"x": [[1, 2]]})", R"({"$pull": {"x.0": 1}})", R"({"x": [[2]]})"},
      {R"({"x": [1, 2]})", R"({"$set": {"x.q": 9}})",
       "error: cannot write field 'q' of path 'x.q' into an array"},
      {R"({"x": [1, 2]})", R"({"$inc": {"x.q.r": 1}})",
       "error: cannot write field 'q' of path 'x.q.r' into an array"},
      {R"({"x": [1]})", R"({"$set": {"x.1048578": 0}})",
       "error: array position 1048578 of path 'x.1048578' is too far past the end of the array"},
  });
  // The padding limit counts the elements added, so the largest allowed write stays small.
  Document d = doc(R"({"x": [1]})");
  // From length 1, position 1048577 needs Nulls at 1 to 1048576, exactly 2^20 of them, which is
  // still allowed. Position 1048578, refused in the table above, would need one more.
  ASSERT_TRUE(apply_update_document(d, doc(R"({"$set": {"x.1048577": 0}})"), false));
  // One original element, 2^20 Nulls and the written value: 1 + 1048576 + 1.
  EXPECT_EQ(d.get("x")->as_array()->size(), 1048578u);
}

// Each write may pad by up to 2^20 elements, but the writes of one update add up: padding stops,
// with the size limit's refusal, once an array or the update's padding outgrows any document
// within the limit. The Nulls at positions [0, 2^20) take 8326074 bytes, those at
// [2^20, 2^21) 9437184 bytes.
TEST(UpdateOperatorsTest, PaddingOfOneUpdateIsBoundedByTheDocumentLimit) {
  // In the first row the limit is met by one array: 8326074 bytes of Nulls, 13 for the Int32 at
  // 1048576, 9437175 for the next 1048575 Nulls and 5 for the array's own framing make 17763267.
  // In the third no single array is too large, but three paddings of 8326074 bytes sum to
  // 24978222. Two of them come to 16652148, below 16777216, so the last row applies.
  const struct {
    const char* before;
    const char* update;
    const char* want;  // the error, or null when the update applies
  } cases[] = {
      {R"({"x": []})", R"({"$set": {"x.1048576": 0, "x.2097152": 0}})",
       "Document too large: 17763267 bytes, the limit is 16777216 bytes"},
      {R"({"x": [1]})", R"({"$push": {"x.1048577": 0, "x.2097153": 0}})",
       "Document too large: 17763276 bytes, the limit is 16777216 bytes"},
      {R"({"a": [], "b": [], "c": []})",
       R"({"$set": {"a.1048576": 0, "b.1048576": 0, "c.1048576": 0}})",
       "Document too large: 24978222 bytes, the limit is 16777216 bytes"},
      {R"({"a": [], "b": []})", R"({"$set": {"a.1048576": 0, "b.1048576": 0}})", nullptr},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, so padding left by one update cannot count towards the next.
    Document d = doc(c.before);
    auto r = apply_update_document(d, doc(c.update), false);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.update;
      // There is no error to look at when the update applies, so the checks below are skipped.
      continue;
    }
    // ASSERT, because the next lines read the error, which exists only when the update was
    // refused.
    ASSERT_FALSE(r) << c.update;
    EXPECT_EQ(r.error().text, c.want) << c.update;
    // The flag lets a caller tell the size limit from other refusals without matching on the text.
    EXPECT_TRUE(r.error().document_too_large) << c.update;
  }
  // Other refusals are update errors, not the size limit.
  Document d = doc(R"({"x": [1]})");
  auto r = apply_update_document(d, doc(R"({"$set": {"x.q": 9}})"), false);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().document_too_large);
}

// Positional segments have nothing to resolve them with here: refused, never written as literal
// field names.
TEST(UpdateOperatorsTest, PositionalPathsAreRefused) {
  // The list takes each form of segment, last in the path and in the middle ("x.$[e].y"), through
  // several operators. $rename appears twice because it holds two paths, and both the source and
  // the target have to be checked.
  for (const char* update :
       {R"({"$set": {"x.$[e]": 0}})", R"({"$set": {"x.$[]": 0}})", R"({"$inc": {"x.$": 1}})",
        R"({"$set": {"x.$[e].y": 0}})", R"({"$unset": {"x.$[]": 1}})", R"({"$push": {"x.$": 1}})",
        R"({"$rename": {"a": "x.$"}})", R"({"$rename": {"x.$[]": "b"}})"}) {
    // Only the beginning is compared: the message goes on with the path inside the quote, which
    // differs from one update to the next.
    EXPECT_TRUE(outcome(R"({"a": 1, "x": [1, 2, 3]})", update)
                    .starts_with("error: positional path segments ($, $[] and $[<identifier>]) "
                                 "and array filters are not supported in update paths: '"))
        << update;
  }
  // A field whose name merely contains "$" is an ordinary field.
  EXPECT_EQ(outcome(R"({})", R"({"$set": {"a$b.c$": 1}})"), canonical(R"({"a$b": {"c$": 1}})"));
}

TEST(UpdateOperatorsTest, IncMulMinMax) {
  // The result type follows both operands. Int32 widens to Int64 only when the value no longer
  // fits, so 2147483647 + 1 becomes a Long; a Double on either side gives a Double, even for 2 +
  // 1.0. On a missing field $inc writes its operand, $mul writes 0, and $min and $max write the
  // value given. $min and $max replace only on a strict difference, so $max of 3.0 keeps the Int32
  // 3, and $min of 0 leaves the string "s" alone.
  run_cases({
      {R"({})", R"({"$inc": {"n": 1}})", R"({"n": 1})"},
      {R"({})", R"({"$inc": {"n": 1.5}})", R"({"n": 1.5})"},
      {R"({"n": 2147483647})", R"({"$inc": {"n": 1}})", R"({"n": {"$numberLong": "2147483648"}})"},
      {R"({"n": -2147483648})", R"({"$inc": {"n": -1}})",
       R"({"n": {"$numberLong": "-2147483649"}})"},
      {R"({"n": {"$numberLong": "10"}})", R"({"$inc": {"n": 0.5}})", R"({"n": 10.5})"},
      {R"({"n": {"$numberLong": "10"}})", R"({"$inc": {"n": 1}})",
       R"({"n": {"$numberLong": "11"}})"},
      {R"({"n": {"$numberLong": "9223372036854775807"}})", R"({"$inc": {"n": 1e19}})",
       R"({"n": 1.9223372036854776e19})"},
      {R"({"n": 2})", R"({"$inc": {"n": 1.0}})", R"({"n": 3.0})"},
      {R"({"n": 2.5})", R"({"$inc": {"n": 1}})", R"({"n": 3.5})"},
      {R"({"n": "x"})", R"({"$inc": {"n": 1}})",
       R"(error: Cannot apply numeric operation to non-numeric field: String("x"))"},
      {R"({"n": 1})", R"({"$inc": {"n": "1"}})",
       R"(error: $inc value must be numeric, got: String("1"))"},
      {R"({})", R"({"$mul": {"n": 3}})", R"({"n": 0})"},
      {R"({"n": 2})", R"({"$mul": {"n": 1.5}})", R"({"n": 3.0})"},
      {R"({"n": 2})", R"({"$mul": {"n": 1.25}})", R"({"n": 2.5})"},
      {R"({"n": true})", R"({"$mul": {"n": 2}})",
       "error: Cannot apply $mul to non-numeric field: Boolean(true)"},
      {R"({"n": 1})", R"({"$mul": {"n": null}})", "error: $mul value must be numeric, got: Null"},
      {R"({"n": "s"})", R"({"$min": {"n": 0}})", R"({"n": "s"})"},
      {R"({})", R"({"$min": {"n": 0}})", R"({"n": 0})"},
      {R"({})", R"({"$max": {"n": "s"}})", R"({"n": "s"})"},
      {R"({"n": 3})", R"({"$min": {"n": 2.5}})", R"({"n": 2.5})"},
      {R"({"n": 3})", R"({"$min": {"n": 4}})", R"({"n": 3})"},
      {R"({"n": 3})", R"({"$max": {"n": {"$numberLong": "4"}}})", R"({"n": {"$numberLong": "4"}})"},
      {R"({"n": 3})", R"({"$max": {"n": 3.0}})", R"({"n": 3})"},
  });
}

TEST(UpdateOperatorsTest, CurrentDateAndRename) {
  Document d = doc(R"({"a": 1})");
  // Read before the update, and in milliseconds like the stored value, so the clock's finer digits
  // cannot make the later time look earlier.
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_TRUE(
      apply_update_document(d, doc(R"({"$currentDate": {"t": {"$type": "timestamp"}}})"), false));
  const Value* t = d.get("t");
  // The field is checked for presence and type before it is read. It is a DateTime although the
  // update asked for "timestamp".
  ASSERT_TRUE(t && t->is<bson::DateTime>());
  // Equality is allowed because both readings can fall in the same millisecond.
  EXPECT_GE(t->as<bson::DateTime>().millis, before);
  // A rename removes the source and then sets the target, so the moved field ends up last: {"a":
  // 1, "c": 2} becomes {"c": 2, "b": 1}. A missing source is normally a no-op, yet a target under
  // _id is refused even then, as the row with "q" shows. Moving "a.x" leaves the emptied "a"
  // behind and creates "b". An array can be moved whole; only its elements cannot be an end of the
  // rename.
  run_cases({
      {R"({"a": 1, "c": 2})", R"({"$rename": {"a": "b"}})", R"({"c": 2, "b": 1})"},
      {R"({"c": 2})", R"({"$rename": {"a": "b"}})", R"({"c": 2})"},
      {R"({"a": 1})", R"({"$rename": {"a": 1}})",
       "error: $rename target must be a string, got: Int32(1)"},
      {R"({"a": {"x": 1}})", R"({"$rename": {"a.x": "b.y"}})", R"({"a": {}, "b": {"y": 1}})"},
      // `_id` at either end, and array elements (which removal cannot reach) are refused.
      {R"({"_id": 3, "z": 7})", R"({"$rename": {"z": "_id"}})",
       "error: Performing an update on the path '_id' would modify the immutable field '_id'"},
      {R"({"_id": 3})", R"({"$rename": {"q": "_id.x"}})",
       "error: Performing an update on the path '_id' would modify the immutable field '_id'"},
      {R"({"_id": 3})", R"({"$rename": {"_id": "z"}})",
       "error: Performing an update on the path '_id' would modify the immutable field '_id'"},
      {R"({"a": [1, 2]})", R"({"$rename": {"a.0": "b"}})",
       "error: The source field for $rename may not be an array element: 'a.0'"},
      {R"({"a": 1, "b": [5]})", R"({"$rename": {"a": "b.0"}})",
       "error: The destination field for $rename may not be an array element: 'b.0'"},
      {R"({"a": [1, 2], "c": 0})", R"({"$rename": {"a": "b"}})", R"({"c": 0, "b": [1, 2]})"},
  });
}

// $push inserts, then sorts, then slices, in whatever order the modifiers are written: [3] with 5
// and 1 becomes [3, 5, 1], sorted [1, 3, 5], and a $slice of -2 keeps [3, 5]. A negative $position
// counts from the end, so -1 puts 3 before the last element of [1, 2]; positions beyond either end
// are clamped to it. The sort is stable and treats a missing key as lowest, which is why "a" stays
// before "d" and "b" comes last in the descending row.
TEST(UpdateOperatorsTest, AddToSetPushPullPop) {
  // $addToSet and $pull match by equality of kind and value: 1.0 joins a set holding 1, and
  // pulling 2 leaves the Int64 2. $pull takes {"$gte": 6} as a value to look for, not as a
  // condition, so nothing is removed. Modifiers count only beside an $each that is an array;
  // otherwise the whole document is added as one element. $pull on a non-array field changes
  // nothing, and $pop on an empty array succeeds without looking at its direction.
  run_cases({
      {R"({"tags": ["x"]})", R"({"$addToSet": {"tags": "x"}})", R"({"tags": ["x"]})"},
      {R"({"tags": []})", R"({"$addToSet": {"tags": {"$each": ["y", "y", "z"]}}})",
       R"({"tags": ["y", "z"]})"},
      {R"({})", R"({"$addToSet": {"tags": 1}})", R"({"tags": [1]})"},
      {R"({"tags": [1]})", R"({"$addToSet": {"tags": 1.0}})", R"({"tags": [1, 1.0]})"},
      {R"({"tags": [{"a": 1, "b": 2}]})", R"({"$addToSet": {"tags": {"b": 2, "a": 1}}})",
       R"({"tags": [{"a": 1, "b": 2}]})"},
      {R"({"tags": "x"})", R"({"$addToSet": {"tags": "y"}})",
       R"(error: Cannot apply $addToSet to non-array field: String("x"))"},
      {R"({"a": [1, 2]})", R"({"$push": {"a": {"$each": [3], "$position": -1}}})",
       R"({"a": [1, 3, 2]})"},
      {R"({"a": [1, 2]})", R"({"$push": {"a": {"$each": [3, 4], "$position": 0}}})",
       R"({"a": [3, 4, 1, 2]})"},
      {R"({"a": [1, 2]})", R"({"$push": {"a": {"$each": [3], "$position": 99}}})",
       R"({"a": [1, 2, 3]})"},
      {R"({"a": [1, 2]})", R"({"$push": {"a": {"$each": [3], "$position": -99}}})",
       R"({"a": [3, 1, 2]})"},
      {R"({"a": [3]})", R"({"$push": {"a": {"$each": [5, 1], "$sort": 1, "$slice": -2}}})",
       R"({"a": [3, 5]})"},
      {R"({"a": [3]})", R"({"$push": {"a": {"$slice": 2, "$each": [5, 1], "$sort": -1}}})",
       R"({"a": [5, 3]})"},
      {R"({"a": [3]})", R"({"$push": {"a": {"$each": [5], "$slice": 0}}})", R"({"a": []})"},
      {R"({"a": [3]})", R"({"$push": {"a": {"$each": [5], "$slice": -9}}})", R"({"a": [3, 5]})"},
      // The extreme counts keep everything (no negation of the smallest Int64).
      {R"({"a": [3]})",
       R"({"$push": {"a": {"$each": [5], "$slice": {"$numberLong": "-9223372036854775808"}}}})",
       R"({"a": [3, 5]})"},
      {R"({"a": [3]})",
       R"({"$push": {"a": {"$each": [5], "$slice": {"$numberLong": "9223372036854775807"}}}})",
       R"({"a": [3, 5]})"},
      {R"({"a": [3]})",
       R"({"$push": {"a": {"$each": [5], "$position": {"$numberLong": "-9223372036854775808"}}}})",
       R"({"a": [5, 3]})"},
      // A $position that is not an integer appends; a $sort of 0 sorts ascending.
      {R"({"a": [1, 2]})", R"({"$push": {"a": {"$each": [3], "$position": 0.0}}})",
       R"({"a": [1, 2, 3]})"},
      {R"({"a": [2]})", R"({"$push": {"a": {"$each": [3, 1], "$sort": 0}}})",
       R"({"a": [1, 2, 3]})"},
      {R"({"a": []})", R"({"$addToSet": {"a": {"$each": 5}}})", R"({"a": [{"$each": 5}]})"},
      {R"({"a": []})", R"({"$push": {"a": {"$sort": 1}}})", R"({"a": [{"$sort": 1}]})"},
      {R"({"a": []})", R"({"$push": {"a": {"$each": [1], "$sort": "up"}}})",
       "error: $sort must be 1, -1, or a document"},
      {R"({"a": []})", R"({"$push": {"a": {"$each": [1], "$slice": 1.0}}})",
       "error: $slice must be numeric"},
      {R"({"a": 5})", R"({"$push": {"a": 1}})",
       "error: Cannot apply $push to non-array field: Int32(5)"},
      {R"({"a": [{"n": "a", "score": 1}, {"n": "b"}, {"n": "c", "score": 5}, {"n": "d", "score": 1}]})",
       R"({"$push": {"a": {"$each": [], "$sort": {"score": -1}}}})",
       R"({"a": [{"n": "c", "score": 5}, {"n": "a", "score": 1}, {"n": "d", "score": 1}, {"n": "b"}]})"},
      {R"({"a": [1, 2, 2, {"$numberLong": "2"}]})", R"({"$pull": {"a": 2}})",
       R"({"a": [1, {"$numberLong": "2"}]})"},
      {R"({"a": [{"x": 1}, {"x": 2}, 3]})", R"({"$pull": {"a": {"x": 1}}})",
       R"({"a": [{"x": 2}, 3]})"},
      {R"({"scores": [5, 8]})", R"({"$pull": {"scores": {"$gte": 6}}})", R"({"scores": [5, 8]})"},
      {R"({"a": [{"x": 1}]})", R"({"$pull": {"a": {"x": {"$bad": 1}}}})", R"({"a": [{"x": 1}]})"},
      {R"({"a": 1})", R"({"$pull": {"a": 1}})", R"({"a": 1})"},
      {R"({"a": []})", R"({"$pop": {"a": "whatever"}})", R"({"a": []})"},
      {R"({"a": [1, 2, 3]})", R"({"$pop": {"a": 1}})", R"({"a": [1, 2]})"},
      {R"({"a": [1, 2, 3]})", R"({"$pop": {"a": -1}})", R"({"a": [2, 3]})"},
      {R"({"a": [1]})", R"({"$pop": {"a": 2}})", "error: $pop direction must be -1 or 1, got: 2"},
      {R"({"a": [1]})", R"({"$pop": {"a": "x"}})",
       R"(error: $pop direction must be -1 or 1, got: String("x"))"},
  });
}

// Adding n values to n elements compares each value with the few elements that may equal it (a
// comparison with every element took minutes at this size), and equal stays what bson_equals says:
// kinds must match, doubles and decimals by value, documents in any field order, and a document
// with a repeated name equal to what its own fields are found in.
TEST(UpdateOperatorsTest, AddToSetEachOfManyValuesOntoManyElements) {
  // Large enough that comparing each added value with each element would show as a test running
  // for minutes. The first half of the added range overlaps the existing elements and the second
  // half is new.
  constexpr int32_t N = 200000;
  // Cycles through four kinds by i % 4, so Doubles, documents, decimals and Int32 values are
  // looked up in one mixed array.
  auto element = [](int32_t i) {
    switch (i % 4) {
      case 0:
        return Value(i == 0 ? -0.0 : double(i));
      case 1:
        return Value(Document{{"k", Value(i)}, {"s", Value("v")}});
      case 2:
        return Value(*bson::Decimal128::from_string(std::to_string(i) + ".0"));
      default:
        return Value(i);
    }
  };
  // Equal to element(i), spelled otherwise.
  auto equal_to = [](int32_t i) {
    switch (i % 4) {
      case 0:
        return Value(double(i));
      case 1:
        return Value(Document{{"s", Value("v")}, {"k", Value(i)}});
      case 2:
        // The same number with two more trailing zeros: 100002.0 and 100002.000 have different
        // exponents in their encoding but equal values, so a lookup by raw bytes would miss the
        // match.
        return Value(*bson::Decimal128::from_string(std::to_string(i) + ".000"));
      default:
        return Value(i);
    }
  };
  // Both of its fields are found in {"x": 1, "y": 2}, which also has two fields, so the two count
  // as equal although "y" has no counterpart here.
  const Value repeated(Document{{"x", Value(1)}, {"x", Value(1)}});
  bson::Array existing{repeated}, added, want{repeated};
  for (int32_t i = 0; i < N; ++i) existing.push_back(element(i));
  // Built from element again, not from equal_to: where an added value matches, the element already
  // in the array stays with its own spelling and position.
  for (int32_t i = 0; i < N; ++i) want.push_back(element(i));
  added.push_back(Value(Document{{"x", Value(1)}, {"y", Value(2)}}));  // equals `repeated`
  for (int32_t i = N / 2; i < N + N / 2; ++i) {
    added.push_back(equal_to(i));
    // Below N an equal element exists and nothing is appended; from N on the value is new and goes
    // in at this point, before the Int64 of the same i, because additions keep the order of $each.
    if (i >= N) want.push_back(equal_to(i));
    added.push_back(Value(int64_t{i}));  // another kind: never equal to an Int32 or a Double
    // The second copy has to be found among the values this same update has just added, not among
    // the original elements, so only one is expected.
    added.push_back(Value(int64_t{i}));
    want.push_back(Value(int64_t{i}));
  }
  // Equal to the very first element, so it adds nothing. That leaves 1 + 200000 + 100000 + 200000
  // = 500001 elements expected.
  added.push_back(repeated);
  Document d{{"a", Value(std::move(existing))}};
  Document update{{"$addToSet", Value(Document{{"a", Value(Document{{"$each", Value(added)}})}})}};
  ASSERT_TRUE(apply_update_document(d, update, false));
  const bson::Array& a = d.get("a")->as<bson::Array>();
  // Must come before the loop, which indexes both arrays by the expected length.
  ASSERT_EQ(a.size(), want.size());
  // ASSERT stops at the first difference; one misplaced element would shift the rest and report
  // hundreds of thousands of failures.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(a[i] == want[i]) << i;
}

TEST(UpdateOperatorsTest, IncAndMulValues) {
  // A null pointer stands for a missing field: the result takes the operand's type, Int64 here,
  // although 7 would fit an Int32.
  auto inc = inc_value(nullptr, Value(int64_t{7}));
  ASSERT_TRUE(inc);
  EXPECT_TRUE(inc->is<int64_t>());
  // The smallest Int64, written as a subtraction because 9223372036854775808 does not fit a signed
  // literal before the minus is applied.
  Value big(int64_t{-9223372036854775807LL - 1});
  // A Double operand moves the sum out of integer arithmetic, so even at the edge of the range NaN
  // gives a Double and no overflow error.
  auto nan_sum = inc_value(&big, Value(std::nan("")));
  ASSERT_TRUE(nan_sum);
  EXPECT_TRUE(nan_sum->is<double>());
}

// Integer arithmetic is exact on the whole 64-bit range, and an overflow writes nothing.
TEST(UpdateOperatorsTest, IntegerArithmeticIsExact) {
  // The rows sit right at the edges. 3037000499 squared is 9223372030926249001, the largest square
  // that fits an Int64, while 2^62 * 2 is one past the maximum. The smallest Int64 times -1
  // overflows too, as its positive counterpart does not exist. Exactness ends once a Double takes
  // part: 2^53 + 1 times 1.0 is rounded to 2^53.
  run_cases({
      // 2^53 + 1 goes up by one, not down to 2^53 through a double.
      {R"({"n": {"$numberLong": "9007199254740993"}})", R"({"$inc": {"n": 1}})",
       R"({"n": {"$numberLong": "9007199254740994"}})"},
      {R"({"n": {"$numberLong": "9223372036854775807"}})", R"({"$inc": {"n": -1}})",
       R"({"n": {"$numberLong": "9223372036854775806"}})"},
      {R"({"n": 5})", R"({"$inc": {"n": {"$numberLong": "9007199254740993"}}})",
       R"({"n": {"$numberLong": "9007199254740998"}})"},
      {R"({"n": {"$numberLong": "9223372036854775807"}})", R"({"$inc": {"n": 1}})",
       "error: $inc overflows Int64: Int64(9223372036854775807) + Int32(1)"},
      {R"({"n": {"$numberLong": "-9223372036854775808"}})", R"({"$inc": {"n": -1}})",
       "error: $inc overflows Int64: Int64(-9223372036854775808) + Int32(-1)"},
      {R"({"n": 65536})", R"({"$mul": {"n": 65536}})", R"({"n": {"$numberLong": "4294967296"}})"},
      {R"({"n": {"$numberLong": "3037000499"}})", R"({"$mul": {"n": 3037000499}})",
       R"({"n": {"$numberLong": "9223372030926249001"}})"},
      {R"({"n": {"$numberLong": "4611686018427387904"}})", R"({"$mul": {"n": 2}})",
       "error: $mul overflows Int64: Int64(4611686018427387904) * Int32(2)"},
      {R"({"n": {"$numberLong": "-9223372036854775808"}})", R"({"$mul": {"n": -1}})",
       "error: $mul overflows Int64: Int64(-9223372036854775808) * Int32(-1)"},
      {R"({"n": {"$numberLong": "9007199254740993"}})", R"({"$mul": {"n": 1.0}})",
       R"({"n": 9007199254740992.0})"},
  });
}

// $min and $max compare exactly: no value is rounded to a double to be compared.
TEST(UpdateOperatorsTest, MinMaxCompareExactly) {
  // As doubles, 2^53 and 2^53 + 1 are the same number, so a rounded comparison would call them
  // equal and leave the field unchanged in the first rows. 9.3e18 lies above the largest Int64, so
  // converting the Double to an integer would not work either. The winner is stored with its own
  // type, which is why an Int64 field can turn into a Double. NaN needs a place in the order
  // because the ordinary < and > are false for it.
  run_cases({
      {R"({"n": {"$numberLong": "9007199254740992"}})",
       R"({"$max": {"n": {"$numberLong": "9007199254740993"}}})",
       R"({"n": {"$numberLong": "9007199254740993"}})"},
      {R"({"n": {"$numberLong": "9007199254740993"}})",
       R"({"$min": {"n": {"$numberLong": "9007199254740992"}}})",
       R"({"n": {"$numberLong": "9007199254740992"}})"},
      // The Double 2^53 is below the Int64 2^53 + 1 and above the Int64 2^53 - 1.
      {R"({"n": {"$numberLong": "9007199254740993"}})", R"({"$min": {"n": 9007199254740992.0}})",
       R"({"n": 9007199254740992.0})"},
      {R"({"n": {"$numberLong": "9007199254740991"}})", R"({"$max": {"n": 9007199254740992.0}})",
       R"({"n": 9007199254740992.0})"},
      {R"({"n": {"$numberLong": "9223372036854775807"}})", R"({"$max": {"n": 9.3e18}})",
       R"({"n": 9.3e18})"},
      {R"({"n": 3})", R"({"$min": {"n": 2.5}})", R"({"n": 2.5})"},
      {R"({"n": 3})", R"({"$max": {"n": 3.5}})", R"({"n": 3.5})"},
      {R"({"n": 3})", R"({"$max": {"n": 2.5}})", R"({"n": 3})"},
      {R"({"n": -3})", R"({"$min": {"n": -3.5}})", R"({"n": -3.5})"},
      // NaN sorts below every number.
      {R"({"n": 1})", R"({"$min": {"n": {"$numberDouble": "NaN"}}})",
       R"({"n": {"$numberDouble": "NaN"}})"},
      {R"({"n": {"$numberDouble": "NaN"}})", R"({"$max": {"n": -5}})", R"({"n": -5})"},
  });
}

}  // namespace
}  // namespace nimbat::engine
