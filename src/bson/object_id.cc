// ObjectId: 4-byte big-endian seconds since the epoch, 5 bytes drawn at random once per process,
// and a 3-byte big-endian counter that starts at a random value and wraps at 2^24.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include "bson/value.h"

namespace nimbat::bson {
namespace {

// getrandom may deliver fewer bytes than asked, so the loop continues from where it stopped. On an
// error the remaining bytes come from std::random_device, and those already received are kept.
void random_bytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < n) {
    std::random_device rd;
    for (; got < n; ++got) out[got] = static_cast<uint8_t>(rd());
  }
}

// Shared by all threads that generate ids: `unique` stays fixed after construction, and just the
// atomic counter changes.
struct ProcessSeed {
  std::array<uint8_t, 5> unique{};
  std::atomic<uint32_t> counter{0};

  ProcessSeed() {
    std::array<uint8_t, 8> r{};
    random_bytes(r.data(), r.size());
    std::copy_n(r.begin(), 5, unique.begin());
    // The last three of the eight random bytes form a 24-bit starting value.
    counter.store(uint32_t{r[5]} << 16 | uint32_t{r[6]} << 8 | r[7], std::memory_order_relaxed);
  }
};

ProcessSeed& seed() {
  static ProcessSeed s;  // made on first use; thread-safe initialisation
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ObjectId ObjectId::generate() {
  ProcessSeed& s = seed();
  const auto secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  // The atomic increment gives concurrent callers different counts, and no other data depends on
  // its ordering. The stored counter runs on past 24 bits and is masked here: 0xFFFFFF is followed
  // by 0x1000000, which masks to 0. Its own wrap at 2^32 keeps the sequence intact, as 2^32 is a
  // multiple of 2^24.
  const uint32_t count = s.counter.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF;
  ObjectId id;
  id.bytes[0] = static_cast<uint8_t>(secs >> 24);
  id.bytes[1] = static_cast<uint8_t>(secs >> 16);
  id.bytes[2] = static_cast<uint8_t>(secs >> 8);
  id.bytes[3] = static_cast<uint8_t>(secs);
  std::copy(s.unique.begin(), s.unique.end(), id.bytes.begin() + 4);
  id.bytes[9] = static_cast<uint8_t>(count >> 16);
  id.bytes[10] = static_cast<uint8_t>(count >> 8);
  id.bytes[11] = static_cast<uint8_t>(count);
  return id;
}

std::optional<ObjectId> ObjectId::from_hex(std::string_view hex) {
  // The loop below reads 24 characters without further bounds checks.
  if (hex.size() != 24) return std::nullopt;
  ObjectId id;
  for (size_t i = 0; i < 12; ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    // Tested before the shift, since -1 marks a character that is no hex digit.
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string ObjectId::to_hex() const {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = HEX[bytes[i] >> 4];
    out[2 * i + 1] = HEX[bytes[i] & 15];
  }
  return out;
}

uint32_t ObjectId::timestamp() const {
  // The bytes are widened to uint32_t first; a plain uint8_t would promote to int, and shifting a
  // value of 0x80 or more by 24 would reach the sign bit.
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace nimbat::bson
