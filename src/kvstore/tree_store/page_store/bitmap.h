// Bitmaps of the page allocators.
//
// Bit i lives in word i / 64 at bit position i % 64 from the least significant bit. Throughout
// the storage engine a set bit means "unavailable" and a clear bit "available".
//
// Byte forms (little-endian):
//
// FlatBitmap, W words:
//   0   4    len in bits (u32)
//   4   8*W  the words, word 0 first
//
// HierarchicalBitmap, H levels (level 0 is the root, level H-1 the leaf):
//   0        4    H (u32)
//   4        4*H  end offset of each level, counted from the first byte of this bitmap
//   4+4*H    ...  level 0, level 1, ..., level H-1, each in the FlatBitmap form
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"

namespace nimbat::tarn {

class FlatBitmap {
 public:
  FlatBitmap() = default;
  // A bitmap of len bits, all clear.
  explicit FlatBitmap(uint32_t len);
  // A bitmap of len bits whose words (padding bits included) are all ones.
  static FlatBitmap all_set(uint32_t len);

  uint32_t len() const { return len_; }
  bool get(uint32_t bit) const;
  void set(uint32_t bit);
  void clear(uint32_t bit);

  size_t word_count() const { return words_.size(); }
  uint64_t word(size_t i) const { return words_[i]; }
  // The lowest clear bit in word i, if the word has one (padding bits included).
  std::optional<uint32_t> first_clear_in_word(size_t i) const;

  void encode(std::vector<uint8_t>& out) const;
  static Result<FlatBitmap, StorageError> decode(std::span<const uint8_t> bytes);
  size_t encoded_len() const { return 4 + 8 * words_.size(); }

  friend bool operator==(const FlatBitmap&, const FlatBitmap&) = default;

 private:
  std::vector<uint64_t> words_;
  uint32_t len_ = 0;
};

class HierarchicalBitmap {
 public:
  HierarchicalBitmap() = default;
  // A bitmap of capacity bits, all set (padding bits included).
  explicit HierarchicalBitmap(uint32_t capacity);

  bool get(uint32_t i) const;
  void set(uint32_t i);
  void clear(uint32_t i);
  std::optional<uint32_t> find_first_clear() const;
  // True when some leaf word is not all ones.
  bool any_clear() const;

  uint32_t len() const;
  uint32_t capacity() const;
  uint32_t get_height() const { return static_cast<uint32_t>(levels_.size()); }
  const FlatBitmap& level(size_t k) const { return levels_[k]; }

  void encode(std::vector<uint8_t>& out) const;
  static Result<HierarchicalBitmap, StorageError> decode(std::span<const uint8_t> bytes);
  size_t encoded_len() const;

  friend bool operator==(const HierarchicalBitmap&, const HierarchicalBitmap&) = default;

 private:
  const FlatBitmap& leaf() const;
  // levels_[0] is the root.
  std::vector<FlatBitmap> levels_;
};

std::vector<uint8_t> encode_bitmap(const FlatBitmap& bitmap);
Result<FlatBitmap, StorageError> decode_bitmap(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_hierarchical_bitmap(const HierarchicalBitmap& bitmap);
Result<HierarchicalBitmap, StorageError> decode_hierarchical_bitmap(std::span<const uint8_t> bytes);

}  // namespace nimbat::tarn
