// Two ways to the same checksum: the crc32 instruction of SSE4.2, eight bytes per step, and a
// portable slicing-by-8 table walk (eight 256-entry tables, one lookup per input byte of a word).
// Both work on the reflected polynomial with the usual pre- and post-inversion.
#include "bindings/wire/codec/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define NB_CRC32C_X86 1
#endif

namespace nimbat::wire {
namespace {

constexpr uint32_t POLY = 0x82F63B78u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 holds the effect of one byte on the CRC, and table s that of the same byte followed by s
// zero bytes, which lets eight lookups be combined. For example, i = 0x80 shifts down to 1 in
// seven steps and the eighth gives t[0][0x80] = POLY.
constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables TABLES = make_tables();

}  // namespace

uint32_t crc32c_portable(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 8) {
    const uint32_t lo = (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24) ^
                        crc;
    // The first byte of the word still has seven bytes behind it, so it uses table 7, and the last
    // uses table 0. The running CRC is 32 bits wide and so is folded into the first four bytes
    // only.
    crc = TABLES[7][lo & 0xFF] ^ TABLES[6][(lo >> 8) & 0xFF] ^ TABLES[5][(lo >> 16) & 0xFF] ^
          TABLES[4][lo >> 24] ^ TABLES[3][p[4]] ^ TABLES[2][p[5]] ^ TABLES[1][p[6]] ^
          TABLES[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ TABLES[0][(crc ^ *p++) & 0xFF];
  // Empty input skips both loops and returns 0, the inverse of the starting value.
  return ~crc;
}

#ifdef NB_CRC32C_X86

bool crc32c_hardware_available() {
  static const bool available = __builtin_cpu_supports("sse4.2");
  return available;
}

// The target attribute enables SSE4.2 for this function alone, so a caller must check
// crc32c_hardware_available first: without the instruction the processor faults.
__attribute__((target("sse4.2"))) uint32_t crc32c_hardware(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
#if defined(__x86_64__)
  uint64_t crc = 0xFFFFFFFFu;
  while (n >= 8) {
    uint64_t word;
    // memcpy because p may be unaligned for a 64-bit load.
    std::memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
    p += 8;
    n -= 8;
  }
  uint32_t crc32 = static_cast<uint32_t>(crc);
#else
  uint32_t crc32 = 0xFFFFFFFFu;
#endif
  while (n-- > 0) crc32 = _mm_crc32_u8(crc32, *p++);
  return ~crc32;
}

#else

bool crc32c_hardware_available() { return false; }
uint32_t crc32c_hardware(std::span<const uint8_t> bytes) { return crc32c_portable(bytes); }

#endif

uint32_t crc32c(std::span<const uint8_t> bytes) {
  return crc32c_hardware_available() ? crc32c_hardware(bytes) : crc32c_portable(bytes);
}

}  // namespace nimbat::wire
