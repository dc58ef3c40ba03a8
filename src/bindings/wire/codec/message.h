// OP_MSG, OP_QUERY and OP_REPLY: decoding into plain structures that point into the message
// bytes, and encoding around BSON documents that the caller writes.
//
// OP_MSG (opCode 2013):
//   0   16 bytes  header
//   16  uint32    flagBits: bit 0 checksumPresent, bit 1 moreToCome, bit 16 exhaustAllowed; the
//                 low 16 bits are required (a sender sets one only when the receiver must act on
//                 it), so any other of them is refused; the high ones are optional and ignored
//   20  sections  back to back, up to the section end
//   L-4 uint32    CRC-32C of bytes 0 .. L-5, only with checksumPresent (L = messageLength)
// Section kind 0 (body): byte 0, then one BSON document.
// Section kind 1 (document sequence): byte 1; int32 size counting itself, the identifier and the
//   documents (not the kind byte); the identifier, UTF-8 ended by a zero byte; BSON documents
//   back to back up to the end of the section.
//
// OP_QUERY (opCode 2004), as far as it is read:
//   16 int32 flags; 20 fullCollectionName (UTF-8, zero-terminated); then int32 numberToSkip,
//   int32 numberToReturn and the query document. A returnFieldsSelector after it is not read.
//
// OP_REPLY (opCode 1), as written:
//   16 int32 responseFlags; 20 int64 cursorID; 28 int32 startingFrom; 32 int32 numberReturned;
//   36 the documents back to back.
//
// Decoding checks every length and offset against the bytes before using it, and checks each
// document completely (framing and content) with the BSON library, so turning a decoded message
// into Python objects afterwards meets no malformed bytes. Documents are reported with the texts
// of the Python BSON reader, wrapped as "BSON decode error: ValueError: <text>".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/wire/codec/wire_format.h"

namespace nimbat::wire {

inline constexpr uint32_t FLAG_CHECKSUM_PRESENT = 1u << 0;
inline constexpr uint32_t FLAG_MORE_TO_COME = 1u << 1;
// Bits a receiver must understand to read the message correctly.
inline constexpr uint32_t REQUIRED_FLAG_BITS = 0xffffu;

struct DocumentSequence {
  std::string identifier;
  std::vector<Bytes> documents;  // each exactly one checked BSON document
};

// A decoded OP_MSG. Its spans point into the message bytes, which must outlive it.
struct OpMsg {
  MsgHeader header;
  uint32_t flag_bits = 0;
  std::optional<Bytes> body;  // the last kind-0 section
  // Kind-1 sections in order; no two share an identifier, and no identifier is a field of the body.
  std::vector<DocumentSequence> sequences;
};

// A repeated sequence identifier, or one that is also a top-level field of the body, is
// DUPLICATE_FIELD: dropping either value would run the command on part of what was sent.
WireResult<OpMsg> decode_op_msg(Bytes data);

// A decoded OP_QUERY; its views point into the message bytes.
struct OpQuery {
  MsgHeader header;
  int32_t flags = 0;
  std::string_view full_collection_name;
  int32_t number_to_skip = 0;
  int32_t number_to_return = 0;
  Bytes query;
};

WireResult<OpQuery> decode_op_query(Bytes data);

// The document starting at `offset`, checked: framing bounded by the end of `data`, then content.
// Errors use the texts described at the top of this file.
WireResult<Bytes> document_at(Bytes data, size_t offset);

// ---- encoding ----------------------------------------------------------------------------------
// A message is written in three steps: begin_* appends the fixed part and returns the message's
// offset in `out`, the caller appends the document(s), finish_* fills in the lengths (and the
// checksum). finish_* fails only when the message outgrows the int32 length field.

size_t begin_op_msg(std::vector<uint8_t>& out, int32_t request_id, int32_t response_to,
                    bool include_checksum);
WireStatus finish_op_msg(std::vector<uint8_t>& out, size_t start, bool include_checksum);

size_t begin_op_reply(std::vector<uint8_t>& out, int32_t request_id, int32_t response_to,
                      int64_t cursor_id, int32_t starting_from, int32_t response_flags);
WireStatus finish_op_reply(std::vector<uint8_t>& out, size_t start, int32_t number_returned);

// One-call forms over documents already encoded; the output is sized once from the total.
WireResult<std::vector<uint8_t>> encode_op_msg(int32_t request_id, int32_t response_to,
                                               Bytes document, bool include_checksum);
WireResult<std::vector<uint8_t>> encode_op_reply(int32_t request_id, int32_t response_to,
                                                 std::span<const Bytes> documents,
                                                 int64_t cursor_id, int32_t starting_from,
                                                 int32_t response_flags);

}  // namespace nimbat::wire
