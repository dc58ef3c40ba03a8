// The client's wire-transaction slot: begin, commit and abort.
//
// An open transaction holds no storage transaction and no storage lock: its writes wait in the
// buffer of its backend, and commit replays them in one storage write transaction with one durable
// commit (all or nothing). Commit and abort empty the slot whatever their outcome.
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "engine/error/error.h"

namespace nimbat::py {
namespace {

PyObject* storage_failure(engine::BackendError error) {
  raise(PyExc_RuntimeError, engine::DatabaseError(std::move(error)).to_string());
  return nullptr;
}

// Takes the open transaction out of the slot, leaving it empty.
std::optional<WireTransaction> take_transaction(WireTransactionSlot& slot) {
  std::optional<WireTransaction> taken = std::move(slot.open);
  slot.open.reset();
  return taken;
}

}  // namespace

PyObject* wire_txn_begin_body(PyObject* client) {
  ClientData& data = ClientObject::of(client)->data;
  if (!data.database) {
    raise(PyExc_RuntimeError, "client closed");
    return nullptr;
  }
  auto lock = lock_gil_safe(data.txn_slot->mutex);
  if (data.txn_slot->open) {
    raise(PyExc_RuntimeError, "transaction already in progress");
    return nullptr;
  }
  engine::TarnBackend backend(data.database->storage());
  if (auto begun = backend.begin_transaction(); !begun) {
    return storage_failure(std::move(begun).error());
  }
  data.txn_slot->open = WireTransaction{data.database->prefix(), std::move(backend)};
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
  // The commit waits on the file's sync: other threads run meanwhile (the slot stays locked, so
  // no call of this client reaches the transaction's backend).
  Status<engine::BackendError> committed;
  {
    GilRelease released;
    committed = txn->backend.commit_transaction();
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
