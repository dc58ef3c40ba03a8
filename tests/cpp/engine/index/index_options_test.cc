/*
 * Runs the readers of vector, prefix and text index options over Extended JSON inputs and compares
 * one string per case. The read_and_write template turns each outcome into text: the record as
 * written back, "absent", or the error message. The three tables therefore pin both the accepted
 * shapes and the exact wording of errors. A last test looks at the fields of a record directly, to
 * see defaults that the written form does not show.
 */
#include "engine/index/index_options.h"

#include <gtest/gtest.h>

#include "bson/debug.h"
#include "engine/query/json.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;
using testing::val;

// Reads a value with one of the three readers and writes the record back: "absent", the written
// sub-document in Extended JSON, or the error text.
template <class Record>
std::string read_and_write(const Value& input) {
  // The result has two layers: the outer one fails on bad input, and the inner one is empty when
  // the input was null. The error has to be ruled out before the inner layer is looked at.
  auto record = Record::deserialize(input);
  if (!record) return record.error();
  if (!*record) return "absent";
  Document out;
  auto written = (*record)->serialize(out);
  if (!written) return "write: " + written.error();
  // serialize adds the record to out as a single field, so the sub-document is the value at
  // position 0; the field's key is not compared.
  auto text = bson::to_extjson(out.at(0).value);
  // No case expects "?", so a failed conversion shows up as a mismatch.
  return text ? *text : "?";
}

struct Case {
  const char* input;
  const char* want;
};

// numDimensions and similarity are second names for dimensions and metric, and giving both names
// is a duplicate even when the values agree. Null is refused for dimensions and metric but means
// not given for ef_construction. An array is read by position, so [64] sets dimensions. An
// ObjectId reads as a document without known fields, hence the missing-field error.
TEST(VectorIndexOptions, ReadAndWrite) {
  Case cases[] = {
      {R"({"numDimensions": 128})", R"({"dimensions":{"$numberLong":"128"},"metric":"cosine"})"},
      {R"({"dimensions": {"$numberLong": "3"}, "similarity": "dotProduct", "indexing_method": "HNSW",
           "ef_construction": null, "m": 4})",
       R"({"dimensions":{"$numberLong":"3"},"metric":"dotProduct","indexing_method":"HNSW",)"
       R"("m":{"$numberLong":"4"}})"},
      {R"({"dimensions": 3, "numDimensions": 3})", "duplicate field `dimensions`"},
      {R"({"metric": "l2", "similarity": "l2", "dimensions": 3})", "duplicate field `metric`"},
      {R"({"dimensions": 128.0})", "invalid type: floating point `128.0`, expected u64"},
      {R"({"dimensions": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"dimensions": 3, "metric": null})", "invalid type: null, expected a string"},
      {R"({"dimensions": null})", "invalid type: null, expected u64"},
      {R"({})", "missing field `dimensions`"},
      {R"({"metric": "cosine"})", "missing field `dimensions`"},
      {R"([64])", R"({"dimensions":{"$numberLong":"64"},"metric":"cosine"})"},
      {R"([])", "invalid length 0, expected struct VectorIndexOptions with 5 elements"},
      {R"(null)", "absent"},
      {R"("x")", R"(invalid type: string "x", expected struct VectorIndexOptions)"},
      {R"({"$oid": "0123456789abcdef01234567"})", "missing field `dimensions`"},
      {R"({"dimensions": 0, "unknown": {"$oid": "0123456789abcdef01234567"}})",
       R"({"dimensions":{"$numberLong":"0"},"metric":"cosine"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_and_write<VectorIndexOptions>(val(c.input)), c.want) << c.input;
  }
}

// Unknown fields are skipped and a length of 0 is accepted. The duplicate case relies on val
// keeping both copies of a repeated key.
TEST(PrefixOptions, ReadAndWrite) {
  Case cases[] = {
      {R"({"prefix_length": 8, "other": "skipped"})", R"({"prefix_length":{"$numberLong":"8"}})"},
      {R"({"prefix_length": 0})", R"({"prefix_length":{"$numberLong":"0"}})"},
      {R"([8])", R"({"prefix_length":{"$numberLong":"8"}})"},
      {R"([])", "invalid length 0, expected struct PrefixOptions with 1 element"},
      {R"({})", "missing field `prefix_length`"},
      {R"({"prefix_length": null})", "invalid type: null, expected u64"},
      {R"({"prefix_length": 1, "prefix_length": 2})", "duplicate field `prefix_length`"},
      {R"(8)", "invalid type: integer `8`, expected struct PrefixOptions"},
      {R"(null)", "absent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_and_write<PrefixOptions>(val(c.input)), c.want) << c.input;
  }
}

// No field is required here, so an empty document or array gives an empty record rather than
// "absent". Fields given as null are dropped on writing, default_language is written before
// weights whatever the input order, and the values inside weights are not checked.
TEST(TextIndexOptions, ReadAndWrite) {
  Case cases[] = {
      {R"({})", R"({})"},
      {R"([])", R"({})"},
      {R"({"weights": {"body": "heavy"}, "default_language": "none"})",
       R"({"default_language":"none","weights":{"body":"heavy"}})"},
      {R"({"default_language": null, "weights": null})", R"({})"},
      {R"({"weights": 5})",
       "invalid type: integer `5`, expected expected document, found extended JSON data type: "
       R"({"$numberInt":"5"})"},
      {R"({"default_language": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"$date": {"$numberLong": "5"}})", R"({})"},
      {R"(true)", "invalid type: boolean `true`, expected struct TextIndexOptions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_and_write<TextIndexOptions>(val(c.input)), c.want) << c.input;
  }
}

TEST(VectorIndexOptions, DefaultsAndSkippedMethod) {
  auto v = VectorIndexOptions::deserialize(val(R"({"dimensions": 2})"));
  // Both layers are tested, since a null input would pass the outer check with no record inside.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->metric, default_metric());
  // An omitted method takes its default here but is left out when written, as the first case of
  // the vector table shows; the default metric is written.
  EXPECT_EQ((*v)->indexing_method, default_indexing_method());
  EXPECT_FALSE((*v)->ef_construction);
  EXPECT_FALSE((*v)->m);
}

}  // namespace
}  // namespace nimbat::engine
