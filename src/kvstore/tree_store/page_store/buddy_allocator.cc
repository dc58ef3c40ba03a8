/*
 * Hands out, takes back and resizes page blocks by moving clear bits between the per-order free
 * bitmaps. Splitting clears the bit of the unused half one order down, merging undoes that, and
 * both keep a free page covered by a clear bit at one order only, which the searches and counts
 * rely on. alloc_block, free_block and try_claim_block touch the free bitmaps alone; alloc, free
 * and mark_allocated keep the handed-out bits in step. That split lets resize add or withdraw
 * pages without recording them as handed out. from_bytes checks sizes and the region's end before
 * it returns an allocator.
 */
#include "kvstore/tree_store/page_store/buddy_allocator.h"

#include <algorithm>
#include <bit>

#include "kvstore/tree_store/page_store/base.h"

namespace nimbat::tarn {

namespace {

StorageError bad_allocator(const char* what) {
  return StorageError::corrupted(std::string("Invalid allocator state: ") + what);
}

// Rounds log2 down: capacity 1024 has bit width 11, giving order 10 unless MAX_PAGE_ORDER is
// lower. Zero has to be ruled out first, as -1 would turn into 255 in the cast.
uint8_t max_order_for(uint32_t capacity) {
  NB_INVARIANT(capacity != 0, "buddy allocator of capacity 0");
  return static_cast<uint8_t>(std::min<int>(std::bit_width(capacity) - 1, MAX_PAGE_ORDER));
}

}  // namespace

BuddyAllocator::BuddyAllocator(uint32_t num_pages, uint32_t capacity) {
  NB_INVARIANT(num_pages <= capacity, "more pages than the allocator capacity");
  max_order_ = max_order_for(capacity);
  for (uint8_t o = 0; o <= max_order_; ++o) {
    free_bits_.emplace_back(capacity >> o);
    allocated_bits_.emplace_back(capacity >> o);
  }
  uint32_t cur = 0;
  // Going from large to small keeps cur a multiple of each block size tried. 13 pages in a
  // capacity of 16 become order 3 block 0, order 2 block 2 and order 0 block 12.
  for (int o = max_order_; o >= 0; --o) {
    uint64_t block = uint64_t{1} << o;
    while (cur + block <= num_pages) {
      free_bits_[o].clear(static_cast<uint32_t>(cur >> o));
      cur += static_cast<uint32_t>(block);
    }
  }
  NB_INVARIANT(cur == num_pages, "buddy allocator construction did not end on its page count");
  len_ = num_pages;
}

// Order 0 has one bit per page. A default-constructed allocator has no bitmaps, so it must not be
// asked.
uint32_t BuddyAllocator::capacity() const { return free_bits_.front().len(); }

std::optional<uint32_t> BuddyAllocator::alloc_block(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto b = free_bits_[order].find_first_clear()) {
    free_bits_[order].set(*b);
    return b;
  }
  // Climbs until some order has a free block, then splits on the way back. If only order 2 block 1
  // is free, a request for order 0 frees order 1 block 3 and order 0 block 5, and returns page 4.
  // A failed climb changes nothing.
  auto parent = alloc_block(order + 1);
  if (!parent) return std::nullopt;
  // The upper half becomes a free block of this order; the lower half is handed out (its bit
  // is already set, being inside the parent).
  free_bits_[order].clear(2 * *parent + 1);
  return 2 * *parent;
}

std::optional<uint32_t> BuddyAllocator::first_lone_free_page() const {
  if (free_bits_.empty()) return std::nullopt;
  return free_bits_[0].find_first_clear();
}

std::optional<uint32_t> BuddyAllocator::alloc(uint8_t order) {
  auto b = alloc_block(order);
  // Recorded at the requested order only, so the block must be freed with that same order.
  if (b) allocated_bits_[order].set(*b);
  return b;
}

void BuddyAllocator::free_block(uint32_t index, uint8_t order) {
  uint32_t b = index;
  uint8_t o = order;
  while (o < max_order_) {
    // With a power-of-two capacity, orders below the largest have an even number of blocks, so the
    // buddy index stays inside the bitmap. Buddies past the region's end have their bit set and
    // are never merged in.
    uint32_t buddy = b ^ 1;
    if (free_bits_[o].get(buddy)) {
      free_bits_[o].clear(b);
      return;
    }
    // The buddy stops being free on its own once the pair is free as their parent. Freeing page 4
    // while page 5 is free sets bit 5 and goes on with order 1 block 2.
    free_bits_[o].set(buddy);
    b /= 2;
    ++o;
  }
  free_bits_[max_order_].clear(b);
}

void BuddyAllocator::free(uint32_t index, uint8_t order) {
  NB_INVARIANT(order <= max_order_, "order above max_order");
  allocated_bits_[order].clear(index);
  free_block(index, order);
}

bool BuddyAllocator::try_claim_block(uint32_t index, uint8_t order) {
  // Find the free block that contains this one before changing anything, so that a block which
  // is not free leaves the allocator as it was.
  uint8_t top = order;
  uint32_t b = index;
  while (free_bits_[top].get(b)) {
    // Nothing from this block up to the largest order is free as a whole. Free blocks smaller than
    // the one asked for do not count.
    if (top == max_order_) return false;
    ++top;
    b /= 2;
  }
  free_bits_[top].set(b);
  // Split downwards, freeing the half that does not hold the block at each level.
  for (uint8_t o = top; o > order; --o) {
    // The ancestor of index one order below o. Claiming page 5 out of order 2 block 1 gives child
    // 2, which frees order 1 block 3, then child 5, which frees page 4.
    uint32_t child = index >> (o - 1 - order);
    free_bits_[o - 1].clear(child ^ 1);
  }
  return true;
}

bool BuddyAllocator::mark_allocated(uint32_t index, uint8_t order) {
  NB_INVARIANT(order <= max_order_, "order above the allocator's largest order");
  if (index >= allocated_bits_[order].len()) return false;
  if (!try_claim_block(index, order)) return false;
  allocated_bits_[order].set(index);
  return true;
}

bool BuddyAllocator::is_allocated(uint32_t index, uint8_t order) const {
  if (order > max_order_ || index >= allocated_bits_[order].len()) return false;
  return allocated_bits_[order].get(index);
}

bool BuddyAllocator::is_free_block(uint32_t index, uint8_t order) const {
  // Answers for this order alone: a page inside a larger free block gives false.
  return !free_bits_[order].get(index);
}

bool BuddyAllocator::resize(uint32_t new_len) {
  NB_INVARIANT(new_len <= capacity(), "resize beyond the allocator capacity");
  bool growing = new_len > len_;
  uint32_t cur = growing ? len_ : new_len;
  uint32_t target = growing ? new_len : len_;
  // Both directions walk the same range of pages between the old and new length; growing frees its
  // blocks, shrinking claims them.
  auto step = [&](uint32_t block, uint8_t o) {
    if (growing) {
      free_block(block, o);
      return true;
    }
    return try_claim_block(block, o);
  };
  // First blocks aligned to their own size up to the largest alignment, then largest first.
  while (cur < target) {
    // Growing from 5 to 15 pages takes order 0 block 5 and order 1 block 3, then stops at page 8
    // because 8 more would pass 15. The second loop adds order 2 block 2, order 1 block 6 and page
    // 14.
    int o = cur == 0 ? max_order_ : std::countr_zero(cur);
    if (o >= max_order_ || uint64_t{cur} + (uint64_t{1} << o) > target) break;
    if (!step(cur >> o, static_cast<uint8_t>(o))) return false;
    cur += uint32_t{1} << o;
  }
  for (int o = max_order_; o >= 0; --o) {
    while (uint64_t{cur} + (uint64_t{1} << o) <= target) {
      if (!step(cur >> o, static_cast<uint8_t>(o))) return false;
      cur += uint32_t{1} << o;
    }
  }
  NB_INVARIANT(cur == target, "buddy allocator resize did not end on its target");
  len_ = new_len;
  return true;
}

std::optional<uint8_t> BuddyAllocator::highest_free_order() const {
  // Larger blocks can be split, so alloc can also serve the orders below the one found.
  for (int o = max_order_; o >= 0; --o) {
    if (free_bits_[o].any_clear()) return static_cast<uint8_t>(o);
  }
  return std::nullopt;
}

uint32_t BuddyAllocator::trailing_free_pages() const {
  if (len_ == 0) return 0;
  uint32_t count = 0;
  uint32_t p = len_ - 1;
  while (true) {
    std::optional<uint8_t> found;
    for (uint8_t o = 0; o <= max_order_; ++o) {
      // Free blocks end within the region, so the one covering p has p as its last page. With 13
      // free pages, p goes 12, 11, 7 and the count 1, 5, 13.
      if (!free_bits_[o].get(p >> o)) {
        found = o;
        break;
      }
    }
    if (!found) return count;
    uint32_t block = uint32_t{1} << *found;
    count += block;
    // The block started at page 0; subtracting would wrap p around.
    if (p < block) return count;
    p -= block;
  }
}

uint64_t BuddyAllocator::count_free_pages() const {
  uint64_t n = 0;
  for (uint8_t o = 0; o <= max_order_; ++o) {
    const FlatBitmap& leaf = free_bits_[o].level(free_bits_[o].get_height() - 1);
    uint64_t clear = 0;
    // Whole words are counted without a mask, which relies on the unused bits of the last word
    // being set.
    for (size_t i = 0; i < leaf.word_count(); ++i) clear += std::popcount(~leaf.word(i));
    n += clear << o;
  }
  return n;
}

size_t BuddyAllocator::serialized_len(uint32_t capacity) {
  uint8_t m = max_order_for(capacity);
  // Must stay in step with to_bytes: 8 header bytes, two 4-byte offsets per order, then the
  // bitmaps. A flat bitmap of 128 bits takes 4 + 16 = 20 bytes.
  size_t n = 8 + 8 * (static_cast<size_t>(m) + 1);
  for (uint8_t o = 0; o <= m; ++o) {
    n += HierarchicalBitmap(capacity >> o).encoded_len();
    n += 4 + 8 * ((static_cast<size_t>(capacity >> o) + 63) / 64);
  }
  return n;
}

std::vector<uint8_t> BuddyAllocator::to_bytes() const {
  size_t orders = static_cast<size_t>(max_order_) + 1;
  std::vector<uint8_t> out(8 + 8 * orders, 0);
  out[0] = max_order_;
  store_u32_le(out.data() + 4, len_);
  for (size_t o = 0; o < orders; ++o) {
    free_bits_[o].encode(out);
    // out.data() is fetched again after each encode, since appending may move the vector's
    // storage.
    store_u32_le(out.data() + 8 + 4 * o, static_cast<uint32_t>(out.size()));
  }
  for (size_t o = 0; o < orders; ++o) {
    allocated_bits_[o].encode(out);
    store_u32_le(out.data() + 8 + 4 * orders + 4 * o, static_cast<uint32_t>(out.size()));
  }
  return out;
}

Result<BuddyAllocator, StorageError> BuddyAllocator::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return fail(bad_allocator("allocator header"));
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  if (a.max_order_ > MAX_PAGE_ORDER) return fail(bad_allocator("allocator max order"));
  a.len_ = load_u32_le(bytes.data() + 4);
  size_t orders = static_cast<size_t>(a.max_order_) + 1;
  size_t start = 8 + 8 * orders;
  if (bytes.size() < start) return fail(bad_allocator("allocator offset table"));
  for (size_t i = 0; i < 2 * orders; ++i) {
    size_t end = load_u32_le(bytes.data() + 8 + 4 * i);
    // Without the lower bound, an offset that runs backwards would make end - start wrap around.
    if (end < start || end > bytes.size()) return fail(bad_allocator("allocator offset"));
    auto slice = bytes.subspan(start, end - start);
    if (i < orders) {
      auto bitmap = HierarchicalBitmap::decode(slice);
      if (!bitmap) return fail(std::move(bitmap).error());
      a.free_bits_.push_back(std::move(*bitmap));
    } else {
      auto bitmap = FlatBitmap::decode(slice);
      if (!bitmap) return fail(std::move(bitmap).error());
      a.allocated_bits_.push_back(std::move(*bitmap));
    }
    start = end;
  }
  // The bit operations index order o's bitmaps by the block numbers of order 0's, halved o
  // times, and the page count must lie inside them.
  uint32_t cap = a.free_bits_[0].len();
  if (cap == 0 || !std::has_single_bit(cap) || a.len_ > cap || a.max_order_ != max_order_for(cap)) {
    return fail(bad_allocator("allocator capacity"));
  }
  // Has to precede the scan below, which picks its words by cap >> o.
  for (size_t o = 0; o < orders; ++o) {
    if (a.free_bits_[o].len() != (cap >> o) || a.allocated_bits_[o].len() != (cap >> o)) {
      return fail(bad_allocator("allocator bitmap size"));
    }
  }
  // A free block must lie inside the region's pages: one reaching past them would be handed out
  // over the pages that follow the region (the next region's header, or past the file).
  for (size_t o = 0; o < orders; ++o) {
    const FlatBitmap& leaf = a.free_bits_[o].level(a.free_bits_[o].get_height() - 1);
    uint32_t bits = cap >> o;
    uint32_t first = a.len_ >> o;  // the first block that reaches past the pages
    for (uint32_t w = first / 64; uint64_t{w} * 64 < bits; ++w) {
      uint64_t mask = ~uint64_t{0};
      // Keeps only the bits from first up to the bitmap's end. With 13 pages of 16, order 1 has
      // first 6 and 8 bits, so the mask is 0xC0 and a clear bit 6 (pages 12 and 13) is refused.
      if (w == first / 64) mask <<= first % 64;
      uint32_t left = bits - w * 64;
      if (left < 64) mask &= (uint64_t{1} << left) - 1;
      if (~leaf.word(w) & mask) return fail(bad_allocator("free block past the region's pages"));
    }
  }
  return a;
}

}  // namespace nimbat::tarn
