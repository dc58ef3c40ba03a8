/*
 * Checks an allocator that hands out blocks of pages from a region, the bitmaps under it, and the
 * byte forms of both. A block is named by a number and an order: block b of order o covers 1 << o
 * pages starting at page b << o, so the same number means different pages at different orders.
 * Table-driven cases run steps on a new allocator and compare its free blocks, read back by
 * queries, with a written-out set. Later tests pin the byte layouts to exact offsets, round-trip
 * them and feed damaged copies to the decoders.
 */
#include "kvstore/tree_store/page_store/buddy_allocator.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kvstore/tree_store/page_store/base.h"
#include "kvstore/tree_store/page_store/bitmap.h"

namespace nimbat::tarn {
namespace {

constexpr uint32_t CAP = 1u << 20;

// The free blocks of an allocator as (first page, order), found by asking every order about
// every block inside the region's first 64 pages.
std::set<std::pair<uint32_t, int>> free_blocks(const BuddyAllocator& a) {
  std::set<std::pair<uint32_t, int>> out;
  for (int o = 0; o <= a.max_order(); ++o) {
    // Order o has 64 >> o blocks in 64 pages: 64 at order 0, 16 at order 2, one at order 6. Above
    // order 6, block 0 alone covers those pages. A case with free blocks starting beyond page 63
    // would not see them here.
    uint32_t blocks = std::min<uint32_t>(64 >> std::min(o, 6), CAP >> o);
    if (o > 6) blocks = 1;
    for (uint32_t b = 0; b < blocks; ++b) {
      if (a.is_free_block(b, static_cast<uint8_t>(o))) out.insert({b << o, o});
    }
  }
  return out;
}

using Blocks = std::set<std::pair<uint32_t, int>>;

// One row of the table: steps run on a new allocator of the given page count and capacity CAP,
// then the three expectations are compared. trailing_free counts free pages back from the region's
// end across block borders, so a new region of 5 pages, split into blocks of 4 and 1, has 5.
struct AllocatorCase {
  std::string name;
  uint32_t pages;
  std::function<void(BuddyAllocator&)> steps;
  Blocks free_after;
  std::optional<uint8_t> highest_free_order;
  uint32_t trailing_free;
};

TEST(BuddyAllocatorTest, Cases) {
  std::vector<AllocatorCase> cases = {
      {"new 5", 5, [](BuddyAllocator&) {}, {{0, 2}, {4, 0}}, 2, 5},
      {"exact block wins over a split",
       5,
       [](BuddyAllocator& a) { EXPECT_EQ(a.alloc(0), 4u); },
       {{0, 2}},
       2,
       0},
      {"split keeps the lower half",
       5,
       [](BuddyAllocator& a) {
         EXPECT_EQ(a.alloc(0), 4u);
         // Page 4 was the only block of order 0, so pages 0-3 are split: page 0 is handed out,
         // page 1 stays free at order 0 and pages 2-3 at order 1.
         EXPECT_EQ(a.alloc(0), 0u);
       },
       {{1, 0}, {2, 1}},
       1,
       0},
      {"then order 1",
       5,
       [](BuddyAllocator& a) {
         a.alloc(0);
         a.alloc(0);
         // The result is a block number, not a page: block 1 of order 1 is pages 2-3.
         EXPECT_EQ(a.alloc(1), 1u);
       },
       {{1, 0}},
       0,
       0},
      {"free merges up to an allocated buddy",
       5,
       [](BuddyAllocator& a) {
         a.alloc(0);
         a.alloc(0);
         a.alloc(1);
         // Page 0 joins its free buddy, page 1, into an order 1 block; merging stops there because
         // pages 2-3 are in use.
         a.free(0, 0);
       },
       {{0, 1}},
       1,
       0},
      {"a buddy beyond the end is never free",
       5,
       [](BuddyAllocator& a) {
         a.alloc(0);
         a.alloc(0);
         a.alloc(1);
         a.free(0, 0);
         // The buddy of page 4 would be page 5, outside the 5 pages, so page 4 stays a block of
         // its own. Pages 2-3 are still in use, which limits the trailing free pages to 1.
         a.free(4, 0);
       },
       {{0, 1}, {4, 0}},
       1,
       1},
      {"new 6", 6, [](BuddyAllocator&) {}, {{0, 2}, {4, 1}}, 2, 6},
      {"mark_allocated splits the enclosing block",
       6,
       [](BuddyAllocator& a) {
         // Page 2 lies inside the free block 0-3, which is split around it: pages 0-1 and page 3
         // stay free.
         EXPECT_TRUE(a.mark_allocated(2, 0));
         EXPECT_TRUE(a.is_allocated(2, 0));
       },
       {{0, 1}, {3, 0}, {4, 1}},
       1,
       3},
      {"mark_allocated of a block in use changes nothing",
       6,
       [](BuddyAllocator& a) {
         EXPECT_TRUE(a.mark_allocated(2, 0));
         EXPECT_FALSE(a.mark_allocated(2, 0));
         // Block 0 of order 2 is pages 0-3; page 2 alone being in use is enough to refuse it.
         EXPECT_FALSE(a.mark_allocated(0, 2));
         EXPECT_FALSE(a.mark_allocated(7, 0));  // beyond the region
       },
       {{0, 1}, {3, 0}, {4, 1}},
       1,
       3},
      {"grow",
       5,
       [](BuddyAllocator& a) {
         EXPECT_EQ(a.alloc(0), 4u);
         // Pages 5, 6 and 7 are added. Page 5 cannot merge with page 4, which is in use, while 6
         // and 7 form an order 1 block.
         EXPECT_TRUE(a.resize(8));
       },
       {{0, 2}, {5, 0}, {6, 1}},
       2,
       3},
      {"shrink equals new",
       8,
       [](BuddyAllocator& a) { EXPECT_TRUE(a.resize(5)); },
       {{0, 2}, {4, 0}},
       2,
       5},
      {"order above max",
       5,
       [](BuddyAllocator& a) { EXPECT_FALSE(a.alloc(21)); },
       {{0, 2}, {4, 0}},
       2,
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuddyAllocator a(c.pages, CAP);
    c.steps(a);
    EXPECT_EQ(free_blocks(a), c.free_after);
    EXPECT_EQ(a.highest_free_order(), c.highest_free_order);
    EXPECT_EQ(a.trailing_free_pages(), c.trailing_free);
    if (c.name.starts_with("shrink")) {
      EXPECT_EQ(a, BuddyAllocator(5, CAP));
    }
  }
}

TEST(BuddyAllocatorTest, FullRegionIsOneBlock) {
  BuddyAllocator a(CAP, CAP);
  EXPECT_EQ(a.max_order(), 20);
  EXPECT_TRUE(a.is_free_block(0, 20));
  EXPECT_EQ(a.alloc(20), 0u);
  for (uint8_t o = 0; o <= 20; ++o) EXPECT_FALSE(a.alloc(o)) << int(o);
  EXPECT_FALSE(a.highest_free_order());
  EXPECT_EQ(a.trailing_free_pages(), 0u);
}

TEST(BuddyAllocatorTest, AllocatesEveryPageOnceThenNothing) {
  BuddyAllocator a(100, 128);
  std::set<uint32_t> seen;
  while (auto p = a.alloc(0)) EXPECT_TRUE(seen.insert(*p).second);
  EXPECT_EQ(seen.size(), 100u);
  // With 100 distinct pages and 99 the highest, the pages handed out are exactly 0 to 99.
  EXPECT_EQ(*seen.rbegin(), 99u);
  for (uint32_t p : seen) a.free(p, 0);
  // Freeing every page must merge them back into the blocks a new region starts with: 64, 32 and 4
  // pages.
  EXPECT_EQ(a, BuddyAllocator(100, 128));
}

// A capacity below one bitmap word is the capacity, not the word's 64 bits: a region that grows
// to it gets every page once and no more.
TEST(BuddyAllocatorTest, SmallCapacityGrowsToItsCapacityOnly) {
  // The byte form has to carry the capacity as well as the 3 pages in use by the region, since
  // from_bytes gets nothing but the bytes.
  auto loaded = BuddyAllocator::from_bytes(BuddyAllocator(3, 8).to_bytes());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->capacity(), 8u);
  ASSERT_TRUE(loaded->resize(loaded->capacity()));
  std::set<uint32_t> seen;
  while (auto p = loaded->alloc(0)) EXPECT_TRUE(seen.insert(*p).second);
  EXPECT_EQ(seen.size(), 8u);
}

TEST(BuddyAllocatorTest, ByteFormHasFixedLengthAndRoundTrips) {
  BuddyAllocator fresh(5, CAP);
  BuddyAllocator used(CAP, CAP);
  used.alloc(20);
  auto fresh_bytes = fresh.to_bytes();
  // The length follows from the capacity alone: 5 pages and a full region of 1 << 20 pages take
  // the same space.
  EXPECT_EQ(fresh_bytes.size(), 529312u);
  EXPECT_EQ(used.to_bytes().size(), 529312u);
  EXPECT_EQ(BuddyAllocator::serialized_len(CAP), 529312u);

  // Header: max order, three zero bytes, page count, then the 42 end offsets; the first bitmap
  // starts right after the offset table.
  EXPECT_EQ(fresh_bytes[0], 20);
  EXPECT_EQ(fresh_bytes[1] | fresh_bytes[2] | fresh_bytes[3], 0);
  EXPECT_EQ(load_u32_le(&fresh_bytes[4]), 5u);
  // The table starts at byte 8 and its 42 offsets take 168 bytes, so the first bitmap is at 176,
  // which is 16 + 8 * 20.
  EXPECT_EQ(load_u32_le(&fresh_bytes[16 + 8 * 20]), 4u);  // height of free_bits[0]
  EXPECT_EQ(load_u32_le(&fresh_bytes[8 + 4 * 41]), 529312u);

  BuddyAllocator a(1000, CAP);
  a.alloc(3);
  a.alloc(0);
  a.mark_allocated(600, 2);
  auto back = BuddyAllocator::from_bytes(a.to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  EXPECT_EQ(back->to_bytes(), a.to_bytes());
}

TEST(BuddyAllocatorTest, DamagedBytesAreCorruptedNotACrash) {
  auto good = BuddyAllocator(5, 1024).to_bytes();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  cases.push_back({"empty", {}});
  // 20 bytes hold the 8 header bytes and just three end offsets, so the table is cut off.
  cases.push_back({"short table", std::vector<uint8_t>(good.begin(), good.begin() + 20)});
  auto bad_order = good;
  bad_order[0] = 40;
  cases.push_back({"order", bad_order});
  auto bad_offset = good;
  store_u32_le(&bad_offset[8], 0xFFFFFF);
  cases.push_back({"offset past end", bad_offset});
  auto backwards = good;
  // Byte 12 is the second end offset; 3 puts it below the first one.
  store_u32_le(&backwards[12], 3);
  cases.push_back({"offset before start", backwards});
  auto bad_len = good;
  store_u32_le(&bad_len[4], 5000);
  cases.push_back({"len above capacity", bad_len});
  // Pages 0-3 are one free block of order 2 and page 4 one of order 0: a page count that leaves
  // either reaching past the region's pages.
  for (uint32_t len : {4u, 3u}) {
    auto short_len = good;
    store_u32_le(&short_len[4], len);
    cases.push_back({"free block past len " + std::to_string(len), short_len});
  }
  auto truncated = good;
  truncated.resize(truncated.size() - 3);
  cases.push_back({"truncated", truncated});
  for (const auto& [name, bytes] : cases) {
    auto r = BuddyAllocator::from_bytes(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is_corrupted()) << name;
  }
  // Block numbers from damaged references are answered, not trusted.
  BuddyAllocator a(5, 1024);
  EXPECT_FALSE(a.is_allocated(1024, 0));
  EXPECT_FALSE(a.is_allocated(0, 40));
}

TEST(HierarchicalBitmapTest, ShapeAndSearch) {
  struct Case {
    uint32_t capacity;
    std::vector<uint32_t> level_bits;
  };
  // Each level has one bit per 64-bit word of the level below, rounded up, with the leaf last:
  // 1000 bits fill 16 words, so the level above has 16 bits.
  std::vector<Case> cases = {{64, {64}}, {1000, {16, 1000}}, {1u << 20, {4, 256, 16384, 1u << 20}}};
  for (const auto& c : cases) {
    HierarchicalBitmap b(c.capacity);
    ASSERT_EQ(b.get_height(), c.level_bits.size());
    for (size_t k = 0; k < c.level_bits.size(); ++k) EXPECT_EQ(b.level(k).len(), c.level_bits[k]);
    // A new bitmap has every bit set, so there is nothing clear to find.
    EXPECT_FALSE(b.find_first_clear());
    b.clear(c.capacity - 1);
    b.clear(c.capacity / 2);
    EXPECT_EQ(b.find_first_clear(), c.capacity / 2);
    // Setting the lower bit again must also bring the summary levels up to date, or the search
    // would be led into a word that is full. For 1000 bits the answer moves from 500 to 999.
    b.set(c.capacity / 2);
    EXPECT_EQ(b.find_first_clear(), c.capacity - 1);
    b.set(c.capacity - 1);
    EXPECT_FALSE(b.find_first_clear());
    EXPECT_EQ(b, HierarchicalBitmap(c.capacity));
  }
}

TEST(BitmapByteFormTest, GoldenBytesAndRoundTrip) {
  FlatBitmap flat(70);
  flat.set(0);
  flat.set(69);
  auto fb = encode_bitmap(flat);
  std::vector<uint8_t> expected(4 + 16, 0);
  store_u32_le(&expected[0], 70);
  store_u64_le(&expected[4], 1);
  // Bit 69 is bit 5 of the second word, as 69 = 64 + 5.
  store_u64_le(&expected[12], uint64_t{1} << 5);
  EXPECT_EQ(fb, expected);
  EXPECT_EQ(*decode_bitmap(fb), flat);

  HierarchicalBitmap h(100);
  h.clear(3);
  auto hb = encode_hierarchical_bitmap(h);
  // Height 2; level 0 (2 bits, 1 word) ends at 12 + 12 = 24; level 1 (100 bits, 2 words) at 44.
  ASSERT_EQ(hb.size(), 44u);
  EXPECT_EQ(load_u32_le(&hb[0]), 2u);
  EXPECT_EQ(load_u32_le(&hb[4]), 24u);
  EXPECT_EQ(load_u32_le(&hb[8]), 44u);
  EXPECT_EQ(load_u32_le(&hb[12]), 2u);
  // Only bit 0 is clear; the unused bits above the level's 2 are stored as ones.
  EXPECT_EQ(load_u64_le(&hb[16]), ~uint64_t{0} - 1);  // word 0 of the leaf is not full
  EXPECT_EQ(load_u32_le(&hb[24]), 100u);
  // Clearing bit 3 takes 8 from a word of all ones.
  EXPECT_EQ(load_u64_le(&hb[28]), ~uint64_t{0} - 8);
  EXPECT_EQ(*decode_hierarchical_bitmap(hb), h);

  auto inconsistent = hb;
  inconsistent[16] = 0xFF;  // summary says word 0 is full, but it is not
  EXPECT_FALSE(decode_hierarchical_bitmap(inconsistent));
  EXPECT_FALSE(decode_bitmap(std::vector<uint8_t>(7, 0)));
}

}  // namespace
}  // namespace nimbat::tarn
