// The database header: the first 320 bytes of page 0 (the rest of the page stays zero).
//
//   offset width field
//   0      9     magic "tarn" 1A 0A A9 0D 0A (all zero while a new file is being created)
//   9      1     flags: bit 0 primary slot, bit 1 recovery_required, bit 2 two_phase_commit
//   10     2     zero
//   12     4     page_size
//   16     4     region_header_pages
//   20     4     region_max_data_pages
//   24     4     full_region_count
//   28     4     trailing_region_pages (0: no trailing region)
//   32     8     region_tracker_page (packed PageNumber)
//   40     24    zero
//   64     128   commit slot 0
//   192    128   commit slot 1
//
// Commit slot (128 bytes):
//   0      1     version (2 or 3)
//   1      1     data root present
//   2      1     system root present
//   3      1     freed root present
//   4      4     zero
//   8      32    data_root   (BtreeRoot, zeros when absent)
//   40     32    system_root
//   72     32    freed_root
//   104    8     transaction_id
//   112    16    checksum of bytes 0..112
//
// All integers little-endian. A slot's checksum is checked before its version byte is trusted:
// a torn or damaged slot is simply a corrupted slot, and the other slot can still be used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/page_store/base.h"
#include "kvstore/tree_store/page_store/layout.h"

namespace nimbat::tarn {

inline constexpr std::array<uint8_t, 9> MAGICNUMBER = {'t',  'a',  'r',  'n', 0x1A,
                                                       0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr size_t DB_HEADER_SIZE = 320;
inline constexpr size_t COMMIT_SLOT_SIZE = 128;
inline constexpr uint8_t FILE_FORMAT_VERSION2 = 2;
inline constexpr uint8_t FILE_FORMAT_VERSION3 = 3;

struct CommitSlot {
  std::optional<BtreeRoot> data_root;
  std::optional<BtreeRoot> system_root;
  std::optional<BtreeRoot> freed_root;
  TransactionId transaction_id;
  uint8_t version = FILE_FORMAT_VERSION2;

  std::array<uint8_t, COMMIT_SLOT_SIZE> encode() const;
  // The slot and whether its checksum fails. A slot whose checksum holds but whose version is
  // unknown is an error (UpgradeRequired for version 1, Corrupted otherwise); a slot whose
  // checksum fails is returned as corrupted whatever its version byte says.
  static Result<std::pair<CommitSlot, bool>, OpenError> decode(std::span<const uint8_t> bytes);

  friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

struct HeaderCheck {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
};

struct DatabaseHeader {
  std::array<CommitSlot, 2> slots;
  uint8_t primary_slot = 0;
  uint32_t page_size = 0;
  uint32_t region_header_pages = 0;
  uint32_t region_max_data_pages = 0;
  uint32_t full_region_count = 0;
  uint32_t trailing_region_pages = 0;
  PageNumber region_tracker_page;
  bool recovery_required = false;
  bool two_phase_commit = false;

  // A header for a new file: both slots at version 2, empty, transaction id 0; primary 0;
  // two_phase_commit set.
  static DatabaseHeader new_for_layout(const DatabaseLayout& layout, PageNumber region_tracker);

  std::array<uint8_t, DB_HEADER_SIZE> encode(bool with_magic = true) const;
  // Needs at least 320 bytes (fewer give Corrupted).
  static Result<std::pair<DatabaseHeader, HeaderCheck>, OpenError> decode(
      std::span<const uint8_t> bytes);

  // Chooses the slot to trust after an unclean shutdown. True: the primary was kept; false: the
  // other slot became primary.
  Result<bool, StorageError> recover_primary_slot(const HeaderCheck& check);

  const CommitSlot& primary() const { return slots[primary_slot]; }
  CommitSlot& primary() { return slots[primary_slot]; }
  const CommitSlot& secondary() const { return slots[primary_slot ^ 1]; }
  CommitSlot& secondary() { return slots[primary_slot ^ 1]; }
  void swap_primary_slot() { primary_slot ^= 1; }

  DatabaseLayout layout() const;
  void set_layout(const DatabaseLayout& layout);

  friend bool operator==(const DatabaseHeader&, const DatabaseHeader&) = default;
};

}  // namespace nimbat::tarn
