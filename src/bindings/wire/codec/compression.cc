#include "bindings/wire/codec/compression.h"

#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

namespace nimbat::wire {
namespace {

constexpr size_t OP_COMPRESSED_FIXED = 25;
// A frame may ask the zstd decoder for a window of up to 2^windowLog bytes. No body is larger
// than MAX_MESSAGE_SIZE (under 2^26), so a larger window can only be a way to make us allocate.
constexpr int ZSTD_WINDOW_LOG_MAX = 26;

constexpr std::array<std::string_view, 3> SUPPORTED = {"snappy", "zlib", "zstd"};

std::string size_mismatch(const char* codec, size_t actual, uint32_t declared) {
  return std::string(codec) + " decompressed size " + std::to_string(actual) + " != declared " +
         std::to_string(declared);
}

// The uncompressed message under construction: a 16-byte header, then the body, which a
// decoder writes into the free room. The block for `limit` body bytes is reserved at once but left
// untouched (its pages cost nothing until written), and the room starts small and doubles inside
// it as the decoder fills it: memory in use follows what the data yields, not what it claims, and
// the body is never copied to a larger block (which would hold it twice for a moment).
class MessageOutput {
 public:
  MessageOutput(size_t limit, size_t compressed_size) : limit_(limit) {
    bytes_.reserve(HEADER_SIZE + limit);
    const size_t first = std::max<size_t>(size_t{64} << 10, compressed_size * 4);
    bytes_.resize(HEADER_SIZE + std::min(limit, first));
  }

  uint8_t* room() { return bytes_.data() + HEADER_SIZE + used_; }
  size_t room_size() const { return bytes_.size() - HEADER_SIZE - used_; }
  void produced(size_t n) { used_ += n; }
  size_t body_size() const { return used_; }
  // Makes room for more output; false when the body already reached the limit.
  bool grow() {
    const size_t capacity = bytes_.size() - HEADER_SIZE;
    if (capacity >= limit_) return false;
    bytes_.resize(HEADER_SIZE + std::min(limit_, capacity * 2));
    return true;
  }
  std::vector<uint8_t> finish(const MsgHeader& inner) {
    bytes_.resize(HEADER_SIZE + used_);
    write_header(bytes_.data(), inner);
    return std::move(bytes_);
  }

 private:
  size_t limit_;
  size_t used_ = 0;
  std::vector<uint8_t> bytes_;
};

WireStatus inflate_zlib(Bytes in, uint32_t declared, MessageOutput& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    return protocol_error(std::string("zlib decompression error: ") +
                          (zs.msg ? zs.msg : "cannot initialise"));
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    if (out.room_size() == 0 && !out.grow()) {
      return protocol_error(size_mismatch("zlib", out.body_size(), declared));
    }
    const size_t room = std::min<size_t>(out.room_size(), UINT_MAX);
    zs.next_out = out.room();
    zs.avail_out = static_cast<uInt>(room);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    out.produced(room - zs.avail_out);
    if (ret == Z_STREAM_END) {
      // Bytes after the end of the stream are not part of the message: a sender that appends
      // them is not speaking the protocol, and they would be ignored unread.
      if (zs.avail_in != 0) {
        return protocol_error("zlib decompression error: " + std::to_string(zs.avail_in) +
                              " bytes after the end of the stream");
      }
      break;
    }
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR && zs.avail_out > 0) {
      return protocol_error("zlib decompression error: unexpected end of stream");
    }
    if (ret == Z_BUF_ERROR) continue;
    if (ret == Z_NEED_DICT) return protocol_error("zlib decompression error: needs a dictionary");
    return protocol_error(std::string("zlib decompression error: ") +
                          (zs.msg ? zs.msg : zError(ret)));
  }
  if (out.body_size() != declared) {
    return protocol_error(size_mismatch("zlib", out.body_size(), declared));
  }
  return {};
}

WireStatus decompress_zstd(Bytes in, uint32_t declared, MessageOutput& out) {
  const unsigned long long frame_size = ZSTD_getFrameContentSize(in.data(), in.size());
  if (frame_size != ZSTD_CONTENTSIZE_UNKNOWN && frame_size != ZSTD_CONTENTSIZE_ERROR &&
      frame_size > declared) {
    return protocol_error(size_mismatch("zstd", static_cast<size_t>(frame_size), declared));
  }
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return protocol_error("zstd decompression error: cannot allocate a decoder");
  ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_MAX);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  for (;;) {
    if (out.room_size() == 0 && !out.grow()) {
      return protocol_error(size_mismatch("zstd", out.body_size(), declared));
    }
    const size_t room = std::min(out.room_size(), ZSTD_DStreamOutSize());
    ZSTD_outBuffer output{out.room(), room, 0};
    const size_t consumed_before = input.pos;
    const size_t hint = ZSTD_decompressStream(ctx.get(), &output, &input);
    out.produced(output.pos);
    if (ZSTD_isError(hint)) {
      return protocol_error(std::string("zstd decompression error: ") + ZSTD_getErrorName(hint));
    }
    // 0: a frame is complete and flushed; the stream ends when no input is left after it.
    if (hint == 0 && input.pos == input.size) break;
    // A call that neither reads nor writes anything is waiting for input there is no more of.
    if (input.pos == consumed_before && output.pos == 0) {
      return protocol_error("zstd decompression error: stream ends inside a frame");
    }
  }
  if (out.body_size() != declared) {
    return protocol_error(size_mismatch("zstd", out.body_size(), declared));
  }
  return {};
}

WireStatus decompress_snappy(Bytes in, uint32_t declared, MessageOutput& out) {
  const char* src = reinterpret_cast<const char*>(in.data());
  size_t length = 0;
  // The preamble is a varint32: a claim of 2^32 bytes or more does not parse.
  if (!snappy::GetUncompressedLength(src, in.size(), &length)) {
    return protocol_error("snappy decompression error: invalid length preamble");
  }
  if (length != declared) return protocol_error(size_mismatch("snappy", length, declared));
  if (!snappy::IsValidCompressedBuffer(src, in.size())) {
    return protocol_error("snappy decompression error: corrupt input");
  }
  while (out.room_size() < length && out.grow()) {
  }
  if (!snappy::RawUncompress(src, in.size(), reinterpret_cast<char*>(out.room()))) {
    return protocol_error("snappy decompression error: corrupt input");
  }
  out.produced(length);
  return {};
}

WireStatus unknown_compressor(int64_t id) {
  return protocol_error("unknown compressor id: " + std::to_string(id));
}

}  // namespace

std::span<const std::string_view> supported_compressor_names() { return SUPPORTED; }

std::optional<uint32_t> declared_uncompressed_size(Bytes message) {
  if (message.size() < OP_COMPRESSED_FIXED || load_i32(message.data() + 12) != OP_COMPRESSED) {
    return std::nullopt;
  }
  return load_u32(message.data() + 20);
}

WireResult<std::vector<uint8_t>> decode_op_compressed(Bytes data, uint32_t max_uncompressed) {
  const size_t n = data.size();
  if (n < HEADER_SIZE) return protocol_error("message too short for header");
  if (n < OP_COMPRESSED_FIXED) return protocol_error("truncated OP_COMPRESSED header");
  const MsgHeader header = *decode_header(data);
  if (header.length < static_cast<int32_t>(OP_COMPRESSED_FIXED) ||
      static_cast<size_t>(header.length) > n) {
    return protocol_error("invalid OP_COMPRESSED message length " + std::to_string(header.length));
  }
  const int32_t original_opcode = load_i32(data.data() + 16);
  const uint32_t declared = load_u32(data.data() + 20);
  const uint8_t compressor = data[24];
  const uint32_t limit = std::min(max_uncompressed, MAX_MESSAGE_SIZE);
  if (declared > limit) {
    return protocol_error("declared uncompressed size " + std::to_string(declared) +
                          " exceeds limit " + std::to_string(limit));
  }
  if (original_opcode == OP_COMPRESSED) {
    return protocol_error("OP_COMPRESSED may not hold another OP_COMPRESSED message");
  }
  const Bytes payload =
      data.subspan(OP_COMPRESSED_FIXED, static_cast<size_t>(header.length) - OP_COMPRESSED_FIXED);

  MessageOutput out(compressor == COMPRESSOR_NOOP ? payload.size() : size_t{declared} + 1,
                    payload.size());
  switch (compressor) {
    case COMPRESSOR_NOOP:
      if (payload.size() != declared) {
        return protocol_error(size_mismatch("noop", payload.size(), declared));
      }
      std::memcpy(out.room(), payload.data(), payload.size());
      out.produced(payload.size());
      break;
    case COMPRESSOR_SNAPPY:
      NB_CHECK(decompress_snappy(payload, declared, out));
      break;
    case COMPRESSOR_ZLIB:
      NB_CHECK(inflate_zlib(payload, declared, out));
      break;
    case COMPRESSOR_ZSTD:
      NB_CHECK(decompress_zstd(payload, declared, out));
      break;
    default:
      NB_CHECK(unknown_compressor(compressor));
  }
  // The body is at most MAX_MESSAGE_SIZE bytes (noop: at most the int32 messageLength), so the
  // new length fits.
  const int32_t length = static_cast<int32_t>(HEADER_SIZE + out.body_size());
  return out.finish({length, header.request_id, header.response_to, original_opcode});
}

WireResult<std::vector<uint8_t>> encode_op_compressed(Bytes message, int32_t compressor_id) {
  const MsgHeader header = NB_TRY(decode_header(message));
  const Bytes body = message.subspan(HEADER_SIZE);
  if (compressor_id < 0 || compressor_id > COMPRESSOR_ZSTD)
    NB_CHECK(unknown_compressor(compressor_id));
  if (compressor_id == COMPRESSOR_SNAPPY && body.size() > UINT32_MAX) {
    return protocol_error("snappy compression error: input of " + std::to_string(body.size()) +
                          " bytes is too large");
  }
  if (body.size() > static_cast<size_t>(INT32_MAX)) {
    return protocol_error("message body of " + std::to_string(body.size()) +
                          " bytes does not fit the int32 uncompressedSize field");
  }

  size_t bound = body.size();
  if (compressor_id == COMPRESSOR_SNAPPY) bound = snappy::MaxCompressedLength(body.size());
  if (compressor_id == COMPRESSOR_ZLIB) bound = compressBound(body.size());
  if (compressor_id == COMPRESSOR_ZSTD) bound = ZSTD_compressBound(body.size());
  std::vector<uint8_t> out(OP_COMPRESSED_FIXED + bound);
  uint8_t* dst = out.data() + OP_COMPRESSED_FIXED;
  size_t written = 0;
  switch (compressor_id) {
    case COMPRESSOR_NOOP:
      std::memcpy(dst, body.data(), body.size());
      written = body.size();
      break;
    case COMPRESSOR_SNAPPY:
      snappy::RawCompress(reinterpret_cast<const char*>(body.data()), body.size(),
                          reinterpret_cast<char*>(dst), &written);
      break;
    case COMPRESSOR_ZLIB: {
      uLongf len = bound;
      const int ret = compress2(dst, &len, body.data(), body.size(), 6);
      if (ret != Z_OK) return protocol_error(std::string("zlib compression error: ") + zError(ret));
      written = len;
      break;
    }
    case COMPRESSOR_ZSTD: {
      written = ZSTD_compress(dst, bound, body.data(), body.size(), 0);
      if (ZSTD_isError(written)) {
        return protocol_error(std::string("zstd compression error: ") + ZSTD_getErrorName(written));
      }
      break;
    }
  }
  const size_t length = OP_COMPRESSED_FIXED + written;
  if (length > static_cast<size_t>(INT32_MAX)) {
    return protocol_error("compressed message of " + std::to_string(length) +
                          " bytes does not fit the int32 length field");
  }
  out.resize(length);
  write_header(out.data(), {static_cast<int32_t>(length), header.request_id, header.response_to,
                            OP_COMPRESSED});
  store_i32(out.data() + 16, header.op_code);
  store_i32(out.data() + 20, static_cast<int32_t>(body.size()));
  out[24] = static_cast<uint8_t>(compressor_id);
  return out;
}

}  // namespace nimbat::wire
