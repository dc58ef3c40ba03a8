// Persistent savepoints: recorded earlier states of the database that pin every page they need.
//
// This engine only reads them: a file that holds persistent savepoints keeps their snapshots
// pinned while it is open, and a write transaction that created one (none does here) removes it
// again on rollback. They live in two tables of the system tree:
//   persistent_savepoints  key "tarn::SavepointId" (u64, 8 bytes)
//                          value "tarn::SerializedSavepoint" (the record below)
//   next_savepoint_id      key "()" (0 bytes), value "tarn::SavepointId" (8 bytes); at most one
//
// SerializedSavepoint (little-endian; each root is the 32-byte BtreeRoot, present or not):
//   0    1   version: 2 or 3
//   1    8   savepoint id
//   9    8   transaction id of the saved state
//   17   1   data root present (0 or 1)
//   18   32  data root
//   -- version 3 ends here (50 bytes) --
//   50   1   system root present
//   51   32  system root
//   83   1   freed root present
//   84   32  freed root
//   116  4   R, number of allocator states
//   120  4   S, byte length of each state
//   124  R*S the states, back to back (opaque here)
// A record must be exactly as long as its fields; anything else is refused as corrupted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/transaction_tracker.h"
#include "kvstore/tree_store/page_store/base.h"

namespace nimbat::tarn {

inline constexpr std::string_view PERSISTENT_SAVEPOINTS_TABLE = "persistent_savepoints";
inline constexpr std::string_view NEXT_SAVEPOINT_ID_TABLE = "next_savepoint_id";

class Savepoint {
 public:
  Savepoint(SavepointId id, TransactionId transaction_id, uint8_t version,
            std::optional<BtreeRoot> data_root, std::optional<BtreeRoot> system_root,
            std::optional<BtreeRoot> freed_root,
            std::vector<std::vector<uint8_t>> regional_allocators,
            std::shared_ptr<TransactionTracker> tracker, bool ephemeral);
  // The same with the allocator states as one block of `count` states of `length` bytes each.
  Savepoint(SavepointId id, TransactionId transaction_id, uint8_t version,
            std::optional<BtreeRoot> data_root, std::optional<BtreeRoot> system_root,
            std::optional<BtreeRoot> freed_root, uint32_t count, uint32_t length,
            std::vector<uint8_t> regional_allocator_bytes,
            std::shared_ptr<TransactionTracker> tracker, bool ephemeral);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  Savepoint(Savepoint&&) noexcept = default;
  Savepoint& operator=(Savepoint&&) noexcept = default;
  // An ephemeral savepoint releases its registration in the tracker; a decoded one keeps it.
  ~Savepoint();

  // Decodes a stored record; Corrupted for a record that does not hold exactly its fields.
  static Result<Savepoint, StorageError> decode(std::span<const uint8_t> bytes,
                                                std::shared_ptr<TransactionTracker> tracker);
  std::vector<uint8_t> encode() const;

  SavepointId id() const { return id_; }
  TransactionId transaction_id() const { return transaction_id_; }
  uint8_t version() const { return version_; }
  const std::optional<BtreeRoot>& data_root() const { return data_root_; }
  const std::optional<BtreeRoot>& system_root() const { return system_root_; }
  const std::optional<BtreeRoot>& freed_root() const { return freed_root_; }
  // The allocator states are kept as one block: R states of S bytes each, R empty ones when S is
  // 0. A record's R then costs no memory beyond the record's own bytes, however large it claims.
  uint32_t regional_allocator_count() const { return regional_allocator_count_; }
  std::span<const uint8_t> regional_allocator(uint32_t index) const;

 private:
  SavepointId id_;
  TransactionId transaction_id_;
  uint8_t version_;
  std::optional<BtreeRoot> data_root_;
  std::optional<BtreeRoot> system_root_;
  std::optional<BtreeRoot> freed_root_;
  uint32_t regional_allocator_count_ = 0;
  uint32_t regional_allocator_length_ = 0;
  std::vector<uint8_t> regional_allocator_bytes_;  // count x length bytes
  std::shared_ptr<TransactionTracker> tracker_;
  bool ephemeral_;
};

// A stored savepoint id or next-id value: exactly 8 bytes.
Result<SavepointId, StorageError> decode_savepoint_id(std::span<const uint8_t> bytes);

}  // namespace nimbat::tarn
