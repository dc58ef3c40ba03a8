/*
 * Keeps, per table name, the tick at which a table of that name last ended, and reads it back
 * together with whether the table exists now. record_table_ended writes the 8 bytes that
 * incarnation_tick decodes, so the two must agree on width and byte order. Committing is left to
 * the caller that owns the write transaction.
 */
#include "engine/storage/table_incarnations.h"

#include <array>
#include <string>

namespace nimbat::engine {
namespace {

constexpr size_t TICK_BYTES = 8;

}  // namespace

Result<TableIncarnation, BackendError> table_incarnation(ReadSnapshot& snapshot,
                                                         std::string_view table) {
  TableIncarnation incarnation;
  // Existence and tick come from the same snapshot, so a drop committed between the two reads
  // cannot mix two states.
  incarnation.exists = NB_TRY(snapshot.fingerprint(table)).has_value();
  auto row = NB_TRY(snapshot.get(INCARNATIONS_TABLE, as_bytes(table)));
  // Without a row ended_before stays 0.
  if (!row) return incarnation;
  incarnation.ended_before = NB_TRY(incarnation_tick(table, row->value()));
  return incarnation;
}

Result<uint64_t, BackendError> incarnation_tick(std::string_view table, ByteView value) {
  if (value.size() != TICK_BYTES) {
    return fail(BackendError::corrupted("the incarnation of table '" + std::string(table) +
                                        "' is " + std::to_string(value.size()) +
                                        " bytes long, not 8"));
  }
  uint64_t tick = 0;
  for (uint8_t byte : value) tick = (tick << 8) | byte;
  return tick;
}

Status<BackendError> record_table_ended(tarn::WriteTransaction& txn, std::string_view name,
                                        uint64_t tick) {
  std::array<uint8_t, TICK_BYTES> value{};
  for (size_t i = 0; i < TICK_BYTES; ++i) {
    // The lowest byte goes last: tick 258 sets value[7] to 2 and value[6] to 1, which
    // incarnation_tick reads as (1 << 8) | 2.
    value[TICK_BYTES - 1 - i] = static_cast<uint8_t>(tick >> (8 * i));
  }
  auto table = txn.open_table(INCARNATIONS_TABLE);
  if (!table) return fail(backend_error_from_table_error(table.error()));
  if (auto put = table->insert(as_bytes(name), ByteView(value.data(), value.size())); !put) {
    return fail(backend_error_from_storage_error(put.error()));
  }
  return {};
}

}  // namespace nimbat::engine
