// What the files of the transaction gate share (internal to the admission layer): the gate of a
// transaction slot, its state and the turns of its waiters (gate_state.cc), the refusal replies
// (gate_refusals.cc), and the session registry admission and the ends of transactions both read
// (transaction_gate.cc). Everything here needs the GIL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/kit/kit.h"
#include "bindings/wire/admission/transaction_gate.h"
#include "bindings/wire/base/service_objects.h"

namespace nimbat::py {

struct TransactionGate {
  std::weak_ptr<WireTransactionSlot> slot;
  std::mutex mutex;
  std::condition_variable changed;

  // All guarded by mutex. The owner's record is set and cleared only with the GIL held, and a
  // cleared reference is released after the mutex.
  bool has_owner = false;
  std::string owner_key;
  PyRef owner_record;
  std::optional<int64_t> owner_client_txn;  // the driver's txnNumber, when it gave one
  // Whether commands that carry only the owner's lsid are statements of the transaction: so
  // for one opened by the startTransaction command, or by a start that gave no txnNumber.
  bool owner_takes_unmarked = false;
  SteadyClock::time_point owner_expires;
  int owner_running = 0;  // commands of the owner in progress
  bool reserved = false;  // a start holds the gate between its wait and its registration
  int plain_running = 0;  // commands outside a transaction in progress
  // The waiters in their order of arrival: each takes the next number when it begins to wait.
  uint64_t next_arrival = 0;
  std::set<uint64_t> starts_waiting;  // the numbers of the starts waiting
  std::set<uint64_t> plain_waiting;   // the numbers of the commands outside a transaction waiting
  // The commands outside a transaction that have waited for an open transaction: they go before
  // the next start, whenever it arrived, so that transactions opened back to back (by one session
  // or many) cannot keep a write out for longer than one of them holds the gate.
  std::set<uint64_t> plain_first;
  // Counts the transactions registered as owner: a waiter's patience runs anew for each.
  uint64_t owner_generation = 0;
};

namespace admission {

// ---- the gates and their parameters (gate_state.cc) -------------------------------------------

// The gate of the context's local client; empty when the client is not a TarnLocalClient (no
// slot to guard).
std::shared_ptr<TransactionGate> gate_of(PyObject* ctx);

// How long a command may wait for another session's open transaction. A wait holds its
// connection's thread and the caller's client, so it is bounded even when the parameter asks for
// no bound.
std::chrono::milliseconds wait_patience(PyObject* ctx);

SteadyClock::time_point lifetime_end(PyObject* ctx);

// ---- gate state (mutex held) (gate_state.cc) --------------------------------------------------

bool owner_active(const TransactionGate& g);

// Forgets an owner whose transaction ended; its record goes to `garbage`.
void settle(TransactionGate& g, std::vector<PyRef>& garbage);

// Aborts a transaction nobody will end: its lifetime ran out, or its client left (GIL held, gate
// mutex not held); a failure is dropped: the slot is emptied by the abort whatever its outcome.
void abort_expired(PyRef record);

// Waits for the caller's turn: exclusive (a transaction start, which then holds `reserved`) or
// shared (a command outside a transaction, counted in `plain_running`), in order of arrival
// (check_turn), a start stepping back behind later arrivals every STEP_BACK while commands run,
// and a command that has waited for an open transaction going before every start (plain_first).
// `patience` bounds the whole wait of a start, and the wait of a command outside a transaction
// for each open transaction it meets, from the time it meets it: the caller gives up when one
// transaction holds the gate longer than that. The rest of such a command's wait (the starts
// ahead, which get in or step back, a start that has not registered its transaction yet) ends by
// itself. False when the caller gives up or its client is gone (running_command.h): the command
// is then refused at once.
bool wait_turn(TransactionGate& g, bool exclusive, std::chrono::milliseconds patience);

void release_reservation(TransactionGate& g);

// Registers `record` as the owner of the gate (the caller holds the reservation).
void register_owner(TransactionGate& g, std::string key, PyRef record,
                    std::optional<int64_t> client_txn, bool takes_unmarked,
                    SteadyClock::time_point expires, int running);

struct OpenTxn {
  PyRef record;                   // empty when the session owns no open transaction
  std::optional<int64_t> number;  // the driver's txnNumber of it, when it gave one
};

// The open transaction of the gate when `key` owns it (mutex not held).
OpenTxn open_transaction(TransactionGate& g, const std::string& key);

PyRef owner_record_for(TransactionGate& g, const std::string& key);

// ---- refusals (gate_refusals.cc) --------------------------------------------------------------

PyObject* write_conflict();

PyObject* no_such_transaction(const std::string& message);

PyObject* not_the_open_transaction(int64_t number, int64_t open);

// A command of a session that is not a statement of the session's open transaction.
PyObject* outside_the_open_transaction(std::optional<int64_t> open);

// ---- the session's transaction numbers (transaction_gate.cc) ----------------------------------

// The session registry of the context, or an empty reference.
PyRef registry_of(PyObject* ctx);

}  // namespace admission
}  // namespace nimbat::py
