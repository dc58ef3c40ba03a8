/*
 * Exercises region-level page allocation: choosing a region through per-order full bits, resizing
 * the set of regions, and the byte forms of the tracker and the region header. Layouts built by
 * the helpers feed Allocators, which pairs a RegionTracker with one buddy allocator per region. A
 * failed request sets bits in the tracker, and growth clears them again, so the order of calls
 * inside a test matters. The byte-form tests write, read back and compare, then feed in truncated
 * or altered input.
 */
#include "kvstore/tree_store/page_store/region.h"

#include <gtest/gtest.h>

#include <vector>

#include "kvstore/tree_store/page_store/base.h"

namespace nimbat::tarn {
namespace {

// In pages: 2^20 makes 20 the highest order, which the loops up to 20 rely on.
constexpr uint32_t CAP = 1u << 20;

// With zero full regions, the trailing region gets index 0.
DatabaseLayout trailing_only(uint32_t pages) {
  return DatabaseLayout(RegionLayout{CAP, 130, 4096}, 0, RegionLayout{pages, 130, 4096});
}

DatabaseLayout full_regions(uint32_t count, uint32_t trailing_pages = 0) {
  // Stays empty when trailing_pages is 0, so the layout has no trailing region at all.
  std::optional<RegionLayout> t;
  if (trailing_pages) t = RegionLayout{trailing_pages, 130, 4096};
  return DatabaseLayout(RegionLayout{CAP, 130, 4096}, count, t);
}

// A set bit means full, so a clear bit marks a region still worth trying for that order.
bool tracker_clear(const RegionTracker& t, uint8_t order, uint32_t region) {
  return !t.tracker(order).get(region);
}

TEST(AllocatorsTest, FailedRequestMarksTheRegionFullForThatOrderAndAbove) {
  Allocators a = Allocators::new_for_layout(trailing_only(5));
  ASSERT_EQ(a.region_allocators.size(), 1u);
  EXPECT_EQ(a.region_allocators[0].max_order(), 20);
  for (uint8_t o = 0; o <= 20; ++o) EXPECT_TRUE(tracker_clear(a.region_tracker, o, 0)) << int(o);

  // Five pages split into a block of 4 and a single page, so order 3 (8 pages) cannot fit while
  // order 2 still can.
  EXPECT_FALSE(a.alloc(3));
  for (uint8_t o = 3; o <= 20; ++o) EXPECT_FALSE(tracker_clear(a.region_tracker, o, 0));
  EXPECT_FALSE(a.region_tracker.find_free(3));
  EXPECT_EQ(a.alloc(2), PageNumber(0, 0, 2));
}

TEST(AllocatorsTest, FreeingClearsTheLowerOrdersOnly) {
  RegionTracker t(1000);
  for (uint8_t o = 0; o <= 20; ++o) t.mark_full(0, 1);
  // A free block of 4 pages can be split to serve orders 0 and 1, but says nothing about order 3
  // and up.
  t.mark_free(2, 1);
  for (uint8_t o = 0; o <= 20; ++o) EXPECT_EQ(tracker_clear(t, o, 1), o <= 2) << int(o);
}

TEST(AllocatorsTest, GrowingPastTheTrackerCapacityKeepsClearBits) {
  Allocators a = Allocators::new_for_layout(full_regions(999, 10));
  EXPECT_EQ(a.region_tracker.len(), 1000u);
  // Region 5 still has free pages, so this mark survives the resize only if the old bits are
  // carried over.
  a.region_tracker.mark_full(0, 5);
  ASSERT_TRUE(a.resize_to(full_regions(1000, 10)));
  EXPECT_EQ(a.region_tracker.len(), 2048u);
  EXPECT_EQ(a.region_allocators.size(), 1001u);
  EXPECT_TRUE(tracker_clear(a.region_tracker, 20, 999));  // grown to a full region
  EXPECT_TRUE(tracker_clear(a.region_tracker, 3, 1000));  // the new trailing region
  EXPECT_FALSE(tracker_clear(a.region_tracker, 0, 5));
  EXPECT_TRUE(tracker_clear(a.region_tracker, 0, 4));
  EXPECT_FALSE(tracker_clear(a.region_tracker, 0, 1001));
}

TEST(AllocatorsTest, ResizeTo) {
  Allocators a = Allocators::new_for_layout(full_regions(2, 100));
  Allocators same = a;
  ASSERT_TRUE(same.resize_to(full_regions(2, 100)));
  EXPECT_EQ(same.region_tracker, a.region_tracker);
  EXPECT_EQ(same.region_allocators, a.region_allocators);

  Allocators shrunk = a;
  ASSERT_TRUE(shrunk.resize_to(full_regions(2)));
  EXPECT_EQ(shrunk.region_allocators.size(), 2u);
  for (uint8_t o = 0; o <= 20; ++o) EXPECT_FALSE(tracker_clear(shrunk.region_tracker, o, 2));

  Allocators cut = a;
  ASSERT_TRUE(cut.resize_to(full_regions(2, 40)));
  EXPECT_EQ(cut.region_allocators[2].len(), 40u);
  EXPECT_EQ(cut.region_allocators[2], BuddyAllocator(40, CAP));

  Allocators grown = Allocators::new_for_layout(trailing_only(5));
  // Takes pages 0-3, then page 4; the third request fails and marks region 0 full from order 0 up,
  // which the resize must undo.
  grown.alloc(2);
  grown.alloc(0);
  EXPECT_FALSE(grown.alloc(0));
  ASSERT_TRUE(grown.resize_to(trailing_only(12)));
  // Pages 5..11 come back as blocks 5 (order 0), 6-7 (order 1) and 8-11 (order 2).
  EXPECT_FALSE(grown.alloc(3));
  // The index counts blocks of the given order: 2 * 4 is page 8, and below 3 * 2 is page 6.
  EXPECT_EQ(grown.alloc(2), PageNumber(0, 2, 2));
  EXPECT_EQ(grown.alloc(1), PageNumber(0, 3, 1));
}

// Only a damaged state can ask to cut pages that are in use: an error, not a stop.
TEST(AllocatorsTest, CuttingPagesInUseIsCorruption) {
  Allocators a = Allocators::new_for_layout(trailing_only(8));
  ASSERT_EQ(a.alloc(3), PageNumber(0, 0, 3));
  auto cut = a.resize_to(trailing_only(4));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(),
            "DB corrupted: Invalid allocator state: pages cut from a region are in use");
}

TEST(RegionTrackerTest, ByteForm) {
  RegionTracker t(1000);
  auto bytes = t.to_bytes();
  // 8 header bytes plus 21 orders of 156 bytes each.
  ASSERT_EQ(bytes.size(), 3284u);
  EXPECT_EQ(load_u32_le(&bytes[0]), 21u);
  EXPECT_EQ(load_u32_le(&bytes[4]), 156u);
  for (int i = 1; i < 21; ++i) {
    EXPECT_TRUE(
        std::equal(bytes.begin() + 8, bytes.begin() + 8 + 156, bytes.begin() + 8 + 156 * i));
  }
  t.mark_free(4, 17);
  auto back = RegionTracker::from_bytes(t.to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);

  // Cuts at nothing, inside the 8-byte header, inside the first bitmap, and one byte short of the
  // end.
  for (size_t cut : {0, 7, 100, 3283}) {
    auto r = RegionTracker::from_bytes(std::span(bytes).first(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(r.error().is_corrupted());
  }
}

TEST(RegionHeaderTest, ByteForm) {
  BuddyAllocator allocator(257, CAP);
  // The 0xCC fill reveals which bytes the writer leaves untouched.
  std::vector<uint8_t> header(130 * 4096, 0xCC);
  write_region_header(header, allocator);
  EXPECT_EQ(header[0], 1);
  EXPECT_EQ(header[1], 0xCC);  // not written
  EXPECT_EQ(load_u32_le(&header[4]), 529312u);
  // First byte past the payload: 8 + 529312.
  EXPECT_EQ(header[529320], 0xCC);
  auto back = read_region_header(header);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, allocator);

  auto bad_tag = header;
  bad_tag[0] = 2;
  EXPECT_FALSE(read_region_header(bad_tag));
  auto too_long = header;
  // The whole buffer's size as payload length overruns it by the 8 bytes in front.
  store_u32_le(&too_long[4], 130 * 4096);
  EXPECT_FALSE(read_region_header(too_long));
  // Five bytes end inside the length field at bytes 4-7.
  EXPECT_FALSE(read_region_header(std::span(header).first(5)));
}

}  // namespace
}  // namespace nimbat::tarn
