/*
 * Holds the codec to one contract from several sides: encode must produce known bytes, decode must
 * give back an equal document, encoded_size must agree with the bytes written, and validate must
 * accept and refuse what decode does. Valid input comes from all_kinds and its reference hex,
 * while malformed input is assembled from raw bytes by the helpers at the top. The tests share no
 * state, so they can run in any order. Failures are checked by error kind and by a part of the
 * message, which makes those message texts part of what a codec change has to keep.
 */
#include "bson/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "bson/test_util.h"

namespace nimbat::bson {
namespace {

using testing::all_kinds;
using testing::ALL_KINDS_HEX;
using testing::hex;
using testing::unhex;

// Copies the integer as it lies in memory, so the result is little-endian, as BSON requires, only
// on a little-endian host.
std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A document around raw element bytes, with a correct length prefix and terminator.
std::vector<uint8_t> framed(std::string_view body) {
  // The 5 extra bytes are the length prefix itself (4) and the final zero (1). An empty body
  // therefore gives 05 00 00 00 00, the smallest document.
  const std::string doc =
      le32(static_cast<int32_t>(body.size() + 5)) + std::string(body) + std::string(1, '\0');
  return std::vector<uint8_t>(doc.begin(), doc.end());
}

// {"a": {"a": ... {} ...}} with `levels` documents in all (the outermost is level 1).
std::vector<uint8_t> nested(int levels, char kind = '\x03') {
  // Built from the inside out, starting with the empty document. Each round adds 8 bytes: type,
  // two key bytes, a 4-byte length and a final zero. nested(200) is thus 5 + 199 * 8 = 1597 bytes.
  std::string doc = std::string("\x05\0\0\0\0", 5);
  for (int i = 1; i < levels; ++i) {
    // With kind 0x04 the inner levels are arrays, but the outermost level is still read as a
    // document because nothing gives it a type byte.
    const std::string body = std::string(1, kind) + std::string("a\0", 2) + doc;
    doc = le32(static_cast<int32_t>(body.size() + 5)) + body + std::string(1, '\0');
  }
  return std::vector<uint8_t>(doc.begin(), doc.end());
}

// The same nesting as a value instead of bytes, so that encode can be given depths that decode
// would refuse to produce. One level is the empty document.
Document nested_document(int levels) {
  Document doc;
  for (int i = 1; i < levels; ++i) doc = Document{{"a", std::move(doc)}};
  return doc;
}

TEST(Codec, EveryKindEncodesToReferenceBytesAndBack) {
  const Document doc = all_kinds();
  auto bytes = encode(doc);
  ASSERT_TRUE(bytes) << bytes.error().message;
  // Comparing with fixed bytes catches a mistake that encode and decode share, which a round trip
  // alone would let pass.
  EXPECT_EQ(hex(*bytes), ALL_KINDS_HEX);
  EXPECT_EQ(*encoded_size(doc), bytes->size());
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, doc);
  EXPECT_TRUE(validate(*bytes));
}

TEST(Codec, EdgeValuesRoundTripExactly) {
  // Limits of the number types, an empty key, a key beyond ASCII and empty containers. A NUL is
  // allowed inside a string value because its length is stored, whereas a key ends at its first
  // NUL. The document holds a NaN, so the comparison below also needs document equality to treat
  // that NaN as equal to itself.
  const Document doc{
      {"neg0", -0.0},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"max", std::numeric_limits<int64_t>::max()},
      {"min", std::numeric_limits<int64_t>::min()},
      {"i32min", std::numeric_limits<int32_t>::min()},
      {"", ""},
      {"nul inside", std::string("a\0b", 3)},
      {"\xe6\x97\xa5\xe6\x9c\xac", Array{Array{}, Array{Document{}}}},
      {"bin", Binary{}},
      {"ts", Timestamp{0xFFFFFFFF, 0xFFFFFFFF}},
      {"date", DateTime{std::numeric_limits<int64_t>::min()}},
  };
  auto bytes = encode(doc);
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, doc);
  // Under ordinary double comparison -0.0 equals 0.0, so the sign is checked on its own.
  EXPECT_TRUE(std::signbit(back->get("neg0")->as<double>()));
  EXPECT_EQ(*encoded_size(doc), bytes->size());
}

TEST(Codec, ArrayKeysAreNotTrusted) {
  // Arrays are read by position whatever their keys say.
  auto bytes = framed(std::string("\x04"
                                  "a\0",
                                  3) +
                      le32(19) + std::string("\x10x\0", 3) + le32(1) + std::string("\x10y\0", 3) +
                      le32(2) + std::string(1, '\0'));
  // The array's length of 19 is 4 for the prefix, 7 for each of the two int32 elements and 1 for
  // the final zero. The keys are "x" and "y" instead of "0" and "1", yet the elements come out in
  // stored order.
  auto doc = decode(bytes);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(*doc->get("a"), Value(Array{1, 2}));
}

struct HostileCase {
  const char* name;
  std::vector<uint8_t> bytes;
  ErrorKind kind;
  // Only a part of the expected text; the test searches for it within the whole message.
  const char* message_part;
};

std::vector<HostileCase> hostile_cases() {
  const auto valid = unhex(ALL_KINDS_HEX);
  // The literal is split because a hex escape swallows all hex digits after it, so "\x10a" would
  // be a single escape. The explicit size of 3 keeps the NUL that ends the key, where a plain
  // conversion from a C string would stop.
  std::vector<uint8_t> past_end = framed(std::string("\x10"
                                                     "a\0",
                                                     3) +
                                         le32(1));
  // The document has 7 + 5 = 12 bytes but now claims 100.
  past_end[0] = 100;
  // The string declares 3 bytes, the last of which should be its NUL but is 'x'.
  std::vector<uint8_t> no_terminator = framed(std::string("\x02"
                                                          "a\0",
                                                          3) +
                                              le32(3) + "bcx");
  std::vector<uint8_t> bad_last = framed("");
  // Index 4 is the final zero of the 5-byte empty document.
  bad_last[4] = 1;
  std::vector<uint8_t> trailing = framed("");
  trailing.push_back(0);
  // Most entries break one length or terminator and leave the frame around it correct, so that the
  // error comes from the inner check. The binary of subtype 2 declares 6 bytes, of which 4 are the
  // inner length, leaving 2 where that length says 3. The code with scope declares 17 bytes, but
  // its parts take 4 + 4 + 2 + 5 = 15. The cut int64 has 2 bytes left, not 3, because the
  // document's final zero does not count as available data.
  return {
      {"empty", {}, ErrorKind::Malformed, "at least 5 bytes"},
      {"truncated", std::vector<uint8_t>(valid.begin(), valid.begin() + 40), ErrorKind::Malformed,
       "does not match the 40 bytes"},
      {"length past end", past_end, ErrorKind::Malformed, "does not match the 12 bytes"},
      {"length below 5", unhex("0400000000"), ErrorKind::Malformed, "less than 5"},
      {"trailing bytes", trailing, ErrorKind::Malformed, "does not match the 6 bytes"},
      {"no final zero", bad_last, ErrorKind::Malformed, "does not end with a zero byte"},
      {"string without NUL", no_terminator, ErrorKind::Malformed, "not terminated by a zero byte"},
      {"string length past end",
       framed(std::string("\x02"
                          "a\0",
                          3) +
              le32(1000) + "b"),
       ErrorKind::Malformed, "runs past the end"},
      {"negative string length",
       framed(std::string("\x02"
                          "a\0",
                          3) +
              le32(-7) + "b"),
       ErrorKind::Malformed, "less than 1"},
      {"key not terminated", unhex("0800000010616200"), ErrorKind::Malformed,
       "not terminated within its document"},
      {"invalid UTF-8 key", framed(std::string("\x0a\xff\xfe\0", 4)), ErrorKind::InvalidUtf8,
       "invalid UTF-8 in the key"},
      {"invalid UTF-8 string",
       framed(std::string("\x02"
                          "a\0",
                          3) +
              le32(3) + std::string("\xc3\x28\0", 3)),
       ErrorKind::InvalidUtf8, "string of field \"a\""},
      {"overlong UTF-8",
       framed(std::string("\x02"
                          "a\0",
                          3) +
              le32(3) + std::string("\xc0\xaf\0", 3)),
       ErrorKind::InvalidUtf8, "invalid UTF-8"},
      {"UTF-8 surrogate",
       framed(std::string("\x0e"
                          "a\0",
                          3) +
              le32(4) + std::string("\xed\xa0\x80\0", 4)),
       ErrorKind::InvalidUtf8, "invalid UTF-8"},
      {"invalid UTF-8 regex",
       framed(std::string("\x0b"
                          "a\0\xff\0\0",
                          6)),
       ErrorKind::InvalidUtf8, "regex pattern"},
      {"10000 levels of documents", nested(10000), ErrorKind::TooDeep, "deeper than 200"},
      {"10000 levels of arrays", nested(10000, '\x04'), ErrorKind::TooDeep, "deeper than 200"},
      {"201 levels", nested(201), ErrorKind::TooDeep, "deeper than 200"},
      {"unknown type",
       framed(std::string("\x14"
                          "a\0",
                          3)),
       ErrorKind::Malformed, "unknown element type 0x14 for field \"a\""},
      {"boolean 2",
       framed(std::string("\x08"
                          "a\0\x02",
                          4)),
       ErrorKind::Malformed, "invalid boolean byte 2"},
      {"int64 cut off",
       framed(std::string("\x12"
                          "a\0\x01\x02",
                          5)),
       ErrorKind::Malformed, "needs 8 bytes but only 2 remain"},
      {"embedded document past parent",
       framed(std::string("\x03"
                          "a\0",
                          3) +
              le32(50) + std::string("\0", 1)),
       ErrorKind::Malformed, "runs past the end of its parent"},
      {"embedded document without final zero",
       framed(std::string("\x03"
                          "a\0",
                          3) +
              le32(5) + std::string("\x01", 1)),
       ErrorKind::Malformed, "does not end with a zero byte"},
      {"negative binary length",
       framed(std::string("\x05"
                          "a\0",
                          3) +
              le32(-1) + std::string(1, '\0')),
       ErrorKind::Malformed, "is negative"},
      {"binary length past end",
       framed(std::string("\x05"
                          "a\0",
                          3) +
              le32(9) + std::string("\0abc", 4)),
       ErrorKind::Malformed, "runs past the end"},
      {"binary subtype 2 inner length",
       framed(std::string("\x05"
                          "a\0",
                          3) +
              le32(6) + "\x02" + le32(3) + "xy"),
       ErrorKind::Malformed, "inner length"},
      {"regex without terminator",
       framed(std::string("\x0b"
                          "a\0abc",
                          6)),
       ErrorKind::Malformed, "not terminated within its document"},
      {"code with scope total too small",
       framed(std::string("\x0f"
                          "a\0",
                          3) +
              le32(17) + le32(2) + std::string("x\0", 2) + le32(5) + std::string("\0", 1) + "zz"),
       ErrorKind::Malformed, "does not match its contents"},
      {"code with scope total past end",
       framed(std::string("\x0f"
                          "a\0",
                          3) +
              le32(400) + le32(2) + std::string("x\0", 2)),
       ErrorKind::Malformed, "does not fit its document"},
      {"dbpointer id cut off",
       framed(std::string("\x0c"
                          "a\0",
                          3) +
              le32(2) + std::string("n\0", 2) + "123"),
       ErrorKind::Malformed, "needs 18 bytes"},
  };
}

TEST(Codec, HostileInputIsAnErrorWithAClearText) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    auto doc = decode(c.bytes);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, c.kind) << doc.error().message;
    EXPECT_NE(doc.error().message.find(c.message_part), std::string::npos) << doc.error().message;
    auto checked = validate(c.bytes);
    ASSERT_FALSE(checked);
    // Kind and message must both match, so a check added to decode alone, or worded differently in
    // validate, fails here.
    EXPECT_EQ(checked.error(), doc.error());
  }
}

TEST(Codec, TwoHundredLevelsAreAllowed) {
  // The last depth that is accepted; the hostile cases cover 201, so the two together pin the
  // limit exactly.
  auto doc = decode(nested(200));
  ASSERT_TRUE(doc) << doc.error().message;
  auto bytes = encode(*doc);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, nested(200));
}

TEST(Codec, EveryPrefixAndEveryByteChangeFailsCleanly) {
  const auto valid = unhex(ALL_KINDS_HEX);
  for (size_t n = 0; n < valid.size(); ++n) {
    std::vector<uint8_t> prefix(valid.begin(), valid.begin() + n);
    EXPECT_FALSE(decode(prefix)) << "prefix of " << n << " bytes";
    // A prefix with its length prefix rewritten to match must fail inside, not read past it.
    if (n >= 5) {
      const auto len = static_cast<int32_t>(n);
      std::memcpy(prefix.data(), &len, 4);
      // A final zero and a matching length get the prefix past the outer checks and into its
      // elements. Some prefixes then become valid, such as the one of 5 bytes, which turns into
      // the empty document, so only agreement between validate and decode is required.
      prefix.back() = 0;
      auto doc = decode(prefix);
      EXPECT_EQ(validate(prefix).has_value(), doc.has_value());
    }
  }
  for (size_t i = 0; i < valid.size(); ++i) {
    // These values hit the edges of a signed byte: zero, the largest positive, the sign bit alone
    // and all bits set. In the top byte of a length, 0x80 and 0xff make it negative.
    for (uint8_t b : {uint8_t{0x00}, uint8_t{0x7f}, uint8_t{0x80}, uint8_t{0xff}}) {
      auto changed = valid;
      changed[i] = b;
      auto doc = decode(changed);
      EXPECT_EQ(validate(changed).has_value(), doc.has_value()) << "byte " << i;
      if (doc) {
        // Accepted input is compared as documents, not as bytes, because decoding ignores array
        // keys and so different bytes can mean the same document.
        auto again = encode(*doc);
        ASSERT_TRUE(again);
        EXPECT_EQ(*decode(*again), *doc);
      }
    }
  }
}

TEST(Codec, EncodeRefusesWhatCouldNotBeReadBack) {
  struct Case {
    const char* name;
    Document doc;
    ErrorKind kind;
    const char* message_part;
  };
  // The code scope case reaches 201 levels with only 200 in the scope, as the document around it
  // counts as level 1.
  const Case cases[] = {
      {"NUL in key", Document{{std::string("a\0b", 3), 1}}, ErrorKind::InvalidKey,
       "key contains a NUL byte: \"a\\0b\""},
      {"NUL in nested key", Document{{"x", Document{{std::string("\0", 1), 1}}}},
       ErrorKind::InvalidKey, "NUL"},
      {"NUL in regex", Document{{"r", Regex{std::string("a\0", 2), ""}}}, ErrorKind::InvalidKey,
       "regex pattern"},
      {"invalid UTF-8 key", Document{{"\xff", 1}}, ErrorKind::InvalidUtf8, "key"},
      {"invalid UTF-8 string", Document{{"s", "\xc3"}}, ErrorKind::InvalidUtf8, "field \"s\""},
      {"invalid UTF-8 symbol", Document{{"s", Symbol{"\x80"}}}, ErrorKind::InvalidUtf8, "UTF-8"},
      {"201 levels", nested_document(201), ErrorKind::TooDeep, "deeper than 200"},
      {"201 levels through code scope",
       Document{{"c", JavaScriptCodeWithScope{"", nested_document(200)}}}, ErrorKind::TooDeep,
       "deeper than 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand so that a failed encode which had already appended or cleared something
    // would show.
    std::vector<uint8_t> out = {1, 2, 3};
    auto s = encode(c.doc, out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.kind);
    EXPECT_NE(s.error().message.find(c.message_part), std::string::npos) << s.error().message;
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << "output must be left as it was";
  }
  // The size calculation keeps the same limit as encode: 201 levels are refused and 200 pass.
  EXPECT_EQ(encoded_size(nested_document(201)).error().kind, ErrorKind::TooDeep);
  EXPECT_TRUE(encoded_size(nested_document(200)));
}

TEST(Codec, AppendElementBuildsDocumentsByHand) {
  // Four placeholder bytes for the length, which is known only once the elements and the final
  // zero are in place.
  std::vector<uint8_t> out(4, 0);
  ASSERT_TRUE(append_element("_id", Value(testing::oid("65a1b2c3d4e5f60718293a4b")), out));
  ASSERT_TRUE(append_element("v", Value(Array{1, "x"}), out));
  // The refused key must add nothing to the buffer, since a partly written element would break the
  // decode below.
  EXPECT_FALSE(append_element(std::string("\0", 1), Value(1), out));
  out.push_back(0);
  const auto len = static_cast<int32_t>(out.size());
  std::memcpy(out.data(), &len, 4);
  auto doc = decode(out);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(*doc,
            (Document{{"_id", testing::oid("65a1b2c3d4e5f60718293a4b")}, {"v", Array{1, "x"}}}));
}

}  // namespace
}  // namespace nimbat::bson
