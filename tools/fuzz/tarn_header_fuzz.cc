// Fuzz target for the database header: any 320 bytes must decode or fail cleanly, the slot choice
// after a crash must not crash, and whatever decodes must re-encode to a fixed point.
//
// Input: a mode byte. Mode bit 0 starts from a valid header and applies (offset, byte) patches;
// bit 1 then recomputes both slot checksums, so that hostile slot contents get past the checksum
// and reach the version and root decoding. Without bit 0 the rest of the input is the header.
#include <array>
#include <cstdint>

#include "kvstore/tree_store/page_store/header.h"
#include "kvstore/tree_store/page_store/xxh3.h"
#include "tarn_fuzz_input.h"

namespace {

using namespace nimbat::tarn;
using fuzz::check;

std::array<uint8_t, DB_HEADER_SIZE> valid_header() {
  DatabaseLayout layout = DatabaseLayout::calculate(1 << 22, 1 << 20, 4096);
  DatabaseHeader h = DatabaseHeader::new_for_layout(layout, PageNumber(0, 3, 1));
  h.slots[1].transaction_id = TransactionId(7);
  h.slots[1].data_root = BtreeRoot{PageNumber(0, 9, 0), Checksum(1, 2), 3};
  h.primary_slot = 1;
  return h.encode(true);
}

void fix_slot_checksum(std::array<uint8_t, DB_HEADER_SIZE>& bytes, size_t slot_offset) {
  std::span<const uint8_t> covered(bytes.data() + slot_offset, 112);
  xxh3_128(covered).to_le_bytes(bytes.data() + slot_offset + 112);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  uint8_t mode = in.u8();
  std::array<uint8_t, DB_HEADER_SIZE> bytes{};
  if (mode & 1) {
    bytes = valid_header();
    for (uint8_t patches = in.u8() % 16; patches > 0; --patches) {
      uint16_t offset = in.u16() % DB_HEADER_SIZE;
      bytes[offset] = in.u8();
    }
    if (mode & 2) {
      fix_slot_checksum(bytes, 64);
      fix_slot_checksum(bytes, 192);
    }
  } else {
    std::span<const uint8_t> rest = in.rest();
    std::copy_n(rest.begin(), std::min(rest.size(), bytes.size()), bytes.begin());
  }

  auto decoded = DatabaseHeader::decode(bytes);
  if (!decoded) return 0;
  DatabaseHeader header = decoded->first;
  HeaderCheck header_check = decoded->second;

  // A header whose slots are both intact re-encodes to a fixed point.
  auto roundtrip = [](const DatabaseHeader& h) {
    auto encoded = h.encode(true);
    auto again = DatabaseHeader::decode(encoded);
    check(again.has_value());
    check(!again->second.invalid_magic_number && !again->second.primary_corrupted &&
          !again->second.secondary_corrupted);
    check(again->first.encode(true) == encoded);
  };
  if (!header_check.primary_corrupted && !header_check.secondary_corrupted) roundtrip(header);

  // After a crash: the chosen primary is intact; once the open has replaced a damaged secondary
  // with it, the header can be written again.
  DatabaseHeader chosen = header;
  auto kept = chosen.recover_primary_slot(header_check);
  if (!kept) return 0;
  check(chosen.primary_slot <= 1 && *kept == (chosen.primary_slot == header.primary_slot));
  bool primary_damaged = *kept ? header_check.primary_corrupted : header_check.secondary_corrupted;
  bool secondary_damaged =
      *kept ? header_check.secondary_corrupted : header_check.primary_corrupted;
  check(!primary_damaged);
  if (secondary_damaged) chosen.secondary() = chosen.primary();
  roundtrip(chosen);
  return 0;
}
