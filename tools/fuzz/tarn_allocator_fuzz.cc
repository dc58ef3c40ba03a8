// Fuzz target for the allocator byte forms (buddy allocators, region trackers, bitmaps, region
// headers), which a version-2 file stores without a checksum: arbitrary bytes must be refused or
// give a state that re-encodes to a fixed point and that every operation can run on.
//
// Input: a selector byte, then a few operation bytes, then the bytes to decode.
#include <cstdint>
#include <vector>

#include "kvstore/tree_store/page_store/bitmap.h"
#include "kvstore/tree_store/page_store/buddy_allocator.h"
#include "kvstore/tree_store/page_store/region.h"
#include "tarn_fuzz_input.h"

namespace {

using namespace nimbat::tarn;
using fuzz::check;

void exercise_allocator(BuddyAllocator allocator, fuzz::FuzzInput& ops) {
  std::vector<uint8_t> encoded = allocator.to_bytes();
  auto again = BuddyAllocator::from_bytes(encoded);
  check(again.has_value() && again->to_bytes() == encoded);

  (void)allocator.count_free_pages();
  (void)allocator.trailing_free_pages();
  (void)allocator.highest_free_order();
  // Allocate and give back: a block handed out must not have been handed out already.
  for (int step = 0; step < 8; ++step) {
    uint8_t order = ops.u8() % (allocator.max_order() + 1);
    std::optional<uint32_t> block = allocator.alloc(order);
    if (!block) continue;
    check(allocator.is_allocated(*block, order));
    check((static_cast<uint64_t>(*block) + 1) << order <= allocator.len());
    if (ops.u8() & 1) allocator.free(*block, order);
  }
  uint32_t index = ops.u32();
  uint8_t order = ops.u8() % (allocator.max_order() + 1);
  (void)allocator.mark_allocated(index, order);
  (void)allocator.is_allocated(index, order);
  // Growing needs no precondition and always succeeds; shrinking over pages in use is refused
  // (a damaged state may ask for it), never a stop.
  uint32_t room = allocator.capacity() - allocator.len();
  check(allocator.resize(allocator.len() + ops.u32() % (room + 1)));
  (void)allocator.resize(ops.u32() % (allocator.len() + 1));
  // Whatever the operations did, the state they leave loads again as it is.
  encoded = allocator.to_bytes();
  again = BuddyAllocator::from_bytes(encoded);
  check(again.has_value() && again->to_bytes() == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  uint8_t selector = in.u8() % 5;
  std::vector<uint8_t> op_bytes = in.bytes(64);
  fuzz::FuzzInput ops(op_bytes.data(), op_bytes.size());
  std::span<const uint8_t> bytes = in.rest();
  switch (selector) {
    case 0: {
      auto allocator = BuddyAllocator::from_bytes(bytes);
      if (allocator) exercise_allocator(std::move(*allocator), ops);
      break;
    }
    case 1: {
      auto allocator = read_region_header(bytes);
      if (allocator) exercise_allocator(std::move(*allocator), ops);
      break;
    }
    case 2: {
      auto tracker = RegionTracker::from_bytes(bytes);
      if (!tracker) break;
      std::vector<uint8_t> encoded = tracker->to_bytes();
      auto again = RegionTracker::from_bytes(encoded);
      check(again.has_value() && again->to_bytes() == encoded);
      for (uint8_t order = 0; order < tracker->num_orders(); ++order) {
        if (auto region = tracker->find_free(order)) check(*region < tracker->capacity());
      }
      if (tracker->num_orders() > 0 && tracker->capacity() > 0) {
        uint32_t region = ops.u32() % tracker->capacity();
        uint8_t order = ops.u8() % tracker->num_orders();
        tracker->mark_full(order, region);
        tracker->mark_free(order, region);
      }
      tracker->resize(tracker->capacity() + ops.u8());
      (void)tracker->to_bytes();
      break;
    }
    case 3: {
      auto bitmap = FlatBitmap::decode(bytes);
      if (!bitmap) break;
      std::vector<uint8_t> encoded;
      bitmap->encode(encoded);
      auto again = FlatBitmap::decode(encoded);
      check(again.has_value() && *again == *bitmap);
      if (bitmap->len() > 0) (void)bitmap->get(ops.u32() % bitmap->len());
      break;
    }
    default: {
      auto bitmap = HierarchicalBitmap::decode(bytes);
      if (!bitmap) break;
      std::vector<uint8_t> encoded;
      bitmap->encode(encoded);
      auto again = HierarchicalBitmap::decode(encoded);
      check(again.has_value() && *again == *bitmap);
      if (auto clear = bitmap->find_first_clear())
        check(*clear < bitmap->len() && !bitmap->get(*clear));
      if (bitmap->len() > 0) {
        uint32_t i = ops.u32() % bitmap->len();
        bitmap->set(i);
        bitmap->clear(i);
      }
      break;
    }
  }
  return 0;
}
