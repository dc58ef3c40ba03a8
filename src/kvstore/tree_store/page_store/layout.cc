/*
 * Computes how a database file divides into equally sized full regions and an optional trailing
 * one, behind a single leading page. The layout is derived either from the usable bytes wanted,
 * rounding up so that they fit, or from an existing file's length, rounding down to whole pages.
 * The remaining methods turn a layout back into offsets and sizes.
 */
#include "kvstore/tree_store/page_store/layout.h"

#include <limits>

#include "kvstore/tree_store/page_store/base.h"
#include "kvstore/tree_store/page_store/buddy_allocator.h"

namespace nimbat::tarn {

namespace {

// Testing the remainder avoids the overflow that adding b - 1 to a large a could cause. 4097 over
// 4096 gives 2, and 0 gives 0; b must not be zero.
uint64_t div_ceil(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Aborts instead of silently cutting off high bits, which would yield a plausible but wrong page
// or region count.
uint32_t to_u32(uint64_t v) {
  NB_INVARIANT(v <= std::numeric_limits<uint32_t>::max(), "value does not fit in u32");
  return static_cast<uint32_t>(v);
}

}  // namespace

uint32_t compute_region_header_pages(uint32_t page_size, uint32_t capacity) {
  uint64_t len = BuddyAllocator::serialized_len(capacity) + 8;
  return to_u32(div_ceil(len, page_size));
}

DatabaseLayout::DatabaseLayout(RegionLayout full_region_layout, uint32_t full_region_count,
                               std::optional<RegionLayout> trailing_region)
    : full_region_layout_(full_region_layout),
      full_region_count_(full_region_count),
      trailing_region_(trailing_region) {}

DatabaseLayout DatabaseLayout::calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                         uint32_t page_size) {
  uint32_t header_pages = compute_region_header_pages(page_size, page_capacity);
  RegionLayout full{page_capacity, header_pages, page_size};
  // Widened before multiplying: 1048576 pages of 4096 bytes are 2^32 bytes, which would wrap to 0
  // in 32 bits.
  uint64_t capacity_bytes = static_cast<uint64_t>(page_capacity) * page_size;
  // A request of exactly one region's capacity also lands here, giving zero full regions and a
  // trailing one of full size.
  if (desired_usable_bytes <= capacity_bytes) {
    RegionLayout trailing{to_u32(div_ceil(desired_usable_bytes, page_size)), header_pages,
                          page_size};
    return DatabaseLayout(full, 0, trailing);
  }
  // With 100 pages of 4096 bytes per region, 1000000 bytes give 2 full regions and a rest of
  // 180800, hence 45 trailing pages.
  uint32_t full_regions = to_u32(desired_usable_bytes / capacity_bytes);
  uint64_t rest = desired_usable_bytes % capacity_bytes;
  std::optional<RegionLayout> trailing;
  if (rest != 0)
    trailing = RegionLayout{to_u32(div_ceil(rest, page_size)), header_pages, page_size};
  return DatabaseLayout(full, full_regions, trailing);
}

DatabaseLayout DatabaseLayout::recalculate(uint64_t file_len, uint32_t region_header_pages,
                                           uint32_t region_max_data_pages, uint32_t page_size) {
  RegionLayout full{region_max_data_pages, region_header_pages, page_size};
  uint64_t region_len = full.len();
  // Leaves out the page before the first region; the test keeps a shorter file from wrapping below
  // zero.
  uint64_t body = file_len >= page_size ? file_len - page_size : 0;
  uint32_t full_regions = to_u32(body / region_len);
  uint64_t rest = body % region_len;
  std::optional<RegionLayout> trailing;
  uint64_t header_bytes = static_cast<uint64_t>(region_header_pages) * page_size;
  // A tail without room for the region header and one data page forms no region. With one header
  // page of 4096 bytes, a rest of 10000 gives one data page and leaves 1808 bytes unused.
  if (rest >= header_bytes + page_size) {
    trailing =
        RegionLayout{to_u32((rest - header_bytes) / page_size), region_header_pages, page_size};
  }
  return DatabaseLayout(full, full_regions, trailing);
}

RegionLayout DatabaseLayout::region_layout(uint32_t region) const {
  NB_INVARIANT(region < num_regions(), "region index beyond the layout");
  if (region == full_region_count_) return *trailing_region_;
  return full_region_layout_;
}

uint64_t DatabaseLayout::region_base_offset(uint32_t region) const {
  NB_INVARIANT(region < num_regions(), "region index beyond the layout");
  // The full region length is the stride even for the trailing region, since only full regions
  // precede it.
  return full_region_layout_.page_size + static_cast<uint64_t>(region) * full_region_layout_.len();
}

uint64_t DatabaseLayout::len() const {
  NB_INVARIANT(num_regions() != 0, "region index beyond the layout");
  uint32_t last = num_regions() - 1;
  return region_base_offset(last) + region_layout(last).len();
}

// Counts data pages only, leaving out the region headers and the leading page, so it is smaller
// than len().
uint64_t DatabaseLayout::usable_bytes() const {
  uint64_t pages = static_cast<uint64_t>(full_region_count_) * full_region_layout_.num_pages;
  if (trailing_region_) pages += trailing_region_->num_pages;
  return pages * full_region_layout_.page_size;
}

}  // namespace nimbat::tarn
