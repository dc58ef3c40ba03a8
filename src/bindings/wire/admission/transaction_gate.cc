#include "bindings/wire/admission/transaction_gate.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/wire/admission/gate_internal.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/base/running_command.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/durable_sessions.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/retryable_writes.h"
#include "bindings/wire/sessions/session_key.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py::admission {

PyRef registry_of(PyObject* ctx) {
  auto registry = context_service(ctx, &ContextData::session_registry);
  if (!registry) {
    PyErr_Clear();
    return PyRef();
  }
  return std::move(*registry);
}

}  // namespace nimbat::py::admission

namespace nimbat::py {

using admission::abort_expired;
using admission::gate_of;
using admission::lifetime_end;
using admission::no_such_transaction;
using admission::not_the_open_transaction;
using admission::open_transaction;
using admission::OpenTxn;
using admission::outside_the_open_transaction;
using admission::owner_active;
using admission::owner_record_for;
using admission::register_owner;
using admission::registry_of;
using admission::release_reservation;
using admission::settle;
using admission::wait_patience;
using admission::wait_turn;
using admission::write_conflict;

namespace {

using Role = GateTicket::Role;

constexpr const char* kAlreadyInProgress = "Transaction already in progress on this session";
constexpr const char* kNoTransaction = "No transaction in progress";
constexpr const char* kLifetimeOver =
    "Transaction aborted: it ran longer than transactionLifetimeLimitSeconds";
constexpr const char* kEnding = "Transaction is being committed or aborted";

bool pipeline_writes(PyObject* command) {
  PyObject* pipeline = PyDict_GetItemString(command, "pipeline");
  // A pipeline that is no list is refused by the handler, before it reads anything.
  if (pipeline == nullptr || !PyList_Check(pipeline)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pipeline); ++i) {
    PyObject* stage = PyList_GET_ITEM(pipeline, i);
    if (!PyDict_Check(stage)) continue;
    if (PyDict_GetItemString(stage, "$out") != nullptr ||
        PyDict_GetItemString(stage, "$merge") != nullptr) {
      return true;
    }
  }
  return false;
}

// A command the table marks as only reading (an aggregate only while its pipeline writes nowhere):
// outside a transaction it passes at once and reads the last committed state.
bool only_reads(const wire::CommandSpec* spec, std::string_view name, PyObject* command) {
  if (!wire::has_flag(spec, wire::READS_ONLY)) return false;
  return name != "aggregate" || !pipeline_writes(command);
}

GateEntry refuse(PyObject* reply) {
  GateEntry entry;
  entry.refusal = PyRef::steal(reply);
  return entry;
}

GateEntry admitted(Role role, std::shared_ptr<TransactionGate> gate) {
  GateEntry entry;
  entry.ticket.role = role;
  entry.ticket.gate = std::move(gate);
  return entry;
}

// A command of a transaction (autocommit false, or the owner's lsid) on a client without a gate:
// the context's own record decides.
Fallible<GateEntry> enter_without_gate(PyObject* ctx, const GenericArgs& f) {
  if (f.start_transaction) {
    PyRef record = NB_TRY(context_start_transaction(ctx, f.lsid.get()));
    set_session_transaction_client_number(record.get(), f.txn_number);
    return admitted(Role::FREE, nullptr);
  }
  if (f.marks_statement()) {
    PyRef record = NB_TRY(context_get_transaction(ctx, f.lsid.get()));
    if (!record) return refuse(no_such_transaction(kNoTransaction));
  }
  return admitted(Role::FREE, nullptr);
}

// ---- the session's transaction numbers ------------------------------------------------------

SessionTxnNumbers remembered(PyObject* ctx, const std::string& key) {
  PyRef registry = registry_of(ctx);
  return registry ? session_txn_numbers(registry.get(), key) : SessionTxnNumbers{};
}

// The newest txnNumber of the session: the one remembered, or that of its open transaction
// when newer.
std::optional<int64_t> newest_number(PyObject* ctx, const std::string& key,
                                     std::optional<int64_t> open) {
  std::optional<int64_t> newest = remembered(ctx, key).newest;
  if (open && (!newest || *newest < *open)) newest = open;
  return newest;
}

// A driver-style start: `startTransaction: true` on the first command of the transaction.
Fallible<GateEntry> enter_driver_start(PyObject* ctx, const std::shared_ptr<TransactionGate>& gate,
                                       const GenericArgs& f, const std::string& key) {
  TransactionGate& g = *gate;
  if (OpenTxn current = open_transaction(g, key); current.record) {
    // A newer transaction number abandons the session's older transaction.
    if (!f.txn_number || !current.number || *f.txn_number <= *current.number) {
      return refuse(no_such_transaction(kAlreadyInProgress));
    }
    abort_expired(std::move(current.record));
  }
  if (!wait_turn(g, true, wait_patience(ctx))) return refuse(write_conflict());
  auto record = context_start_transaction(ctx, f.lsid.get());
  if (!record) {
    PyRef error = take_pending_exception();
    release_reservation(g);
    return restore_exception(std::move(error));
  }
  // A record nobody else knows yet: its first statement always enters.
  GateEntry entry = admitted(Role::OWNER, gate);
  entry.ticket.statement = *record;
  session_transaction_enter_statement(record->get());
  register_owner(g, key, std::move(*record), f.txn_number, !f.txn_number, lifetime_end(ctx), 1);
  return entry;
}

// Whether a command of the owning session (fields `f`) is a statement of its open transaction;
// the caller holds the mutex and has checked the session. A driver marks every statement of its
// transaction with `autocommit: false`.
bool joins_owner(const TransactionGate& g, const GenericArgs& f) {
  const bool statement = f.marks_statement();
  return statement || (!f.txn_number && g.owner_takes_unmarked);
}

// Admits a statement of the owner's transaction (mutex held): refused when an end of the
// transaction has begun.
GateEntry admit_statement(const std::shared_ptr<TransactionGate>& gate) {
  TransactionGate& g = *gate;
  if (!session_transaction_enter_statement(g.owner_record.get())) {
    return refuse(no_such_transaction(kEnding));
  }
  ++g.owner_running;
  GateEntry entry = admitted(Role::OWNER, gate);
  entry.ticket.statement = g.owner_record;
  return entry;
}

// A command outside every transaction that only reads: it waits for nothing, and its calls take
// part in no transaction until it leaves the gate.
GateEntry admitted_read(const std::shared_ptr<TransactionGate>& gate) {
  set_reading_outside_transactions(true);
  return admitted(Role::READ, gate);
}

// A command of the session `key` (or of none) that is not a start, given what the gate knows;
// `reads` when it only reads.
Fallible<GateEntry> enter_session_command(PyObject* ctx,
                                          const std::shared_ptr<TransactionGate>& gate,
                                          const GenericArgs& f, const std::string& key,
                                          bool reads) {
  TransactionGate& g = *gate;
  const bool statement = f.marks_statement();
  if (f.lsid) {
    std::vector<PyRef> garbage;
    auto lock = lock_gil_safe(g.mutex);
    settle(g, garbage);
    if (owner_active(g) && g.owner_key == key) {
      const std::optional<int64_t> open = g.owner_client_txn;
      const bool joins = joins_owner(g, f);
      if (statement && f.txn_number && open && *f.txn_number != *open) {
        lock.unlock();
        return refuse(not_the_open_transaction(*f.txn_number, *open));
      }
      if (g.owner_running == 0 && g.owner_expires <= SteadyClock::now()) {
        PyRef expired = g.owner_record;
        lock.unlock();
        abort_expired(std::move(expired));
        gate_wake_all();
        if (joins) return refuse(no_such_transaction(kLifetimeOver));
        // Not a statement of the transaction that is gone: it runs as any other command.
      } else if (!joins) {
        lock.unlock();
        return refuse(outside_the_open_transaction(open));
      } else {
        GateEntry entry = admit_statement(gate);
        lock.unlock();
        return entry;
      }
    }
    if (lock.owns_lock()) lock.unlock();
    if (statement) {
      // A transaction the context holds but the gate does not know (started from Python).
      PyRef own = NB_TRY(context_get_transaction(ctx, f.lsid.get()));
      if (own) return admitted(Role::FREE, nullptr);
      return refuse(no_such_transaction(kNoTransaction));
    }
  }
  if (reads) return admitted_read(gate);
  if (!wait_turn(g, false, wait_patience(ctx))) return refuse(write_conflict());
  return admitted(Role::PLAIN, gate);
}

// The refusal of a getMore whose cursor (`cursor`, its transaction `txn`) belongs to an open
// transaction of which the command is no statement, else an empty reference. Without it the
// getMore would wait at the gate for the transaction to end, only to find the cursor gone with it.
// The handler checks again (cursor_outside_its_transaction) once the command runs.
PyRef foreign_cursor_refusal(TransactionGate& g, uint64_t cursor, PyObject* txn,
                             const GenericArgs& f, const std::string& key) {
  if (txn == nullptr || session_transaction_state(txn) != TxnState::ACTIVE) return PyRef();
  auto lock = lock_gil_safe(g.mutex);
  const bool statement =
      f.lsid && owner_active(g) && g.owner_key == key && g.owner_record.get() == txn &&
      joins_owner(g, f) &&
      (!f.txn_number || !g.owner_client_txn || *f.txn_number == *g.owner_client_txn);
  lock.unlock();
  if (statement) return PyRef();
  return PyRef::steal(cursor_outside_its_transaction_reply(cursor));
}

Fallible<GateEntry> admit(PyObject* ctx, const wire::CommandSpec* spec, std::string_view name,
                          PyObject* command, const GenericArgs& f,
                          const std::shared_ptr<TransactionGate>& gate, const std::string& key) {
  const bool explicit_start = name == "startTransaction";
  if (!gate) {
    if (!f.lsid || explicit_start) return admitted(Role::FREE, nullptr);
    return enter_without_gate(ctx, f);
  }
  if (explicit_start) {
    if (owner_record_for(*gate, key)) return refuse(no_such_transaction(kAlreadyInProgress));
    if (!wait_turn(*gate, true, wait_patience(ctx))) return refuse(write_conflict());
    GateEntry entry = admitted(Role::EXPLICIT_START, gate);
    entry.ticket.lsid = f.lsid;
    entry.ticket.client_txn = f.txn_number;
    return entry;
  }
  if (f.start_transaction) return enter_driver_start(ctx, gate, f, key);
  return enter_session_command(ctx, gate, f, key, only_reads(spec, name, command));
}

}  // namespace

Fallible<GateEntry> gate_enter(PyObject* ctx, const wire::CommandSpec* spec, std::string_view name,
                               PyObject* command, const GenericArgs& f, const GateCursor* cursor) {
  if (wire::has_flag(spec, wire::IN_ANY_TRANSACTION)) {
    const bool ends = name == "commitTransaction" || name == "abortTransaction";
    return admitted(Role::FREE, ends ? gate_of(ctx) : nullptr);
  }
  const bool explicit_start = name == "startTransaction";
  if (explicit_start && !f.lsid) return admitted(Role::FREE, nullptr);
  if (!explicit_start && !f.lsid && (f.start_transaction || (f.marks_statement()))) {
    return refuse(error_reply(wire::code::INVALID_OPTIONS, "a transaction requires lsid"));
  }
  if (f.start_transaction && f.autocommit.value_or(false)) {
    return refuse(error_reply(wire::code::INVALID_OPTIONS,
                              "autocommit must be false to start a transaction"));
  }

  std::shared_ptr<TransactionGate> gate = gate_of(ctx);
  std::string key;
  if (f.lsid) key = NB_TRY(session_key(f.lsid.get()));
  const bool numbered = f.lsid && f.txn_number.has_value();
  if (numbered) {
    NB_TRY(recall_session(ctx, key));
    const std::optional<int64_t> open =
        gate ? open_transaction(*gate, key).number : std::optional<int64_t>();
    const std::optional<int64_t> newest = newest_number(ctx, key, open);
    if (newest && *f.txn_number < *newest) {
      return refuse(transaction_too_old(*f.txn_number, *newest));
    }
  }
  if (gate && cursor != nullptr) {
    if (PyRef refusal = foreign_cursor_refusal(*gate, cursor->id, cursor->txn, f, key)) {
      GateEntry entry;
      entry.refusal = std::move(refusal);
      return entry;
    }
  }
  GateEntry entry = NB_TRY(admit(ctx, spec, name, command, f, gate, key));
  if (numbered && !entry.refusal) {
    if (PyRef registry = registry_of(ctx)) {
      note_session_txn_number(registry.get(), key, *f.txn_number);
      // A write outside a transaction claims its number only once admitted: a refusal above
      // leaves the number to the driver's retry.
      const bool statement = f.start_transaction || (f.marks_statement());
      if (!statement && wire::has_flag(spec, wire::RETRYABLE)) {
        auto answer = claim_retryable_write(registry.get(), name, command, f.db.get(), key,
                                            *f.txn_number, entry.ticket.write);
        if (!answer || *answer) {
          // The command does not run: it leaves the gate it entered.
          gate_leave(ctx, entry.ticket);
          if (!answer) return error_set();
          return refuse(answer->release());
        }
      }
    }
  }
  return entry;
}

void gate_leave(PyObject* ctx, GateTicket& ticket) {
  if (!ticket.gate) return;
  if (ticket.role == Role::READ) {
    set_reading_outside_transactions(false);
    ticket.gate.reset();
    return;
  }
  TransactionGate& g = *ticket.gate;
  PyObject* pending_type = nullptr;
  PyObject* pending_value = nullptr;
  PyObject* pending_tb = nullptr;
  PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
  // The statement leaves its transaction first: an end waiting for it may go ahead.
  if (ticket.statement) {
    session_transaction_leave_statement(ticket.statement.get());
    ticket.statement = PyRef();
  }
  if (ticket.role == Role::EXPLICIT_START) {
    auto record = context_get_transaction(ctx, ticket.lsid.get());
    auto key = session_key(ticket.lsid.get());
    const OperationContext* operation = current_operation();
    const bool stopped =
        operation != nullptr && operation->reason() != OperationContext::Reason::NONE;
    if (record && *record && (stopped || command_abandoned())) {
      // Its client left while it started, or it was stopped and is answered so: nobody will use
      // or end the transaction.
      abort_expired(std::move(*record));
      release_reservation(g);
    } else if (record && *record && key) {
      register_owner(g, std::move(*key), std::move(*record), ticket.client_txn, true,
                     lifetime_end(ctx), 0);
    } else {
      PyErr_Clear();
      release_reservation(g);
    }
  } else {
    std::vector<PyRef> garbage;
    auto lock = lock_gil_safe(g.mutex);
    if (ticket.role == Role::PLAIN) --g.plain_running;
    if (ticket.role == Role::OWNER) --g.owner_running;
    settle(g, garbage);
    g.changed.notify_all();
    lock.unlock();
  }
  PyErr_Restore(pending_type, pending_value, pending_tb);
  ticket.gate.reset();
}

}  // namespace nimbat::py
