// Byte forms of the transaction layer's records: page lists and their keys, allocator-state keys,
// savepoint records and multimap value collections.
#include <gtest/gtest.h>

#include <vector>

#include "kvstore/multimap_table.h"
#include "kvstore/savepoint.h"
#include "kvstore/system_table_types.h"
#include "kvstore/tree_store/key_order.h"

namespace nimbat::tarn {
namespace {

// Checks the stored byte forms of page lists, paginated keys, allocator-state keys, savepoint
// records and multimap values. Most tests encode a value, pin its length or some of its bytes, and
// decode it again; damaged input must give an error instead of a partial value. The two key tests
// also check that encoded keys compare in the intended order. One test leaves byte forms aside and
// follows a savepoint's registration in a shared tracker as the savepoint is destroyed.
std::vector<PageNumber> pages(size_t n) {
  std::vector<PageNumber> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(static_cast<uint32_t>(i % 3), i, 0);
  return out;
}

TEST(PageListTest, EntriesTakeTheLastPagesFirst) {
  // 401 pages make two entries: the first holds the last 400 pages, the second the first page.
  std::vector<PageNumber> list = pages(401);
  // fill_page_list removes the pages it stores from the list it is given, so the expected order
  // has to be kept in a copy.
  const std::vector<PageNumber> original = list;
  std::vector<uint8_t> first(page_list_bytes(PAGE_LIST_DATA_CAPACITY), 0);
  fill_page_list(first, PAGE_LIST_DATA_CAPACITY, list);
  ASSERT_EQ(list.size(), 1u);
  std::vector<uint8_t> second(page_list_bytes(PAGE_LIST_DATA_CAPACITY), 0);
  fill_page_list(second, PAGE_LIST_DATA_CAPACITY, list);
  EXPECT_TRUE(list.empty());
  // A two-byte count and 400 entries of eight bytes: 2 + 400 * 8 = 3202.
  EXPECT_EQ(first.size(), 3202u);

  auto a = decode_page_list(first);
  auto b = decode_page_list(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, std::vector<PageNumber>(original.begin() + 1, original.end()));
  // The second buffer has room for 400 pages too, but decoding goes by the stored count and
  // returns just one.
  EXPECT_EQ(*b, std::vector<PageNumber>(original.begin(), original.begin() + 1));
}

TEST(PageListTest, DamagedValuesAreCorruptedNotOverread) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    size_t count;
  };
  std::vector<uint8_t> zero_count(802, 0);
  std::vector<uint8_t> count_too_large(10, 0);
  count_too_large[0] = 2;  // two pages need 18 bytes
  // An empty value and a single byte are both too short for the two-byte count. The 802-byte value
  // has a count of zero, so its unused space is accepted and gives an empty list.
  std::vector<Case> cases = {
      {{}, false, 0}, {{1}, false, 0}, {zero_count, true, 0}, {count_too_large, false, 0}};
  for (const Case& c : cases) {
    auto decoded = decode_page_list(c.bytes);
    ASSERT_EQ(decoded.has_value(), c.ok) << c.bytes.size();
    if (decoded) {
      EXPECT_EQ(decoded->size(), c.count);
    } else {
      EXPECT_TRUE(decoded.error().is_corrupted());
    }
  }
}

TEST(PaginatedKeyTest, RoundTripAndOrder) {
  TransactionIdWithPagination k{0x0102030405060708, 3};
  auto bytes = k.to_bytes();
  // The id is stored with its low byte first, and the page-list index starts at byte 8.
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[8], 3);
  auto back = TransactionIdWithPagination::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
  EXPECT_FALSE(TransactionIdWithPagination::from_bytes(std::span(bytes).first(15)));
  // The tree orders stored keys numerically: transaction id first, then the page-list index.
  auto low = TransactionIdWithPagination{255, 9}.to_bytes();
  auto high = TransactionIdWithPagination{256, 0}.to_bytes();
  EXPECT_LT(compare_paginated_keys(low, high), 0);
}

TEST(AllocatorStateKeyTest, OrderAndDecoding) {
  std::vector<AllocatorStateKey> sorted = {
      AllocatorStateKey::for_region(0), AllocatorStateKey::for_region(1),
      AllocatorStateKey::for_region(70000), AllocatorStateKey::region_tracker(),
      AllocatorStateKey::transaction_id()};
  // Comparing neighbours is enough to check the whole sequence. The in-memory operator and the
  // comparison of encoded keys must agree on it: regions by number, then the region tracker, then
  // the transaction id.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]);
    EXPECT_LT(compare_allocator_state_keys(sorted[i].to_bytes(), sorted[i + 1].to_bytes()), 0);
  }
  // Tags 1 and 2 ignore the region bytes.
  EXPECT_EQ((AllocatorStateKey{AllocatorStateKey::REGION_TRACKER, 5}),
            AllocatorStateKey::region_tracker());
  auto back = AllocatorStateKey::from_bytes(AllocatorStateKey::for_region(77).to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->region, 77u);
  // The first byte is the tag and the other four hold the region; 3 is past the last known tag.
  std::array<uint8_t, 5> bad_tag = {3, 0, 0, 0, 0};
  EXPECT_FALSE(AllocatorStateKey::from_bytes(bad_tag));
}

BtreeRoot sample_root(uint32_t index) {
  return BtreeRoot{PageNumber(1, index, 2), Checksum(0x1111, 0x2222), 42};
}

TEST(SavepointRecordTest, VersionThreeIsFiftyBytes) {
  Savepoint saved(9, TransactionId(33), 3, sample_root(5), std::nullopt, std::nullopt, {}, nullptr,
                  false);
  auto bytes = saved.encode();
  ASSERT_EQ(bytes.size(), 50u);
  auto back = Savepoint::decode(bytes, nullptr);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id(), 9u);
  EXPECT_EQ(back->transaction_id().value, 33u);
  EXPECT_EQ(back->data_root(), sample_root(5));
  // The length must match exactly, so even one extra trailing byte is refused.
  bytes.push_back(0);
  EXPECT_FALSE(Savepoint::decode(bytes, nullptr));
}

TEST(SavepointRecordTest, VersionTwoCarriesStatesOfEqualLength) {
  Savepoint saved(1, TransactionId(2), 2, std::nullopt, sample_root(1), sample_root(2),
                  {{1, 2}, {3, 4}, {5, 6}}, nullptr, false);
  auto bytes = saved.encode();
  // The fixed part takes 124 bytes even though the data root is absent, and three states of two
  // bytes add 6.
  ASSERT_EQ(bytes.size(), 124u + 6u);
  auto back = Savepoint::decode(bytes, nullptr);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->data_root().has_value());
  EXPECT_EQ(back->freed_root(), sample_root(2));
  ASSERT_EQ(back->regional_allocator_count(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    auto state = back->regional_allocator(i);
    EXPECT_EQ(
        std::vector<uint8_t>(state.begin(), state.end()),
        (std::vector<uint8_t>{static_cast<uint8_t>(2 * i + 1), static_cast<uint8_t>(2 * i + 2)}));
  }

  // R = 3 with S = 0 is 124 bytes and gives three empty states.
  Savepoint empty_states(1, TransactionId(2), 2, std::nullopt, std::nullopt, std::nullopt,
                         {{}, {}, {}}, nullptr, false);
  auto empty_bytes = empty_states.encode();
  ASSERT_EQ(empty_bytes.size(), 124u);
  auto decoded = Savepoint::decode(empty_bytes, nullptr);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->regional_allocator_count(), 3u);
  EXPECT_TRUE(decoded->regional_allocator(2).empty());

  // The largest R with S = 0 is still a 124-byte record: it decodes without a state per R in
  // memory and encodes back to the same bytes.
  auto most = empty_bytes;
  // The number of states R is a 32-bit field at byte 116, after the three root slots.
  store_u32_le(&most[116], 0xFFFFFFFF);
  auto huge = Savepoint::decode(most, nullptr);
  ASSERT_TRUE(huge) << huge.error();
  EXPECT_EQ(huge->regional_allocator_count(), 0xFFFFFFFFu);
  EXPECT_EQ(huge->encode(), most);
}

TEST(SavepointRecordTest, DamagedRecordsAreRefused) {
  Savepoint saved(1, TransactionId(2), 2, std::nullopt, std::nullopt, std::nullopt, {{7, 7}},
                  nullptr, false);
  const auto good = saved.encode();
  // Changes one byte in a copy, so each damaged record differs from the valid one in a single
  // place.
  auto with = [&](size_t at, uint8_t byte) {
    auto copy = good;
    copy[at] = byte;
    return copy;
  };
  std::vector<std::vector<uint8_t>> bad = {
      {},
      with(0, 4),                                          // unknown version
      with(17, 2),                                         // root flag not 0/1
      with(116, 200),                                      // R states would run past the end
      std::vector<uint8_t>(good.begin(), good.end() - 1),  // one byte short
      std::vector<uint8_t>(good.begin(), good.begin() + 30)};
  for (const auto& bytes : bad) {
    auto decoded = Savepoint::decode(bytes, nullptr);
    ASSERT_FALSE(decoded) << bytes.size();
    EXPECT_TRUE(decoded.error().is_corrupted());
  }
}

TEST(SavepointRecordTest, EphemeralSavepointReleasesItsRegistration) {
  auto tracker = std::make_shared<TransactionTracker>(TransactionId(1));
  // The tracker holds this one registration throughout. Both savepoints below use its id and
  // transaction, and differ only in the final ephemeral flag.
  tracker->register_persistent_savepoint(4, TransactionId(1));
  {
    // Destroying a savepoint that is not ephemeral must leave the registration in place, as the
    // check after this block shows.
    Savepoint decoded(4, TransactionId(1), 3, std::nullopt, std::nullopt, std::nullopt, {}, tracker,
                      false);
  }
  EXPECT_TRUE(tracker->any_savepoint_exists());
  {
    // With the flag set, the destructor at the end of this block removes the registration, leaving
    // the tracker with none.
    Savepoint ephemeral(4, TransactionId(1), 3, std::nullopt, std::nullopt, std::nullopt, {},
                        tracker, true);
  }
  EXPECT_FALSE(tracker->any_savepoint_exists());
}

TEST(MultimapValueTest, SubtreeValueRoundTripAndDamage) {
  auto bytes = encode_multimap_subtree_value(sample_root(3));
  EXPECT_EQ(bytes.size(), 33u);
  // Tag 3 marks a value that holds a subtree root; the remaining 32 bytes are the root.
  EXPECT_EQ(bytes[0], 3);
  auto root = decode_multimap_value(bytes);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, sample_root(3));
  // Tag 1 marks values stored inline. Decoding succeeds but yields no root, which callers must
  // keep apart from the error given for damage.
  std::vector<uint8_t> inline_value = {1, 9, 9};
  auto none = decode_multimap_value(inline_value);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Refused are a value without a tag, the unknown tag 2, and a subtree value cut to 32 bytes.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{2},
                                   std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)}) {
    auto decoded = decode_multimap_value(bad);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().is_corrupted());
  }
}

}  // namespace
}  // namespace nimbat::tarn
