// The wire codec without an interpreter: framing, OP_MSG sections and checksums, OP_QUERY, and
// OP_COMPRESSED with every compressor, hostile sizes included.
#include <gtest/gtest.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bindings/wire/codec/compression.h"
#include "bindings/wire/codec/crc32c.h"
#include "bindings/wire/codec/message.h"

namespace nimbat::wire {
namespace {

using Buf = std::vector<uint8_t>;

// The write pointer is taken from `b.data()` after the resize, because growing the vector may move
// its storage; only the offset is kept from before.
void put_i32(Buf& b, int32_t v) {
  const size_t at = b.size();
  b.resize(at + 4);
  store_i32(b.data() + at, v);
}

// {key: int32 value}
Buf doc_i32(const std::string& key, int32_t value) {
  Buf d;
  // The length counts itself, the type byte, the key with its terminator, the value and the
  // closing zero. For "ping" that is 4 + 1 + 4 + 1 + 4 + 1 = 15, and for the one-letter keys below
  // it is 12.
  put_i32(d, static_cast<int32_t>(4 + 1 + key.size() + 1 + 4 + 1));
  d.push_back(0x10);
  d.insert(d.end(), key.begin(), key.end());
  d.push_back(0);
  put_i32(d, value);
  d.push_back(0);
  return d;
}

// A message: header with messageLength = the total length (or `length` when given), then body.
Buf message(int32_t op_code, const Buf& body, std::optional<int32_t> length = std::nullopt) {
  // A `length` that disagrees with the bytes built changes just the header field; the buffer keeps
  // its real size. That is how the tests below forge bad lengths. The fixed 7 and 0 must survive a
  // compression round trip.
  Buf m(HEADER_SIZE);
  write_header(m.data(),
               {length.value_or(static_cast<int32_t>(HEADER_SIZE + body.size())), 7, 0, op_code});
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Buf op_msg_body(uint32_t flags, const std::vector<Buf>& sections) {
  // Sections are joined with nothing between them, so the first kind byte lands at offset 20 of
  // the finished message and a kind 0 document there starts at offset 21. Error texts further down
  // quote that 21.
  Buf b(4);
  store_u32(b.data(), flags);
  for (const Buf& s : sections) b.insert(b.end(), s.begin(), s.end());
  return b;
}

Buf kind0(const Buf& doc) {
  Buf s{0};
  s.insert(s.end(), doc.begin(), doc.end());
  return s;
}

// The section size covers its own four bytes, the identifier with its terminator and the
// documents, but not the leading kind byte. For "x" without documents it is 4 + 2 = 6. Passing
// `size` writes a false value over the same payload.
Buf kind1(const std::string& id, const std::vector<Buf>& docs, std::optional<int32_t> size = {}) {
  Buf payload(id.begin(), id.end());
  payload.push_back(0);
  for (const Buf& d : docs) payload.insert(payload.end(), d.begin(), d.end());
  Buf s{1};
  put_i32(s, size.value_or(static_cast<int32_t>(4 + payload.size())));
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

TEST(Crc32c, MatchesTheRfc3720CheckValueInBothImplementations) {
  const std::string check = "123456789";
  const Bytes bytes(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  // 0xE3069283 is the standard CRC-32C result for the digits 1 to 9. Pinning a published constant
  // catches an error that both implementations might share, which comparing them with each other
  // cannot.
  EXPECT_EQ(crc32c_portable(bytes), 0xE3069283u);
  EXPECT_EQ(crc32c(bytes), 0xE3069283u);
  // The hardware routine is called directly only after the CPU check, so the test still runs on
  // machines without the instruction.
  if (crc32c_hardware_available()) {
    EXPECT_EQ(crc32c_hardware(bytes), 0xE3069283u);
  }
  // Empty input gives zero because the all-ones start value and the final inversion cancel out.
  EXPECT_EQ(crc32c({}), 0u);
}

TEST(Crc32c, ImplementationsAgreeOnEveryLengthAndAlignment) {
  if (!crc32c_hardware_available()) GTEST_SKIP() << "no SSE4.2";
  // A fixed seed gives the same bytes on each run, so a reported start and length can be
  // reproduced.
  std::mt19937 random(1);
  Buf data(300);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  // Starts 0 to 8 cover each offset within an eight-byte word. Lengths go up in steps of 7, which
  // shares no factor with 8, so they pass through every remainder modulo 8 and exercise the tail
  // bytes left after whole words.
  for (size_t start = 0; start < 9; ++start) {
    for (size_t n = 0; start + n <= data.size(); n += 7) {
      const Bytes part(data.data() + start, n);
      ASSERT_EQ(crc32c_portable(part), crc32c_hardware(part)) << start << " " << n;
    }
  }
}

TEST(OpMsg, EncodesAndDecodesWithAndWithoutChecksum) {
  const Buf ping = doc_i32("ping", 1);
  for (bool checksum : {false, true}) {
    auto encoded = encode_op_msg(1, 0, ping, checksum);
    ASSERT_TRUE(encoded);
    // 21 is the 16-byte header, 4 flag bytes and the kind byte. With the 15-byte ping document the
    // message is 36 bytes, or 40 with the checksum trailer.
    EXPECT_EQ(encoded->size(), 21 + ping.size() + (checksum ? 4 : 0));
    auto msg = decode_op_msg(*encoded);
    ASSERT_TRUE(msg) << msg.error().message;
    EXPECT_EQ(msg->header.length, static_cast<int32_t>(encoded->size()));
    EXPECT_EQ(msg->header.op_code, OP_MSG);
    // The encoder sets bit 0 itself when a checksum is asked for, and the decoder leaves it
    // visible in `flag_bits`.
    EXPECT_EQ(msg->flag_bits, checksum ? 1u : 0u);
    ASSERT_TRUE(msg->body);
    EXPECT_EQ(Buf(msg->body->begin(), msg->body->end()), ping);
  }
}

TEST(OpMsg, OptionalFlagBitsAreIgnored) {
  const Buf a = doc_i32("a", 1);
  // Bits 16 to 31 are the optional half, where unknown bits pass. Bit 1 is in the required half
  // but is one the decoder knows. Bit 0 is left out because it would make the last four bytes
  // count as a checksum.
  for (uint32_t flags : {1u << 16, 1u << 31, (1u << 16) | 2u}) {
    auto msg = decode_op_msg(message(OP_MSG, op_msg_body(flags, {kind0(a)})));
    ASSERT_TRUE(msg) << msg.error().message;
    EXPECT_EQ(msg->flag_bits, flags);
  }
}

TEST(OpMsg, AnyFlippedByteUnderTheChecksumIsAMismatch) {
  auto encoded = encode_op_msg(1, 0, doc_i32("ping", 1), true);
  ASSERT_TRUE(encoded);
  // The message is 40 bytes, so the loop reaches offsets 4 to 35 and leaves the four stored
  // checksum bytes alone.
  for (size_t i = 0; i < encoded->size() - 4; ++i) {
    if (i < 4 || (i >= 16 && i < 20)) continue;  // length and flags change the framing itself
    Buf damaged = *encoded;
    damaged[i] ^= 0x40;
    auto msg = decode_op_msg(damaged);
    ASSERT_FALSE(msg) << i;
    // The damage also hits the op code, the kind byte and the document length, each of which could
    // fail in its own way. Expecting a mismatch for them all requires the checksum to be verified
    // before the sections are parsed.
    EXPECT_EQ(msg.error().kind, WireError::Kind::CHECKSUM_MISMATCH) << i;
  }
  Buf damaged = *encoded;
  // Offset 25 is the element type byte: the document starts at 21 and its length takes four bytes.
  damaged[25] ^= 1;
  auto msg = decode_op_msg(damaged);
  // In the error text "expected" is the value stored in the trailer and "got" is the one computed
  // over everything before it.
  const uint32_t stored = load_u32(damaged.data() + damaged.size() - 4);
  char expected[80];
  std::snprintf(expected, sizeof expected, "CRC-32C mismatch: expected 0x%08x, got 0x%08x", stored,
                crc32c(Bytes(damaged.data(), damaged.size() - 4)));
  EXPECT_EQ(msg.error().message, expected);
}

TEST(OpMsg, SectionRules) {
  const Buf a = doc_i32("a", 1);
  const Buf b = doc_i32("b", 2);
  // Exactly the fixed part: no body, no sequences.
  auto empty = decode_op_msg(message(OP_MSG, op_msg_body(0, {})));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->body);
  EXPECT_TRUE(empty->sequences.empty());
  // The body may follow the sequences; sequences keep their order.
  auto msg = decode_op_msg(
      message(OP_MSG, op_msg_body(0, {kind1("documents", {a, b}), kind1("other", {}), kind0(b)})));
  ASSERT_TRUE(msg) << msg.error().message;
  EXPECT_EQ(Buf(msg->body->begin(), msg->body->end()), b);
  ASSERT_EQ(msg->sequences.size(), 2u);
  EXPECT_EQ(msg->sequences[0].identifier, "documents");
  ASSERT_EQ(msg->sequences[0].documents.size(), 2u);
  EXPECT_EQ(Buf(msg->sequences[0].documents[1].begin(), msg->sequences[0].documents[1].end()), b);
  EXPECT_EQ(msg->sequences[1].identifier, "other");
  // A sequence without documents is still reported under its identifier, not dropped.
  EXPECT_TRUE(msg->sequences[1].documents.empty());
}

TEST(OpMsg, AFieldGivenTwiceIsRefused) {
  const Buf a = doc_i32("a", 1);
  const Buf documents = doc_i32("documents", 1);
  struct Case {
    std::vector<Buf> sections;
    std::string text;
  };
  // The second case has two empty sequences, so the repeat is judged by identifier and not by
  // content. In the body cases the field is a plain integer: its name alone makes the clash,
  // whatever its type.
  const std::vector<Case> cases = {
      {{kind0(a), kind1("documents", {a}), kind1("documents", {a})},
       "duplicate document sequence 'documents'"},
      {{kind0(a), kind1("documents", {}), kind1("documents", {})},
       "duplicate document sequence 'documents'"},
      {{kind0(documents), kind1("documents", {a})},
       "field 'documents' is given both in the body and as a document sequence"},
      // The body after the sequence is checked as well.
      {{kind1("documents", {a}), kind0(documents)},
       "field 'documents' is given both in the body and as a document sequence"},
      {{kind0(a), kind1("documents", {a}), kind0(a)}, "an OP_MSG holds more than one body section"},
  };
  for (const Case& c : cases) {
    auto msg = decode_op_msg(message(OP_MSG, op_msg_body(0, c.sections)));
    ASSERT_FALSE(msg) << c.text;
    // Repeated fields have an error kind of their own, separate from the `PROTOCOL` kind used for
    // malformed bytes.
    EXPECT_EQ(msg.error().kind, WireError::Kind::DUPLICATE_FIELD);
    EXPECT_EQ(msg.error().message, c.text);
  }
}

TEST(OpMsg, MalformedMessagesAreRefusedWithTheirTexts) {
  const Buf a = doc_i32("a", 1);
  Buf truncated_doc = kind0(a);
  // Dropping the closing zero leaves a 12-byte document with 11 bytes present. Starting at offset
  // 21 it should end at 33, but the message stops at 32.
  truncated_doc.pop_back();
  // 0xff cannot occur in UTF-8, so the identifier fails at its first byte.
  Buf bad_utf8 = kind1(std::string("\xff", 1), {});
  Buf bad_content = kind0(a);
  // Index 5 is the type byte, after the kind byte and the four length bytes. The lengths stay
  // correct, so only a check of the contents can notice.
  bad_content[5] = 0x42;  // an unknown element kind inside the document
  // `data` is a whole message and not just a body, since the first cases are too short to hold a
  // header.
  struct Case {
    Buf data;
    std::string text;
  };
  // Several cases sit right on a boundary. 15 and 19 bytes are one short of the header and of the
  // flags. A kind 1 size of 4 covers only the size field and leaves no identifier, while 3 cannot
  // even hold that field. A document length of 4 is below the smallest BSON document, which is 5
  // bytes. The two checksum cases set bit 0 on a 20-byte message and then claim 3 or 100 bytes.
  // BSON offsets count from the start of the message, not of the section.
  const std::vector<Case> cases = {
      {Buf(15), "message too short for header"},
      {Buf(19), "message too short for OP_MSG flags"},
      {message(OP_MSG, op_msg_body(1, {}), 3), "invalid message length for checksum"},
      {message(OP_MSG, op_msg_body(1, {}), 100), "invalid message length for checksum"},
      {message(OP_MSG, op_msg_body(0, {}), 30), "truncated OP_MSG sections"},
      {message(OP_MSG, op_msg_body(0, {kind0(a)}), -1), "truncated OP_MSG sections"},
      {message(OP_MSG, op_msg_body(0, {Buf{1, 9, 0}})), "truncated Kind 1 section header"},
      {message(OP_MSG, op_msg_body(0, {kind1("x", {}, 4)})),
       "missing null terminator in Kind 1 identifier"},
      {message(OP_MSG, op_msg_body(0, {kind1("x", {}, 3)})), "invalid Kind 1 section size 3"},
      {message(OP_MSG, op_msg_body(0, {kind1("x", {}, 1000)})),
       "Kind 1 section of 1000 bytes runs past the end of the message"},
      {message(OP_MSG, op_msg_body(0, {bad_utf8})),
       "invalid UTF-8: invalid utf-8 sequence at byte offset 0"},
      {message(OP_MSG, op_msg_body(0, {Buf{7}})), "unknown OP_MSG section kind: 7"},
      {message(OP_MSG, op_msg_body(0, {Buf{0, 1, 2}})),
       "BSON decode error: ValueError: BSON truncated: need 4 bytes at offset 21, have 23"},
      {message(OP_MSG, op_msg_body(0, {truncated_doc})),
       "BSON decode error: ValueError: BSON truncated: document says 12 bytes at offset 21, have "
       "32"},
      {message(OP_MSG, op_msg_body(0, {Buf{0, 4, 0, 0, 0}})),
       "BSON decode error: ValueError: BSON document length 4 is too small"},
      // Required flag bits the receiver does not know change what the message means.
      {message(OP_MSG, op_msg_body(1u << 2, {kind0(a)})), "unknown required OP_MSG flag bits 0x4"},
      {message(OP_MSG, op_msg_body((1u << 15) | 2, {kind0(a)})),
       "unknown required OP_MSG flag bits 0x8000"},
  };
  for (const Case& c : cases) {
    auto msg = decode_op_msg(c.data);
    ASSERT_FALSE(msg) << c.text;
    EXPECT_EQ(msg.error().kind, WireError::Kind::PROTOCOL);
    EXPECT_EQ(msg.error().message, c.text);
  }
  // This case is kept out of the table because only the start of its text is pinned;
  // `rfind(prefix, 0) == 0` is a starts-with test.
  auto content = decode_op_msg(message(OP_MSG, op_msg_body(0, {bad_content})));
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message.rfind("BSON decode error: ValueError: BSON decode error: ", 0),
            0u)
      << content.error().message;
}

TEST(OpQuery, DecodesTheFieldsItReadsAndIgnoresTheSelector) {
  Buf body;
  put_i32(body, 4);
  const std::string name = "admin.$cmd";
  body.insert(body.end(), name.begin(), name.end());
  body.push_back(0);
  put_i32(body, 5);
  put_i32(body, -1);
  const Buf query = doc_i32("isMaster", 1);
  body.insert(body.end(), query.begin(), query.end());
  // The copy adds a second document after the query. The decoder has to end the query at the
  // query's own length, or the selector's bytes would show up in it.
  Buf with_selector = body;
  const Buf selector = doc_i32("x", 1);
  with_selector.insert(with_selector.end(), selector.begin(), selector.end());
  for (const Buf& b : {body, with_selector}) {
    const Buf m = message(OP_QUERY, b);
    auto q = decode_op_query(m);
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->flags, 4);
    EXPECT_EQ(q->full_collection_name, name);
    EXPECT_EQ(q->number_to_skip, 5);
    EXPECT_EQ(q->number_to_return, -1);
    EXPECT_EQ(Buf(q->query.begin(), q->query.end()), query);
  }
  // 17 bytes hold a full header and one of the four flag bytes.
  EXPECT_EQ(decode_op_query(Buf(17)).error().message, "truncated OP_QUERY flags");
  EXPECT_EQ(decode_op_query(message(OP_QUERY, Buf{0, 0, 0, 0, 'a'})).error().message,
            "missing null in collection name");
  // Here the name "a" is properly terminated, but two bytes remain where skip and limit need
  // eight.
  EXPECT_EQ(decode_op_query(message(OP_QUERY, Buf{0, 0, 0, 0, 'a', 0, 1, 2})).error().message,
            "truncated OP_QUERY skip/limit");
}

TEST(OpReply, LaysOutTheFixedFieldsAndTheDocuments) {
  const Buf a = doc_i32("a", 1);
  const Buf b = doc_i32("bb", 2);
  const std::vector<Bytes> docs = {a, b};
  auto reply = encode_op_reply(3, 9, docs, int64_t{1} << 40, 2, 8);
  ASSERT_TRUE(reply);
  // 36 is the 16-byte header plus flags (4), cursor id (8), starting position (4) and document
  // count (4). With documents of 12 and 13 bytes the reply is 61 bytes long.
  ASSERT_EQ(reply->size(), 36 + a.size() + b.size());
  const uint8_t* p = reply->data();
  EXPECT_EQ(load_i32(p), static_cast<int32_t>(reply->size()));
  EXPECT_EQ(load_i32(p + 4), 3);
  EXPECT_EQ(load_i32(p + 8), 9);
  EXPECT_EQ(load_i32(p + 12), OP_REPLY);
  EXPECT_EQ(load_i32(p + 16), 8);
  // The 64-bit cursor id is read as two little-endian halves, low half first. 2^40 is 2^8 times
  // 2^32, so the low half is 0 and the high half is 1 << 8; a cursor cut to 32 bits would fail
  // here.
  EXPECT_EQ(load_u32(p + 20), 0u);
  EXPECT_EQ(load_u32(p + 24), 1u << 8);
  EXPECT_EQ(load_i32(p + 28), 2);
  EXPECT_EQ(load_i32(p + 32), 2);
  EXPECT_EQ(Buf(p + 36, p + 36 + a.size()), a);
}

// ---- OP_COMPRESSED
// -------------------------------------------------------------------------------

// An OP_COMPRESSED message with the fields given and `payload` as compressedMessage.
Buf compressed(int32_t original, uint32_t declared, uint8_t compressor, const Buf& payload) {
  // The three fields take 4 + 4 + 1 bytes after the header, so the payload starts at offset 25.
  // `declared` is written as given and never compared with the payload, which lets tests lie about
  // it.
  Buf body;
  put_i32(body, original);
  put_i32(body, static_cast<int32_t>(declared));
  body.push_back(compressor);
  body.insert(body.end(), payload.begin(), payload.end());
  return message(OP_COMPRESSED, body);
}

Buf snappy_of(const Buf& in) {
  std::string out;
  snappy::Compress(reinterpret_cast<const char*>(in.data()), in.size(), &out);
  return Buf(out.begin(), out.end());
}
Buf zlib_of(const Buf& in) {
  // `n` goes in as the buffer's capacity and comes back as the compressed length, so the buffer
  // must be trimmed afterwards or it would carry trailing zeros.
  uLongf n = compressBound(in.size());
  Buf out(n);
  // `EXPECT_EQ` is used because gtest's `ASSERT_` macros return without a value and do not compile
  // in a function that returns one.
  EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), 6), Z_OK);
  out.resize(n);
  return out;
}
Buf zstd_of(const Buf& in) {
  Buf out(ZSTD_compressBound(in.size()));
  // One-shot `ZSTD_compress` records the content size in the frame header, which the test of an
  // oversized frame relies on.
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1));
  return out;
}
Buf compress_with(uint8_t id, const Buf& in) {
  switch (id) {
    case COMPRESSOR_SNAPPY:
      return snappy_of(in);
    case COMPRESSOR_ZLIB:
      return zlib_of(in);
    case COMPRESSOR_ZSTD:
      return zstd_of(in);
    // The noop id ends up here, as its payload is the input itself.
    default:
      return in;
  }
}

TEST(OpCompressed, RoundTripsEveryCompressorExactly) {
  std::mt19937 random(7);
  for (int32_t id = 0; id <= 3; ++id) {
    // 65535 and 65537 lie on either side of 64 KiB, the block size snappy splits its input into.
    // Zero checks that an empty body survives too.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65537}, size_t{1} << 20}) {
      Buf body(size);
      // Half random, half runs, so that every compressor has something to compress.
      for (size_t i = 0; i < size; ++i) body[i] = i % 2 ? static_cast<uint8_t>(random()) : 'r';
      // The body is not a valid OP_MSG, which is fine because the compression layer carries it
      // without parsing it.
      const Buf original = message(OP_MSG, body);
      auto packed = encode_op_compressed(original, id);
      ASSERT_TRUE(packed) << packed.error().message;
      EXPECT_EQ(load_i32(packed->data() + 12), OP_COMPRESSED);
      EXPECT_EQ(load_i32(packed->data() + 16), OP_MSG);
      // The declared size counts the body alone, without the 16-byte header.
      EXPECT_EQ(load_u32(packed->data() + 20), size);
      EXPECT_EQ((*packed)[24], id);
      auto unpacked = decode_op_compressed(*packed);
      ASSERT_TRUE(unpacked) << unpacked.error().message;
      // Comparing whole messages also checks that the header is rebuilt: the original length and
      // op code, and the 7 and 0 set by `message`.
      EXPECT_EQ(*unpacked, original) << id << " " << size;
    }
  }
  EXPECT_EQ(encode_op_compressed(message(OP_MSG, {}), 4).error().message,
            "unknown compressor id: 4");
  EXPECT_EQ(encode_op_compressed(Buf(15), 0).error().message, "message too short for header");
}

TEST(OpCompressed, DeclaredSizeLimitIsCheckedFirst) {
  const Buf zeros(MAX_MESSAGE_SIZE, 0);
  for (uint8_t id : {COMPRESSOR_ZLIB, COMPRESSOR_ZSTD}) {
    auto at_limit =
        decode_op_compressed(compressed(OP_MSG, MAX_MESSAGE_SIZE, id, compress_with(id, zeros)));
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    // The limit applies to the uncompressed body, so a result at the limit is larger than it by
    // one header.
    EXPECT_EQ(at_limit->size(), HEADER_SIZE + MAX_MESSAGE_SIZE);
  }
  for (uint32_t declared : {MAX_MESSAGE_SIZE + 1, 0xFFFFFFFFu}) {
    // Compressor 99 and the empty payload are both invalid as well. Getting the size error shows
    // that the limit is tested before either is looked at. 0xFFFFFFFF must be compared as
    // unsigned, since as a signed value it would be -1 and pass.
    auto over = decode_op_compressed(compressed(OP_MSG, declared, 99, {}));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message,
              "declared uncompressed size " + std::to_string(declared) + " exceeds limit 50331648");
  }
}

TEST(OpCompressed, TheCallersLimitIsCheckedBeforeDecompressing) {
  const Buf zeros(64 * 1024 + 1, 0);
  for (uint8_t id : {COMPRESSOR_NOOP, COMPRESSOR_SNAPPY, COMPRESSOR_ZLIB, COMPRESSOR_ZSTD}) {
    const Buf payload = compress_with(id, zeros);
    // 65537 is one byte over the limit passed in. The payload is otherwise valid, and the same
    // message is accepted below without that argument, so the limit alone causes the refusal.
    auto over = decode_op_compressed(compressed(OP_MSG, 64 * 1024 + 1, id, payload), 64 * 1024);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "declared uncompressed size 65537 exceeds limit 65536");
    EXPECT_TRUE(decode_op_compressed(compressed(OP_MSG, 64 * 1024 + 1, id, payload)));
  }
}

TEST(OpCompressed, NoopPayloadMustBeTheDeclaredSize) {
  const Buf payload = {1, 2, 3};
  auto m = decode_op_compressed(compressed(OP_QUERY, 3, COMPRESSOR_NOOP, payload));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, message(OP_QUERY, payload));
  // The sizes lie on both sides of the real 3, so neither a surplus nor a shortfall is accepted,
  // and the payload is not cut or padded to fit.
  for (uint32_t declared : {0u, 2u, 4u, 1000u}) {
    auto r = decode_op_compressed(compressed(OP_QUERY, declared, COMPRESSOR_NOOP, payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "noop decompressed size 3 != declared " + std::to_string(declared));
  }
}

TEST(OpCompressed, BytesAfterTheZlibStreamAreRefused) {
  const Buf body(1000, 'x');
  Buf trailing = zlib_of(body);
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
  // The declared 1000 matches what the stream inflates to, so the output size gives no hint; only
  // the four unread input bytes are wrong.
  auto r = decode_op_compressed(compressed(OP_MSG, 1000, COMPRESSOR_ZLIB, trailing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "zlib decompression error: 4 bytes after the end of the stream");
}

TEST(OpCompressed, OutputOneByteOffTheDeclaredSizeIsRefused) {
  const Buf body(1000, 'x');
  for (uint8_t id : {COMPRESSOR_SNAPPY, COMPRESSOR_ZLIB, COMPRESSOR_ZSTD}) {
    const char* name = id == COMPRESSOR_SNAPPY ? "snappy" : id == COMPRESSOR_ZLIB ? "zlib" : "zstd";
    // 999 leaves no room for the last byte of output and 1001 leaves one byte unfilled, so both
    // directions are covered.
    for (uint32_t declared : {999u, 1001u}) {
      auto r = decode_op_compressed(compressed(OP_MSG, declared, id, compress_with(id, body)));
      ASSERT_FALSE(r);
      const std::string prefix = std::string(name) + " decompressed size ";
      // Only the text around the produced size is checked; the number itself is left open.
      EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
      EXPECT_NE(r.error().message.find(" != declared " + std::to_string(declared)),
                std::string::npos)
          << r.error().message;
    }
  }
}

TEST(OpCompressed, HostileAndBrokenPayloadsAreRefused) {
  const Buf body(5000, 'y');
  Buf snappy_4g = {0x80, 0x80, 0x80, 0x80, 0x10};         // preamble varint of 2^32
  // This length still fits in 32 bits, so the preamble is valid and the claim must be refused by
  // comparing it with the declared 5000. The one above needs 33 bits and fails as a preamble.
  Buf snappy_big = {0xff, 0xff, 0xff, 0xff, 0x0f, 0x00};  // claims 2^32 - 1 bytes
  Buf zlib_cut = zlib_of(body);
  zlib_cut.resize(zlib_cut.size() / 2);
  Buf zstd_cut = zstd_of(body);
  zstd_cut.resize(zstd_cut.size() - 3);
  Buf snappy_bad = snappy_of(body);
  // Only the tail is damaged. The length preamble still says 5000, so the size comparison passes
  // and the fault has to be found while decoding.
  snappy_bad.back() ^= 0xff;
  snappy_bad[snappy_bad.size() - 2] = 0xfe;
  struct Case {
    Buf message;
    std::string text;
  };
  // Each case is meant to break one rule. The nested message has a payload of exactly its declared
  // 10 bytes, so nesting is all that is wrong. `Buf(24)` is one byte short of the 25 fixed bytes.
  // The last two messages really are 25 bytes long and claim 24 and 26, so the header length must
  // match exactly.
  const std::vector<Case> cases = {
      {compressed(OP_MSG, 5000, COMPRESSOR_SNAPPY, snappy_4g),
       "snappy decompression error: invalid length preamble"},
      {compressed(OP_MSG, 5000, COMPRESSOR_SNAPPY, {}),
       "snappy decompression error: invalid length preamble"},
      {compressed(OP_MSG, 5000, COMPRESSOR_SNAPPY, snappy_big),
       "snappy decompressed size 4294967295 != declared 5000"},
      {compressed(OP_MSG, 5000, COMPRESSOR_ZLIB, zlib_cut),
       "zlib decompression error: unexpected end of stream"},
      {compressed(OP_MSG, 5000, COMPRESSOR_ZLIB, Buf(10, 0x55)),
       "zlib decompression error: incorrect header check"},
      {compressed(OP_MSG, 5000, COMPRESSOR_ZSTD, zstd_cut),
       "zstd decompression error: stream ends inside a frame"},
      {compressed(OP_MSG, 5000, 9, {}), "unknown compressor id: 9"},
      {compressed(OP_COMPRESSED, 10, COMPRESSOR_NOOP, Buf(10)),
       "OP_COMPRESSED may not hold another OP_COMPRESSED message"},
      {Buf(24), "truncated OP_COMPRESSED header"},
      {message(OP_COMPRESSED, Buf(9, 0), 24), "invalid OP_COMPRESSED message length 24"},
      {message(OP_COMPRESSED, Buf(9, 0), 26), "invalid OP_COMPRESSED message length 26"},
  };
  for (const Case& c : cases) {
    auto r = decode_op_compressed(c.message);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.text);
  }
  auto corrupt = decode_op_compressed(compressed(OP_MSG, 5000, COMPRESSOR_SNAPPY, snappy_bad));
  // No text is pinned here, only that the damaged stream is refused.
  EXPECT_FALSE(corrupt);
  // Twenty bytes of 0x33 do not start with the zstd magic number, so this is no frame at all,
  // unlike the truncated one above.
  auto garbage = decode_op_compressed(compressed(OP_MSG, 5000, COMPRESSOR_ZSTD, Buf(20, 0x33)));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message.rfind("zstd decompression error: ", 0), 0u);
}

TEST(OpCompressed, ZstdFrameThatClaimsMoreThanDeclaredIsRefusedBeforeDecoding) {
  const Buf body(4096, 'z');
  auto r = decode_op_compressed(compressed(OP_MSG, 100, COMPRESSOR_ZSTD, zstd_of(body)));
  ASSERT_FALSE(r);
  // The full 4096 appears in the text although only 100 bytes were declared, which fits a size
  // read from the frame header and not one counted while decoding.
  EXPECT_EQ(r.error().message, "zstd decompressed size 4096 != declared 100");
}

}  // namespace
}  // namespace nimbat::wire
