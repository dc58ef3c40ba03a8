/*
 * Converts the in-memory database header and its two commit slots to their fixed on-disk bytes and
 * back, and picks the slot to rely on after an unclean shutdown. Encoding nests: the header writes
 * its own fields, then has each slot encode and checksum itself. Decoding reports a damaged slot
 * as a flag beside the header instead of failing, because recover_primary_slot needs those flags
 * to choose between the slots. The region fields must agree with the layout object, which
 * set_layout enforces and layout() rebuilds.
 */
#include "kvstore/tree_store/page_store/header.h"

#include <cstring>

#include "kvstore/tree_store/page_store/xxh3.h"

namespace nimbat::tarn {

namespace {

// Encode and decode share these positions, and files on disk depend on them, so moving one makes
// existing databases unreadable.
constexpr size_t SLOT_CHECKSUM_OFFSET = 112;
constexpr size_t SLOT_TRANSACTION_ID_OFFSET = 104;
constexpr size_t SLOT_ROOTS_OFFSET = 8;

constexpr size_t FLAGS_OFFSET = 9;
constexpr size_t PAGE_SIZE_OFFSET = 12;
constexpr size_t REGION_HEADER_PAGES_OFFSET = 16;
constexpr size_t REGION_MAX_DATA_PAGES_OFFSET = 20;
constexpr size_t FULL_REGION_COUNT_OFFSET = 24;
constexpr size_t TRAILING_REGION_PAGES_OFFSET = 28;
constexpr size_t REGION_TRACKER_PAGE_OFFSET = 32;
constexpr size_t SLOT0_OFFSET = 64;

// Being bit 0, this mask also yields the slot index itself: flags & 1 is 0 or 1 without a shift.
constexpr uint8_t PRIMARY_BIT = 1;
constexpr uint8_t RECOVERY_REQUIRED_BIT = 2;
constexpr uint8_t TWO_PHASE_COMMIT_BIT = 4;

}  // namespace

// A slot that decoded as corrupted may carry any version byte, so it has to be replaced before the
// header is encoded again, or the check below can abort.
std::array<uint8_t, COMMIT_SLOT_SIZE> CommitSlot::encode() const {
  NB_INVARIANT(version == FILE_FORMAT_VERSION2 || version == FILE_FORMAT_VERSION3,
               "commit slot of a format version this engine does not write");
  // Zero filling matters because the checksum also covers the gaps and the space of absent roots;
  // equal slots thus give equal bytes.
  std::array<uint8_t, COMMIT_SLOT_SIZE> out{};
  out[0] = version;
  const std::optional<BtreeRoot>* roots[3] = {&data_root, &system_root, &freed_root};
  for (size_t i = 0; i < 3; ++i) {
    // For the freed root, i is 2: the presence byte is out[3] and the root starts at 8 + 64 = 72.
    if (*roots[i]) {
      out[1 + i] = 1;
      (*roots[i])->to_le_bytes(out.data() + SLOT_ROOTS_OFFSET + 32 * i);
    }
  }
  transaction_id.to_le_bytes(out.data() + SLOT_TRANSACTION_ID_OFFSET);
  // Must follow every other write to the slot, since it covers all bytes before the checksum
  // itself.
  Checksum sum = xxh3_128(std::span<const uint8_t>(out.data(), SLOT_CHECKSUM_OFFSET));
  sum.to_le_bytes(out.data() + SLOT_CHECKSUM_OFFSET);
  return out;
}

Result<std::pair<CommitSlot, bool>, OpenError> CommitSlot::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < COMMIT_SLOT_SIZE) {
    return fail(OpenError(StorageError::corrupted("Commit slot is truncated")));
  }
  Checksum stored = Checksum::from_le_bytes(bytes.data() + SLOT_CHECKSUM_OFFSET);
  // A mismatch is only remembered here; the fields are still decoded and returned with the flag.
  bool corrupted = stored != xxh3_128(bytes.first(SLOT_CHECKSUM_OFFSET));
  CommitSlot slot;
  slot.version = bytes[0];
  // The checksum comes first: the version byte of a damaged slot means nothing, and must not keep
  // an intact database from opening through its other slot.
  if (!corrupted) {
    if (slot.version == 1) return fail(OpenError::upgrade_required(slot.version));
    if (slot.version == 0 || slot.version > FILE_FORMAT_VERSION3) {
      return fail(OpenError(StorageError::corrupted(
          "Expected file format version <= " + std::to_string(FILE_FORMAT_VERSION3) + ", found " +
          std::to_string(slot.version))));
    }
  }
  std::optional<BtreeRoot>* roots[3] = {&slot.data_root, &slot.system_root, &slot.freed_root};
  for (size_t i = 0; i < 3; ++i) {
    // This also runs for a corrupted slot, so its roots and transaction id mean nothing until the
    // caller has looked at the flag. Any nonzero presence byte counts as present.
    if (bytes[1 + i] != 0) *roots[i] = BtreeRoot::from_le_bytes(bytes.data() + 8 + 32 * i);
  }
  slot.transaction_id = TransactionId::from_le_bytes(bytes.data() + SLOT_TRANSACTION_ID_OFFSET);
  return std::pair<CommitSlot, bool>(slot, corrupted);
}

DatabaseHeader DatabaseHeader::new_for_layout(const DatabaseLayout& layout,
                                              PageNumber region_tracker) {
  DatabaseHeader h;
  h.page_size = layout.full_region_layout().page_size;
  h.region_header_pages = layout.full_region_layout().header_pages;
  h.region_max_data_pages = layout.full_region_layout().num_pages;
  // Needs the three geometry fields above to be set already, because set_layout compares the
  // layout against them and aborts on a difference.
  h.set_layout(layout);
  h.region_tracker_page = region_tracker;
  h.slots[0].version = FILE_FORMAT_VERSION2;
  h.slots[1].version = FILE_FORMAT_VERSION2;
  h.primary_slot = 0;
  h.recovery_required = false;
  h.two_phase_commit = true;
  return h;
}

std::array<uint8_t, DB_HEADER_SIZE> DatabaseHeader::encode(bool with_magic) const {
  std::array<uint8_t, DB_HEADER_SIZE> out{};
  if (with_magic) std::memcpy(out.data(), MAGICNUMBER.data(), MAGICNUMBER.size());
  uint8_t flags = primary_slot & PRIMARY_BIT;
  if (recovery_required) flags |= RECOVERY_REQUIRED_BIT;
  if (two_phase_commit) flags |= TWO_PHASE_COMMIT_BIT;
  out[FLAGS_OFFSET] = flags;
  store_u32_le(out.data() + PAGE_SIZE_OFFSET, page_size);
  store_u32_le(out.data() + REGION_HEADER_PAGES_OFFSET, region_header_pages);
  store_u32_le(out.data() + REGION_MAX_DATA_PAGES_OFFSET, region_max_data_pages);
  store_u32_le(out.data() + FULL_REGION_COUNT_OFFSET, full_region_count);
  store_u32_le(out.data() + TRAILING_REGION_PAGES_OFFSET, trailing_region_pages);
  region_tracker_page.to_le_bytes(out.data() + REGION_TRACKER_PAGE_OFFSET);
  for (size_t i = 0; i < 2; ++i) {
    auto slot = slots[i].encode();
    std::memcpy(out.data() + SLOT0_OFFSET + COMMIT_SLOT_SIZE * i, slot.data(), slot.size());
  }
  return out;
}

Result<std::pair<DatabaseHeader, HeaderCheck>, OpenError> DatabaseHeader::decode(
    std::span<const uint8_t> bytes) {
  if (bytes.size() < DB_HEADER_SIZE) {
    return fail(OpenError(StorageError::corrupted("Database header is truncated")));
  }
  DatabaseHeader h;
  HeaderCheck check;
  // A nonzero memcmp result becomes true. A wrong magic number does not stop the decoding, so the
  // caller has to test the flag.
  check.invalid_magic_number = std::memcmp(bytes.data(), MAGICNUMBER.data(), MAGICNUMBER.size());
  uint8_t flags = bytes[FLAGS_OFFSET];
  h.primary_slot = flags & PRIMARY_BIT;
  h.recovery_required = (flags & RECOVERY_REQUIRED_BIT) != 0;
  h.two_phase_commit = (flags & TWO_PHASE_COMMIT_BIT) != 0;
  h.page_size = load_u32_le(bytes.data() + PAGE_SIZE_OFFSET);
  h.region_header_pages = load_u32_le(bytes.data() + REGION_HEADER_PAGES_OFFSET);
  h.region_max_data_pages = load_u32_le(bytes.data() + REGION_MAX_DATA_PAGES_OFFSET);
  h.full_region_count = load_u32_le(bytes.data() + FULL_REGION_COUNT_OFFSET);
  h.trailing_region_pages = load_u32_le(bytes.data() + TRAILING_REGION_PAGES_OFFSET);
  h.region_tracker_page = PageNumber::from_le_bytes(bytes.data() + REGION_TRACKER_PAGE_OFFSET);
  bool corrupted[2];
  for (size_t i = 0; i < 2; ++i) {
    // The span runs on to the end of the input, but a slot reads just its first 128 bytes. An
    // intact slot with an unsupported version fails the whole header, even when the other slot is
    // usable.
    auto slot = CommitSlot::decode(bytes.subspan(SLOT0_OFFSET + COMMIT_SLOT_SIZE * i));
    if (!slot) return fail(std::move(slot).error());
    h.slots[i] = slot->first;
    corrupted[i] = slot->second;
  }
  // The array is indexed by position, the flags by role: with primary_slot 1, corrupted[1]
  // describes the primary. The flags therefore no longer match after swap_primary_slot.
  check.primary_corrupted = corrupted[h.primary_slot];
  check.secondary_corrupted = corrupted[h.primary_slot ^ 1];
  return std::pair<DatabaseHeader, HeaderCheck>(h, check);
}

Result<bool, StorageError> DatabaseHeader::recover_primary_slot(const HeaderCheck& check) {
  // With two-phase commit the primary is kept even if the secondary has a higher transaction id,
  // and a damaged primary is an error rather than a reason to fall back.
  if (two_phase_commit) {
    if (check.primary_corrupted) {
      return fail(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    return true;
  }
  if (!check.primary_corrupted) {
    // Without two-phase commit the newer intact slot wins. With primary id 7 and secondary id 8,
    // both intact, the roles swap; with equal ids, or a damaged secondary, the primary stays.
    if (primary().transaction_id >= secondary().transaction_id || check.secondary_corrupted) {
      return true;
    }
    swap_primary_slot();
    return false;
  }
  // The primary is damaged here, so the secondary is taken whatever its transaction id.
  if (!check.secondary_corrupted) {
    swap_primary_slot();
    return false;
  }
  return fail(StorageError::corrupted("Both commit slots are corrupted"));
}

DatabaseLayout DatabaseHeader::layout() const {
  RegionLayout full{region_max_data_pages, region_header_pages, page_size};
  std::optional<RegionLayout> trailing;
  if (trailing_region_pages > 0) {
    trailing = RegionLayout{trailing_region_pages, region_header_pages, page_size};
  }
  return DatabaseLayout(full, full_region_count, trailing);
}

// Changes only the two region counts. Page size and region geometry must already equal the
// layout's, so a layout computed with other parameters aborts instead of being recorded.
void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  NB_INVARIANT(region_max_data_pages != 0, "region size is zero");
  const RegionLayout& full = layout.full_region_layout();
  NB_INVARIANT(full == (RegionLayout{region_max_data_pages, region_header_pages, page_size}),
               "layout geometry differs from the header");
  if (const auto& t = layout.trailing_region()) {
    NB_INVARIANT(t->header_pages == region_header_pages && t->page_size == page_size,
                 "trailing region geometry differs from the header");
  }
  full_region_count = layout.full_region_count();
  trailing_region_pages = layout.trailing_region() ? layout.trailing_region()->num_pages : 0;
}

}  // namespace nimbat::tarn
