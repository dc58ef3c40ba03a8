/*
 * Packs the keys and page lists of the system tables into little-endian bytes and reads them back.
 * Each decoder compares the length with what it is about to load before it touches the data, and
 * answers a mismatch with a Corrupted error. Page lists are written from the tail of the caller's
 * vector, so repeated calls drain it and store each element once.
 */
#include "kvstore/system_table_types.h"

#include <algorithm>

namespace nimbat::tarn {

std::array<uint8_t, TransactionIdWithPagination::SERIALIZED_SIZE>
TransactionIdWithPagination::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  store_u64_le(out.data(), transaction_id);
  store_u64_le(out.data() + 8, pagination_id);
  return out;
}

Result<TransactionIdWithPagination, StorageError> TransactionIdWithPagination::from_bytes(
    std::span<const uint8_t> bytes) {
  if (bytes.size() != SERIALIZED_SIZE) {
    return fail(StorageError::corrupted("Page list key of " + std::to_string(bytes.size()) +
                                        " bytes, expected 16"));
  }
  return TransactionIdWithPagination{load_u64_le(bytes.data()), load_u64_le(bytes.data() + 8)};
}

Result<std::vector<PageNumber>, StorageError> decode_page_list(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) {
    return fail(StorageError::corrupted("Page list of " + std::to_string(bytes.size()) +
                                        " bytes has no count"));
  }
  size_t count = load_u16_le(bytes.data());
  // The value may be longer than its count needs, since entries keep their reserved length: a
  // count of 3 needs 26 bytes and the rest is ignored. The count is at most 65535, so the product
  // cannot overflow.
  if (bytes.size() < 2 + 8 * count) {
    return fail(StorageError::corrupted("Page list count " + std::to_string(count) +
                                        " exceeds its " + std::to_string(bytes.size()) + " bytes"));
  }
  std::vector<PageNumber> pages;
  pages.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    pages.push_back(PageNumber::from_le_bytes(bytes.data() + 2 + 8 * i));
  }
  return pages;
}

void fill_page_list(std::span<uint8_t> value, size_t capacity, std::vector<PageNumber>& pages) {
  // Taking from the tail makes the removal a plain resize. With 450 pages and capacity 400, pages
  // 50 to 449 are written and the first 50 stay for the next call.
  size_t take = std::min(capacity, pages.size());
  size_t first = pages.size() - take;
  store_u16_le(value.data(), static_cast<uint16_t>(take));
  for (size_t i = 0; i < take; ++i) pages[first + i].to_le_bytes(value.data() + 2 + 8 * i);
  pages.resize(first);
}

std::array<uint8_t, AllocatorStateKey::SERIALIZED_SIZE> AllocatorStateKey::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  out[0] = tag;
  store_u32_le(out.data() + 1, region);
  return out;
}

Result<AllocatorStateKey, StorageError> AllocatorStateKey::from_bytes(
    std::span<const uint8_t> bytes) {
  if (bytes.size() != SERIALIZED_SIZE) {
    return fail(StorageError::corrupted("Allocator state key of " + std::to_string(bytes.size()) +
                                        " bytes, expected 5"));
  }
  if (bytes[0] > TRANSACTION_ID) {
    return fail(StorageError::corrupted("Allocator state key with unknown tag " +
                                        std::to_string(bytes[0])));
  }
  return AllocatorStateKey{bytes[0], load_u32_le(bytes.data() + 1)};
}

}  // namespace nimbat::tarn
