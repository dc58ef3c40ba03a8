/*
 * Checks reading BSON in place, without decoding the whole document first. RawDocument::parse
 * accepts a buffer, iter and get walk its fields, and typed readers or to_value turn one element
 * into a value. Faults inside a field surface when the walk reaches it, so several tests build
 * damaged or over-nested bytes and check where the error appears. The byte vectors are kept in
 * named variables that outlive the raw documents reading them.
 */
#include "bson/raw.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bson/codec.h"
#include "bson/test_util.h"

namespace nimbat::bson {
namespace {

using testing::unhex;

// Walks the sample bytes and the equivalent in-memory document side by side, so order, key, kind
// and value must agree at each position.
TEST(RawDocument, IteratesKeysKindsAndValuesInOrder) {
  const auto bytes = unhex(testing::ALL_KINDS_HEX);
  auto raw = RawDocument::parse(bytes);
  ASSERT_TRUE(raw) << raw.error().message;
  const Document expected = testing::all_kinds();
  RawIterator it = raw->iter();
  size_t i = 0;
  while (true) {
    // next has three outcomes: an error, an empty optional at the end, or an element. The error
    // has to be ruled out before the optional is looked at.
    auto e = it.next();
    ASSERT_TRUE(e) << e.error().message;
    if (!*e) break;
    ASSERT_LT(i, expected.size());
    EXPECT_EQ((*e)->key, expected.at(i).key);
    EXPECT_EQ((*e)->kind, expected.at(i).value.kind());
    auto v = (*e)->to_value();
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, expected.at(i).value) << expected.at(i).key;
    ++i;
  }
  // Without this count, an iterator that ended too early would pass.
  EXPECT_EQ(i, expected.size());
}

TEST(RawDocument, TypedReadersAnswerOnlyForTheirKind) {
  const auto bytes = unhex(testing::ALL_KINDS_HEX);
  RawDocument raw = *RawDocument::parse(bytes);
  // The first dereference unwraps the result and the second the optional, so this helper may be
  // used only with keys that are present.
  auto field = [&](std::string_view key) { return **raw.get(key); };

  EXPECT_EQ(field("i").as_int32(), 7);
  // An Int32 is not widened: a reader of another kind answers with nothing.
  EXPECT_EQ(field("i").as_int64(), std::nullopt);
  EXPECT_EQ(field("l").as_int64(), -3);
  EXPECT_EQ(field("d").as_double(), 1.5);
  EXPECT_EQ(field("t").as_bool(), false);
  EXPECT_EQ(field("dt").as_datetime()->millis, 1704164645006);
  EXPECT_EQ(field("ts").as_timestamp(), (Timestamp{5, 9}));
  EXPECT_EQ(field("id").as_object_id()->to_hex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(*field("s").as_string(), "h\xc3\xa9llo");
  EXPECT_EQ(*field("sy").as_string(), "sym");
  EXPECT_FALSE(field("i").as_string());

  // Subtype 2 carries its length twice on the wire; the reader hands out the payload only.
  auto old = field("b2").as_binary();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->subtype, 2);
  EXPECT_EQ(std::string(old->bytes.begin(), old->bytes.end()), "ab");

  auto arr = field("a").as_document();
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr->to_array(), (Array{1, "two", Array{3.0}}));
  // The outermost document has depth 1, so the array inside it has depth 2.
  EXPECT_EQ(arr->depth(), 2);
  EXPECT_EQ(*raw.get("missing"), std::nullopt);
}

TEST(RawDocument, GetStopsBeforeMalformedLaterFields) {
  // {"a": 1} followed by a string field whose length runs past the end.
  std::vector<uint8_t> bytes = unhex("1a000000106100010000000262000010000078797a0000000000");
  // The header's first byte is the low byte of the length, which is enough for a buffer this
  // short. The header must match the buffer so that parse accepts it and the bad string length,
  // 4096, is left for the field walk to find.
  bytes[0] = static_cast<uint8_t>(bytes.size());
  RawDocument raw = *RawDocument::parse(bytes);
  auto a = raw.get("a");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)->as_int32(), 1);
  auto b = raw.get("b");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message.find("field \"b\""), std::string::npos) << b.error().message;

  RawIterator it = raw.iter();
  EXPECT_TRUE(*it.next());
  EXPECT_FALSE(it.next());
  auto after = it.next();  // an iterator that failed stays at its end
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
  EXPECT_FALSE(raw.validate());
}

// The first document is 12 bytes and an empty one of 5 follows. parse wants the buffer to hold
// exactly one document, while parse_prefix takes the length from the header and ignores what
// follows, though a buffer cut to 10 bytes is still too short.
TEST(RawDocument, ParsePrefixReadsOneDocumentOfSeveral) {
  std::vector<uint8_t> bytes = unhex("0c0000001061000100000000");
  const auto second = unhex("0500000000");
  bytes.insert(bytes.end(), second.begin(), second.end());
  auto first = RawDocument::parse_prefix(bytes);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size_bytes(), 12u);
  EXPECT_FALSE(RawDocument::parse(bytes));
  auto rest = RawDocument::parse_prefix(std::span(bytes).subspan(12));
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  EXPECT_FALSE(RawDocument::parse_prefix(std::span(bytes).first(10)));
}

TEST(RawDocument, NestingLimitStopsTheIterator) {
  Document doc;
  // 199 wraps around the empty document give 200 levels, the deepest that encode accepts.
  for (int i = 1; i < MAX_NESTING_DEPTH; ++i) doc = Document{{"a", std::move(doc)}};
  auto bytes = *encode(doc);
  // Walk down to the innermost document, level 200: it holds nothing.
  RawDocument level = *RawDocument::parse(bytes);
  while (auto e = *level.iter().next()) level = *e->as_document();
  EXPECT_EQ(level.depth(), MAX_NESTING_DEPTH);

  // Wrapped in one more document by hand, the level-200 document holds a document, which the
  // iterator refuses to hand out.
  std::vector<uint8_t> outer(4, 0);
  // The wrapper is four bytes of length, filled in afterwards, then type 3 for a document, the key
  // "a" with its terminator, the inner bytes and a closing zero. Building it by hand gets past the
  // encoder's own limit.
  outer.insert(outer.end(), {0x03, 'a', 0});
  outer.insert(outer.end(), bytes.begin(), bytes.end());
  outer.push_back(0);
  const auto len = static_cast<int32_t>(outer.size());
  std::memcpy(outer.data(), &len, 4);
  level = *RawDocument::parse(outer);
  while (level.depth() < MAX_NESTING_DEPTH) level = *(*level.iter().next())->as_document();
  auto refused = level.iter().next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::TooDeep);
  EXPECT_EQ(decode(outer).error().kind, ErrorKind::TooDeep);
}

}  // namespace
}  // namespace nimbat::bson
