// The allocator state of the whole file: one buddy allocator per region, and a region tracker that
// remembers which regions may still supply a block of each order.
//
// Region header (format version 2 only), at the start of each region:
//   0   1   1
//   1   3   not written
//   4   4   n, byte length of the allocator state (u32)
//   8   n   the region's BuddyAllocator bytes
//
// RegionTracker bytes (format version 2: in the page named by the database header's
// region_tracker_page; format version 3: a value of the allocator_state table):
//   0   4   number of order trackers (21)
//   4   4   L, byte length of one tracker
//   8   L   tracker of order 0 (HierarchicalBitmap form), then order 1, ...
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/page_store/base.h"
#include "kvstore/tree_store/page_store/bitmap.h"
#include "kvstore/tree_store/page_store/buddy_allocator.h"
#include "kvstore/tree_store/page_store/layout.h"

namespace nimbat::tarn {

inline constexpr uint32_t REGION_TRACKER_ORDERS = MAX_PAGE_ORDER + 1;
inline constexpr uint32_t MIN_TRACKED_REGIONS = 1000;

class RegionTracker {
 public:
  RegionTracker() = default;
  explicit RegionTracker(uint32_t capacity);

  // The lowest region that may supply a block of that order.
  std::optional<uint32_t> find_free(uint8_t order) const;
  // The region may supply blocks of every order up to `order`.
  void mark_free(uint8_t order, uint32_t region);
  // The region cannot supply blocks of `order` or larger.
  void mark_full(uint8_t order, uint32_t region);
  void resize(uint32_t new_capacity);

  uint32_t len() const { return order_trackers_.front().len(); }
  uint32_t capacity() const { return order_trackers_.front().capacity(); }
  uint32_t num_orders() const { return static_cast<uint32_t>(order_trackers_.size()); }
  const HierarchicalBitmap& tracker(uint8_t order) const { return order_trackers_[order]; }

  std::vector<uint8_t> to_bytes() const;
  static Result<RegionTracker, StorageError> from_bytes(std::span<const uint8_t> bytes);

  friend bool operator==(const RegionTracker&, const RegionTracker&) = default;

 private:
  std::vector<HierarchicalBitmap> order_trackers_;
};

class Allocators {
 public:
  Allocators() = default;
  Allocators(RegionTracker tracker, std::vector<BuddyAllocator> region_allocators)
      : region_tracker(std::move(tracker)), region_allocators(std::move(region_allocators)) {}

  // The state of an empty file of that layout: every data page free.
  static Allocators new_for_layout(const DatabaseLayout& layout);

  // A block of that order from the lowest region that can supply it.
  std::optional<PageNumber> alloc(uint8_t order);
  // Adapts to a longer or shorter file. Shrinking removes only free pages: Corrupted when pages
  // to remove are in use or an allocator is longer than its region (a damaged state), which may
  // leave the state partly changed.
  [[nodiscard]] Status<StorageError> resize_to(const DatabaseLayout& new_layout);

  RegionTracker region_tracker;
  std::vector<BuddyAllocator> region_allocators;
};

// Encodes a region header for the allocator into `out` (which must hold 8 + its byte length).
void write_region_header(std::span<uint8_t> out, const BuddyAllocator& allocator);
// Decodes the allocator of a region header; damaged bytes give Corrupted.
Result<BuddyAllocator, StorageError> read_region_header(std::span<const uint8_t> bytes);

}  // namespace nimbat::tarn
