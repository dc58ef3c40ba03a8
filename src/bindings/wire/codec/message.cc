/*
 * Reads wire messages into structures that view the input buffer, and writes messages around BSON
 * supplied by the caller. Decoding takes the fixed header first, then walks the variable part with
 * an offset that moves on only after a length has been checked; both decoders pass embedded
 * documents to document_at, which bounds and validates them. Decoded bodies and documents are not
 * copied, so the input buffer has to stay alive and unchanged while they are used. Encoding
 * appends to a shared vector: a begin function leaves the length as zero, the caller adds
 * documents, and the matching finish function patches the fields known only then.
 */
#include "bindings/wire/codec/message.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "bindings/wire/codec/crc32c.h"
#include "bson/codec.h"
#include "bson/raw.h"
#include "bson/utf8.h"

namespace nimbat::wire {
namespace {

constexpr size_t OP_MSG_FIXED = HEADER_SIZE + 4;  // header and flagBits
// 16 header bytes, 4 of flags, 8 of cursor id, 4 of starting position and 4 of document count: the
// offsets begin_op_reply writes to.
constexpr size_t OP_REPLY_FIXED = 36;

// "BSON decode error: ValueError: <text>": the reader's error as the codec reports it.
std::unexpected<WireError> bson_decode_error(const std::string& text) {
  return protocol_error("BSON decode error: ValueError: " + text);
}

// "invalid UTF-8: <description>" when `text` is not well-formed UTF-8.
WireStatus check_utf8(std::string_view text) {
  const size_t bad = bson::utf8_error_offset(text);
  if (bad == text.size()) return {};
  return protocol_error("invalid UTF-8: invalid utf-8 sequence at byte offset " +
                        std::to_string(bad));
}

// Position of the first zero byte in data[from, to), or `to`.
size_t find_zero(Bytes data, size_t from, size_t to) {
  // Needs from <= to, since the unsigned difference would wrap otherwise. An empty range finds
  // nothing and gives `to`, which callers treat as a missing terminator.
  const void* z = std::memchr(data.data() + from, 0, to - from);
  return z == nullptr ? to : static_cast<size_t>(static_cast<const uint8_t*>(z) - data.data());
}

// Gives the error its own kind, so that a caller can tell an ambiguous command from malformed
// bytes, which are reported through protocol_error.
std::unexpected<WireError> duplicate_field(std::string message) {
  return std::unexpected(WireError{WireError::Kind::DUPLICATE_FIELD, std::move(message)});
}

// A field given both in the body and as a document sequence has two values and no rule says which
// one the command means, so the message is refused rather than one of them dropped. The body may
// come after the sequences, hence the check once every section is read.
WireStatus check_sequences_against_body(const OpMsg& msg) {
  // With only a body or only sequences there is nothing to compare, so the body is not parsed a
  // second time.
  if (!msg.body || msg.sequences.empty()) return {};
  auto body = bson::RawDocument::parse(*msg.body);
  if (!body) return bson_decode_error("BSON decode error: " + body.error().message);
  for (const DocumentSequence& sequence : msg.sequences) {
    // The result has two layers: a failed lookup is a decode error, while a successful but empty
    // one means the body lacks the field, which is the outcome wanted here.
    auto field = body->get(sequence.identifier);
    if (!field) return bson_decode_error("BSON decode error: " + field.error().message);
    if (*field) {
      return duplicate_field("field '" + sequence.identifier +
                             "' is given both in the body and as a document sequence");
    }
  }
  return {};
}

WireStatus length_fits(size_t length) {
  if (length <= static_cast<size_t>(INT32_MAX)) return {};
  return protocol_error("message of " + std::to_string(length) +
                        " bytes does not fit the int32 length field");
}

}  // namespace

// Only loads the four fields and does not judge them: a negative or oversized length passes, and
// the callers that rely on it must check it.
WireResult<MsgHeader> decode_header(Bytes data) {
  if (data.size() < HEADER_SIZE) return protocol_error("message too short for header");
  const uint8_t* p = data.data();
  return MsgHeader{load_i32(p), load_i32(p + 4), load_i32(p + 8), load_i32(p + 12)};
}

// Needs HEADER_SIZE writable bytes at p; nothing is checked here.
void write_header(uint8_t* p, const MsgHeader& header) {
  store_i32(p, header.length);
  store_i32(p + 4, header.request_id);
  store_i32(p + 8, header.response_to);
  store_i32(p + 12, header.op_code);
}

WireResult<Bytes> document_at(Bytes data, size_t offset) {
  const size_t n = data.size();
  // The offset is compared first because n - offset is unsigned and would wrap to a huge value for
  // an offset past the end.
  if (offset > n || n - offset < 4) {
    return bson_decode_error("BSON truncated: need 4 bytes at offset " + std::to_string(offset) +
                             ", have " + std::to_string(n));
  }
  const int32_t declared = load_i32(data.data() + offset);
  // The smallest BSON document is 5 bytes, its int32 length and a closing zero. This also refuses
  // negative lengths before the cast to size_t below, and guarantees that loops stepping by the
  // document size move forward.
  if (declared < 5) {
    return bson_decode_error("BSON document length " + std::to_string(declared) + " is too small");
  }
  if (static_cast<size_t>(declared) > n - offset) {
    return bson_decode_error("BSON truncated: document says " + std::to_string(declared) +
                             " bytes at offset " + std::to_string(offset) + ", have " +
                             std::to_string(n));
  }
  Bytes doc = data.subspan(offset, static_cast<size_t>(declared));
  if (auto valid = bson::validate(doc); !valid) {
    return bson_decode_error("BSON decode error: " + valid.error().message);
  }
  // A view into `data`, trimmed to the declared length; bytes after it are left for the caller to
  // interpret.
  return doc;
}

WireResult<OpMsg> decode_op_msg(Bytes data) {
  const size_t n = data.size();
  if (n < HEADER_SIZE) return protocol_error("message too short for header");
  if (n < OP_MSG_FIXED) return protocol_error("message too short for OP_MSG flags");
  OpMsg msg;
  msg.header = *decode_header(data);
  msg.flag_bits = load_u32(data.data() + HEADER_SIZE);
  // The mask leaves bits 2 to 15. Flags 0x10001 give 0 and pass, while 0x5 leaves 0x4 and is
  // refused.
  const uint32_t unknown_required =
      msg.flag_bits & REQUIRED_FLAG_BITS & ~(FLAG_CHECKSUM_PRESENT | FLAG_MORE_TO_COME);
  if (unknown_required != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "unknown required OP_MSG flag bits 0x%x", unknown_required);
    return protocol_error(text);
  }

  // The section end: before the checksum when there is one; without it messageLength, and no
  // end at all for a negative messageLength (sections then run until the data does).
  const int32_t length = msg.header.length;
  size_t end = SIZE_MAX;
  if (msg.flag_bits & FLAG_CHECKSUM_PRESENT) {
    // Both bounds must hold before the stored checksum is loaded from the last four bytes of the
    // declared length.
    if (length < 4 || static_cast<size_t>(length) > n) {
      return protocol_error("invalid message length for checksum");
    }
    // With a length of 100, end is 96: the checksum covers bytes 0 to 95 and is stored in 96 to
    // 99.
    end = static_cast<size_t>(length) - 4;
    const uint32_t stored = load_u32(data.data() + end);
    const uint32_t computed = crc32c(data.first(end));
    if (stored != computed) {
      char text[64];
      std::snprintf(text, sizeof text, "CRC-32C mismatch: expected 0x%08x, got 0x%08x", stored,
                    computed);
      return std::unexpected(WireError{WireError::Kind::CHECKSUM_MISMATCH, text});
    }
  } else if (length >= 0) {
    end = static_cast<size_t>(length);
  }

  // The identifiers seen so far, so that a message of many sections stays linear.
  std::unordered_set<std::string_view> identifiers;
  size_t p = OP_MSG_FIXED;
  while (p < end) {
    // Reached when messageLength claims more than was received: a length of 100 over 60 bytes
    // whose sections end at 60 stops here instead of reading data[60].
    if (p >= n) return protocol_error("truncated OP_MSG sections");
    const uint8_t kind = data[p];
    if (kind == 0) {
      // A section ends where the sections do (before a checksum), whatever its document claims.
      Bytes doc = NB_TRY(document_at(data.first(std::min(end, n)), p + 1));
      // Two bodies are two commands in one message; taking either would drop the other unseen.
      if (msg.body) return duplicate_field("an OP_MSG holds more than one body section");
      msg.body = doc;
      p += 1 + doc.size();
    } else if (kind == 1) {
      if (p + 5 > n) return protocol_error("truncated Kind 1 section header");
      const int32_t size = load_i32(data.data() + p + 1);
      // The size counts its own four bytes. The test also keeps section_end at or above p + 5, as
      // find_zero requires.
      if (size < 4) {
        return protocol_error("invalid Kind 1 section size " + std::to_string(size));
      }
      // The size starts after the kind byte. With p = 20 and size 30 the section ends at 51; an
      // identifier "docs" takes 25 to 28, its zero byte is at 29, and the documents fill 30 to 50.
      const size_t section_end = p + 1 + static_cast<size_t>(size);
      if (section_end > n) {
        return protocol_error("Kind 1 section of " + std::to_string(size) +
                              " bytes runs past the end of the message");
      }
      const size_t zero = find_zero(data, p + 5, section_end);
      if (zero == section_end) {
        return protocol_error("missing null terminator in Kind 1 identifier");
      }
      std::string_view identifier(reinterpret_cast<const char*>(data.data() + p + 5),
                                  zero - (p + 5));
      NB_CHECK(check_utf8(identifier));
      std::vector<Bytes> documents;
      size_t q = zero + 1;
      // document_at sees no bytes past section_end, so q either lands exactly on it or an error is
      // returned for the leftover. A section with no documents is accepted as an empty sequence.
      while (q < section_end) {
        Bytes doc = NB_TRY(document_at(data.first(section_end), q));
        documents.push_back(doc);
        q += doc.size();
      }
      // The set's keys view the message bytes, not the strings in msg.sequences, so they stay
      // valid when that vector reallocates.
      if (!identifiers.insert(identifier).second) {
        return duplicate_field("duplicate document sequence '" + std::string(identifier) + "'");
      }
      msg.sequences.push_back({std::string(identifier), std::move(documents)});
      p = q;
    } else {
      return protocol_error("unknown OP_MSG section kind: " + std::to_string(kind));
    }
  }
  NB_CHECK(check_sequences_against_body(msg));
  // A message without a kind-0 section also succeeds, so callers must test msg.body before using
  // it.
  return msg;
}

// Bounds come from the size of `data`; neither messageLength nor opCode is checked, so the caller
// chooses this decoder and passes the right span.
WireResult<OpQuery> decode_op_query(Bytes data) {
  const size_t n = data.size();
  if (n < HEADER_SIZE) return protocol_error("message too short for header");
  if (n < HEADER_SIZE + 4) return protocol_error("truncated OP_QUERY flags");
  OpQuery query;
  query.header = *decode_header(data);
  query.flags = load_i32(data.data() + HEADER_SIZE);
  const size_t name_start = HEADER_SIZE + 4;
  const size_t zero = find_zero(data, name_start, n);
  if (zero == n) return protocol_error("missing null in collection name");
  query.full_collection_name =
      std::string_view(reinterpret_cast<const char*>(data.data() + name_start), zero - name_start);
  NB_CHECK(check_utf8(query.full_collection_name));
  // Nine bytes are the name's zero byte and two int32 fields. For the name "db.c" at 20 the zero
  // is at 24, the numbers are at 25 and 29, and the document starts at 33.
  if (n - zero < 9) return protocol_error("truncated OP_QUERY skip/limit");
  query.number_to_skip = load_i32(data.data() + zero + 1);
  query.number_to_return = load_i32(data.data() + zero + 5);
  query.query = NB_TRY(document_at(data, zero + 9));
  return query;
}

// Appends after whatever `out` already holds. The result is an offset rather than a pointer
// because adding the document may reallocate the vector.
size_t begin_op_msg(std::vector<uint8_t>& out, int32_t request_id, int32_t response_to,
                    bool include_checksum) {
  const size_t start = out.size();
  out.resize(start + OP_MSG_FIXED + 1);
  uint8_t* p = out.data() + start;
  write_header(p, {0, request_id, response_to, OP_MSG});
  store_u32(p + HEADER_SIZE, include_checksum ? FLAG_CHECKSUM_PRESENT : 0);
  p[OP_MSG_FIXED] = 0;  // one kind-0 section follows
  return start;
}

// Everything from `start` to the end of `out` counts as this message, so finish it before
// beginning another. include_checksum must match the value given to begin_op_msg, or the flag and
// the trailer disagree.
WireStatus finish_op_msg(std::vector<uint8_t>& out, size_t start, bool include_checksum) {
  const size_t length = out.size() - start + (include_checksum ? 4 : 0);
  NB_CHECK(length_fits(length));
  // The length must be stored before the CRC is computed, since the CRC covers it. An empty 5-byte
  // document gives 21 + 5 = 26 bytes, or 30 with the checksum, which is then taken over the first
  // 26.
  store_i32(out.data() + start, static_cast<int32_t>(length));
  if (include_checksum) {
    const uint32_t crc = crc32c(Bytes(out.data() + start, out.size() - start));
    const size_t at = out.size();
    out.resize(at + 4);
    store_u32(out.data() + at, crc);
  }
  return {};
}

size_t begin_op_reply(std::vector<uint8_t>& out, int32_t request_id, int32_t response_to,
                      int64_t cursor_id, int32_t starting_from, int32_t response_flags) {
  const size_t start = out.size();
  out.resize(start + OP_REPLY_FIXED);
  uint8_t* p = out.data() + start;
  write_header(p, {0, request_id, response_to, OP_REPLY});
  store_i32(p + 16, response_flags);
  store_i64(p + 20, cursor_id);
  store_i32(p + 28, starting_from);
  // A placeholder for the document count, which finish_op_reply overwrites.
  store_i32(p + 32, 0);
  return start;
}

WireStatus finish_op_reply(std::vector<uint8_t>& out, size_t start, int32_t number_returned) {
  const size_t length = out.size() - start;
  // On failure the appended bytes remain in `out` with a zero length field, so the caller has to
  // drop them.
  NB_CHECK(length_fits(length));
  store_i32(out.data() + start, static_cast<int32_t>(length));
  store_i32(out.data() + start + 32, number_returned);
  return {};
}

// The document is copied as given, without validation.
WireResult<std::vector<uint8_t>> encode_op_msg(int32_t request_id, int32_t response_to,
                                               Bytes document, bool include_checksum) {
  std::vector<uint8_t> out;
  out.reserve(OP_MSG_FIXED + 1 + document.size() + (include_checksum ? 4 : 0));
  const size_t start = begin_op_msg(out, request_id, response_to, include_checksum);
  out.insert(out.end(), document.begin(), document.end());
  NB_CHECK(finish_op_msg(out, start, include_checksum));
  return out;
}

WireResult<std::vector<uint8_t>> encode_op_reply(int32_t request_id, int32_t response_to,
                                                 std::span<const Bytes> documents,
                                                 int64_t cursor_id, int32_t starting_from,
                                                 int32_t response_flags) {
  size_t total = OP_REPLY_FIXED;
  for (Bytes d : documents) total += d.size();
  // Checked before reserving, so an oversized batch fails without allocating or copying anything.
  NB_CHECK(length_fits(total));
  // Every document takes at least 5 bytes, so the count fits whenever the length does.
  std::vector<uint8_t> out;
  out.reserve(total);
  const size_t start =
      begin_op_reply(out, request_id, response_to, cursor_id, starting_from, response_flags);
  for (Bytes d : documents) out.insert(out.end(), d.begin(), d.end());
  NB_CHECK(finish_op_reply(out, start, static_cast<int32_t>(documents.size())));
  return out;
}

}  // namespace nimbat::wire
