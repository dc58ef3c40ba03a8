// Fuzz target for the wire codec: whatever bytes arrive, decoding an OP_MSG, an OP_QUERY or an
// OP_COMPRESSED (every compressor) either succeeds or fails with an error, and never reads past
// the bytes or allocates more than the declared limits allow.
//
// The first input byte picks what the rest is:
//   0  an OP_MSG as it arrives
//   1  an OP_MSG whose checksum flag is set and whose CRC-32C is made right, so that the section
//      reader behind the checksum is reached
//   2  an OP_QUERY
//   3  an OP_COMPRESSED; what it decompresses to is decoded by its opcode
//   4  a body to compress with compressor (byte 1 % 4): the round trip must give it back, and the
//      compressed message with byte 2 overwritten by byte 3 must decode or fail cleanly
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bindings/wire/codec/compression.h"
#include "bindings/wire/codec/crc32c.h"
#include "bindings/wire/codec/message.h"

namespace {

using namespace nimbat::wire;

void check(bool ok) {
  if (!ok) std::abort();
}

void decode_by_opcode(Bytes message) {
  auto header = decode_header(message);
  if (!header) return;
  if (header->op_code == OP_MSG) {
    auto msg = decode_op_msg(message);
    if (!msg) return;
    // Everything the decoder hands out lies inside the message.
    auto inside = [&](Bytes part) {
      check(part.data() >= message.data() &&
            part.data() + part.size() <= message.data() + message.size());
    };
    if (msg->body) inside(*msg->body);
    for (const DocumentSequence& seq : msg->sequences) {
      for (Bytes doc : seq.documents) inside(doc);
    }
  } else if (header->op_code == OP_QUERY) {
    (void)decode_op_query(message);
  }
}

std::vector<uint8_t> with_checksum(Bytes body) {
  std::vector<uint8_t> m(HEADER_SIZE + 4);
  m.insert(m.end(), body.begin(), body.end());
  write_header(m.data(), {static_cast<int32_t>(m.size() + 4), 1, 0, OP_MSG});
  store_u32(m.data() + HEADER_SIZE, FLAG_CHECKSUM_PRESENT);
  const uint32_t crc = crc32c(m);
  m.resize(m.size() + 4);
  store_u32(m.data() + m.size() - 4, crc);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Bytes rest(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      decode_by_opcode(rest);
      (void)decode_op_msg(rest);
      break;
    case 1: {
      const std::vector<uint8_t> m = with_checksum(rest);
      auto msg = decode_op_msg(m);
      check(msg || msg.error().kind != WireError::Kind::CHECKSUM_MISMATCH);
      break;
    }
    case 2:
      (void)decode_op_query(rest);
      break;
    case 3: {
      auto inner = decode_op_compressed(rest);
      if (inner) {
        check(inner->size() <= HEADER_SIZE + std::max<size_t>(MAX_MESSAGE_SIZE, rest.size()));
        decode_by_opcode(*inner);
      }
      break;
    }
    case 4: {
      if (rest.size() < 3) return 0;
      const int32_t compressor = rest[0] % 4;
      const size_t at = rest[1];
      const uint8_t value = rest[2];
      std::vector<uint8_t> message(HEADER_SIZE);
      message.insert(message.end(), rest.begin() + 3, rest.end());
      write_header(message.data(), {static_cast<int32_t>(message.size()), 3, 4, OP_MSG});
      auto packed = encode_op_compressed(message, compressor);
      check(packed.has_value());
      auto unpacked = decode_op_compressed(*packed);
      check(unpacked.has_value() && *unpacked == message);
      if (at < packed->size()) {
        (*packed)[at] = value;
        auto damaged = decode_op_compressed(*packed);
        if (damaged) decode_by_opcode(*damaged);
      }
      break;
    }
  }
  return 0;
}
