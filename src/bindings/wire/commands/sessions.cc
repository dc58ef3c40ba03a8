// Session and transaction commands: thin handlers over the connection's session registry and the
// context's transaction operations. The dispatcher registers or refreshes the session of every
// command carrying an `lsid` before these run, and keeps other sessions' commands out of an open
// transaction (transaction_gate.h).
#include "bindings/cached.h"
#include "bindings/wire/admission/transaction_gate.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/generic_args.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/durable_sessions.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/session_key.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py {
namespace {

constexpr int64_t SESSION_TIMEOUT_MINUTES = wire::LOGICAL_SESSION_TIMEOUT_MINUTES;

Fallible<PyRef> session_registry(PyObject* ctx) {
  return context_service(ctx, &ContextData::session_registry);
}

// The refusal of the first of `ids` that is no lsid a command could carry (generic_args.h), or an
// empty PyRef: a session ends or is refreshed only under the id its commands name it by.
Fallible<PyRef> ids_refusal(PyObject* ids) {
  PyRef listed = NB_TRY(checked(PySequence_List(ids)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(listed.get(), i));
    if (PyRef refusal = NB_TRY(lsid_refusal(item.get()))) return refusal;
  }
  return PyRef();
}

// CHECKED: the ids must be lsids, and of no other login's sessions (registries.h).
enum class Ids { CHECKED, AS_GIVEN };
enum class Rows { KEPT, FORGOTTEN };

// registry.<method>(the command's field named like the command, or [] when absent), the ids
// checked first when `check`; the sessions' rows in the data file go too when `rows` says so.
PyObject* pass_ids(PyObject* ctx, PyObject* command, const char* field, const char* method,
                   Ids check, Rows rows) {
  PyObject* value = PyDict_GetItemString(command, field);
  PyRef ids = value != nullptr ? PyRef::borrow(value) : NB_TRY_PY(checked(PyList_New(0)));
  PyRef registry = NB_TRY_PY(session_registry(ctx));
  if (check == Ids::CHECKED) {
    if (PyRef refusal = NB_TRY_PY(ids_refusal(ids.get()))) return refusal.release();
    PyRef foreign = NB_TRY_PY(sessions_of_another_login_refusal(registry.get(), ids.get()));
    if (foreign) return foreign.release();
  }
  NB_TRY_PY(checked(PyObject_CallMethod(registry.get(), method, "O", ids.get())));
  if (rows == Rows::FORGOTTEN) NB_TRY_PY(forget_durable_sessions(ctx, ids.get()));
  return ok_reply();
}

PyObject* requires_lsid(const char* command_name) {
  return error_reply(wire::code::INVALID_OPTIONS, std::string(command_name) + " requires lsid");
}

// The gate checks the command's txnNumber against the session's and finds the record to end
// (transaction_gate.h).
PyObject* end_transaction(PyObject* ctx, PyObject* command, const char* command_name, bool commit) {
  PyObject* lsid = NB_TRY_PY(command_lsid(command));
  if (lsid == nullptr) return requires_lsid(command_name);
  PyRef held = PyRef::borrow(lsid);
  const std::optional<int64_t> txn_number = NB_TRY_PY(generic_txn_number(command));
  PyRef refusal = NB_TRY_PY(gate_end_transaction(ctx, held.get(), txn_number, commit));
  return refusal ? refusal.release() : ok_reply();
}

}  // namespace

PyObject* handle_start_session(PyObject* ctx, PyObject*, PyObject*) {
  PyRef registry = NB_TRY_PY(session_registry(ctx));
  PyRef id = NB_TRY_PY(create_command_session(registry.get()));
  PyObject* binary = cached_bson_binary();
  if (binary == nullptr) return nullptr;
  PyRef bytes = NB_TRY_PY(checked(PyObject_GetAttrString(id.get(), "bytes")));
  PyRef uuid = NB_TRY_PY(checked(PyObject_CallFunction(binary, "Oi", bytes.get(), 4)));
  PyRef inner = NB_TRY_PY(checked(PyDict_New()));
  if (PyDict_SetItemString(inner.get(), "id", uuid.get()) < 0) return nullptr;
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "id", inner.release()) ||
      !put(reply.get(), "timeoutMinutes", new_int(SESSION_TIMEOUT_MINUTES)) ||
      !put(reply.get(), "ok", new_float(1.0))) {
    return nullptr;
  }
  return reply.release();
}

PyObject* handle_end_sessions(PyObject* ctx, PyObject* command, PyObject*) {
  return pass_ids(ctx, command, "endSessions", "end", Ids::CHECKED, Rows::FORGOTTEN);
}

PyObject* handle_refresh_sessions(PyObject* ctx, PyObject* command, PyObject*) {
  return pass_ids(ctx, command, "refreshSessions", "refresh", Ids::CHECKED, Rows::KEPT);
}

PyObject* handle_kill_sessions(PyObject* ctx, PyObject* command, PyObject*) {
  // killSessions names sessions by patterns ({lsid}, {uid}), not by lsids.
  return pass_ids(ctx, command, "killSessions", "kill", Ids::AS_GIVEN, Rows::FORGOTTEN);
}

PyObject* handle_kill_all_sessions(PyObject* ctx, PyObject*, PyObject*) {
  PyRef registry = NB_TRY_PY(session_registry(ctx));
  NB_TRY_PY(checked(PyObject_CallMethod(registry.get(), "expire_all", nullptr)));
  NB_TRY_PY(forget_all_durable_sessions(ctx));
  return ok_reply();
}

PyObject* handle_start_transaction(PyObject* ctx, PyObject* command, PyObject*) {
  PyObject* lsid = NB_TRY_PY(command_lsid(command));
  if (lsid == nullptr) return requires_lsid("startTransaction");
  PyRef held = PyRef::borrow(lsid);
  NB_TRY_PY(context_start_transaction(ctx, held.get()));
  return ok_reply();
}

PyObject* handle_commit_transaction(PyObject* ctx, PyObject* command, PyObject*) {
  return end_transaction(ctx, command, "commitTransaction", true);
}

PyObject* handle_abort_transaction(PyObject* ctx, PyObject* command, PyObject*) {
  return end_transaction(ctx, command, "abortTransaction", false);
}

}  // namespace nimbat::py
