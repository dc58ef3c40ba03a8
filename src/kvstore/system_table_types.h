// Keys and values of the storage engine's own tables in the system tree (and of the legacy freed
// tree of format-version-2 files). Every integer is little-endian.
//
// TransactionIdWithPagination, 16 bytes; the key of the page-list tables and of the freed tree:
//   0   8   transaction_id  the transaction whose pages the entry lists
//   8   8   pagination_id   0, 1, 2 ... for the successive entries of one transaction
// Ordered by transaction_id, then pagination_id, both unsigned.
//
// PageList, variable width; the value of the page-list tables and of the freed tree:
//   0        2   count of page numbers (u16)
//   2 + 8i   8   page number i (packed PageNumber)
//   ...          zero bytes up to the entry's reserved length
// Each entry is written at its full reserved length (PAGE_LIST_*_BYTES); readers use the count.
//
// AllocatorStateKey, 5 bytes; the key of `allocator_state`:
//   0   1   tag: 0 one region's allocator, 1 the region tracker, 2 the transaction id
//   1   4   region number for tag 0; 0 otherwise
// Ordered by tag, then (tag 0 only) region. Values: tag 0 the region's serialised buddy
// allocator, tag 1 the serialised region tracker, tag 2 the u64 id of the transaction that stored
// the state.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/page_store/base.h"

namespace nimbat::tarn {

inline constexpr std::string_view DATA_PAGES_UNREACHABLE = "data_pages_unreachable";
inline constexpr std::string_view DATA_PAGES_ALLOCATED = "data_pages_allocated";
inline constexpr std::string_view SYSTEM_PAGES_UNREACHABLE = "system_pages_unreachable";
inline constexpr std::string_view ALLOCATOR_STATE_TABLE = "allocator_state";

// Page numbers per entry, and the reserved length of an entry, by table.
inline constexpr size_t PAGE_LIST_DATA_CAPACITY = 400;    // data_pages_unreachable / _allocated
inline constexpr size_t PAGE_LIST_SYSTEM_CAPACITY = 200;  // system_pages_unreachable
inline constexpr size_t PAGE_LIST_FREED_CAPACITY = 100;   // the legacy freed tree
constexpr size_t page_list_bytes(size_t capacity) { return 2 + 8 * capacity; }

struct TransactionIdWithPagination {
  static constexpr size_t SERIALIZED_SIZE = 16;

  uint64_t transaction_id = 0;
  uint64_t pagination_id = 0;

  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  // Corrupted for any length other than 16.
  static Result<TransactionIdWithPagination, StorageError> from_bytes(
      std::span<const uint8_t> bytes);

  friend constexpr auto operator<=>(const TransactionIdWithPagination&,
                                    const TransactionIdWithPagination&) = default;
};

// A page list read from a stored value: the page numbers it holds.
Result<std::vector<PageNumber>, StorageError> decode_page_list(std::span<const uint8_t> bytes);

// Writes pages into a zero-filled value of page_list_bytes(capacity) bytes, starting at count 0.
// Moves the last min(capacity, pages.size()) pages out of `pages`, in list order.
void fill_page_list(std::span<uint8_t> value, size_t capacity, std::vector<PageNumber>& pages);

struct AllocatorStateKey {
  static constexpr size_t SERIALIZED_SIZE = 5;
  enum Tag : uint8_t { REGION = 0, REGION_TRACKER = 1, TRANSACTION_ID = 2 };

  uint8_t tag = REGION;
  uint32_t region = 0;

  static AllocatorStateKey for_region(uint32_t region) { return {REGION, region}; }
  static AllocatorStateKey region_tracker() { return {REGION_TRACKER, 0}; }
  static AllocatorStateKey transaction_id() { return {TRANSACTION_ID, 0}; }

  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  // Corrupted for a length other than 5 or a tag above 2.
  static Result<AllocatorStateKey, StorageError> from_bytes(std::span<const uint8_t> bytes);

  // Keys of tags 1 and 2 ignore the region field.
  friend std::strong_ordering operator<=>(const AllocatorStateKey& a, const AllocatorStateKey& b) {
    if (a.tag != b.tag) return a.tag <=> b.tag;
    if (a.tag != REGION) return std::strong_ordering::equal;
    return a.region <=> b.region;
  }
  friend bool operator==(const AllocatorStateKey& a, const AllocatorStateKey& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

}  // namespace nimbat::tarn
