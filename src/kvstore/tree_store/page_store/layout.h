// How the database file is divided: page 0 holds the header; after it come the regions, each
// `header_pages` pages of region header followed by its data pages. Every region but the last is a
// full region of the same geometry; the last may be a shorter trailing region.
//
//   region_base_offset(i) = page_size + i * (header_pages + max_data_pages) * page_size
//   page offset           = region_base_offset(region) + header_pages * page_size
//                           + page_index * (page_size << page_order)
#pragma once

#include <cstdint>
#include <optional>

namespace nimbat::tarn {

struct RegionLayout {
  uint32_t num_pages = 0;
  uint32_t header_pages = 0;
  uint32_t page_size = 0;

  uint64_t len() const {
    return (static_cast<uint64_t>(header_pages) + num_pages) * static_cast<uint64_t>(page_size);
  }
  uint64_t data_section_offset() const { return static_cast<uint64_t>(header_pages) * page_size; }

  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

// Page count of a region header: the 8-byte prefix plus the allocator of that capacity.
uint32_t compute_region_header_pages(uint32_t page_size, uint32_t capacity);

class DatabaseLayout {
 public:
  DatabaseLayout(RegionLayout full_region_layout, uint32_t full_region_count,
                 std::optional<RegionLayout> trailing_region);

  // Room for at least desired_usable_bytes data bytes.
  static DatabaseLayout calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                  uint32_t page_size);
  // The layout that a file of that length holds (whole regions and pages only).
  static DatabaseLayout recalculate(uint64_t file_len, uint32_t region_header_pages,
                                    uint32_t region_max_data_pages, uint32_t page_size);

  const RegionLayout& full_region_layout() const { return full_region_layout_; }
  uint32_t full_region_count() const { return full_region_count_; }
  const std::optional<RegionLayout>& trailing_region() const { return trailing_region_; }

  uint32_t num_regions() const { return full_region_count_ + (trailing_region_ ? 1 : 0); }
  // The layout of region r (< num_regions()).
  RegionLayout region_layout(uint32_t region) const;
  uint64_t region_base_offset(uint32_t region) const;
  // File length in bytes. Requires at least one region.
  uint64_t len() const;
  // Data pages over all regions.
  uint64_t usable_bytes() const;

  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;

 private:
  RegionLayout full_region_layout_;
  uint32_t full_region_count_;
  std::optional<RegionLayout> trailing_region_;
};

}  // namespace nimbat::tarn
