/*
 * Pins down the helpers around a document: key text from its _id, dotted-path reads and writes,
 * upsert seeds, projection flags, number conversion and the byte round trip. Many cases sit in
 * tables, and a loop that dereferences a result asserts first that there is one. Helpers that
 * change a document in place are checked through the document they leave behind. Every test builds
 * its own input, so none depends on another having run.
 */
#include "engine/values/document_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/test_support.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_paths.h"
#include "engine/values/numbers.h"
#include "engine/values/projection.h"
#include "engine/values/upsert_seed.h"

namespace nimbat::engine {
namespace {

using bson::Array;
using bson::Document;
using bson::Value;

TEST(DocumentKeys, KeyTextPerIdKind) {
  bson::ObjectId oid;
  // Twelve different byte values make the expected text prove the byte order and the leading zero
  // of each hex pair.
  for (int i = 0; i < 12; ++i) oid.bytes[i] = static_cast<uint8_t>(i);
  struct Case {
    Value id;
    std::string key;
  } cases[] = {
      {oid, "000102030405060708090a0b"},
      {Value("abc"), "abc"},
      {Value(-7), "-7"},
      {Value(int64_t{0}), "0"},
      {Value(1.0), "1"},
      {Value(2.5), "2.5"},
      {Value(1e21), "1000000000000000000000"},
      {Value(std::nan("")), "NaN"},
      {Value(std::numeric_limits<double>::infinity()), "inf"},
      {Value(true), "true"},
      {Value(bson::Null{}), "null"},
  };
  // A whole double is written without fraction or exponent, so 1.0 gives "1" and 1e21 gives a 1
  // followed by 21 zeros. Strings go in bare, without quotes or a type mark.
  for (const auto& c : cases) {
    // With _id in second place, the lookup has to go by name rather than position.
    Document d{{"x", 1}, {"_id", c.id}};
    auto key = id_to_key_string(d);
    ASSERT_TRUE(key) << c.key;
    EXPECT_EQ(*key, c.key);
  }
  auto missing = id_to_key_string(Document{{"a", 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Document missing _id field");
}

TEST(DocumentKeys, EnsureIdPutsItFirstAndKeepsExisting) {
  Document d{{"a", 1}};
  Value id = ensure_document_id(d);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.at(0).key, "_id");
  EXPECT_TRUE(id.is<bson::ObjectId>());
  EXPECT_EQ(*d.get("_id"), id);

  // A null _id counts as present: no new id is generated and the size stays at two.
  Document with_null{{"_id", bson::Null{}}, {"a", 1}};
  EXPECT_TRUE(ensure_document_id(with_null).is<bson::Null>());
  EXPECT_EQ(with_null.size(), 2u);

  // One given elsewhere moves to the front; the other fields keep their order.
  Document later{{"a", 1}, {"b", 2}, {"_id", 7}, {"c", 3}};
  EXPECT_EQ(ensure_document_id(later), Value(7));
  EXPECT_EQ(later, (Document{{"_id", 7}, {"a", 1}, {"b", 2}, {"c", 3}}));
}

TEST(DocumentKeys, PathValues) {
  Document d{{"a", Array{10, 20}}, {"b", Document{{"c", Array{Document{{"d", 1}}}}}}, {"", 7}};
  struct Case {
    const char* path;
    const Value* expected;
  };
  // The table stores pointers to these locals, so they have to outlive the loop. A nullptr entry
  // means that the path finds nothing.
  Value twenty(20), one(1), seven(7);
  Case cases[] = {
      {"a.+1", &twenty}, {"a.01", &twenty},  {"a.-1", nullptr},
      {"a.1x", nullptr}, {"a.2", nullptr},   {"a.+", nullptr},
      {"b.c.0.d", &one}, {"b.c.d", nullptr}, {"", &seven},
      {"a..0", nullptr}, {"zz", nullptr},    {"a.99999999999999999999999", nullptr},
  };
  // Array segments are read as whole numbers, with a plus sign and leading zeros allowed: "a.+1"
  // and "a.01" both reach the 20 at index 1. An index too big for an integer is a miss, not a
  // wrapped number. "b.c.d" also misses, because a path does not spread over the elements of an
  // array.
  for (const auto& c : cases) {
    const Value* got = get_path_value(d, c.path);
    if (!c.expected) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(*got, *c.expected) << c.path;
    }
  }
}

TEST(DocumentKeys, UpsertSeedKeepsPlainEqualities) {
  // One operator key is enough to drop a field, as "mixed" shows, while a document of plain fields
  // stays as an equality value. The dotted name "p.q" is still flat at this stage.
  Document filter{{"name", "x"},
                  {"age", Document{{"$gt", 5}}},
                  {"$or", Array{Document{{"a", 1}}}},
                  {"tags", Document{{"a", 1}}},
                  {"mixed", Document{{"a", 1}, {"$lt", 2}}},
                  {"p.q", 3}};
  EXPECT_EQ(upsert_seed_from_query(filter),
            (Document{{"name", "x"}, {"tags", Document{{"a", 1}}}, {"p.q", 3}}));
}

// The new document of an upsert matches the filter it was made from: dotted names are nested.
TEST(DocumentKeys, UpsertSeedDocumentNestsDottedNames) {
  using testing::doc;
  struct Case {
    const char* filter;
    const char* seed;
  };
  // "a.b" and "a.c" share one parent, which keeps the place of the first, so "a" comes before "x".
  // A numeric segment such as "0" becomes a field name, not an array index.
  const Case cases[] = {
      {R"({"a.b": 1, "x": 2, "a.c": {"d": 3}})", R"({"a": {"b": 1, "c": {"d": 3}}, "x": 2})"},
      {R"({"_id.k": 1, "t.0": 5, "r": {"$gt": 1}})", R"({"_id": {"k": 1}, "t": {"0": 5}})"},
      // Names that share a beginning but not a segment.
      {R"({"ab": 1, "a.b": 2, "a-b": 3})", R"({"ab": 1, "a": {"b": 2}, "a-b": 3})"},
  };
  for (const Case& c : cases) {
    auto seed = upsert_seed_document(doc(c.filter));
    ASSERT_TRUE(seed) << c.filter << ": " << seed.error();
    EXPECT_EQ(*seed, doc(c.seed)) << c.filter;
  }
}

TEST(DocumentKeys, UpsertSeedDocumentRefusesAPathMatchedTwice) {
  using testing::doc;
  struct Case {
    const char* filter;
    const char* refusal;
  };
  // The message names the shorter path first, whatever the order in the filter. Agreement does not
  // help: "a.b.c" and "a.b" both ask for c to be 2 and are still refused.
  const Case cases[] = {
      {R"({"a": 1, "a.b": 2})", "both paths 'a' and 'a.b' are matched"},
      {R"({"a.b.c": 2, "a.b": {"c": 2}})", "both paths 'a.b' and 'a.b.c' are matched"},
      // A name sorting between the two ("a-b") does not hide the clash.
      {R"({"a.b": 2, "a-b": 1, "a": {"x": 1}})", "both paths 'a' and 'a.b' are matched"},
  };
  for (const Case& c : cases) {
    auto seed = upsert_seed_document(doc(c.filter));
    ASSERT_FALSE(seed) << c.filter;
    EXPECT_EQ(seed.error(), std::string("cannot infer query fields to set, ") + c.refusal);
  }
  Document twice{{"a.b", 1}, {"a.b", 2}};
  auto seed = upsert_seed_document(twice);
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error(), "cannot infer query fields to set, path 'a.b' is matched twice");
}

TEST(ProjectionFlags, DoubleZeroIsChosenByTheCaller) {
  struct Case {
    Value flag;
    bool zero_when_double_excludes;
    bool zero_when_double_is_expression;
  };
  // Integer zeros and false count as zero in both modes; a double zero of either sign does so only
  // under Excludes. 0.5 is not truncated to zero, and the string "0" is not parsed.
  const Case cases[] = {
      {Value(0), true, true},     {Value(int64_t{0}), true, true},     {Value(false), true, true},
      {Value(0.0), true, false},  {Value(-0.0), true, false},          {Value(1), false, false},
      {Value(0.5), false, false}, {Value(std::nan("")), false, false}, {Value("0"), false, false},
      {Value(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(projection_flag_is_zero(c.flag, DoubleZero::Excludes), c.zero_when_double_excludes);
    EXPECT_EQ(projection_flag_is_zero(c.flag, DoubleZero::IsExpression),
              c.zero_when_double_is_expression);
  }
  EXPECT_FALSE(projection_flag_is_zero(nullptr, DoubleZero::Excludes));
}

TEST(Numbers, BinaryNumbersAsDouble) {
  EXPECT_EQ(number_as_double(Value(3)), 3.0);
  EXPECT_EQ(number_as_double(Value(int64_t{1} << 60)), std::ldexp(1.0, 60));
  EXPECT_EQ(number_as_double(Value(-2.5)), -2.5);
  EXPECT_EQ(number_as_double(Value("3")), std::nullopt);
  EXPECT_EQ(number_as_double(static_cast<const Value*>(nullptr)), std::nullopt);
}

TEST(DocumentPaths, SetWalksDocumentsAndReplacesOthers) {
  Document doc{{"a", 1}, {"b", Array{1}}};
  set_path_value(doc, "c.d", Value(2));
  // The array under "b" cannot hold a field "x", so a new document replaces it whole and its
  // element 1 is lost.
  set_path_value(doc, "b.x", Value(3));
  set_path_value(doc, "a", Value(4));
  EXPECT_EQ(doc, (Document{{"a", 4}, {"b", Document{{"x", 3}}}, {"c", Document{{"d", 2}}}}));
  EXPECT_EQ(read_path_value(doc, "c.d")->as<int32_t>(), 2);
  remove_path_value(doc, "c.d");
  // Removing the last field leaves its parent behind as an empty document.
  EXPECT_EQ(doc.get("c")->as_document()->size(), 0u);
}

TEST(DocumentKeys, SimpleProjection) {
  Document doc{{"a", 1}, {"b", 2}, {"_id", 3}, {"n", 4}};
  // "_id" is left out although its flag is 1, "c" is skipped because the document lacks it, and
  // -0.0 excludes just as 0 does.
  Document proj{{"_id", 1}, {"a", 1}, {"b", 0}, {"c", 1}, {"n", -0.0}};
  EXPECT_EQ(simple_projection(doc, proj), (Document{{"a", 1}}));
  // A string and a null both count as inclusion here.
  Document truthy{{"b", "yes"}, {"a", bson::Null{}}};
  EXPECT_EQ(simple_projection(doc, truthy), (Document{{"b", 2}, {"a", 1}}));
}

TEST(DocumentKeys, BytesRoundTripAndErrors) {
  Document d{{"a", 1}, {"s", "x"}};
  auto bytes = document_to_bytes(d);
  ASSERT_TRUE(bytes);
  auto back = document_from_bytes(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  std::vector<uint8_t> truncated(bytes->begin(), bytes->end() - 1);
  auto bad = document_from_bytes(truncated);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("Deserialization error: "));
  // The explicit length 3 keeps the zero byte inside the name. BSON ends a field name at its first
  // zero byte, so such a name cannot be written.
  auto nul = document_to_bytes(Document{{std::string("a\0b", 3), 1}});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().to_string().starts_with("Serialization error: "));
}

}  // namespace
}  // namespace nimbat::engine
