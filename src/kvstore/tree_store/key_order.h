// Key types of the storage engine's trees: their widths and their orders.
//
// Every tree compares encoded keys with one of these total orders:
//   byte string "&[u8]"   variable  unsigned bytewise over the common prefix, then shorter first
//   text (table names)    variable  the byte-string order over UTF-8 bytes
//   "tarn::SavepointId"   8         u64 little-endian, numeric
//   "tarn::TransactionIdWithPagination" and the freed-tree key
//                         16        (u64 LE transaction id, u64 LE page-list index), numeric
//                                   on the first, then on the second
//   "tarn::AllocatorStateKey"
//                         5         byte 0 = tag (0, 1 or 2); tag 0 carries a u32 LE region in
//                                   bytes 1..5; ordered by tag, two tag-0 keys by region, two
//                                   keys with the same tag 1 or 2 are equal
//   unit "()"             0         every key equal
//
// The comparators never read outside the spans they are given: a key shorter than its type's
// width (only possible in damaged pages) compares as if zero-extended.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace nimbat::tarn {

using ByteView = std::span<const uint8_t>;

// Negative, zero or positive as a is less than, equal to or greater than b.
using KeyCompareFn = int (*)(ByteView a, ByteView b);

struct KeyOrder {
  std::optional<uint32_t> fixed_width;
  KeyCompareFn compare;
};

// The key order and both widths of one tree: what its pages are read and written with.
struct TreeTypes {
  KeyOrder key;
  std::optional<uint32_t> value_width;
};

int compare_bytes(ByteView a, ByteView b);
int compare_str_keys(ByteView a, ByteView b);

// The bytewise order itself; compare_bytes is this, out of line for the trees' function pointers.
inline int compare_bytes_inline(ByteView a, ByteView b) {
  size_t common = a.size() < b.size() ? a.size() : b.size();
  size_t from = 0;
  // A search compares a key with a dozen others that mostly differ within the first eight
  // bytes: those are compared as one big-endian word, without a call.
  if (common >= 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = std::byteswap(x);
        y = std::byteswap(y);
      }
      return x < y ? -1 : 1;
    }
    from = 8;
  }
  if (common > from) {
    int c = std::memcmp(a.data() + from, b.data() + from, common - from);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
// compare_bytes_inline as a type of its own, so that a search templated on its comparator gets
// the comparison inlined rather than a call through a pointer.
struct BytewiseCompare {
  int operator()(ByteView a, ByteView b) const { return compare_bytes_inline(a, b); }
};
// Whether the order is the bytewise one (byte strings and table names).
inline bool is_bytewise(KeyCompareFn compare) {
  return compare == compare_bytes || compare == compare_str_keys;
}
int compare_u64_keys(ByteView a, ByteView b);
int compare_paginated_keys(ByteView a, ByteView b);
int compare_allocator_state_keys(ByteView a, ByteView b);
int compare_unit_keys(ByteView a, ByteView b);

inline constexpr KeyOrder BYTES_KEY_ORDER{std::nullopt, compare_bytes};
inline constexpr KeyOrder STR_KEY_ORDER{std::nullopt, compare_str_keys};
inline constexpr KeyOrder SAVEPOINT_ID_KEY_ORDER{8, compare_u64_keys};
inline constexpr KeyOrder PAGINATED_KEY_ORDER{16, compare_paginated_keys};
inline constexpr KeyOrder ALLOCATOR_STATE_KEY_ORDER{5, compare_allocator_state_keys};
inline constexpr KeyOrder UNIT_KEY_ORDER{0, compare_unit_keys};

// The document engine's tables: byte-string keys and values.
inline constexpr TreeTypes BYTES_TREE{BYTES_KEY_ORDER, std::nullopt};
// The table directories: table names to encoded table definitions.
inline constexpr TreeTypes DIRECTORY_TREE{STR_KEY_ORDER, std::nullopt};

}  // namespace nimbat::tarn
