// The page allocator of one region: blocks of 2^order data pages, split and merged buddy-style.
//
// Per order o there are two bitmaps of capacity >> o bits:
//   free_bits[o]      (hierarchical) clear bit b: block b of order o is free as a whole and is
//                     recorded at this order; set otherwise.
//   allocated_bits[o] (flat)         set bit b: block b of order o is handed out.
//
// Byte form (little-endian), M = max_order, n = M + 1:
//   0         1    max_order (u8)
//   1         3    zero
//   4         4    len in pages (u32)
//   8         4*n  end offsets of free_bits[0..M]
//   8+4*n     4*n  end offsets of allocated_bits[0..M]
//   8+8*n     ...  free_bits[0..M] (hierarchical form), then allocated_bits[0..M] (flat form)
// End offsets count from the first byte of the allocator's bytes. The length depends on the
// capacity alone, so a region header sized for a fresh allocator fits every later state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/page_store/bitmap.h"

namespace nimbat::tarn {

class BuddyAllocator {
 public:
  BuddyAllocator() = default;
  // num_pages <= capacity; capacity is a power of two.
  BuddyAllocator(uint32_t num_pages, uint32_t capacity);

  // A block of that order, now handed out; none when the region cannot supply one.
  std::optional<uint32_t> alloc(uint8_t order);
  // Returns a handed-out block, merging it with free buddies.
  void free(uint32_t index, uint8_t order);
  // Marks a block that is free (alone or inside a larger free block) as handed out. A block that
  // is not free (already handed out, or beyond the region) changes nothing and gives false.
  bool mark_allocated(uint32_t index, uint8_t order);
  // False also for a block beyond the region or an order above the largest.
  bool is_allocated(uint32_t index, uint8_t order) const;
  // Grows or shrinks the region. Shrinking over pages that are not free (only a damaged state
  // lets a caller try) gives false and may leave part of the cut done.
  [[nodiscard]] bool resize(uint32_t new_len);

  // The free single page with the lowest index whose neighbour in its pair is in use (a page
  // free on its own, not part of a larger free block); none when there is no such page.
  std::optional<uint32_t> first_lone_free_page() const;
  std::optional<uint8_t> highest_free_order() const;
  // Free pages at the end of the region, after its last page that is not free.
  uint32_t trailing_free_pages() const;
  // Number of free pages in the whole region.
  uint64_t count_free_pages() const;

  uint32_t len() const { return len_; }
  uint32_t capacity() const;
  uint8_t max_order() const { return max_order_; }

  std::vector<uint8_t> to_bytes() const;
  // Bytes that were not written by to_bytes give Corrupted, never an out-of-bounds read.
  static Result<BuddyAllocator, StorageError> from_bytes(std::span<const uint8_t> bytes);
  // Length of to_bytes() for an allocator of that capacity.
  static size_t serialized_len(uint32_t capacity);

  // Test access: whether block b is recorded free at order o.
  bool is_free_block(uint32_t index, uint8_t order) const;

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 private:
  std::optional<uint32_t> alloc_block(uint8_t order);
  void free_block(uint32_t index, uint8_t order);
  // Takes the block out of the free sets; false (and no change) when it is not free.
  bool try_claim_block(uint32_t index, uint8_t order);

  std::vector<FlatBitmap> allocated_bits_;
  std::vector<HierarchicalBitmap> free_bits_;
  uint32_t len_ = 0;
  uint8_t max_order_ = 0;
};

}  // namespace nimbat::tarn
