// Wire transactions: the SessionTransaction record of one transaction, and a connection's
// session-transaction map (the transaction methods of ConnectionContext).
//
// The storage side is the host package's TransactionSession (nimbat.storage.transaction), which
// opens, commits and aborts the local client's single transaction slot; the record tracks the
// state and guards the order of calls. Records are only replaced in the map, never removed: a
// committed or aborted record stays until the next start on the same session key.
//
// Everything here needs the GIL. A record's state is also readable without it
// (session_transaction_state), so that a thread waiting for a transaction to end can look.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bindings/kit/kit.h"
#include "bindings/transaction_state.h"
#include "bindings/wire/base/service_objects.h"

namespace nimbat::py {

PyTypeObject* session_transaction_type();

// Whether `obj` is a SessionTransaction; false with no exception when the type cannot be built.
bool is_session_transaction(PyObject* obj);

// The state of a record (any thread; no GIL needed while the caller holds a reference).
TxnState session_transaction_state(PyObject* txn);
// When the record was made (monotonic clock).
SteadyClock::time_point session_transaction_started(PyObject* txn);

// commit() (rollback()) on the record's host session when ACTIVE, then COMMITTED (ABORTED);
// TransactionError "No transaction in progress" in any other state. A record is ended by one
// call at a time: a second one waits (GIL released) for the first and then finds the record
// over. A failing host call leaves the record ACTIVE, unless the host session reports that it
// finished anyway (its `active` is false: the client's slot was emptied, the writes are gone),
// which makes the record ABORTED.
//
// An end is all or nothing for the statements of the transaction: from its start no statement
// enters (session_transaction_enter_statement), and it goes ahead only once the running ones
// have left, waiting for them with the GIL released (running_command.h), for a
// minute at most and no longer than its own client or the server stays. Past that, the rollback
// goes ahead all the same and the commit rolls back instead (TransactionError, the transaction
// aborted): the statements still running are refused their remaining calls
// (set_transaction_statement), so none of their writes lands outside the transaction.
FallibleVoid session_transaction_commit(PyObject* txn);
FallibleVoid session_transaction_rollback(PyObject* txn);

// A statement of the record's transaction starts in the command running on the calling thread
// (its operation context): false when the record is not ACTIVE, an end of it has begun, or no
// command runs (the statement must be refused). Until the matching leave, the thread's calls of
// the local client take part in the transaction or are refused, and
// current_statement_transaction() gives the record. One statement per command at a time.
bool session_transaction_enter_statement(PyObject* txn);
// The statement of the calling thread ends (also when it ended its own transaction meanwhile).
void session_transaction_leave_statement(PyObject* txn);
// The record whose statement the command running on the calling thread runs (borrowed), or
// nullptr.
PyObject* current_statement_transaction();

// The driver's number for the transaction (its `txnNumber`), when the transaction was started
// with one; the server's own `txn_number` is unrelated. Needs the GIL.
std::optional<int64_t> session_transaction_client_number(PyObject* txn);
void set_session_transaction_client_number(PyObject* txn, std::optional<int64_t> number);

// The ConnectionContext operations, lsid being any Python value (None gives the key "None").
Fallible<PyRef> context_start_transaction(PyObject* ctx, PyObject* lsid);
// The ACTIVE record of the session, else an empty reference.
Fallible<PyRef> context_get_transaction(PyObject* ctx, PyObject* lsid);
// The record stored for the session in whatever state, else an empty reference.
Fallible<PyRef> context_transaction_record(PyObject* ctx, PyObject* lsid);
FallibleVoid context_commit_transaction(PyObject* ctx, PyObject* lsid);
FallibleVoid context_abort_transaction(PyObject* ctx, PyObject* lsid);
// Aborts every ACTIVE record of the context (a connection that ends leaves nothing open);
// failures are dropped. Returns how many were aborted.
int context_abort_all_transactions(PyObject* ctx);
struct ContextData;
// The same on the context's state (for its destruction); a pending exception is kept.
int abort_active_records(ContextData& data);

// What a session remembers of the driver's transaction numbers. It lives in the session's entry
// of the session registry (session_history.cc), so it is bounded by the registry's size and
// lasts as long as the session. A registry that is not the native one, or that holds no entry
// for the session, remembers nothing. Need the GIL; raise nothing.
struct SessionTxnNumbers {
  std::optional<int64_t> newest;     // the highest txnNumber of a command admitted for it
  std::optional<int64_t> committed;  // the txnNumber of its last committed transaction
};
SessionTxnNumbers session_txn_numbers(PyObject* registry, const std::string& key);
void note_session_txn_number(PyObject* registry, const std::string& key, int64_t number);
void note_session_commit(PyObject* registry, const std::string& key, int64_t number);
// The session's latest transaction, by its state (shared with its record).
void note_session_transaction(PyObject* registry, const std::string& key,
                              std::shared_ptr<const std::atomic<uint8_t>> state);

// Python methods of ConnectionContext.
PyObject* context_start_transaction_method(PyObject* self, Args& args);   // (lsid)
PyObject* context_get_transaction_method(PyObject* self, Args& args);     // (lsid)
PyObject* context_commit_transaction_method(PyObject* self, Args& args);  // (lsid)
PyObject* context_abort_transaction_method(PyObject* self, Args& args);   // (lsid)

// Module functions.
PyObject* commit_active_transaction_body(PyObject* module, Args& args);  // (_local_client, txn)
PyObject* abort_active_transaction_body(PyObject* module, Args& args);   // (txn)

// Transactions that end outside a command (a connection's context closing with transactions
// open) leave waiters for them to their next look; the listener (the transaction gate's, set once
// it has gates) wakes them at once. transactions_ended() calls it, if set.
void set_transactions_ended_listener(void (*listener)());
void transactions_ended();

}  // namespace nimbat::py
