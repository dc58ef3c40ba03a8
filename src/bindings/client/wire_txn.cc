// The client's wire-transaction slot: begin, commit and abort.
//
// An open transaction holds no storage transaction and no storage lock: its writes wait in the
// buffer of its backend, and commit replays them in one storage write transaction with one durable
// commit (all or nothing). Commit and abort empty the slot whatever their outcome.
#include <algorithm>
#include <chrono>
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/session_records.h"
#include "engine/error/error.h"

namespace nimbat::py {
namespace {

PyObject* storage_failure(engine::BackendError error) {
  raise(PyExc_RuntimeError, engine::DatabaseError(std::move(error)).to_string());
  return nullptr;
}

// Takes the open transaction out of the slot, leaving it empty, and wakes the callers waiting for
// it to end (they get the slot once the caller lets it go).
std::optional<WireTransaction> take_transaction(WireTransactionSlot& slot) {
  std::optional<WireTransaction> taken = std::move(slot.open);
  slot.open.reset();
  slot.has_open = false;
  slot.ended.notify_all();
  return taken;
}

// The wire command the calling thread runs, if any.
struct WireCommandState {
  bool active = false;
  PyObject* param_store = nullptr;  // borrowed from the server for the command's run
  bool transaction_statement = false;
  bool reading_outside = false;
};
thread_local WireCommandState t_wire_command;

// What callers outside a wire session wait for its transaction by default, and at most: the bounds
// the transaction gate puts on the waits of other sessions' commands.
constexpr int64_t DEFAULT_OTHERS_WAIT_MILLIS = 5000;
constexpr int64_t MAX_OTHERS_WAIT_MILLIS = 60000;

// The server's maxTransactionLockRequestTimeoutMillis as the gate reads it: a missing, float or
// non-integer value gives the default. Python runs here, so no native mutex may be held.
std::chrono::milliseconds others_wait() {
  int64_t millis = DEFAULT_OTHERS_WAIT_MILLIS;
  if (PyObject* store = t_wire_command.param_store) {
    PyRef value = PyRef::steal(
        PyObject_CallMethod(store, "get", "s", "maxTransactionLockRequestTimeoutMillis"));
    if (value && PyLong_Check(value.get())) {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
      if (overflow != 0) {
        millis = overflow > 0 ? MAX_OTHERS_WAIT_MILLIS : 0;
      } else if (n != -1 || !PyErr_Occurred()) {
        millis = n;
      }
    }
    PyErr_Clear();
  }
  return std::chrono::milliseconds(std::clamp<int64_t>(millis, 0, MAX_OTHERS_WAIT_MILLIS));
}

}  // namespace

WireCommandMark::WireCommandMark(PyObject* param_store)
    : previous_active_(t_wire_command.active), previous_store_(t_wire_command.param_store) {
  t_wire_command = {true, param_store};
}

WireCommandMark::~WireCommandMark() {
  t_wire_command.active = previous_active_;
  t_wire_command.param_store = previous_store_;
}

bool on_wire_command_thread() { return t_wire_command.active; }

std::chrono::milliseconds wire_command_wait() { return others_wait(); }

void set_transaction_statement(bool marked) {
  // Only a wire command's calls take part in its session's transaction: only they are marked.
  t_wire_command.transaction_statement = marked && t_wire_command.active;
}

bool in_transaction_statement() { return t_wire_command.transaction_statement; }

void set_reading_outside_transactions(bool marked) {
  t_wire_command.reading_outside = marked && t_wire_command.active;
}

bool reading_outside_transactions() { return t_wire_command.reading_outside; }

PyObject* wire_txn_begin_body(PyObject* client) {
  ClientData& data = ClientObject::of(client)->data;
  if (!data.database) {
    raise(PyExc_RuntimeError, "client closed");
    return nullptr;
  }
  const bool for_wire_session = on_wire_command_thread();
  const std::chrono::milliseconds wait =
      for_wire_session ? others_wait() : std::chrono::milliseconds(0);
  auto lock = lock_gil_safe(data.txn_slot->mutex);
  if (data.txn_slot->open) {
    raise(PyExc_RuntimeError, "transaction already in progress");
    return nullptr;
  }
  engine::TarnBackend backend(data.database->storage());
  if (auto begun = backend.begin_transaction(); !begun) {
    return storage_failure(std::move(begun).error());
  }
  data.txn_slot->open = WireTransaction{std::move(backend), for_wire_session, wait};
  data.txn_slot->has_open = true;
  return none();
}

PyObject* wire_txn_commit_body(PyObject* client) {
  ClientData& data = ClientObject::of(client)->data;
  auto lock = lock_gil_safe(data.txn_slot->mutex);
  std::optional<WireTransaction> txn = take_transaction(*data.txn_slot);
  if (!txn) {
    raise(PyExc_RuntimeError, "no transaction in progress");
    return nullptr;
  }
  // The commit runs without the GIL and with the slot locked, so that no call of this client
  // reaches the transaction's backend; the slot is let go once the commit is written, before its
  // sync, which the client's next writes share. A wire session's commit carries the session's row
  // (session_records.h).
  Status<engine::BackendError> committed;
  {
    GilRelease released;
    tarn::DeferredSync deferred;
    committed = add_transaction_commit_record(txn->backend);
    if (committed) {
      committed = txn->backend.commit_transaction();
    } else {
      (void)txn->backend.abort_transaction();
    }
    lock.unlock();
    if (auto synced = deferred.wait(); !synced && committed) {
      committed = fail(engine::backend_error_from_storage_error(synced.error()));
    }
  }
  if (!committed) {
    return storage_failure(std::move(committed).error());
  }
  return none();
}

PyObject* wire_txn_abort_body(PyObject* client) {
  ClientData& data = ClientObject::of(client)->data;
  auto lock = lock_gil_safe(data.txn_slot->mutex);
  std::optional<WireTransaction> txn = take_transaction(*data.txn_slot);
  if (!txn) {
    raise(PyExc_RuntimeError, "no transaction in progress");
    return nullptr;
  }
  if (auto aborted = txn->backend.abort_transaction(); !aborted) {
    return storage_failure(std::move(aborted).error());
  }
  return none();
}

PyObject* tarn_local_client_wire_txn_begin(PyObject* self, Args&) {
  SharedBorrow borrow(ClientObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_opening_process(ClientObject::of(self)->data.database.get()));
  return wire_txn_begin_body(self);
}

PyObject* tarn_local_client_wire_txn_commit(PyObject* self, Args&) {
  SharedBorrow borrow(ClientObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_opening_process(ClientObject::of(self)->data.database.get()));
  return wire_txn_commit_body(self);
}

PyObject* tarn_local_client_wire_txn_abort(PyObject* self, Args&) {
  SharedBorrow borrow(ClientObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_opening_process(ClientObject::of(self)->data.database.get()));
  return wire_txn_abort_body(self);
}

}  // namespace nimbat::py
