/*
 * Converts savepoints to and from a byte record, and gives an ephemeral savepoint back to its
 * tracker on destruction. Both record versions begin with the version, the two ids and the data
 * root; version 2 continues with two more roots and the allocator states. encode and decode use
 * the same fixed offsets, so a change of layout has to be made in both. The allocator states sit
 * in one flat buffer described by a count and a shared length. Decoded savepoints are not
 * ephemeral, so destroying one leaves the tracker alone.
 */
#include "kvstore/savepoint.h"

#include <string>

#include "common/invariant.h"
#include "kvstore/tree_store/page_store/header.h"

namespace nimbat::tarn {

namespace {

// One version byte, two 8-byte ids, then a flag byte and a 32-byte root: 17 + 33 = 50.
constexpr size_t V3_RECORD_BYTES = 50;
// The 17 leading bytes, three roots of 33 bytes and two 4-byte numbers: 17 + 99 + 8 = 124. The
// allocator states follow.
constexpr size_t V2_FIXED_BYTES = 124;

StorageError bad_record(const std::string& what) {
  return StorageError::corrupted("Invalid savepoint record: " + what);
}

// Reads a root flag and its 32 bytes at `at`; the bytes are consumed whether present or not.
Result<std::optional<BtreeRoot>, StorageError> read_root(std::span<const uint8_t> bytes,
                                                         size_t at) {
  // Covers the flag and the root together: at offset 17 the record needs at least 50 bytes.
  if (bytes.size() < at + 1 + BtreeRoot::SERIALIZED_SIZE) return fail(bad_record("too short"));
  uint8_t flag = bytes[at];
  if (flag > 1) return fail(bad_record("root flag " + std::to_string(flag)));
  if (flag == 0) return std::optional<BtreeRoot>();
  return std::optional<BtreeRoot>(BtreeRoot::from_le_bytes(bytes.data() + at + 1));
}

// Takes 33 bytes whether or not there is a root, with zeros standing in for an absent one, so that
// the fields after it keep their offsets.
void write_root(std::vector<uint8_t>& out, const std::optional<BtreeRoot>& root) {
  out.push_back(root ? 1 : 0);
  size_t at = out.size();
  out.resize(at + BtreeRoot::SERIALIZED_SIZE, 0);
  if (root) root->to_le_bytes(out.data() + at);
}

}  // namespace

Savepoint::Savepoint(SavepointId id, TransactionId transaction_id, uint8_t version,
                     std::optional<BtreeRoot> data_root, std::optional<BtreeRoot> system_root,
                     std::optional<BtreeRoot> freed_root, uint32_t count, uint32_t length,
                     std::vector<uint8_t> regional_allocator_bytes,
                     std::shared_ptr<TransactionTracker> tracker, bool ephemeral)
    : id_(id),
      transaction_id_(transaction_id),
      version_(version),
      data_root_(data_root),
      system_root_(system_root),
      freed_root_(freed_root),
      regional_allocator_count_(count),
      regional_allocator_length_(length),
      regional_allocator_bytes_(std::move(regional_allocator_bytes)),
      tracker_(std::move(tracker)),
      ephemeral_(ephemeral) {
  // regional_allocator slices by count and length alone, so the buffer has to match them: 3 states
  // of 100 bytes need exactly 300. The product is formed in 64 bits so that it cannot wrap.
  NB_INVARIANT(regional_allocator_bytes_.size() == uint64_t{count} * length,
               "savepoint allocator states of another length than their count says");
}

namespace {

// Keeps the order of the states, so state i starts at i times the shared length.
std::vector<uint8_t> concatenated(const std::vector<std::vector<uint8_t>>& states) {
  std::vector<uint8_t> out;
  for (const auto& state : states) out.insert(out.end(), state.begin(), state.end());
  return out;
}

}  // namespace

// Every state must have the same length: the record stores one length for all of them.
Savepoint::Savepoint(SavepointId id, TransactionId transaction_id, uint8_t version,
                     std::optional<BtreeRoot> data_root, std::optional<BtreeRoot> system_root,
                     std::optional<BtreeRoot> freed_root,
                     std::vector<std::vector<uint8_t>> regional_allocators,
                     std::shared_ptr<TransactionTracker> tracker, bool ephemeral)
    : Savepoint(id, transaction_id, version, data_root, system_root, freed_root,
                static_cast<uint32_t>(regional_allocators.size()),
                regional_allocators.empty()
                    ? 0
                    : static_cast<uint32_t>(regional_allocators.front().size()),
                concatenated(regional_allocators), std::move(tracker), ephemeral) {}

std::span<const uint8_t> Savepoint::regional_allocator(uint32_t index) const {
  NB_INVARIANT(index < regional_allocator_count_, "savepoint allocator state beyond its count");
  // With a length of 100, index 2 gives bytes 200 to 299. The span points into this savepoint's
  // own buffer and must not outlive it.
  return std::span<const uint8_t>(regional_allocator_bytes_)
      .subspan(uint64_t{index} * regional_allocator_length_, regional_allocator_length_);
}

Savepoint::~Savepoint() {
  // Only an ephemeral savepoint is tied to the lifetime of its object. The null test covers an
  // object that holds no tracker.
  if (ephemeral_ && tracker_) tracker_->deallocate_savepoint(id_, transaction_id_);
}

Result<Savepoint, StorageError> Savepoint::decode(std::span<const uint8_t> bytes,
                                                  std::shared_ptr<TransactionTracker> tracker) {
  if (bytes.empty()) return fail(bad_record("empty"));
  uint8_t version = bytes[0];
  // Past this check, a version other than 2 can only be 3, which the branch below relies on.
  if (version != FILE_FORMAT_VERSION2 && version != FILE_FORMAT_VERSION3) {
    return fail(bad_record("version " + std::to_string(version)));
  }
  // The version and both ids fill bytes 0 to 16 and are loaded without further checks.
  if (bytes.size() < 17) return fail(bad_record("too short"));
  SavepointId id = load_u64_le(bytes.data() + 1);
  TransactionId transaction_id(load_u64_le(bytes.data() + 9));
  auto data_root = NB_TRY(read_root(bytes, 17));
  std::optional<BtreeRoot> system_root;
  std::optional<BtreeRoot> freed_root;
  uint32_t count = 0;
  uint32_t each = 0;
  uint64_t states_length = 0;
  // Where a version 3 record ends, right after the data root; the version 2 branch moves it.
  size_t end = V3_RECORD_BYTES;
  if (version == FILE_FORMAT_VERSION2) {
    // Each root takes 33 bytes, so they start at 17, 50 and 83, and the count follows at 116.
    system_root = NB_TRY(read_root(bytes, 50));
    freed_root = NB_TRY(read_root(bytes, 83));
    // The last read_root only proved 116 bytes; the count and the length need 8 more.
    if (bytes.size() < V2_FIXED_BYTES) return fail(bad_record("too short"));
    count = load_u32_le(bytes.data() + 116);
    each = load_u32_le(bytes.data() + 120);
    // Both factors are below 2^32, so the product cannot overflow 64 bits.
    states_length = uint64_t{count} * each;
    // The subtraction cannot go below zero after the check above.
    if (bytes.size() - V2_FIXED_BYTES < states_length) return fail(bad_record("too short"));
    end = V2_FIXED_BYTES + states_length;
  }
  // Bytes left over are refused as well: a version 3 record of 51 bytes fails here.
  if (bytes.size() != end) {
    return fail(
        bad_record(std::to_string(bytes.size()) + " bytes, fields end at " + std::to_string(end)));
  }
  // For version 3 the length is 0, which gives an empty span and agrees with a count and length of
  // 0 in the constructor.
  std::span<const uint8_t> states = bytes.subspan(end - states_length);
  return Savepoint(id, transaction_id, version, data_root, system_root, freed_root, count, each,
                   std::vector<uint8_t>(states.begin(), states.end()), std::move(tracker), false);
}

std::vector<uint8_t> Savepoint::encode() const {
  std::vector<uint8_t> out;
  out.push_back(version_);
  out.resize(17, 0);
  store_u64_le(out.data() + 1, id_);
  store_u64_le(out.data() + 9, transaction_id_.value);
  write_root(out, data_root_);
  // Version 3 stores neither the other two roots nor the allocator states, so they come back empty
  // after decoding.
  if (version_ == FILE_FORMAT_VERSION3) return out;
  write_root(out, system_root_);
  write_root(out, freed_root_);
  // The record is 116 bytes long here; this adds the 8 bytes that the two stores below fill.
  out.resize(V2_FIXED_BYTES, 0);
  store_u32_le(out.data() + 116, regional_allocator_count_);
  store_u32_le(out.data() + 120, regional_allocator_length_);
  out.insert(out.end(), regional_allocator_bytes_.begin(), regional_allocator_bytes_.end());
  return out;
}

Result<SavepointId, StorageError> decode_savepoint_id(std::span<const uint8_t> bytes) {
  // The load takes 8 bytes without a length check of its own, and a longer value is refused too,
  // not cut short.
  if (bytes.size() != 8) {
    return fail(StorageError::corrupted("Savepoint id of " + std::to_string(bytes.size()) +
                                        " bytes, expected 8"));
  }
  return load_u64_le(bytes.data());
}

}  // namespace nimbat::tarn
