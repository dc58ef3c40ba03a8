// Fuzz target for the readers of B-tree pages and of the records stored in them: arbitrary bytes
// must be refused with an error or read without touching anything outside them; records that
// decode must re-encode to a fixed point.
//
// Input: a selector byte, then what the selected reader takes.
#include <cstdint>
#include <memory>
#include <vector>

#include "kvstore/multimap_table.h"
#include "kvstore/savepoint.h"
#include "kvstore/system_table_types.h"
#include "kvstore/transaction_tracker.h"
#include "kvstore/tree_store/key_order.h"
#include "kvstore/tree_store/page_checksum.h"
#include "kvstore/tree_store/page_layout.h"
#include "kvstore/tree_store/page_store/xxh3.h"
#include "kvstore/tree_store/table_tree_base.h"
#include "tarn_fuzz_input.h"

namespace {

using namespace nimbat::tarn;
using fuzz::check;

// Turns one input byte into a width of 0 to 23, or none. 0 gives nullopt, 30 gives 6, and 24, 48
// and 255 all give 0, so zero-width fields are tried as well as absent widths.
std::optional<uint32_t> width(uint8_t b) {
  if (b == 0) return std::nullopt;
  return b == 255 ? 0 : b % 24;
}

// Every byte a reader hands out is read, so that the sanitizer sees any view outside the page.
uint64_t touch(ByteView bytes) { return xxh3_128(bytes).low; }

void leaf(fuzz::FuzzInput& in) {
  std::optional<uint32_t> key_width = width(in.u8());
  std::optional<uint32_t> value_width = width(in.u8());
  // The probe has to be taken before `rest()`, which uses up the input. Its two-byte count is
  // reduced modulo 33 and then cut to what is left: a count of 40 asks for 7 bytes.
  std::vector<uint8_t> probe = in.bytes(32);
  std::span<const uint8_t> page = in.rest();
  auto reader = LeafReader::open(page, key_width, value_width, PageNumber(0, 1, 0));
  (void)leaf_checksum_end(page, key_width, value_width, PageNumber(0, 1, 0));
  (void)page_checksum(page, TreeTypes{KeyOrder{key_width, compare_bytes}, value_width},
                      PageNumber(0, 1, 0));
  // The reader's verdict is looked at only here, so the checksum functions above also run on pages
  // that `open` refuses.
  if (!reader) return;
  uint64_t sum = 0;
  for (size_t i = 0; i < reader->num_pairs(); ++i) {
    sum += touch(reader->key(i)) + touch(reader->value(i));
    // The ends are checked apart from `touch`, because an empty key or value gives it no byte to
    // read and a bad end would go unnoticed.
    check(reader->key_end(i) <= page.size() && reader->value_end(i) <= page.size());
  }
  check(reader->data_end() <= page.size());
  // Keys in an arbitrary page need not be sorted, so only the range of the result is checked. An
  // index equal to `num_pairs()` is allowed, as for a probe greater than every key.
  SearchResult found = reader->find(probe, compare_bytes);
  check(found.index <= reader->num_pairs());
  (void)sum;
}

void branch(fuzz::FuzzInput& in) {
  std::optional<uint32_t> key_width = width(in.u8());
  std::vector<uint8_t> probe = in.bytes(32);
  std::span<const uint8_t> page = in.rest();
  auto reader = BranchReader::open(page, key_width, PageNumber(0, 1, 0));
  (void)branch_checksum_end(page, key_width, PageNumber(0, 1, 0));
  if (!reader) return;
  uint64_t sum = 0;
  for (size_t i = 0; i < reader->num_keys(); ++i) {
    sum += touch(reader->key(i));
    check(reader->key_end(i) <= page.size());
  }
  for (size_t i = 0; i < reader->num_children(); ++i) {
    sum += reader->child_page(i).to_u64() + reader->child_checksum(i).low;
  }
  check(reader->used_length() <= page.size());
  // Unlike the leaf search, the bound is strict: the result selects a child, so it must be an
  // index that `child_page` can take.
  check(reader->child_index_for(probe, compare_bytes) < reader->num_children());
  (void)sum;
}

void definition(std::span<const uint8_t> bytes) {
  auto record = TableDefinitionRecord::decode(bytes);
  if (!record) return;
  std::vector<uint8_t> encoded = record->encode();
  auto again = TableDefinitionRecord::decode(encoded);
  check(again.has_value());
  // The second encoding is compared with the first, not with the input, so a record may decode
  // from bytes that its own encoder would write differently.
  check(again->encode() == encoded);
  (void)record->check_types("fuzz");
  (void)record->check_requested_types("fuzz", BYTES_TABLE_TYPES);
}

void savepoint(std::span<const uint8_t> bytes) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(1000));
  auto decoded = Savepoint::decode(bytes, tracker);
  if (!decoded) return;
  std::vector<uint8_t> encoded = decoded->encode();
  auto again = Savepoint::decode(encoded, tracker);
  check(again.has_value());
  check(again->encode() == encoded);
}

void small_records(std::span<const uint8_t> bytes) {
  // A list of 3 pages must come from at least 26 bytes (2 + 8 * 3). Longer input passes, since
  // this only rules out more pages than the bytes can hold.
  if (auto pages = decode_page_list(bytes)) check(2 + 8 * pages->size() <= bytes.size());
  if (auto key = AllocatorStateKey::from_bytes(bytes)) {
    check(AllocatorStateKey::from_bytes(key->to_bytes()).has_value());
  }
  if (auto key = TransactionIdWithPagination::from_bytes(bytes)) {
    auto again = TransactionIdWithPagination::from_bytes(key->to_bytes());
    check(again.has_value() && *again == *key);
  }
  (void)decode_savepoint_id(bytes);
  (void)decode_multimap_value(bytes);
  (void)TypeName::decode(bytes);
  (void)compare_str_keys(bytes, bytes);
  (void)compare_paginated_keys(bytes, bytes);
  (void)compare_allocator_state_keys(bytes, bytes);
  (void)compare_u64_keys(bytes, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  // Empty input reads as selector 0 and runs `leaf` with no widths, an empty probe and an empty
  // page.
  switch (in.u8() % 5) {
    case 0:
      leaf(in);
      break;
    case 1:
      branch(in);
      break;
    case 2:
      definition(in.rest());
      break;
    case 3:
      savepoint(in.rest());
      break;
    default:
      small_records(in.rest());
      break;
  }
  return 0;
}
