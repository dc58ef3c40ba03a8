// The MongoDB wire protocol as this server reads and writes it. Every integer is little-endian;
// "int32" is signed, "uint32" unsigned.
//
// Standard header, at the start of every message (16 bytes):
//   0  int32 messageLength  total length, header included
//   4  int32 requestID      chosen by the sender
//   8  int32 responseTo     requestID of the message answered, 0 in requests
//  12  int32 opCode         1 OP_REPLY, 2004 OP_QUERY, 2012 OP_COMPRESSED, 2013 OP_MSG
//
// The message layouts themselves are described where they are read and written: OP_MSG,
// OP_QUERY and OP_REPLY in message.h, OP_COMPRESSED in compression.h.
//
// Nothing here includes Python: the codec runs on connection threads without the GIL, and under
// the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace nimbat::wire {

inline constexpr int32_t OP_REPLY = 1;
inline constexpr int32_t OP_QUERY = 2004;
inline constexpr int32_t OP_COMPRESSED = 2012;
inline constexpr int32_t OP_MSG = 2013;

inline constexpr size_t HEADER_SIZE = 16;
// The largest messageLength a connection accepts and the largest uncompressedSize an
// OP_COMPRESSED message may declare (48 MiB).
inline constexpr uint32_t MAX_MESSAGE_SIZE = 50331648;

using Bytes = std::span<const uint8_t>;

struct MsgHeader {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

// A message that cannot be decoded or encoded. The binding raises PROTOCOL as ProtocolError and
// CHECKSUM_MISMATCH as its subclass ChecksumMismatch, with the message as the exception's text.
// DUPLICATE_FIELD is an OP_MSG whose sections are well framed but give one command field twice
// (raised as ProtocolError too); the server answers it as a refused command.
struct WireError {
  enum class Kind : uint8_t { PROTOCOL, CHECKSUM_MISMATCH, DUPLICATE_FIELD };
  Kind kind = Kind::PROTOCOL;
  std::string message;
};

template <class T>
using WireResult = Result<T, WireError>;
using WireStatus = Status<WireError>;

inline std::unexpected<WireError> protocol_error(std::string message) {
  return std::unexpected(WireError{WireError::Kind::PROTOCOL, std::move(message)});
}

// Little-endian loads and stores that make no assumption about alignment or host order.
inline uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t load_i32(const uint8_t* p) { return static_cast<int32_t>(load_u32(p)); }
inline void store_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void store_i32(uint8_t* p, int32_t v) { store_u32(p, static_cast<uint32_t>(v)); }
inline void store_i64(uint8_t* p, int64_t v) {
  store_u32(p, static_cast<uint32_t>(static_cast<uint64_t>(v)));
  store_u32(p + 4, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}

// The header of the first 16 bytes; "message too short for header" when there are fewer.
WireResult<MsgHeader> decode_header(Bytes data);

// Writes a header at `p` (16 bytes).
void write_header(uint8_t* p, const MsgHeader& header);

}  // namespace nimbat::wire
