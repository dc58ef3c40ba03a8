// Row forms other than B-tree rows (text, 2dsphere), collation, and the readers of key
// definitions.
#include <gtest/gtest.h>

#include "bson/debug.h"
#include "engine/index/collation.h"
#include "engine/index/key_encoding.h"
#include "engine/index/key_spec.h"
#include "engine/query/json.h"
#include "engine/query/text_tokenizer.h"

namespace nimbat::engine {
namespace {

using bson::Document;
using bson::Value;
using testing::doc;

// Repeated words are kept, so "Hello, hello World" gives three keys, of which two are identical.
// Tokens are lower-cased beyond ASCII as well, an underscore does not split a word, and blank text
// gives no rows.
TEST(TextRows, OneRowPerTokenWithSeparatorAndIdText) {
  // The accented literals are split after the hex escape because the "c" of "cole" is a hex digit
  // and would otherwise be read as part of the escape.
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"Hello, hello World", {"hello", "hello", "world"}},
      {"  ", {}},
      {"snake_case x2", {"snake_case", "x2"}},
      {"\xC3\x89"
       "cole",
       {"\xC3\xA9"
        "cole"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rows;
    for (const auto& token : text_tokenize(c.text)) rows.push_back(text_row_key(token, "id7"));
    std::vector<std::string> want;
    // The byte 0xFE never occurs in valid UTF-8, so it cannot be mistaken for part of a token.
    for (const auto& t : c.tokens) want.push_back(t + "\xFE" + "id7");
    EXPECT_EQ(rows, want) << c.text;
  }
}

// A key exists only for a single geo field with numeric coordinates in a document that has an
// `_id`; otherwise the result is nullopt. Coordinate pairs and GeoJSON points lead to the same
// cell, as do "2d" and "2dsphere".
TEST(GeoRows, CellIdHexThenIdText) {
  struct Case {
    const char* document;
    const char* keys;
    std::optional<std::string> want;
  } cases[] = {
      // The leaf cell of (0, 0) is on face 0 at its centre.
      {R"({"_id": "x", "loc": [0.0, 0.0]})", R"({"loc": "2dsphere"})", "1000000000000001|x"},
      {R"({"_id": 5, "loc": {"type": "Point", "coordinates": [0.0, 0.0]}})", R"({"loc": "2d"})",
       "1000000000000001|5"},
      {R"({"_id": "x", "loc": "nowhere"})", R"({"loc": "2dsphere"})", std::nullopt},
      {R"({"_id": "x", "loc": [0, 0]})", R"({"loc": "2dsphere"})", "1000000000000001|x"},  // Int32
      {R"({"_id": "x", "loc": [true, 0.0]})", R"({"loc": "2dsphere"})", std::nullopt},
      {R"({"loc": [0.0, 0.0]})", R"({"loc": "2dsphere"})", std::nullopt},  // no _id
      {R"({"_id": "x", "loc": [0.0, 0.0]})", R"({"loc": "2dsphere", "a": 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(geo_index_key(doc(c.document), doc(c.keys)), c.want) << c.document;
  }
  auto north =
      geo_index_key(doc(R"({"_id": "n", "p": [10.0, 89.0]})"), doc(R"({"p": "2dsphere"})"));
  ASSERT_TRUE(north);
  // Sixteen hex digits, the separator and the one-character id "n" make 18.
  EXPECT_EQ(north->size(), 18u);
  // The first character that is not an upper-case hex digit must be the separator at position 16,
  // so the cell id has its full width.
  EXPECT_EQ(north->find_first_not_of("0123456789ABCDEF"), 16u);
}

TEST(Collation, ParsedWithDefaults) {
  // Strength keeps only its low eight bits: 257 is 256 + 1 and becomes 1, and the -1 further down
  // becomes 255.
  Collation c = parse_collation(doc(R"({"locale": "fr", "numericOrdering": true,
                                         "caseFirst": "upper", "strength": 257})"));
  EXPECT_EQ(c.locale, "fr");
  EXPECT_TRUE(c.numeric_ordering);
  EXPECT_EQ(c.case_first, CaseFirst::Upper);
  EXPECT_EQ(c.strength, 1);
  // Options of the wrong type fall back to their defaults instead of failing: a numeric locale, a
  // 1 in place of a boolean, and a caseFirst that differs only in letter case.
  Collation d = parse_collation(doc(R"({"locale": 1, "numericOrdering": 1, "caseFirst": "UPPER",
                                         "strength": {"$numberLong": "-1"}})"));
  EXPECT_EQ(d.locale, "simple");
  EXPECT_FALSE(d.numeric_ordering);
  EXPECT_EQ(d.case_first, CaseFirst::Off);
  EXPECT_EQ(d.strength, 255);
  // A Double is not accepted as a strength, so the default of 3 stays.
  EXPECT_EQ(parse_collation(doc(R"({"strength": 2.0})")).strength, 3);
}

// Strength 2 ignores case but keeps accents, strength 1 drops both, and strength 3 keeps both.
// With numericOrdering, strings that read as the same number share a part, as "+1e1" and "10" do,
// but the leading space in " 10" leaves it an ordinary string.
TEST(Collation, StringPartsFoldAndRoundTrip) {
  struct Case {
    const char* collation;
    const char* a;
    const char* b;
    bool same_part;
  } cases[] = {
      {R"({"strength": 2})",
       "\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole",
       true},
      {R"({"strength": 1})",
       "\xC3\x89"
       "COLE",
       "ecole", true},
      {R"({"strength": 3})",
       "\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole",
       false},
      {R"({"strength": 1})", "\xC3\xA6", "ae", false},  // U+00E6 is not folded
      {R"({"numericOrdering": true})", "10", "10.0", true},
      {R"({"numericOrdering": true})", "+1e1", "10", true},
      {R"({"numericOrdering": true})", "abc", "ABC", false},
      {R"({"numericOrdering": true, "strength": 2})", "abc", "ABC", true},
      {R"({"numericOrdering": true})", "Infinity", "inf", true},
      {R"({"numericOrdering": true})", " 10", "10", false},
  };
  Document keys = doc(R"({"s": 1})");
  for (const auto& c : cases) {
    Collation collation = parse_collation(doc(c.collation));
    Document da, db;
    da.append("s", c.a);
    db.append("s", c.b);
    auto ka = index_key_from_document(da, keys, &collation);
    auto kb = index_key_from_document(db, keys, &collation);
    ASSERT_TRUE(ka && kb);
    // Equal bytes are what make two strings equal to the index, so the cases check both that
    // folding merges them and that it does not merge too much.
    EXPECT_EQ(ka->bytes == kb->bytes, c.same_part) << c.collation << " " << c.a << " " << c.b;
    // Decoding gives back the stored text, not its folded form.
    auto decoded = decode_index_key(*index_row_key(*ka, Value(1)), keys);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded->values.get("s"), Value(c.a));
  }
  // Numeric ordering puts numeric strings among the numbers: "10" then 11 then "9e9".
  Collation numeric = parse_collation(doc(R"({"numericOrdering": true})"));
  auto part = [&](const Value& v) { return *encode_key_part(&v, false, &numeric); };
  // A numeric string has the very same part as the number, so the part alone does not tell "10"
  // from 10.
  EXPECT_EQ(part(Value("10")), part(Value(10)));
  EXPECT_LT(part(Value("10")), part(Value(11)));
  EXPECT_LT(part(Value(11)), part(Value("9e9")));
}

// A declared type wins over what the keys suggest. Without one, a "text" field makes a text index
// even beside other fields, while a geo field counts only when it stands alone. Names join each
// field and its direction with underscores.
TEST(KeySpecReaders, KindsFieldsAndNames) {
  struct Case {
    const char* keys;
    std::optional<IndexType> declared;
    IndexType kind;
    std::string name;
  } cases[] = {
      {R"({"loc": "2dsphere"})", std::nullopt, IndexType::TwoDSphere, "loc_2dsphere"},
      {R"({"loc": "2d"})", std::nullopt, IndexType::TwoDSphere, "loc_2d"},
      {R"({"loc": "2dsphere", "a": 1})", std::nullopt, IndexType::BTree, "loc_2dsphere_a_1"},
      {R"({"a": 1, "body": "text"})", std::nullopt, IndexType::Text, "a_1_body_text"},
      {R"({"body": "text"})", IndexType::Prefix, IndexType::Prefix, "body_text"},
      {R"({"a": 1, "b": -1})", std::nullopt, IndexType::BTree, "a_1_b_-1"},
      {R"({"a": {"$numberLong": "-1"}})", std::nullopt, IndexType::BTree, "a_-1"},
      {R"({"a": -1.0})", std::nullopt, IndexType::BTree, "a_1"},
      {R"({})", std::nullopt, IndexType::BTree, ""},
  };
  for (const auto& c : cases) {
    Document keys = doc(c.keys);
    EXPECT_EQ(effective_index_type(keys, c.declared), c.kind) << c.keys;
    EXPECT_EQ(default_index_name(keys), c.name) << c.keys;
  }
  // Text fields come back in key order, with the ordinary field between them skipped.
  EXPECT_EQ(text_index_fields(doc(R"({"t": "text", "a": 1, "u": "text"})")),
            (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(geo_index_field(doc(R"({"p.q": "2d"})")), "p.q");
  EXPECT_EQ(geo_index_field(doc(R"({"p": 1})")), std::nullopt);
  // Only integer -1 values count as descending here. The Double -1.0 is ascending, which agrees
  // with the name "a_1" in the table above.
  EXPECT_FALSE(is_descending_direction(Value(-1.0)));
  EXPECT_TRUE(is_descending_direction(Value(int64_t{-1})));
}

TEST(KeySpecReaders, IndexNameValidation) {
  // The four backslashes of the literal are two in the message, which shows the character in
  // escaped form.
  const std::string bad_char = "index name must not contain '/' or '\\\\': ";
  struct Case {
    // Held as std::string so that a name with an embedded NUL, built with an explicit length of 3,
    // is not cut short.
    std::string name;
    std::string want;
  } cases[] = {
      {"y.k_1", "ok"},
      {"a/b", bad_char + "a/b"},
      {"a\\b", bad_char + "a\\b"},
      {std::string("a\0b", 3), "index name must not contain a NUL character"},
      {"", "index name must not be empty"},
      {"*", "index name '*' is reserved"},
      {"_id_", "index name '_id_' is reserved"},
      {"_id", "ok"},
  };
  for (const auto& c : cases) {
    auto got = validate_index_name(c.name);
    // Success is mapped to "ok" so that one column can hold both outcomes. The names "_id_" and
    // "_id" differ by one underscore, and only the first is reserved.
    EXPECT_EQ(got ? "ok" : got.error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nimbat::engine
