#include <memory>
#include <optional>
#include <string>

#include "bindings/client/session_records.h"
#include "bindings/wire/admission/gate_internal.h"
#include "bindings/wire/admission/transaction_gate.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/durable_sessions.h"
#include "bindings/wire/sessions/retryable_writes.h"
#include "bindings/wire/sessions/session_key.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py {

using admission::gate_of;
using admission::not_the_open_transaction;
using admission::owner_record_for;
using admission::registry_of;

Fallible<PyRef> gate_record_elsewhere(PyObject* ctx, PyObject* lsid) {
  std::shared_ptr<TransactionGate> gate = gate_of(ctx);
  if (!gate) return PyRef();
  PyRef own = NB_TRY(context_get_transaction(ctx, lsid));
  if (own) return PyRef();
  const std::string key = NB_TRY(session_key(lsid));
  return owner_record_for(*gate, key);
}

Fallible<PyRef> gate_end_transaction(PyObject* ctx, PyObject* lsid,
                                     std::optional<int64_t> txn_number, bool commit) {
  const std::string key = NB_TRY(session_key(lsid));
  // The record to end: the context's own ACTIVE one, else the one the gate knows for the session
  // (a driver's pool hands out any idle connection, so the transaction may have been started
  // over another connection of the same client).
  PyRef record = NB_TRY(context_get_transaction(ctx, lsid));
  if (!record) {
    if (std::shared_ptr<TransactionGate> gate = gate_of(ctx)) record = owner_record_for(*gate, key);
  }
  const std::optional<int64_t> open =
      record ? session_transaction_client_number(record.get()) : std::nullopt;
  PyRef registry = registry_of(ctx);
  if (txn_number) {
    NB_TRY(recall_session(ctx, key));
    const SessionTxnNumbers numbers =
        registry ? session_txn_numbers(registry.get(), key) : SessionTxnNumbers{};
    std::optional<int64_t> newest = numbers.newest;
    if (open && (!newest || *newest < *open)) newest = open;
    if (newest && *txn_number < *newest) {
      return checked(transaction_too_old(*txn_number, *newest));
    }
    if (open && *txn_number != *open) {
      return checked(not_the_open_transaction(*txn_number, *open));
    }
    if (!record && commit) {
      // A commit retried after its reply was lost: the transaction committed, and the driver
      // must hear so (else it reports a committed transaction as failed).
      if (numbers.committed == txn_number) return PyRef();
      PyRef stored = NB_TRY(context_transaction_record(ctx, lsid));
      if (stored && session_transaction_state(stored.get()) == TxnState::COMMITTED &&
          session_transaction_client_number(stored.get()) == txn_number) {
        return PyRef();
      }
    }
  }
  if (!record) {
    // The context's stored record, in whatever state, decides ("No transaction in progress").
    if (commit) {
      NB_TRY(context_commit_transaction(ctx, lsid));
    } else {
      NB_TRY(context_abort_transaction(ctx, lsid));
    }
    return PyRef();
  }
  // The commit carries the session's row (session_records.h), so that a commit retried after a
  // crash finds the transaction committed.
  const std::optional<int64_t> number = open ? open : txn_number;
  std::optional<TransactionCommitRecord> durable;
  if (commit && number) {
    durable.emplace(session_row_key(key), *number,
                    session_timeout_seconds(registry ? registry.get() : Py_None));
  }
  auto ended = commit ? session_transaction_commit(record.get())
                      : session_transaction_rollback(record.get());
  durable.reset();
  if (!ended) {
    // This commit waited for another one of the same transaction (a retry that overtook the
    // reply of the first): it answers as the first did.
    const bool committed_meanwhile =
        commit && txn_number && session_transaction_state(record.get()) == TxnState::COMMITTED;
    if (!committed_meanwhile) return error_set();
    PyErr_Clear();
  }
  if (commit && number && registry) note_session_commit(registry.get(), key, *number);
  return PyRef();
}

}  // namespace nimbat::py
