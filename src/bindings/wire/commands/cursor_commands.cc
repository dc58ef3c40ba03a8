// The cursor commands getMore and killCursors.
//
// getMore continues any cursor of the registry; change-stream cursors (tailable) go through the
// registry's waiting getMore, which polls its stream with the GIL released between polls.
#include <optional>
#include <string>

#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/crud_support.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/queries.h"
#include "bindings/wire/commands/request_checks.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "engine/error/error.h"

namespace nimbat::py {
namespace {

// getMore's own fields, read and checked before any cursor is looked at. maxTimeMS, a generic
// argument whose refusal the dispatcher answers, is read only for a cursor that waits.
struct GetMoreRequest {
  int64_t cursor_id = 0;
  std::string ns;  // "<$db>.<collection>" as asked: the cursor's own must be the same
  std::optional<int64_t> batch_size;  // nullopt (absent, None or 0): the cursor's own
};

Fallible<GetMoreRequest> read_get_more(PyObject* command) {
  GetMoreRequest get_more;
  PyObject* id = NB_TRY(command_field(command, "getMore"));
  if (id == nullptr) return raise(PyExc_ValueError, "missing required field 'getMore'");
  if (!PyLong_Check(id) || PyBool_Check(id)) {
    return refuse("TypeMismatch",
                  "getMore.getMore must be a cursor id (a long), not " + wire_type_name(id));
  }
  get_more.cursor_id = NB_TRY(to_i64(id));
  PyObject* collection = NB_TRY(command_field(command, "collection"));
  if (collection != nullptr && !PyUnicode_Check(collection)) {
    return refuse("TypeMismatch",
                  "getMore.collection must be a string, not " + wire_type_name(collection));
  }
  const std::string coll_name =
      collection != nullptr ? std::string(NB_TRY(to_str(collection))) : std::string();
  get_more.ns = NB_TRY(command_db(command)) + "." + coll_name;
  get_more.batch_size = NB_TRY(optional_non_negative(command, "batchSize", "getMore"));
  if (get_more.batch_size == 0) get_more.batch_size.reset();
  return get_more;
}

// The reply to a getMore whose cursor's source failed (the pending exception). A source that
// cannot go on because its collection or index was dropped, renamed or made again since the last
// batch is QueryPlanKilled, and its cursor is gone; any other failure is passed on.
Fallible<PyRef> plan_killed_reply(PyObject* registry, int64_t id) {
  PyRef failure = take_pending_exception();
  if (!failure) return error_set();
  if (PyErr_GivenExceptionMatches(failure.get(), PyExc_RuntimeError)) {
    PyRef text = NB_TRY(checked(PyObject_Str(failure.get())));
    const std::string_view message = NB_TRY(to_str(text.get()));
    if (message.starts_with(engine::PLAN_KILLED_PREFIX)) {
      PyRef ids = NB_TRY(checked(Py_BuildValue("[L]", static_cast<long long>(id))));
      NB_TRY(checked(PyObject_CallMethod(registry, "kill", "O", ids.get())));
      return checked(error_reply(wire::code::QUERY_PLAN_KILLED, message));
    }
  }
  return restore_exception(std::move(failure));
}

}  // namespace

PyObject* handle_get_more(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  inc_opcounter("getmore");
  const GetMoreRequest request = NB_TRY_PY(read_get_more(command));
  const int64_t id = request.cursor_id;
  const std::string& asked = request.ns;
  PyRef registry = NB_TRY_PY(context_cursor_registry(ctx));
  // A cursor is continued only under the namespace it was opened on (the one its replies give,
  // which drivers send back), and one asked for under another is left as it is.
  const std::optional<std::string> own =
      cursor_namespace(registry.get(), static_cast<uint64_t>(id));
  if (own && *own != asked) {
    return error_reply(wire::code::UNAUTHORIZED,
                       "Requested getMore on namespace '" + asked +
                           "', but cursor belongs to a different namespace " + *own);
  }
  if (cursor_of_another_login(registry.get(), static_cast<uint64_t>(id))) {
    return cursor_of_another_login_reply(static_cast<uint64_t>(id));
  }
  // A cursor of a transaction holds its uncommitted writes: only the transaction's own statements
  // continue it (and once the transaction has ended it is gone).
  if (cursor_outside_its_transaction(registry.get(), static_cast<uint64_t>(id))) {
    return cursor_outside_its_transaction_reply(static_cast<uint64_t>(id));
  }

  PyRef tailable = NB_TRY_PY(
      checked(PyObject_CallMethod(registry.get(), "is_tailable", "L", static_cast<long long>(id))));
  // Without a batchSize a batch takes as many documents as fit a reply (the registry's byte cap
  // cuts it), which is what drivers expect of the server: a find's first batch alone keeps the
  // find's size. A change stream's batches keep the stream's own size.
  std::optional<int64_t> size = request.batch_size;
  if (!size && tailable.get() != Py_True) size = INT64_MAX;
  PyRef batch_size = size ? NB_TRY_PY(checked(new_int(*size))) : PyRef::borrow(Py_None);
  PyRef answered;
  if (tailable.get() == Py_True) {
    const int64_t max_await =
        NB_TRY_PY(optional_non_negative(command, "maxTimeMS", "getMore")).value_or(1000);
    answered = NB_TRY_PY(checked(PyObject_CallMethod(
        registry.get(), "get_more_change_stream", "LOL", static_cast<long long>(id),
        batch_size.get(), static_cast<long long>(max_await))));
  } else {
    answered = PyRef::steal(PyObject_CallMethod(registry.get(), "get_more", "LO",
                                                static_cast<long long>(id), batch_size.get()));
    if (!answered) return NB_TRY_PY(plan_killed_reply(registry.get(), id)).release();
  }
  RegistryAnswer answer = NB_TRY_PY(registry_answer(answered.get()));
  if (!answer.id) {
    return error_reply_for_code_name("CursorNotFound",
                                     "cursor id " + std::to_string(id) + " not found");
  }
  return NB_TRY_PY(cursor_reply(*answer.id, asked, answer.batch.get(), "nextBatch",
                                answer.position.get()))
      .release();
}

PyObject* handle_kill_cursors(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  PyRef requested = NB_TRY_PY(optional_entry(command, "cursors"));
  if (!requested || !PyList_Check(requested.get())) {
    requested = NB_TRY_PY(checked(PyList_New(0)));
  }
  // A snapshot: converting an entry may run Python code.
  requested = NB_TRY_PY(checked(PyList_GetSlice(requested.get(), 0, PY_SSIZE_T_MAX)));
  const Py_ssize_t n = PyList_GET_SIZE(requested.get());
  PyRef ids = NB_TRY_PY(checked(PyList_New(n)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int64_t id = NB_TRY_PY(to_i64(PyList_GET_ITEM(requested.get(), i)));
    PyObject* id_obj = new_int(id);
    if (id_obj == nullptr) return nullptr;
    PyList_SET_ITEM(ids.get(), i, id_obj);
  }
  PyRef registry = NB_TRY_PY(context_cursor_registry(ctx));
  // Another user's cursor refuses the whole command, before any cursor of it is killed.
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int64_t id = NB_TRY_PY(to_i64(PyList_GET_ITEM(ids.get(), i)));
    if (cursor_of_another_login(registry.get(), static_cast<uint64_t>(id))) {
      return cursor_of_another_login_reply(static_cast<uint64_t>(id));
    }
  }
  PyRef killed = NB_TRY_PY(checked(PyObject_CallMethod(registry.get(), "kill", "O", ids.get())));
  PyRef not_found = NB_TRY_PY(checked(PyList_New(0)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int present = PySequence_Contains(killed.get(), PyList_GET_ITEM(ids.get(), i));
    if (present < 0) return nullptr;
    if (present == 0 && PyList_Append(not_found.get(), PyList_GET_ITEM(requested.get(), i)) < 0) {
      return nullptr;
    }
  }
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "cursorsKilled", killed.release()) ||
      !put(reply.get(), "cursorsNotFound", not_found.release()) ||
      !put(reply.get(), "cursorsAlive", PyList_New(0)) ||
      !put(reply.get(), "cursorsUnknown", PyList_New(0)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return nullptr;
  }
  return reply.release();
}

}  // namespace nimbat::py
