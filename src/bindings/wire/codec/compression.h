// OP_COMPRESSED (opCode 2012): another message with its body compressed.
//   0   16 bytes  header, opCode 2012
//   16  int32     originalOpcode    opCode of the message that was compressed
//   20  int32     uncompressedSize  length of that message less its 16-byte header
//   24  uint8     compressorId      0 noop, 1 snappy (raw format), 2 zlib (RFC 1950), 3 zstd
//   25  bytes     compressedMessage up to messageLength
//
// Decompression is where a few hostile bytes could ask for gigabytes, so it trusts nothing: the
// declared size is checked against the caller's limit (MAX_MESSAGE_SIZE, or less for a connection
// that has not logged in) before anything else, so a message that would inflate past it is never
// inflated; a size the compressed data announces itself is compared with the declared one before
// any buffer is made (the snappy preamble must equal it, a zstd frame header must not exceed it);
// output grows with what the data really yields and stops one byte past the declared size; the
// result must be exactly the declared size, every compressed byte used (noop included: its bytes
// are the body); and a compressed message that holds another OP_COMPRESSED is refused.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "bindings/wire/codec/wire_format.h"

namespace nimbat::wire {

inline constexpr uint8_t COMPRESSOR_NOOP = 0;
inline constexpr uint8_t COMPRESSOR_SNAPPY = 1;
inline constexpr uint8_t COMPRESSOR_ZLIB = 2;
inline constexpr uint8_t COMPRESSOR_ZSTD = 3;

// The compressors the server offers, in its order of preference: snappy, zlib, zstd.
std::span<const std::string_view> supported_compressor_names();

// The whole uncompressed message: a new 16-byte header (messageLength 16 + body length, the same
// requestID and responseTo, opCode = originalOpcode) followed by the body. A declared
// uncompressedSize above `max_uncompressed` is refused before anything is decompressed.
WireResult<std::vector<uint8_t>> decode_op_compressed(Bytes data,
                                                      uint32_t max_uncompressed = MAX_MESSAGE_SIZE);

// The uncompressedSize an OP_COMPRESSED message declares (read from its fixed fields, nothing
// decompressed); nullopt for another kind of message or one too short to hold the field. What the
// caller must be ready to hold before it decodes the message.
std::optional<uint32_t> declared_uncompressed_size(Bytes message);

// Wraps a whole uncompressed message (at least its 16-byte header; its messageLength field is not
// read) as OP_COMPRESSED with the given compressor id.
WireResult<std::vector<uint8_t>> encode_op_compressed(Bytes message, int32_t compressor_id);

}  // namespace nimbat::wire
