/*
 * Hands out page blocks from a file split into regions and turns that state into bytes and back. A
 * request takes a candidate region from the tracker and then asks that region's buddy allocator,
 * which decides; a refusal is written back to the tracker. In the tracker a clear bit means the
 * region may supply a block, a set bit that it cannot. Tracker bits and allocators share the
 * region number as index, so a resize has to change both.
 */
#include "kvstore/tree_store/page_store/region.h"

#include <algorithm>

namespace nimbat::tarn {

namespace {

StorageError bad_state(const char* what) {
  return StorageError::corrupted(std::string("Invalid allocator state: ") + what);
}

}  // namespace

RegionTracker::RegionTracker(uint32_t capacity) {
  order_trackers_.reserve(REGION_TRACKER_ORDERS);
  for (uint32_t i = 0; i < REGION_TRACKER_ORDERS; ++i) order_trackers_.emplace_back(capacity);
}

std::optional<uint32_t> RegionTracker::find_free(uint8_t order) const {
  if (order >= order_trackers_.size()) return std::nullopt;
  return order_trackers_[order].find_first_clear();
}

// A free block can be split into smaller ones, so the lower orders are cleared too. With order 3,
// trackers 0 to 3 are cleared and those above keep their bits.
void RegionTracker::mark_free(uint8_t order, uint32_t region) {
  NB_INVARIANT(order < order_trackers_.size(), "index out of bounds: order tracker");
  for (uint8_t o = 0; o <= order; ++o) order_trackers_[o].clear(region);
}

// A region without a block of this order has no larger one either. With order 3, trackers 3 to 20
// are set, while 0 to 2 may still offer the region.
void RegionTracker::mark_full(uint8_t order, uint32_t region) {
  NB_INVARIANT(order < order_trackers_.size(), "order beyond the region tracker");
  for (size_t o = order; o < order_trackers_.size(); ++o) order_trackers_[o].set(region);
}

void RegionTracker::resize(uint32_t new_capacity) {
  std::vector<HierarchicalBitmap> grown;
  grown.reserve(order_trackers_.size());
  for (const auto& old : order_trackers_) {
    HierarchicalBitmap t(new_capacity);
    for (uint32_t r = 0; r < std::min(old.len(), new_capacity); ++r) {
      // Only clear bits are carried over; regions beyond the old length count as full until
      // mark_free names them.
      if (!old.get(r)) t.clear(r);
    }
    grown.push_back(std::move(t));
  }
  order_trackers_ = std::move(grown);
}

std::vector<uint8_t> RegionTracker::to_bytes() const {
  std::vector<uint8_t> out(8);
  store_u32_le(out.data(), static_cast<uint32_t>(order_trackers_.size()));
  store_u32_le(out.data() + 4, static_cast<uint32_t>(order_trackers_.front().encoded_len()));
  for (const auto& t : order_trackers_) t.encode(out);
  return out;
}

Result<RegionTracker, StorageError> RegionTracker::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return fail(bad_state("region tracker header"));
  uint32_t count = load_u32_le(bytes.data());
  // Held in 64 bits so that the size sum cannot wrap. With 21 trackers of 100 bytes, 8 + 2100 =
  // 2108 bytes are needed, and tracker 2 starts at 8 + 200 = 208.
  uint64_t each = load_u32_le(bytes.data() + 4);
  // The tracker of every order is consulted by allocation, so all of them must be there.
  if (count != REGION_TRACKER_ORDERS || each == 0 || 8 + count * each > bytes.size()) {
    return fail(bad_state("region tracker size"));
  }
  RegionTracker t;
  for (uint32_t i = 0; i < count; ++i) {
    auto bitmap = HierarchicalBitmap::decode(bytes.subspan(8 + i * each, each));
    if (!bitmap) return fail(std::move(bitmap).error());
    if (i > 0 && bitmap->len() != t.order_trackers_.front().len()) {
      return fail(bad_state("region tracker lengths"));
    }
    t.order_trackers_.push_back(std::move(*bitmap));
  }
  return t;
}

Allocators Allocators::new_for_layout(const DatabaseLayout& layout) {
  uint32_t n = layout.num_regions();
  Allocators a;
  a.region_tracker = RegionTracker(std::max(n, MIN_TRACKED_REGIONS));
  // Each allocator gets the capacity of a full region, so that a short last region can later grow
  // in resize_to.
  uint32_t capacity = layout.full_region_layout().num_pages;
  for (uint32_t r = 0; r < n; ++r) {
    BuddyAllocator allocator(layout.region_layout(r).num_pages, capacity);
    a.region_tracker.mark_free(allocator.max_order(), r);
    a.region_allocators.push_back(std::move(allocator));
  }
  return a;
}

std::optional<PageNumber> Allocators::alloc(uint8_t order) {
  NB_INVARIANT(order < region_tracker.num_orders(), "allocation order above the largest order");
  // Each refusal sets the region's bit for this order, so find_free moves on and the loop ends. A
  // success leaves the tracker unchanged; a bit that has become too hopeful is corrected by a
  // later refusal.
  while (auto region = region_tracker.find_free(order)) {
    // A stale tracker bit (e.g. restored from damaged bytes) may name a region that does not
    // exist; it is simply marked full.
    if (*region < region_allocators.size()) {
      if (auto index = region_allocators[*region].alloc(order)) {
        return PageNumber(*region, *index, order);
      }
    }
    region_tracker.mark_full(order, *region);
  }
  return std::nullopt;
}

Status<StorageError> Allocators::resize_to(const DatabaseLayout& new_layout) {
  uint32_t n_new = new_layout.num_regions();
  NB_INVARIANT(n_new != 0, "layout without regions");
  uint32_t n_old = static_cast<uint32_t>(region_allocators.size());
  uint32_t new_last_pages = new_layout.region_layout(n_new - 1).num_pages;
  bool growing;
  // The region count decides the direction; the last region's length matters only when the counts
  // are equal. Going from 2 regions to 3 is growth even if the third is short.
  if (n_new == n_old) {
    uint32_t old_last_pages = region_allocators.back().len();
    if (new_last_pages == old_last_pages) return {};
    growing = new_last_pages > old_last_pages;
  } else {
    growing = n_new > n_old;
  }
  uint32_t capacity = new_layout.full_region_layout().num_pages;
  if (growing) {
    for (uint32_t r = 0; r < n_new; ++r) {
      uint32_t pages = new_layout.region_layout(r).num_pages;
      if (r < n_old) {
        BuddyAllocator& allocator = region_allocators[r];
        if (pages < allocator.len()) {
          return fail(bad_state("region allocator longer than its region"));
        }
        if (allocator.len() == pages) continue;
        NB_INVARIANT(allocator.resize(pages), "growing a region allocator failed");
        // The pages just added are free, so a highest free order exists, and it may be above the
        // one the tracker knew.
        region_tracker.mark_free(*allocator.highest_free_order(), r);
      } else {
        BuddyAllocator allocator(pages, capacity);
        while (r >= region_tracker.len()) region_tracker.resize(region_tracker.capacity() * 2);
        region_tracker.mark_free(*allocator.highest_free_order(), r);
        region_allocators.push_back(std::move(allocator));
      }
    }
    return {};
  }
  // Starting at order 0 sets the region's bit in each tracker, so find_free stops offering numbers
  // whose allocator is dropped below.
  for (uint32_t r = n_new; r < n_old; ++r) region_tracker.mark_full(0, r);
  region_allocators.resize(n_new);
  if (region_allocators.back().len() > new_last_pages &&
      !region_allocators.back().resize(new_last_pages)) {
    return fail(bad_state("pages cut from a region are in use"));
  }
  return {};
}

void write_region_header(std::span<uint8_t> out, const BuddyAllocator& allocator) {
  std::vector<uint8_t> bytes = allocator.to_bytes();
  NB_INVARIANT(out.size() >= 8 + bytes.size(), "region header too small for its allocator");
  out[0] = 1;
  store_u32_le(out.data() + 4, static_cast<uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), out.begin() + 8);
}

Result<BuddyAllocator, StorageError> read_region_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8 || bytes[0] != 1) return fail(bad_state("region header"));
  // In 64 bits, 8 + n cannot wrap, even for the largest u32.
  uint64_t n = load_u32_le(bytes.data() + 4);
  if (8 + n > bytes.size()) return fail(bad_state("region header length"));
  return BuddyAllocator::from_bytes(bytes.subspan(8, n));
}

}  // namespace nimbat::tarn
