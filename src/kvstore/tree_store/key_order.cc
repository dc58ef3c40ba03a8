#include "kvstore/tree_store/key_order.h"

namespace nimbat::tarn {
namespace {

// Little-endian u64 at `at`, zero-extended when the key is too short.
uint64_t u64_at(ByteView key, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    uint64_t byte = at + i < key.size() ? key[at + i] : 0;
    v |= byte << (8 * i);
  }
  return v;
}

uint32_t u32_at(ByteView key, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t byte = at + i < key.size() ? key[at + i] : 0;
    v |= byte << (8 * i);
  }
  return v;
}

template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

int compare_bytes(ByteView a, ByteView b) { return compare_bytes_inline(a, b); }

// Table names are UTF-8; UTF-8 byte order equals code point order, so the byte order serves.
int compare_str_keys(ByteView a, ByteView b) { return compare_bytes(a, b); }

int compare_u64_keys(ByteView a, ByteView b) { return three_way(u64_at(a, 0), u64_at(b, 0)); }

int compare_paginated_keys(ByteView a, ByteView b) {
  int c = three_way(u64_at(a, 0), u64_at(b, 0));
  return c != 0 ? c : three_way(u64_at(a, 8), u64_at(b, 8));
}

int compare_allocator_state_keys(ByteView a, ByteView b) {
  uint8_t tag_a = a.empty() ? 0 : a[0];
  uint8_t tag_b = b.empty() ? 0 : b[0];
  if (tag_a != tag_b) return three_way(tag_a, tag_b);
  if (tag_a != 0) return 0;
  return three_way(u32_at(a, 1), u32_at(b, 1));
}

int compare_unit_keys(ByteView, ByteView) { return 0; }

}  // namespace nimbat::tarn
