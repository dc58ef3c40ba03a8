/*
 * Runs validate_schema on small schema and document pairs and compares the exact text of the
 * violation, or "ok" when there is none. Most pairs are rows of JSON text that run_cases parses
 * and outcome reduces to one string, so a row also pins the wording and the path of the message.
 * The limit tests build their input in code instead and look at the violation's message and path
 * directly.
 */
#include "engine/collection/schema_validation.h"

#include <gtest/gtest.h>

#include "engine/test_support.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;

// `want` is "ok" or the violation's display text.
struct Case {
  // Both inputs are extended JSON, so a row can choose the exact number type: 20 is an int, 16.0 a
  // double and {"$numberLong": "20"} a long.
  const char* schema;
  const char* document;
  const char* want;
};

std::string outcome(const Document& d, const Document& schema) {
  auto v = validate_schema(d, schema);
  // An empty result means the document is valid; otherwise the text starts with "Validation
  // failed", followed by the path if the violation has one.
  return v ? v->to_string() : "ok";
}

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The row lists the schema first, but validate_schema takes the document first. EXPECT lets
    // the remaining rows run after a mismatch, and the streamed text names the row that failed.
    EXPECT_EQ(outcome(doc(c.document), doc(c.schema)), c.want)
        << "schema " << c.schema << " on " << c.document;
  }
}

// Violations of the document itself carry no path, while a missing required field is reported at
// the path it would have had, such as 'a.b'.
TEST(SchemaValidationTest, TopLevelAndObjectKeywords) {
  // Rules that are easy to break here: a "$jsonSchema" wrapper is not unwrapped, so the rules
  // inside it have no effect; `_id` is exempt from additionalProperties, which applies only when
  // "properties" is given too; entries of "required" that are not strings are skipped; and a limit
  // of 2.7 is cut to 2, while one given as a string is ignored.
  run_cases({
      {R"({})", R"({"a": 1})", "ok"},
      {R"({"$jsonSchema": {"required": ["x"]}})", R"({"a": 1})", "ok"},
      {R"({"bsonType": "array"})", R"({})",
       R"(Validation failed: Expected type array, got "object")"},
      {R"({"bsonType": ["object", "null"]})", R"({})", "ok"},
      {R"({"bsonType": ["string", "array"]})", R"({})",
       R"(Validation failed: Expected type [string, array], got "object")"},
      {R"({"type": "object", "required": ["name"]})", R"({})",
       "Validation failed at 'name': Required field 'name' is missing"},
      {R"({"required": [1, "b"]})", R"({"b": 1})", "ok"},
      {R"({"properties": {"a": {"bsonType": "object", "required": ["b"]}}})", R"({"a": {}})",
       "Validation failed at 'a.b': Required field 'b' is missing"},
      {R"({"additionalProperties": false, "properties": {"a": {}}})", R"({"_id": 1, "a": 2})",
       "ok"},
      {R"({"additionalProperties": false, "properties": {"a": {}}})", R"({"a": 1, "b": 2})",
       "Validation failed at 'b': Additional property 'b' not allowed"},
      {R"({"additionalProperties": false})", R"({"a": 1, "b": 2})", "ok"},
      {R"({"minProperties": 2.7})", R"({"a": 1})",
       "Validation failed: Document has 1 properties, minimum is 2"},
      {R"({"maxProperties": 1})", R"({"a": 1, "b": 2})",
       "Validation failed: Document has 2 properties, maximum is 1"},
      {R"({"minProperties": "2"})", R"({})", "ok"},
  });
}

// The type is checked before the bounds: 16.0 against an int with minimum 18 reports the type, not
// the minimum. Numeric types are not interchangeable for "bsonType" or "enum", so a long 1 is not
// found among the ints 1 and 2, but "number" accepts both ints and doubles.
TEST(SchemaValidationTest, ValueKeywords) {
  // String length counts UTF-8 bytes, so "éé" has length 4 and exceeds 3. A pattern may match
  // anywhere unless it is anchored: "b" is found in "aab". A null that the type list allows passes
  // even if the enum lacks it. Errors in array items add the index to the path, as in 'tags[1]'.
  run_cases({
      {R"({"properties": {"age": {"bsonType": "int", "minimum": 18}}})", R"({"age": 16})",
       "Validation failed at 'age': Value 16 is less than minimum 18"},
      {R"({"properties": {"age": {"bsonType": "int", "minimum": 18}}})", R"({"age": 16.0})",
       "Validation failed at 'age': Expected type int, got double"},
      {R"({"properties": {"age": {"bsonType": "int", "minimum": 18}}})",
       R"({"age": {"$numberLong": "20"}})",
       "Validation failed at 'age': Expected type int, got long"},
      {R"({"properties": {"n": {"bsonType": "number", "exclusiveMaximum": 10}}})", R"({"n": 10})",
       "Validation failed at 'n': Value 10 must be less than 10"},
      {R"({"properties": {"n": {"bsonType": "number", "exclusiveMaximum": 10}}})", R"({"n": 9.5})",
       "ok"},
      {R"({"properties": {"n": {"exclusiveMinimum": 2.5}}})", R"({"n": 2.5})",
       "Validation failed at 'n': Value 2.5 must be greater than 2.5"},
      {R"({"properties": {"n": {"maximum": 3}}})", R"({"n": 3.25})",
       "Validation failed at 'n': Value 3.25 is greater than maximum 3"},
      {R"({"properties": {"s": {"maxLength": 3}}})", R"({"s": "abcd"})",
       "Validation failed at 's': String length 4 exceeds maxLength 3"},
      {R"({"properties": {"s": {"maxLength": 3}}})", R"({"s": "éé"})",
       "Validation failed at 's': String length 4 exceeds maxLength 3"},
      {R"({"properties": {"s": {"minLength": 2}}})", R"({"s": "a"})",
       "Validation failed at 's': String length 1 is less than minLength 2"},
      {R"({"properties": {"s": {"pattern": "^a+$"}}})", R"({"s": "aab"})",
       "Validation failed at 's': String 'aab' does not match pattern '^a+$'"},
      {R"({"properties": {"s": {"pattern": "b"}}})", R"({"s": "aab"})", "ok"},
      {R"({"properties": {"tags": {"bsonType": "array", "uniqueItems": true}}})",
       R"({"tags": ["a", "b", "a"]})",
       "Validation failed at 'tags': Array items at index 0 and 2 are not unique"},
      {R"({"properties": {"tags": {"items": {"bsonType": "string"}}}})", R"({"tags": ["x", 5]})",
       "Validation failed at 'tags[1]': Expected type string, got int"},
      {R"({"properties": {"tags": {"minItems": 2}}})", R"({"tags": [1]})",
       "Validation failed at 'tags': Array has 1 items, minimum is 2"},
      {R"({"properties": {"tags": {"maxItems": 0, "enum": [[1]]}}})", R"({"tags": [1]})",
       "Validation failed at 'tags': Array has 1 items, maximum is 0"},
      {R"({"properties": {"x": {"enum": [1, 2]}}})", R"({"x": {"$numberLong": "1"}})",
       "Validation failed at 'x': Value Int64(1) not in enum"},
      {R"({"properties": {"x": {"enum": [1, 2]}}})", R"({"x": 2})", "ok"},
      {R"({"properties": {"x": {"enum": ["a"]}}})", R"({"x": "b"})",
       R"(Validation failed at 'x': Value String("b") not in enum)"},
      {R"({"properties": {"v": {"bsonType": ["string", "null"], "enum": ["a"]}}})",
       R"({"v": null})", "ok"},
      {R"({"properties": {"v": {"bsonType": "decimal"}}})", R"({"v": {"$numberDecimal": "1"}})",
       "Validation failed at 'v': Expected type decimal, got unknown"},
  });
}

// oneOf counts every matching branch: 5 is a number and also at least 0, so it matches 2 and fails
// just as 0 matches do. An empty anyOf has nothing to match and rejects the value. allOf puts the
// index of the failing branch in front of that branch's own message. The last rows show that
// combinators also apply to the document as a whole.
TEST(SchemaValidationTest, Combinators) {
  run_cases({
      {R"({"properties": {"v": {"oneOf": [{"bsonType": "number"}, {"minimum": 0}]}}})",
       R"({"v": 5})",
       "Validation failed at 'v': Value must match exactly one schema in oneOf, but matched 2"},
      {R"({"properties": {"v": {"oneOf": [{"bsonType": "string"}, {"bsonType": "bool"}]}}})",
       R"({"v": 5})",
       "Validation failed at 'v': Value must match exactly one schema in oneOf, but matched 0"},
      {R"({"properties": {"v": {"anyOf": []}}})", R"({"v": 5})",
       "Validation failed at 'v': Value does not match any schema in anyOf"},
      {R"({"properties": {"v": {"anyOf": [{"bsonType": "string"}, {"bsonType": "int"}]}}})",
       R"({"v": 5})", "ok"},
      {R"({"properties": {"v": {"allOf": [{}, {"maximum": 1}]}}})", R"({"v": 5})",
       "Validation failed at 'v': allOf[1]: Value 5 is greater than maximum 1"},
      {R"({"properties": {"v": {"not": {"bsonType": "int"}}}})", R"({"v": 5})",
       "Validation failed at 'v': Value must not match the schema in 'not'"},
      {R"({"anyOf": [{"required": ["a"]}, {"required": ["b"]}]})", R"({"c": 1})",
       "Validation failed: Value does not match any schema in anyOf"},
      {R"({"anyOf": [{"required": ["a"]}, {"required": ["b"]}]})", R"({"b": 1})", "ok"},
  });
}

TEST(SchemaValidationTest, NestingAndPatternLimits) {
  // 101 nested documents, each reached through "properties".
  Document schema;
  Document inner;
  // Schema and document grow together, so each level of one meets a level of the other. The root
  // is at depth 0 and the innermost document at depth 101, one past the limit. The schemas contain
  // nothing but "properties", so depth is the only thing that can fail.
  for (int i = 0; i < 101; ++i) {
    schema = Document{{"properties", Value(Document{{"a", Value(schema)}})}};
    inner = Document{{"a", Value(inner)}};
  }
  auto v = validate_schema(inner, schema);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->message, "Maximum nesting depth (100) exceeded");
  // The path names all 101 nested fields, and 101 names are joined by 100 dots.
  EXPECT_EQ(std::count(v->path.begin(), v->path.end(), '.'), 100);

  // One character over the limit of 1024. The pattern is valid as a regex, so only its length can
  // cause this message.
  std::string long_pattern(1025, 'a');
  Document pattern_schema{
      {"properties", Value(Document{{"s", Value(Document{{"pattern", Value(long_pattern)}})}})}};
  EXPECT_EQ(outcome(doc(R"({"s": "x"})"), pattern_schema),
            "Validation failed at 's': Pattern too long (1025 chars, max 1024)");
  auto bad =
      validate_schema(doc(R"({"s": "x"})"), doc(R"({"properties": {"s": {"pattern": "("}}})"));
  ASSERT_TRUE(bad.has_value());
  // Only the start is compared, because the rest of the message is the regex engine's own
  // description of the error.
  EXPECT_TRUE(bad->message.starts_with("Invalid regex pattern '(': ")) << bad->message;

  // Combinators nested beyond any decoded document fail instead of recursing without bound.
  Document deep{{"bsonType", Value("int")}};
  for (int i = 0; i < 300; ++i) {
    bson::Array wrapper;
    // The previous schema is moved into the new wrapper; assigning a fresh Document afterwards
    // puts the moved-from variable back into a known state before it is appended to.
    wrapper.push_back(Value(std::move(deep)));
    deep = Document();
    deep.append("allOf", Value(std::move(wrapper)));
  }
  auto d = validate_schema(doc(R"({"v": 1})"),
                           Document{{"properties", Value(Document{{"v", Value(deep)}})}});
  ASSERT_TRUE(d.has_value());
  // A search instead of an equality check, since each allOf level on the way out puts its
  // "allOf[0]: " in front of the message.
  EXPECT_NE(d->message.find("Maximum nesting depth (100) exceeded"), std::string::npos);
}

}  // namespace
}  // namespace nimbat::engine
