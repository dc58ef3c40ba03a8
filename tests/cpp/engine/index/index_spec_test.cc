/*
 * Tests how an index specification is written to its catalogue record and read back. Writing is
 * checked through to_document and to_bytes, which must agree, and reading through
 * IndexSpec::from_bytes for whole records and IndexOptions::deserialize for the options alone. A
 * fully populated specification and a minimal one make the round trip, so both a lost field and an
 * invented one would show. The reader tables compare complete error texts, so a change of wording
 * or of the order in which fields are checked shows up here.
 */
#include "engine/index/index_spec.h"

#include <gtest/gtest.h>

#include "bson/codec.h"
#include "bson/debug.h"
#include "engine/query/json.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;
using testing::val;

// The order of the names is part of the error text. A new index type changes this list and also
// the copy spelled out in AcceptsAndRefusesAsSpecified.
constexpr const char* ALL_VARIANTS =
    "one of `bTree`, `twoDSphere`, `text`, `vectorSearch`, `bitmap`, `prefix`";

// Gives a value to each of the eleven options, so that a field dropped on the way makes the round
// trip fail. The keys mix an int32, an int64, a double and a string to show that their types
// survive.
IndexSpec full_spec() {
  IndexSpec spec;
  spec.name = "everything";
  spec.keys = doc(R"({"a": 1, "b": {"$numberLong": "-1"}, "c": 1.0, "loc": "2dsphere"})");
  IndexOptions& o = spec.options;
  o.name = "everything";
  o.unique = true;
  // Set apart from the two flags around it, so that mixing it up with either of them would be
  // noticed.
  o.sparse = false;
  o.background = true;
  o.expire_after_seconds = 3600;
  o.partial_filter_expression = doc(R"({"a": {"$gt": 5}})");
  o.collation = doc(R"({"locale": "fr", "strength": 1})");
  o.index_type = IndexType::Prefix;
  o.vector_options = VectorIndexOptions{128, "euclidean", "flat", 64, 8};
  o.text_options = TextIndexOptions{"english", doc(R"({"body": 10})")};
  o.prefix_options = PrefixOptions{8};
  return spec;
}

// Returns the keys in document order with repeats kept, so comparing the vectors also checks the
// order of the fields.
std::vector<std::string> keys_of(const Document& d) {
  std::vector<std::string> keys;
  for (const auto& f : d) keys.push_back(f.key);
  return keys;
}

TEST(IndexSpecRecord, DefaultOptionsWriteExactlyTheThreeFlags) {
  IndexSpec spec{"a_1", doc(R"({"a": 1})"), IndexOptions{}};
  auto d = spec.to_document();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(keys_of(*d), (std::vector<std::string>{"name", "keys", "options"}));
  const Document& opts = d->get("options")->as<Document>();
  // Options that were not given are left out altogether, not written as null.
  EXPECT_EQ(opts, doc(R"({"unique": false, "sparse": false, "background": false})"));
}

TEST(IndexSpecRecord, FullRecordWritesElevenOptionsInOrderInBothForms) {
  IndexSpec spec = full_spec();
  auto d = spec.to_document();
  ASSERT_TRUE(d) << d.error();
  const Document& opts = d->get("options")->as<Document>();
  EXPECT_EQ(keys_of(opts), (std::vector<std::string>{
                               "name", "unique", "sparse", "background", "expire_after_seconds",
                               "partial_filter_expression", "collation", "index_type",
                               "vector_options", "text_options", "prefix_options"}));
  // The count is written as int64 even though 3600 would fit an int32.
  EXPECT_TRUE(opts.get("expire_after_seconds")->is<int64_t>());
  EXPECT_EQ(*opts.get("index_type"), Value("prefix"));
  EXPECT_EQ(*opts.get("vector_options"),
            val(R"({"dimensions": {"$numberLong": "128"}, "metric": "euclidean",
                    "indexing_method": "flat", "ef_construction": {"$numberLong": "64"},
                    "m": {"$numberLong": "8"}})"));
  EXPECT_EQ(*opts.get("prefix_options"), val(R"({"prefix_length": {"$numberLong": "8"}})"));

  auto bytes = spec.to_bytes();
  ASSERT_TRUE(bytes) << bytes.error();
  auto decoded = bson::decode(*bytes);
  ASSERT_TRUE(decoded);
  // Decoding the bytes must give the same document as to_document, so the two writers cannot drift
  // apart unnoticed.
  EXPECT_EQ(*decoded, *d);
}

TEST(IndexSpecRecord, BytesReadBackEqualWithKeyValueTypesKept) {
  IndexSpec minimal{"a_1", doc(R"({"a": 1})"), IndexOptions{}};
  for (const IndexSpec& spec : {full_spec(), minimal}) {
    auto bytes = spec.to_bytes();
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = IndexSpec::from_bytes(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, spec);
  }
  auto back = IndexSpec::from_bytes(*full_spec().to_bytes());
  // The number types are asked for one by one, so the check does not hinge on how equality treats
  // 1 and 1.0.
  EXPECT_TRUE(back->keys.get("a")->is<int32_t>());
  EXPECT_TRUE(back->keys.get("b")->is<int64_t>());
  EXPECT_TRUE(back->keys.get("c")->is<double>());
  // Not given stays not given; it never becomes bTree.
  auto min_back = IndexSpec::from_bytes(*minimal.to_bytes());
  EXPECT_FALSE(min_back->options.index_type.has_value());
}

TEST(IndexSpecRecord, WritingFailsOnCountsPastInt64) {
  IndexSpec spec{"a_1", doc(R"({"a": 1})"), IndexOptions{}};
  // 2^63 is one more than the largest int64, and both writers report an error rather than store a
  // wrapped negative number.
  spec.options.expire_after_seconds = uint64_t{1} << 63;
  EXPECT_FALSE(spec.to_bytes());
  EXPECT_FALSE(spec.to_document());
  // 2^63 - 1 still fits. Putting the field back in range also means that the failure below can
  // come from prefix_length alone.
  spec.options.expire_after_seconds = (uint64_t{1} << 63) - 1;
  EXPECT_TRUE(spec.to_bytes());
  spec.options.prefix_options = PrefixOptions{~uint64_t{0}};
  EXPECT_FALSE(spec.to_bytes());
}

// Options documents read by IndexOptions::deserialize: "ok" or the error text.
TEST(IndexOptionsReader, AcceptsAndRefusesAsSpecified) {
  // The three flags have no defaults when read: the first one absent, in the order unique, sparse,
  // background, is named in the error. A whole number stored as floating point is refused as a
  // count, variant names are case-sensitive, and vectorSearchOptions counts as the same field as
  // vector_options. A repeated name is a duplicate even if its first value is null.
  struct Case {
    const char* options;
    const char* want;
  } cases[] = {
      {R"({"unique": true, "sparse": false, "background": false})", "ok"},
      {R"({"unique": false, "sparse": false})", "missing field `background`"},
      {R"({"name": "x"})", "missing field `unique`"},
      {R"({})", "missing field `unique`"},
      {R"({"unique": 1, "sparse": false, "background": false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"unique": null, "sparse": false, "background": false})",
       "invalid type: null, expected a boolean"},
      {R"({"unique": false, "sparse": false, "background": false, "expire_after_seconds": -1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"unique": false, "sparse": false, "background": false,
           "expire_after_seconds": 3600.0})",
       "invalid type: floating point `3600.0`, expected u64"},
      {R"({"unique": false, "sparse": false, "background": false, "index_type": "BTree"})",
       "unknown variant `BTree`, expected one of `bTree`, `twoDSphere`, `text`, `vectorSearch`, "
       "`bitmap`, `prefix`"},
      {R"({"unique": false, "sparse": false, "background": false, "index_type": "bTree"})", "ok"},
      {R"({"unique": false, "sparse": false, "background": false,
           "vector_options": {"dimensions": 3}, "vectorSearchOptions": {"dimensions": 3}})",
       "duplicate field `vector_options`"},
      {R"({"name": null, "name": "x", "unique": false, "sparse": false, "background": false})",
       "duplicate field `name`"},
      {R"({"unique": false, "sparse": false, "background": false, "collation": 5})",
       "invalid type: integer `5`, expected expected document, found extended JSON data type: "
       "{\"$numberInt\":\"5\"}"},
      {R"({"unique": false, "sparse": false, "background": false, "name": 7})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = IndexOptions::deserialize(val(c.options));
    std::string text = got ? "ok" : got.error();
    EXPECT_EQ(text, c.want) << c.options;
  }
}

TEST(IndexOptionsReader, ValuesThatAreNotDocuments) {
  // Arrays are read by position, and the length in the error is the position of the first required
  // element that is missing. For [] this is 1, because name at position 0 may be absent and unique
  // at position 1 may not; [null, true] stops at sparse, position 2. The five-element array passes
  // because the six options after it are optional. ObjectId and DateTime are read as documents
  // without known fields.
  struct Case {
    Value options;
    std::string want;
  } cases[] = {
      {Value(5), "invalid type: integer `5`, expected struct IndexOptions"},
      {Value(true), "invalid type: boolean `true`, expected struct IndexOptions"},
      {Value(bson::Null{}), "invalid type: null, expected struct IndexOptions"},
      {Value(bson::Binary{0, {1}}), "invalid type: byte array, expected struct IndexOptions"},
      {Value(bson::ObjectId{}), "missing field `unique`"},
      {Value(bson::DateTime{5}), "missing field `unique`"},
      {val(R"([null, true])"), "invalid length 2, expected struct IndexOptions with 11 elements"},
      {val(R"([])"), "invalid length 1, expected struct IndexOptions with 11 elements"},
      {val(R"(["n", true, false, false, 60])"), "ok"},
  };
  for (const auto& c : cases) {
    auto got = IndexOptions::deserialize(c.options);
    std::string text = got ? "ok" : got.error();
    EXPECT_EQ(text, c.want) << bson::debug_string(c.options);
  }
  // background is true here and sparse false, so reading the wrong position for background would
  // be noticed.
  auto positional = IndexOptions::deserialize(val(R"(["n", true, false, true, 60])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->name, "n");
  EXPECT_TRUE(positional->unique);
  EXPECT_TRUE(positional->background);
  EXPECT_EQ(positional->expire_after_seconds, 60u);
}

TEST(IndexOptionsReader, OptionalFieldsAndSecondNames) {
  // expireAfterSeconds and partialFilterExpression are not second names: they are skipped as
  // unknown fields, so 3600 stands and no duplicate is reported. vectorSearchOptions is
  // recognised, and so is numDimensions inside it.
  auto o = IndexOptions::deserialize(val(R"({
      "unique": false, "sparse": true, "background": false,
      "expire_after_seconds": 3600, "expireAfterSeconds": 10, "partialFilterExpression": {"a": 1},
      "name": null, "index_type": null, "vectorSearchOptions": {"numDimensions": 128}})"));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->expire_after_seconds, 3600u);
  EXPECT_FALSE(o->partial_filter_expression);
  EXPECT_FALSE(o->name);
  EXPECT_FALSE(o->index_type);
  ASSERT_TRUE(o->vector_options);
  EXPECT_EQ(o->vector_options->dimensions, 128u);

  Document out;
  ASSERT_TRUE(o->serialize(out));
  // Writing uses the main name whichever name was read, so a record that is read and written again
  // ends up with vector_options.
  EXPECT_TRUE(out.contains("vector_options"));
  EXPECT_FALSE(out.contains("vectorSearchOptions"));
  EXPECT_TRUE(out.get("expire_after_seconds")->is<int64_t>());
}

// Catalogue bytes read by IndexSpec::from_bytes.
TEST(IndexSpecReader, StoredBytesErrors) {
  const char* flags = R"("unique": false, "sparse": false, "background": false)";
  // The extra text must bring its own leading comma; with an empty string the options hold just
  // the three required flags.
  auto opts = [&](std::string extra) { return "{" + std::string(flags) + extra + "}"; };
  // Unknown fields such as v, ns and extra are skipped at both levels. Missing fields are reported
  // in the order name, keys, options, and an error inside options comes through without a prefix.
  // An index type may also be given as a one-field document, as in {"bitmap": null}.
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"name": "a_1", "keys": {"a": 1}, "options": )" + opts("") + "}", "ok"},
      {R"({"v": 2, "ns": "db.c", "name": "a_1", "keys": {"a": 1}, "options": )" +
           opts(R"(, "extra": [1])") + "}",
       "ok"},
      {R"({"keys": {"a": 1}, "options": )" + opts("") + "}", "missing field `name`"},
      {R"({"name": "a_1", "options": )" + opts("") + "}", "missing field `keys`"},
      {R"({"name": "a_1", "keys": {"a": 1}})", "missing field `options`"},
      {R"({})", "missing field `name`"},
      {R"({"name": null, "keys": {"a": 1}, "options": )" + opts("") + "}",
       "invalid type: null, expected a string"},
      {R"({"name": "a", "name": "b", "keys": {"a": 1}, "options": )" + opts("") + "}",
       "duplicate field `name`"},
      {R"({"name": "a_1", "keys": {"a": 1}, "options": 5})",
       "invalid type: integer `5`, expected struct IndexOptions"},
      {R"({"name": "a_1", "keys": {"a": 1}, "options": {"$oid": "0123456789abcdef01234567"}})",
       "missing field `unique`"},
      {R"({"name": "a_1", "keys": {"a": 1}, "options": )" + opts(R"(, "index_type": 3)") + "}",
       "expected enum, instead got Int32"},
      {R"({"name": "a_1", "keys": {"a": 1}, "options": )" +
           opts(R"(, "index_type": {"bitmap": null})") + "}",
       "ok"},
  };
  for (const auto& c : cases) {
    // Each case is encoded to BSON first, so the errors are those of the byte reader; its message
    // for a numeric index_type names the BSON type Int32.
    auto bytes = bson::encode(doc(c.json));
    ASSERT_TRUE(bytes) << c.json;
    auto got = IndexSpec::from_bytes(*bytes);
    std::string text = got ? "ok" : got.error();
    EXPECT_EQ(text, c.want) << c.json;
  }
  // The smallest BSON document takes five bytes, a four-byte length and a terminator, so this
  // input ends before any field can be read.
  EXPECT_FALSE(IndexSpec::from_bytes(bson::as_bytes("\x05\x00\x00")));
}

TEST(IndexTypeNames, ExactNamesOnly) {
  // The list is written out by hand, so a new index type has to be added here to be covered.
  for (IndexType t : {IndexType::BTree, IndexType::TwoDSphere, IndexType::Text,
                      IndexType::VectorSearch, IndexType::Bitmap, IndexType::Prefix}) {
    auto back = index_type_from_name(index_type_name(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
  // Matching is exact: case and blanks count, the key value "2dsphere" is not the type name
  // twoDSphere, and a number in text form is not taken as a position. The error quotes the input
  // unchanged, even when it is empty.
  for (const char* name : {"btree", " bTree", "2dsphere", "", "0"}) {
    auto got = index_type_from_name(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "unknown variant `" + std::string(name) + "`, expected " + ALL_VARIANTS);
  }
}

}  // namespace
}  // namespace nimbat::engine
