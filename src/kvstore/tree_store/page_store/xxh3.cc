/*
 * Hashes a byte range with xxHash's XXH3_128bits and returns the digest as a Checksum, low half
 * first.
 */
#include "kvstore/tree_store/page_store/xxh3.h"

#include <xxhash.h>

namespace nimbat::tarn {

Checksum xxh3_128(std::span<const uint8_t> bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return Checksum(h.low64, h.high64);
}

}  // namespace nimbat::tarn
