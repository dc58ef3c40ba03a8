// Values that every on-disk structure of the storage engine embeds.
//
// All integers are little-endian in the file.
//
// PageNumber, packed into a u64:
//   bits  0-19  page_index (index of the block within its region's data pages, counted in blocks
//               of the page's own size)
//   bits 20-39  region
//   bits 40-58  zero
//   bits 59-63  page_order (the page spans 2^page_order base pages)
// Unpacking keeps only the low 20 - page_order index bits, so that a block of order k can never
// address past its region.
//
// Checksum: XXH3-128 (seed 0, default secret); 16 bytes, low 64 bits first, then high 64 bits.
//
// BtreeRoot, 32 bytes:
//   0   8  root (packed PageNumber)
//   8  16  checksum
//  24   8  length (entries in the tree)
//
// TransactionId: u64.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "common/invariant.h"

namespace nimbat::tarn {

// Little-endian access to byte buffers. Callers check bounds before calling.
inline uint16_t load_u16_le(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t load_u32_le(const uint8_t* p) {
  uint32_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}
inline uint64_t load_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}
inline void store_u16_le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32_le(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
inline void store_u64_le(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// The largest block order: a block spans at most 2^20 base pages.
inline constexpr uint8_t MAX_PAGE_ORDER = 20;

struct PageNumber {
  static constexpr size_t SERIALIZED_SIZE = 8;

  uint32_t region = 0;
  uint32_t page_index = 0;
  uint8_t page_order = 0;

  constexpr PageNumber() = default;
  constexpr PageNumber(uint32_t region_, uint32_t page_index_, uint8_t page_order_)
      : region(region_), page_index(page_index_), page_order(page_order_) {}

  constexpr uint64_t to_u64() const {
    return (static_cast<uint64_t>(page_index) & 0xFFFFF) |
           ((static_cast<uint64_t>(region) & 0xFFFFF) << 20) |
           (static_cast<uint64_t>(page_order) << 59);
  }
  static constexpr PageNumber from_u64(uint64_t raw) {
    uint8_t order = static_cast<uint8_t>(raw >> 59);
    uint32_t region = static_cast<uint32_t>((raw >> 20) & 0xFFFFF);
    // An order above 20 (only possible in damaged bytes) leaves no index bits.
    uint64_t index_mask = order >= 20 ? 0 : (0xFFFFFull >> order);
    return PageNumber(region, static_cast<uint32_t>(raw & index_mask), order);
  }
  void to_le_bytes(uint8_t* out) const { store_u64_le(out, to_u64()); }
  static PageNumber from_le_bytes(const uint8_t* in) { return from_u64(load_u64_le(in)); }

  // Length of the page in bytes.
  uint64_t page_length(uint32_t page_size) const {
    return static_cast<uint64_t>(page_size) << page_order;
  }

  std::string to_string() const;

  friend constexpr bool operator==(const PageNumber&, const PageNumber&) = default;
  friend constexpr auto operator<=>(const PageNumber&, const PageNumber&) = default;
};

struct PageNumberHash {
  size_t operator()(const PageNumber& p) const noexcept {
    uint64_t x = p.to_u64() ^ (static_cast<uint64_t>(p.page_index) << 32);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
};

struct Checksum {
  static constexpr size_t SERIALIZED_SIZE = 16;

  uint64_t low = 0;
  uint64_t high = 0;

  constexpr Checksum() = default;
  constexpr Checksum(uint64_t low_, uint64_t high_) : low(low_), high(high_) {}

  void to_le_bytes(uint8_t* out) const {
    store_u64_le(out, low);
    store_u64_le(out + 8, high);
  }
  static Checksum from_le_bytes(const uint8_t* in) {
    return Checksum(load_u64_le(in), load_u64_le(in + 8));
  }

  friend constexpr bool operator==(const Checksum&, const Checksum&) = default;
};

// How full a tree built bottom-up packs its leaves. Full is what an ascending load leaves; WithRoom
// leaves a sixteenth of each leaf free, so that keys which later land among the built ones fill
// that room before the leaf splits (a full leaf splits at the first of them).
enum class LeafFill : uint8_t { Full, WithRoom };

struct BtreeRoot {
  static constexpr size_t SERIALIZED_SIZE = 32;

  PageNumber root;
  Checksum checksum;
  uint64_t length = 0;

  void to_le_bytes(uint8_t* out) const {
    root.to_le_bytes(out);
    checksum.to_le_bytes(out + 8);
    store_u64_le(out + 24, length);
  }
  static BtreeRoot from_le_bytes(const uint8_t* in) {
    return BtreeRoot{PageNumber::from_le_bytes(in), Checksum::from_le_bytes(in + 8),
                     load_u64_le(in + 24)};
  }

  friend bool operator==(const BtreeRoot&, const BtreeRoot&) = default;
};

struct TransactionId {
  static constexpr size_t SERIALIZED_SIZE = 8;

  uint64_t value = 0;

  constexpr TransactionId() = default;
  constexpr explicit TransactionId(uint64_t v) : value(v) {}

  constexpr uint64_t raw_id() const { return value; }
  constexpr TransactionId next() const { return TransactionId(value + 1); }
  // The id before this one; the id 0 has none and stays 0.
  constexpr TransactionId parent() const { return TransactionId(value == 0 ? 0 : value - 1); }

  void to_le_bytes(uint8_t* out) const { store_u64_le(out, value); }
  static TransactionId from_le_bytes(const uint8_t* in) { return TransactionId(load_u64_le(in)); }

  friend constexpr auto operator<=>(const TransactionId&, const TransactionId&) = default;
};

}  // namespace nimbat::tarn

template <>
struct std::hash<nimbat::tarn::PageNumber> {
  size_t operator()(const nimbat::tarn::PageNumber& p) const noexcept {
    return nimbat::tarn::PageNumberHash{}(p);
  }
};
