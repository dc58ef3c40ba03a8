// Diagnostic commands: explain, killOp, profile / setProfilingLevel, currentOp, connectionStatus,
// the profiler reader registered as "system.profile", and top. They read the connection's
// operation tracker, profiler and top statistics through their Python methods and attributes.
// Malformed optional fields select a fallback or a default; they never raise.
#include <optional>
#include <string>

#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/generic_args.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/command_support.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/queries.h"
#include "bindings/wire/commands/request_checks.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {
namespace {

// The text of a str, nothing for any other value.
std::optional<std::string> extract_opt_string(PyObject* value) {
  if (value == nullptr || !PyUnicode_Check(value)) return std::nullopt;
  const char* text = PyUnicode_AsUTF8(value);
  // The conversion fails for a str with no UTF-8 form, such as one holding a lone surrogate. The
  // exception is cleared because callers treat nullopt as an absent value and carry on, which they
  // must not do with an error pending.
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text);
}

// Builds {key: value, "ok": 1.0}. The caller gives up its reference to `value`, hence the
// release() at the call sites.
PyObject* ok_with(const char* key, PyObject* value) {
  PyRef reply = PyRef::steal(PyDict_New());
  if (!reply || !put(reply.get(), key, value) || !put(reply.get(), "ok", new_float(1.0))) {
    return nullptr;
  }
  return reply.release();
}

// The reply when there is nothing to plan: {"queryPlanner": {"winningPlan": {"stage": "UNKNOWN"}},
// "ok": 1.0}. It is a success, so a client asking about an unsupported command gets a plan without
// content rather than an error.
PyObject* explain_fallback() {
  PyRef stage = PyRef::steal(PyDict_New());
  if (!stage || !put(stage.get(), "stage", new_str("UNKNOWN"))) return nullptr;
  PyRef planner = PyRef::steal(PyDict_New());
  if (!planner || !put(planner.get(), "winningPlan", stage.release())) return nullptr;
  return ok_with("queryPlanner", planner.release());
}

// A command field converted by `convert`, or nullopt when absent or not convertible.
template <class T>
std::optional<T> optional_number(PyObject* command, const char* key,
                                 Fallible<T> (*convert)(PyObject*)) {
  PyObject* value = PyDict_GetItemString(command, key);
  if (value == nullptr) return std::nullopt;
  auto converted = convert(value);
  // A failed conversion leaves a Python exception pending. Left there, it would surface in a later
  // call or beside a successful reply.
  if (!converted) {
    PyErr_Clear();
    return std::nullopt;
  }
  return *converted;
}

}  // namespace

// Explains a find or an aggregate. Any other inner command has neither field, so `target` is null
// and the fallback answers; {aggregate: 1} ends there too, since its target is not a string. An
// aggregate is handed to its own handler, while a find is checked here and planned by the
// collection.
PyObject* handle_explain(PyObject* ctx, PyObject* command, PyObject*) {
  PyObject* inner = PyDict_GetItemString(command, "explain");
  if (inner == nullptr || !PyDict_Check(inner)) return explain_fallback();
  // `inner` is borrowed from `command`; this reference keeps it alive through the calls below,
  // which may run Python code.
  PyRef held = PyRef::borrow(inner);
  const std::string db = NB_TRY_PY(command_db(command));
  const bool is_find = PyDict_GetItemString(inner, "find") != nullptr;
  PyObject* target = PyDict_GetItemString(inner, is_find ? "find" : "aggregate");
  const std::optional<std::string> coll_name = extract_opt_string(target);
  if (!coll_name || coll_name->empty()) return explain_fallback();
  // The command explained is checked as it would be when sent itself: a plan of a command that
  // would be refused (for a collation, `let`, a malformed filter) describes a run that never
  // happens.
  PyRef explained = NB_TRY_PY(checked(PyDict_Copy(held.get())));
  // The database is the outer command's and replaces any `$db` the inner one carries. It goes into
  // the copy, as `explain` does below, so the caller's document stays unchanged.
  if (!put(explained.get(), "$db", new_str(db))) return nullptr;
  const GenericArgs args = NB_TRY_PY(parse_generic_args(explained.get()));
  NB_TRY_PY(refuse_unapplied_options(explained.get(), args));
  if (!is_find) {
    if (PyDict_SetItemString(explained.get(), "explain", Py_True) < 0) return nullptr;
    return handle_aggregate(ctx, explained.get(), nullptr);
  }
  NB_TRY_PY(check_find_command(ctx, explained.get()));
  PyRef collection = NB_TRY_PY(context_get_collection(ctx, db, *coll_name));
  // An absent or None filter becomes an empty one, which selects every document. The filter is the
  // one field of the find that is passed to the collection's explain.
  PyObject* filter = PyDict_GetItemString(inner, "filter");
  PyRef filter_ref = filter != nullptr && filter != Py_None ? PyRef::borrow(filter)
                                                            : NB_TRY_PY(checked(PyDict_New()));
  PyRef plan =
      NB_TRY_PY(checked(PyObject_CallMethod(collection.get(), "explain", "O", filter_ref.get())));
  return NB_TRY_PY(explain_reply(plan.get(), nullptr)).release();
}

// `op` is required: without it the answer is an error reply, and a value that to_i64 refuses
// raises. An id the tracker does not know still gets ok 1.0, and the `info` text alone tells the
// two outcomes apart.
PyObject* handle_kill_op(PyObject* ctx, PyObject* command, PyObject*) {
  PyObject* op = PyDict_GetItemString(command, "op");
  if (op == nullptr) return error_reply(wire::code::INVALID_OPTIONS, "killOp requires 'op' field");
  const int64_t id = NB_TRY_PY(to_i64(op));
  PyRef tracker = NB_TRY_PY(context_service(ctx, &ContextData::op_tracker));
  PyRef found = NB_TRY_PY(
      checked(PyObject_CallMethod(tracker.get(), "kill_op", "L", static_cast<long long>(id))));
  const int truth = PyObject_IsTrue(found.get());
  if (truth < 0) return nullptr;
  const std::string info = truth == 1 ? "attempting to kill op " + std::to_string(id)
                                      : "operation " + std::to_string(id) + " not found";
  return ok_with("info", new_str(info));
}

// Reads the profiler's settings and changes those the command names. `was` and `slow_ms` are
// fetched before anything is set, so the reply shows the previous values: at level 0 with slow_ms
// 100, {profile: 2, slowms: 50} answers was 0 and slowms 100. Moving these reads below the setters
// would report the new ones.
PyObject* handle_profile(PyObject* ctx, PyObject* command, PyObject*) {
  PyRef profiler = NB_TRY_PY(context_service(ctx, &ContextData::profiler));
  PyRef was = NB_TRY_PY(checked(PyObject_GetAttrString(profiler.get(), "level")));
  PyRef slow_ms = NB_TRY_PY(checked(PyObject_GetAttrString(profiler.get(), "slow_ms")));
  // A level outside 0 to 2 is ignored without an error, so {profile: -1} just reads the current
  // settings.
  if (auto level = optional_number<int32_t>(command, "profile", to_i32);
      level && *level >= 0 && *level <= 2) {
    PyRef value = NB_TRY_PY(checked(new_int(*level)));
    if (PyObject_SetAttrString(profiler.get(), "level", value.get()) < 0) return nullptr;
  }
  if (auto slow = optional_number<int64_t>(command, "slowms", to_i64)) {
    PyRef value = NB_TRY_PY(checked(new_int(*slow)));
    if (PyObject_SetAttrString(profiler.get(), "slow_ms", value.get()) < 0) return nullptr;
  }
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (PyDict_SetItemString(reply.get(), "was", was.get()) < 0 ||
      PyDict_SetItemString(reply.get(), "slowms", slow_ms.get()) < 0 ||
      !put(reply.get(), "ok", new_float(1.0))) {
    return nullptr;
  }
  return reply.release();
}

Fallible<PyRef> current_operations(PyObject* ctx, bool all) {
  PyRef tracker = NB_TRY(context_service(ctx, &ContextData::op_tracker));
  PyRef ops = NB_TRY(checked(PyObject_CallMethod(tracker.get(), "active_ops", nullptr)));
  if (all) return ops;
  // The loop below uses the unchecked PyList macros, so the type has to be established first. With
  // `all` the tracker's answer is passed on untouched.
  if (!PyList_Check(ops.get())) return not_instance_error(ops.get(), "list");
  int64_t connection_id = 0;
  {
    // The id is copied out in a scope of its own, so that the borrow of the context ends before
    // the Python calls below, which could come back to the same context.
    SharedBorrow borrow(ContextObject::of(ctx)->borrow);
    if (!borrow) return error_set();
    connection_id = context_data(ctx).connection_id;
  }
  PyRef own_id = NB_TRY(checked(new_int(connection_id)));
  PyRef key = NB_TRY(checked(new_str("connectionId")));
  PyRef mine = NB_TRY(checked(PyList_New(0)));
  // The comparison can run Python code that changes the list, so its size is read again on each
  // round and the entry is held by a reference of its own.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ops.get()); ++i) {
    PyRef op = PyRef::borrow(PyList_GET_ITEM(ops.get(), i));
    // An entry without `connectionId` raises here and fails the whole command; it is not skipped.
    PyRef id = NB_TRY(checked(PyObject_GetItem(op.get(), key.get())));
    const int same = PyObject_RichCompareBool(id.get(), own_id.get(), Py_EQ);
    if (same < 0) return error_set();
    if (same == 1 && PyList_Append(mine.get(), op.get()) < 0) return error_set();
  }
  return mine;
}

// Without `$all` the reply lists the operations of this connection alone.
PyObject* handle_current_op(PyObject* ctx, PyObject* command, PyObject*) {
  const bool all = NB_TRY_PY(get_bool_or_default(command, "$all", false));
  PyRef ops = NB_TRY_PY(current_operations(ctx, all));
  return ok_with("inprog", ops.release());
}

PyObject* handle_connection_status(PyObject* ctx, PyObject*, PyObject*) {
  const std::optional<std::string> user = context_authenticated_user(ctx);
  const std::optional<std::string> db = context_authenticated_db(ctx);
  const std::vector<wire::RoleGrant> roles = context_authenticated_roles(ctx);
  PyRef users = NB_TRY_PY(checked(PyList_New(0)));
  PyRef user_roles = NB_TRY_PY(checked(PyList_New(0)));
  // Without both a user and a database the two lists stay empty, and the reply is still a success:
  // that is how an unauthenticated connection shows.
  if (user && db) {
    PyRef entry = NB_TRY_PY(checked(PyDict_New()));
    if (!put(entry.get(), "user", new_str(*user)) || !put(entry.get(), "db", new_str(*db)) ||
        PyList_Append(users.get(), entry.get()) < 0) {
      return nullptr;
    }
    for (const wire::RoleGrant& grant : roles) {
      PyRef role = NB_TRY_PY(checked(PyDict_New()));
      if (!put(role.get(), "role", new_str(grant.role)) ||
          !put(role.get(), "db", new_str(grant.db)) ||
          PyList_Append(user_roles.get(), role.get()) < 0) {
        return nullptr;
      }
    }
  }
  PyRef auth = NB_TRY_PY(checked(PyDict_New()));
  if (!put(auth.get(), "authenticatedUsers", users.release()) ||
      !put(auth.get(), "authenticatedUserRoles", user_roles.release())) {
    return nullptr;
  }
  return ok_with("authInfo", auth.release());
}

// Hands out the profiler's entries, up to `limit` (100 by default), whatever database they belong
// to; profile_entries below is the one that filters. Cursor id 0 tells the client that the first
// batch is the whole result, so no getMore follows.
PyObject* handle_system_profile(PyObject* ctx, PyObject* command, PyObject*) {
  const int64_t limit = NB_TRY_PY(get_int_or_default(command, "limit", 100));
  PyRef profiler = NB_TRY_PY(context_service(ctx, &ContextData::profiler));
  PyRef entries = NB_TRY_PY(checked(
      PyObject_CallMethod(profiler.get(), "get_entries", "L", static_cast<long long>(limit))));
  return NB_TRY_PY(cursor_reply(0, "admin.system.profile", entries.get())).release();
}

// The profiler's entries for one database, in the profiler's order. All of them are fetched before
// filtering: a limit given to get_entries would be used up by other databases' entries and could
// return too few of this one's.
Fallible<PyRef> profile_entries(PyObject* ctx, const std::string& db, int64_t limit) {
  PyRef profiler = NB_TRY(context_service(ctx, &ContextData::profiler));
  // Every entry the profiler keeps (its capacity bounds them), then those of the database.
  PyRef entries =
      NB_TRY(checked(PyObject_CallMethod(profiler.get(), "get_entries", "n", PY_SSIZE_T_MAX)));
  NB_TRY(expect_list(entries.get()));
  PyRef key = NB_TRY(checked(new_str("ns")));
  const std::string prefix = db + ".";
  PyRef mine = NB_TRY(checked(PyList_New(0)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
    PyObject* entry = PyList_GET_ITEM(entries.get(), i);
    PyObject* ns = PyDict_Check(entry) ? PyDict_GetItemWithError(entry, key.get()) : nullptr;
    // A null result means either a missing key or a failed lookup; only the pending exception
    // tells them apart. An entry that is no dict or has no text `ns` is skipped.
    if (ns == nullptr && PyErr_Occurred()) return error_set();
    if (ns == nullptr || !PyUnicode_Check(ns)) continue;
    const std::string_view text = NB_TRY(to_str(ns));
    // The dot in the prefix keeps databases with a common beginning apart: for "app", the
    // namespaces "app" and "app.users" match, but "apple.users" does not.
    if (text != db && !text.starts_with(prefix)) continue;
    if (PyList_Append(mine.get(), entry) < 0) return error_set();
  }
  // The limit keeps the end of the list: with 5 matching entries and a limit of 2, the slice is
  // [3, 5). A limit of zero or less returns every match.
  if (limit > 0 && PyList_GET_SIZE(mine.get()) > limit) {
    return checked(PyList_GetSlice(mine.get(), PyList_GET_SIZE(mine.get()) - limit,
                                   PyList_GET_SIZE(mine.get())));
  }
  return mine;
}

// The snapshot goes into the reply as the service returns it, with no check of its type; no field
// of the command is read.
PyObject* handle_top(PyObject* ctx, PyObject*, PyObject*) {
  PyRef top = NB_TRY_PY(context_service(ctx, &ContextData::top_stats));
  PyRef totals = NB_TRY_PY(checked(PyObject_CallMethod(top.get(), "snapshot", nullptr)));
  return ok_with("totals", totals.release());
}

}  // namespace nimbat::py
