// What the session registry remembers of each session's transactions and retryable writes: the
// transaction numbers the transaction gate checks, the last retryable write and its kept reply,
// and what is recalled from the session's row in the data file. All of it lives in the session's
// entry of the table (session_table.h), so it is bounded by the registry's size.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/sessions/durable_sessions.h"
#include "bindings/wire/sessions/retryable_writes.h"
#include "bindings/wire/sessions/session_table.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py {

using sessions::LastWrite;
using sessions::SessionEntry;
using sessions::SessionMap;
using sessions::SessionTable;
using sessions::table_of;
using sessions::with_entry;
using sessions::with_table_entry;

// Reads and updates one session's entry through with_entry or with_table_entry, which hand the
// entry to a lambda. A retryable write goes through session_claim_write, which marks its number
// RUNNING, and then session_settle_write, which turns that into KEPT or NOT_KEPT. session_recall
// merges the stored row into the entry once, without lowering a number already there. Changes that
// can pin or free a session end with table.reconsider, so that the idle lists follow; changes to
// the transaction numbers alone do not need it.
SessionTxnNumbers session_txn_numbers(PyObject* registry, const std::string& key) {
  SessionTxnNumbers numbers;
  with_entry(registry, key, [&](SessionEntry& entry) { numbers = entry.txn_numbers; });
  return numbers;
}

void note_session_txn_number(PyObject* registry, const std::string& key, int64_t number) {
  with_entry(registry, key, [&](SessionEntry& entry) {
    std::optional<int64_t>& newest = entry.txn_numbers.newest;
    if (!newest || *newest < number) newest = number;
  });
}

void note_session_commit(PyObject* registry, const std::string& key, int64_t number) {
  with_entry(registry, key, [&](SessionEntry& entry) {
    // Set without a comparison, so it names the commit noted last, while newest below only rises.
    entry.txn_numbers.committed = number;
    std::optional<int64_t>& newest = entry.txn_numbers.newest;
    if (!newest || *newest < number) newest = number;
  });
}

void note_session_transaction(PyObject* registry, const std::string& key,
                              std::shared_ptr<const std::atomic<uint8_t>> state) {
  with_table_entry(registry, key, [&](SessionTable& table, SessionMap::iterator it) {
    // The entry shares the transaction's atomic state, so the table sees later changes of that
    // state without another call here.
    it->second.transaction = std::move(state);
    table.reconsider(it, SteadyClock::now());
  });
}

WriteClaim session_claim_write(PyObject* registry, const std::string& key, int64_t number,
                               std::string command) {
  WriteClaim claim;
  with_table_entry(registry, key, [&](SessionTable& table, SessionMap::iterator it) {
    LastWrite& write = it->second.last_write;
    // With 7 as the last number, a claim of 8 takes over the entry and returns the claim as
    // constructed, 6 gets OLDER with newer = 7, and 7 itself goes on to the switch.
    if (!write.number || *write.number < number) {
      // Must come before the state changes: forget_reply does nothing unless the write is still
      // KEPT, and the old reply would stay counted in the table's total.
      table.forget_reply(write);
      write.number = number;
      write.state = LastWrite::State::RUNNING;
      write.command = std::move(command);
      table.reconsider(it, SteadyClock::now());
      return;
    }
    if (*write.number > number) {
      claim.outcome = WriteClaimOutcome::OLDER;
      claim.newer = *write.number;
      return;
    }
    switch (write.state) {
      case LastWrite::State::RUNNING:
        claim.outcome = WriteClaimOutcome::RUNNING;
        return;
      case LastWrite::State::NOT_KEPT:
        claim.outcome = WriteClaimOutcome::NOT_KEPT;
        return;
      case LastWrite::State::KEPT:
        // The same number with a different command is not a retry, so it must not receive the
        // reply kept for the first one.
        if (write.command != command) {
          claim.outcome = WriteClaimOutcome::OTHER_COMMAND;
          return;
        }
        claim.outcome = WriteClaimOutcome::KEPT_REPLY;
        claim.reply = write.reply;
        return;
    }
  });
  return claim;
}

void session_settle_write(PyObject* registry, const std::string& key, int64_t number,
                          std::optional<std::vector<uint8_t>> reply, bool durable) {
  with_table_entry(registry, key, [&](SessionTable& table, SessionMap::iterator it) {
    LastWrite& write = it->second.last_write;
    // A newer write of the session may have claimed its own number meanwhile.
    if (write.number != number || write.state != LastWrite::State::RUNNING) return;
    // A missing reply, or one that exceeds the limit together with its command, leaves only the
    // number and NOT_KEPT, which is what a retry will then be told. A total equal to the limit is
    // still kept.
    if (reply && write.command.size() + reply->size() <= MAX_KEPT_WRITE_REPLY_BYTES) {
      table.keep_reply(key, write, std::move(*reply), durable);
    } else {
      write.state = LastWrite::State::NOT_KEPT;
      write.command = std::string();
    }
    table.reconsider(it, SteadyClock::now());
  });
}

uint64_t session_timeout_seconds(PyObject* registry) {
  constexpr uint64_t DEFAULT_TIMEOUT_SECONDS = wire::LOGICAL_SESSION_TIMEOUT_MINUTES * 60;
  // A registry of another type has no SessionTable to read, so table_of must not be reached with
  // it.
  if (!is_instance_of(registry, session_registry_type)) return DEFAULT_TIMEOUT_SECONDS;
  return table_of(registry).timeout_seconds;
}

bool session_needs_recall(PyObject* registry, const std::string& key) {
  bool needed = false;
  with_entry(registry, key, [&](SessionEntry& entry) { needed = !entry.recalled; });
  return needed;
}

void session_recall(PyObject* registry, const std::string& key,
                    const std::optional<SessionRecord>& record) {
  with_table_entry(registry, key, [&](SessionTable& table, SessionMap::iterator it) {
    SessionEntry& entry = it->second;
    // Two commands may both have been told that a recall is needed; the first to arrive here
    // applies its record and the second changes nothing.
    if (entry.recalled) return;
    // Set even when there is no record, so that a session without a row is not looked up again.
    entry.recalled = true;
    if (!record) return;
    const int64_t number = record->txn_number;
    std::optional<int64_t>& newest = entry.txn_numbers.newest;
    if (!newest || *newest < number) newest = number;
    if (record->kind == SessionRecord::Kind::COMMITTED_TRANSACTION) {
      entry.txn_numbers.committed = number;
      return;
    }
    LastWrite& write = entry.last_write;
    // What the entry already knows of this number or a newer one wins: a write still RUNNING as
    // number 5 is not overwritten by a row for 5.
    if (write.number && *write.number >= number) return;
    table.forget_reply(write);
    write.number = number;
    write.state = LastWrite::State::NOT_KEPT;
    if (record->reply &&
        record->command.size() + record->reply->size() <= MAX_KEPT_WRITE_REPLY_BYTES) {
      // Stored before keep_reply, which adds write.kept_bytes() to the total; forget_reply later
      // subtracts a freshly computed figure, so the write must be complete by then.
      write.command = record->command;
      table.keep_reply(key, write, *record->reply, true);
    }
    table.reconsider(it, SteadyClock::now());
  });
}

}  // namespace nimbat::py
