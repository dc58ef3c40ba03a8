/*
 * Pins the on-disk bytes of page numbers, checksums, commit slots and the database header, and the
 * layout arithmetic behind file lengths. The golden tests build the expected bytes by hand at
 * fixed offsets, compare them with encode(), then decode them back. The sample slot and header are
 * shared: the header has slot 1 as primary with transaction 9, while slot 0 carries a far larger
 * id, and the damage and recovery tests build on that. A change that breaks a golden test also
 * changes how existing files are read.
 */
#include "kvstore/tree_store/page_store/header.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvstore/tree_store/page_store/base.h"
#include "kvstore/tree_store/page_store/layout.h"
#include "kvstore/tree_store/page_store/xxh3.h"

namespace nimbat::tarn {
namespace {

// The index starts at bit 0, the region at bit 20 and the order at bit 59. For {3, 5, 2} that is 5
// + (3 << 20) + (2 << 59) = 0x1000000000300005.
TEST(PageNumberTest, PackingMatchesTheFileFormat) {
  struct Case {
    PageNumber page;
    uint64_t raw;
  };
  std::vector<Case> cases = {
      {{3, 5, 2}, 0x1000000000300005ULL},
      {{0, 0, 0}, 0},
      {{0xFFFFF, 0xFFFFF, 0}, 0x000000FFFFFFFFFFULL},
      {{1, 0, 20}, 0xA000000000100000ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.page.to_u64(), c.raw) << c.page.to_string();
    EXPECT_EQ(PageNumber::from_u64(c.raw), c.page) << c.page.to_string();
    uint8_t bytes[8];
    c.page.to_le_bytes(bytes);
    // Little-endian: the first byte is the lowest and the last holds the order. For {3, 5, 2} they
    // are 0x05 and 0x10.
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(c.raw));
    EXPECT_EQ(bytes[7], static_cast<uint8_t>(c.raw >> 56));
  }
}

// A block of order n covers 2^n pages, so its index needs 20 - n bits. At order 2 that leaves 18,
// and 0xFFFFF is cut to 0x3FFFF.
TEST(PageNumberTest, UnpackingKeepsOnlyTheIndexBitsOfTheOrder) {
  uint64_t raw = (uint64_t{2} << 59) | 0xFFFFF;
  EXPECT_EQ(PageNumber::from_u64(raw).page_index, 0x3FFFFu);
  // Orders above 20 come only from damaged bytes; they must not produce a usable index.
  EXPECT_EQ(PageNumber::from_u64((uint64_t{31} << 59) | 0xFFFFF).page_index, 0u);
}

// The byte checks also fix the storage order: the low half comes first, least significant byte
// first.
TEST(ChecksumTest, EmptyInputMatchesThePublishedHash) {
  Checksum c = xxh3_128({});
  EXPECT_EQ(c.low, 0x6001c324468d497fULL);
  EXPECT_EQ(c.high, 0x99aa06d3014798d8ULL);
  uint8_t bytes[16];
  c.to_le_bytes(bytes);
  EXPECT_EQ(bytes[0], 0x7f);
  EXPECT_EQ(bytes[1], 0x49);
  EXPECT_EQ(bytes[2], 0x8d);
  EXPECT_EQ(bytes[3], 0x46);
}

// The system root stays unset so that the encoding of an absent root is covered too. The bytes of
// the transaction id all differ, which makes a wrong byte order show up.
CommitSlot sample_slot() {
  CommitSlot slot;
  slot.version = FILE_FORMAT_VERSION2;
  slot.data_root = BtreeRoot{PageNumber(0, 7, 1), Checksum(0x1122334455667788ULL, 0x99), 42};
  slot.freed_root = BtreeRoot{PageNumber(2, 1, 0), Checksum(5, 6), 3};
  slot.transaction_id = TransactionId(0x0102030405060708ULL);
  return slot;
}

// Written out by hand rather than through encode(), so an encoding mistake cannot cancel itself
// out. A root takes 32 bytes: page number, checksum low, checksum high, length. The three roots
// start at 8, 40 and 72; the absent system root leaves bytes 40-71 zero.
std::vector<uint8_t> expected_slot_bytes() {
  std::vector<uint8_t> b(128, 0);
  b[0] = 2;
  b[1] = 1;  // data root present
  b[2] = 0;  // no system root
  b[3] = 1;  // freed root present
  store_u64_le(&b[8], PageNumber(0, 7, 1).to_u64());
  store_u64_le(&b[16], 0x1122334455667788ULL);
  store_u64_le(&b[24], 0x99);
  store_u64_le(&b[32], 42);
  store_u64_le(&b[72], PageNumber(2, 1, 0).to_u64());
  store_u64_le(&b[80], 5);
  store_u64_le(&b[88], 6);
  store_u64_le(&b[96], 3);
  store_u64_le(&b[104], 0x0102030405060708ULL);
  // The checksum covers the 112 bytes before it, so it must be computed after the other fields are
  // filled in. It calls the xxHash library directly, independent of the project's own wrapper.
  XXH128_hash_t h = XXH3_128bits(b.data(), 112);
  store_u64_le(&b[112], h.low64);
  store_u64_le(&b[120], h.high64);
  return b;
}

TEST(CommitSlotTest, GoldenBytes) {
  auto bytes = sample_slot().encode();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected_slot_bytes());
  auto decoded = CommitSlot::decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first, sample_slot());
  EXPECT_FALSE(decoded->second);
}

// Slot 1 is primary although slot 0 has the larger transaction id; tests that damage slot 0 as the
// secondary depend on this.
DatabaseHeader sample_header() {
  DatabaseHeader h;
  h.page_size = 4096;
  h.region_header_pages = 130;
  h.region_max_data_pages = 1u << 20;
  h.full_region_count = 1;
  h.trailing_region_pages = 257;
  h.region_tracker_page = PageNumber(0, 0, 0);
  h.slots[0] = sample_slot();
  h.slots[1].version = FILE_FORMAT_VERSION2;
  h.slots[1].transaction_id = TransactionId(9);
  h.primary_slot = 1;
  h.recovery_required = true;
  h.two_phase_commit = false;
  return h;
}

TEST(DatabaseHeaderTest, GoldenBytes) {
  auto bytes = sample_header().encode(true);
  // 64 bytes of header fields plus two slots of 128. Bytes that are not set below, such as 10-11
  // and 32-63, must be encoded as zero.
  std::vector<uint8_t> expected(320, 0);
  const uint8_t magic[9] = {'t', 'a', 'r', 'n', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
  std::memcpy(expected.data(), magic, 9);
  expected[9] = 0x03;  // primary slot 1, recovery required, one-phase
  store_u32_le(&expected[12], 4096);
  store_u32_le(&expected[16], 130);
  store_u32_le(&expected[20], 1u << 20);
  store_u32_le(&expected[24], 1);
  store_u32_le(&expected[28], 257);
  auto slot0 = expected_slot_bytes();
  std::memcpy(&expected[64], slot0.data(), 128);
  // Taken from encode(), so this checks where slot 1 is placed, not its inner format; the commit
  // slot test covers that format.
  auto slot1 = sample_header().slots[1].encode();
  std::memcpy(&expected[192], slot1.data(), 128);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);

  auto decoded = DatabaseHeader::decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first, sample_header());
  EXPECT_FALSE(decoded->second.invalid_magic_number);
  EXPECT_FALSE(decoded->second.primary_corrupted);
  EXPECT_FALSE(decoded->second.secondary_corrupted);
}

// Flag byte 0x04 means two-phase commit, with primary slot 0 and no recovery needed. Without the
// magic number decoding still succeeds and merely reports it, which leaves the decision to the
// caller.
TEST(DatabaseHeaderTest, NewFileFlagByteAndMissingMagic) {
  DatabaseLayout layout = DatabaseLayout::calculate(1 << 20, 1u << 20, 4096);
  DatabaseHeader h = DatabaseHeader::new_for_layout(layout, PageNumber(0, 0, 0));
  auto with = h.encode(true);
  EXPECT_EQ(with[9], 0x04);
  auto without = h.encode(false);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(without[i], 0);
  auto decoded = DatabaseHeader::decode(without);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->second.invalid_magic_number);
  EXPECT_EQ(decoded->first, h);
}

// With fix_sum the slot is intact but has another version; without it the old checksum no longer
// matches, as after a torn write.
std::array<uint8_t, 320> header_with_slot_version(uint8_t slot, uint8_t version, bool fix_sum) {
  auto bytes = sample_header().encode(true);
  // Slot 0 starts at byte 64 and slot 1 at 192.
  uint8_t* s = bytes.data() + 64 + 128 * slot;
  s[0] = version;
  if (fix_sum) xxh3_128(std::span<const uint8_t>(s, 112)).to_le_bytes(s + 112);
  return bytes;
}

// The version is checked in the secondary slot as well as in the primary: version 1 is put in slot
// 0, which is not the primary here. It asks for an upgrade, while 7 and 0 are reported as
// corruption.
TEST(DatabaseHeaderTest, VersionOfAnIntactSlotIsChecked) {
  auto v1 = DatabaseHeader::decode(header_with_slot_version(0, 1, true));
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().to_string(),
            "Manual upgrade required. Expected file format version 2, but file is version 1");
  auto v7 = DatabaseHeader::decode(header_with_slot_version(1, 7, true));
  ASSERT_FALSE(v7);
  EXPECT_EQ(v7.error().to_string(), "DB corrupted: Expected file format version <= 3, found 7");
  auto v0 = DatabaseHeader::decode(header_with_slot_version(1, 0, true));
  ASSERT_FALSE(v0);
  EXPECT_EQ(v0.error().to_string(), "DB corrupted: Expected file format version <= 3, found 0");
}

// A torn write of the inactive slot can leave any byte in its version field; the database must
// still open from the intact primary.
TEST(DatabaseHeaderTest, DamagedSlotVersionDoesNotBlockTheIntactSlot) {
  auto bytes = header_with_slot_version(0, 0xEE, false);  // slot 0 is the secondary
  auto decoded = DatabaseHeader::decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_TRUE(decoded->second.secondary_corrupted);
  EXPECT_FALSE(decoded->second.primary_corrupted);
  DatabaseHeader h = decoded->first;
  // Slot 0 still carries a larger id than 9, so keeping slot 1 shows that damage rules a slot out
  // before ids are compared.
  auto kept = h.recover_primary_slot(decoded->second);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
  EXPECT_EQ(h.primary().transaction_id, TransactionId(9));
}

// 100 bytes end inside slot 0, short of the 320 that a header takes; the result must be an error,
// not a read past the end.
TEST(DatabaseHeaderTest, ShortInputIsRefused) {
  std::vector<uint8_t> bytes(100, 0);
  auto decoded = DatabaseHeader::decode(bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind(), OpenError::Kind::Storage);
}

// In one-phase mode the newer intact slot wins and a tie keeps the primary. In two-phase mode the
// primary stays even when the secondary is newer, and a corrupted primary is an error instead of a
// reason to fall back.
TEST(DatabaseHeaderTest, RecoverPrimarySlot) {
  struct Case {
    std::string name;
    bool two_phase;
    uint64_t primary_id;
    uint64_t secondary_id;
    bool primary_corrupted;
    bool secondary_corrupted;
    std::string error;  // empty: success
    // The value expected from the call: true if the primary slot stayed, false if the slots were
    // swapped. Not looked at when an error is expected.
    bool kept;
  };
  std::vector<Case> cases = {
      {"newer secondary wins", false, 7, 8, false, false, "", false},
      {"newer primary kept", false, 8, 7, false, false, "", true},
      {"equal ids keep primary", false, 8, 8, false, false, "", true},
      {"corrupted secondary ignored", false, 7, 8, false, true, "", true},
      {"corrupted primary falls back", false, 8, 7, true, false, "", false},
      {"both corrupted", false, 8, 7, true, true, "DB corrupted: Both commit slots are corrupted",
       false},
      {"two-phase keeps primary", true, 7, 8, false, false, "", true},
      {"two-phase corrupted primary", true, 8, 7, true, false,
       "DB corrupted: Primary is corrupted despite 2-phase commit", false},
  };
  for (const auto& c : cases) {
    DatabaseHeader h = sample_header();
    h.two_phase_commit = c.two_phase;
    h.primary().transaction_id = TransactionId(c.primary_id);
    h.secondary().transaction_id = TransactionId(c.secondary_id);
    // Saved first because the call may change primary_slot in place.
    uint8_t before = h.primary_slot;
    // Damage is passed in as flags, so the slots themselves need no broken bytes.
    HeaderCheck check{false, c.primary_corrupted, c.secondary_corrupted};
    auto r = h.recover_primary_slot(check);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.kept) << c.name;
    // XOR with 1 gives the other slot: 1 becomes 0.
    EXPECT_EQ(h.primary_slot, c.kept ? before : before ^ 1) << c.name;
  }
}

// calculate() starts from usable bytes and rounds up to whole pages; recalculate() starts from a
// file length and drops a tail too short for a region.
TEST(DatabaseLayoutTest, CalculateAndRecalculate) {
  const uint32_t cap = 1u << 20;
  // Widened before multiplying: 2^20 * 4096 is 2^32, which would wrap to 0 in 32 bits.
  const uint64_t region_bytes = uint64_t{cap} * 4096;
  EXPECT_EQ(compute_region_header_pages(4096, cap), 130u);

  DatabaseLayout two = DatabaseLayout::calculate(2 * region_bytes, cap, 4096);
  EXPECT_EQ(two.full_region_count(), 2u);
  EXPECT_FALSE(two.trailing_region());
  // One byte past two full regions already needs a trailing region of one page.
  DatabaseLayout two_plus = DatabaseLayout::calculate(2 * region_bytes + 1, cap, 4096);
  EXPECT_EQ(two_plus.full_region_count(), 2u);
  ASSERT_TRUE(two_plus.trailing_region());
  EXPECT_EQ(two_plus.trailing_region()->num_pages, 1u);

  DatabaseLayout small = DatabaseLayout::calculate(10 * 4096, cap, 4096);
  EXPECT_EQ(small.full_region_count(), 0u);
  // One database header page, 130 region header pages and 10 data pages: 141 pages, or 577536
  // bytes.
  EXPECT_EQ(small.len(), 4096u * (1 + 130 + 10));
  EXPECT_EQ(small.region_base_offset(0), 4096u);

  uint64_t full_len = two.region_base_offset(1);  // header page + one full region
  // The extra byte cannot hold a region header and a data page, so no trailing region results.
  DatabaseLayout cut = DatabaseLayout::recalculate(full_len + 1, 130, cap, 4096);
  EXPECT_EQ(cut.full_region_count(), 1u);
  EXPECT_FALSE(cut.trailing_region());
  // For a length that calculate() produced, recalculate() must give back the same layout.
  DatabaseLayout back = DatabaseLayout::recalculate(small.len(), 130, cap, 4096);
  EXPECT_EQ(back, small);
}

}  // namespace
}  // namespace nimbat::tarn
