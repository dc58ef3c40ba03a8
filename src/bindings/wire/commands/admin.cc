// Server status; replication, sharding, monitoring and other administrative answers. The server
// is a standalone node: replication and sharding commands describe it as such, and maintenance
// requests (fsync) have nothing to do, since every commit is durable when it returns. None of
// these handlers touches the database. Parameters are in parameters.cc; logs, the command line
// and the command list in listings.cc.
#include "bindings/wire/commands/admin.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/cached.h"
#include "bindings/client/client_methods.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/host_facts.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/services/logical_clock.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"

namespace nimbat::py {
namespace {

using wire::SERVER_VERSION;

// Imported once through the static cell. The pointer is borrowed, so callers never release it. The
// Python module exists only on Unix, so null with an exception pending is an expected outcome,
// which resident_mb turns into 0.
PyObject* cached_resource_module() {
  static OnceCell cell("resource");
  return cached_module(cell, "resource");
}
PyObject* cached_secrets_module() {
  static OnceCell cell("secrets");
  return cached_module(cell, "secrets");
}

// Peak resident memory in MiB, 0 when it cannot be read.
int64_t resident_mb(const HostFacts& host) {
  PyObject* resource = cached_resource_module();
  if (resource == nullptr) {
    // The function returns a plain number and cannot report a failure, so the exception has to be
    // cleared here; left pending, it would surface in some later, unrelated Python call.
    PyErr_Clear();
    return 0;
  }
  PyRef self_flag = PyRef::steal(PyObject_GetAttrString(resource, "RUSAGE_SELF"));
  // The call is made only when the flag was found, because a null argument must not reach it. Both
  // failures leave `usage` empty and share the check below.
  PyRef usage = self_flag
                    ? PyRef::steal(PyObject_CallMethod(resource, "getrusage", "O", self_flag.get()))
                    : PyRef();
  if (!usage) {
    PyErr_Clear();
    return 0;
  }
  PyRef peak = PyRef::steal(PyObject_GetAttrString(usage.get(), "ru_maxrss"));
  // When the attribute is missing, its exception is still pending, and -1.0 merely fills the
  // variable. The PyErr_Occurred test below therefore covers both a missing and a non-numeric
  // peak.
  const double value = peak ? PyFloat_AsDouble(peak.get()) : -1.0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  // Darwin reports bytes, everyone else kibibytes.
  const double scale = host.system == "Darwin" ? 1.0 / 1048576.0 : 1.0 / 1024.0;
  // On Linux 204800 KiB gives 200, and 1535 KiB (about 1.5 MiB) gives 1, since the fraction is cut
  // off rather than rounded.
  const double mb = std::trunc(value * scale);
  // Converting a NaN or infinite double to an integer is undefined, so such values are filtered
  // out before the cast.
  if (!std::isfinite(mb) || mb < 0) return 0;
  return static_cast<int64_t>(mb);
}

// Takes the node name from the host facts, else the first item of the context's address when that
// is text, else an empty string. An address without a first item raises, and that fails the whole
// command.
Fallible<PyRef> host_field(PyObject* ctx, const HostFacts& host) {
  if (!host.node.empty()) return checked(new_str(host.node));
  PyRef address = NB_TRY(context_service(ctx, &ContextData::address));
  PyRef first = PyRef::steal(PySequence_GetItem(address.get(), 0));
  if (!first) return error_set();
  if (PyUnicode_Check(first.get())) return first;
  return checked(new_str(""));
}

// Begins with the name alone and adds to it what the engine reports. A missing client or unusable
// info is not an error: the exception is cleared and the short document returned. Only a failure
// to build the dict itself is passed on.
Fallible<PyRef> engine_description(PyObject* ctx) {
  PyRef storage = NB_TRY(checked(PyDict_New()));
  if (!put(storage.get(), "name", new_str("tarn"))) return error_set();
  auto client = context_tarn_client(ctx);
  if (!client) {
    PyErr_Clear();
    return storage;
  }
  PyRef info = PyRef::steal(engine_info_dict());
  if (!info || !PyDict_Check(info.get())) {
    PyErr_Clear();
    return storage;
  }
  for (const char* key : {"uri", "engine"}) {
    // A borrowed reference, null when the key is absent, in which case the field is left out.
    // PyDict_SetItemString takes its own reference, so nothing is released here.
    PyObject* value = PyDict_GetItemString(info.get(), key);
    if (value != nullptr && PyDict_SetItemString(storage.get(), key, value) < 0) {
      return error_set();
    }
  }
  return storage;
}

// The service is Python's None when no sync is configured, so callers compare with Py_None; a null
// check would not detect it.
Fallible<PyRef> sync_manager(PyObject* ctx) { return context_service(ctx, &ContextData::sync_mgr); }

}  // namespace

// The caller's braces are evaluated in full before the call, so all the values already exist when
// the first is stored. Pass only new or released references: a borrowed one would lose a count its
// owner still relies on.
Fallible<PyRef> reply_with(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  PyRef reply = NB_TRY(checked(PyDict_New()));
  bool ok = true;
  for (const auto& [key, value] : items) {
    // Every value is consumed, also after a failure.
    if (ok) {
      // put consumes the value even when it fails, so the branch below releases only the items
      // after the failing one.
      ok = put(reply.get(), key, value);
    } else {
      // A later value may itself be null, from a constructor that failed, hence the X form.
      Py_XDECREF(value);
    }
  }
  if (!ok) return error_set();
  return reply;
}

// ---- serverStatus ---------------------------------------------------------------------------

namespace {

// logicalSessionRecordCache: the sessions the registry holds and, for the server's own registry,
// its size and how many idle sessions it dropped to make room for new ones.
Fallible<PyRef> session_report(PyObject* registry, PyRef active_sessions) {
  const std::optional<SessionTableFigures> figures = session_table_figures(registry);
  // Ownership of the count moves into the reply on whichever of the two returns runs, so it is
  // released exactly once.
  if (!figures) return reply_with({{"activeSessionsCount", active_sessions.release()}});
  return reply_with({{"activeSessionsCount", active_sessions.release()},
                     {"maxSessions", new_uint(figures->max_sessions)},
                     {"sessionsEvicted", new_uint(figures->evicted)}});
}

}  // namespace

// Collects its figures into owning references first and releases them only while assembling the
// reply, so an early return leaks nothing. Resident memory, engine details and sync status may be
// missing without harm; a failure in any other figure fails the command.
PyObject* handle_server_status(PyObject* ctx, PyObject*, PyObject*) {
  const auto imports = NB_TRY_PY(context_cached_imports(ctx));
  PyObject* time_module = cached_time_module();
  if (time_module == nullptr) return nullptr;
  PyRef now_obj = NB_TRY_PY(checked(PyObject_CallMethod(time_module, "time", nullptr)));
  const double now = PyFloat_AsDouble(now_obj.get());
  // -1.0 is also a valid float, so only a pending exception tells a failed conversion from a real
  // value.
  if (now == -1.0 && PyErr_Occurred()) return nullptr;
  const double uptime = now - imports->server_start;

  PyRef opcounters = NB_TRY_PY(opcounters_dict());
  const HostFacts& host = host_facts();
  PyRef local_time = NB_TRY_PY(utc_now());
  const int64_t resident = resident_mb(host);
  PyRef storage = NB_TRY_PY(engine_description(ctx));
  PyObject* context_module = cached_wire_context_module();
  if (context_module == nullptr) return nullptr;
  PyRef virtual_mb =
      NB_TRY_PY(checked(PyObject_CallMethod(context_module, "get_virtual_memory_mb", nullptr)));
  PyRef host_name = NB_TRY_PY(host_field(ctx, host));
  PyRef counter = NB_TRY_PY(context_service(ctx, &ContextData::conn_counter));
  PyRef connections = NB_TRY_PY(checked(PyObject_CallMethod(counter.get(), "snapshot", nullptr)));
  PyRef sessions = NB_TRY_PY(context_service(ctx, &ContextData::session_registry));
  PyRef active_sessions = NB_TRY_PY(checked(PyObject_GetAttrString(sessions.get(), "count")));

  PyRef mem =
      NB_TRY_PY(reply_with({{"bits", new_int(64)},
                            {"resident", new_int(resident)},
                            {"virtual", virtual_mb.release()},
                            {"supported", new_bool(true)},
                            {"note", new_str("virtual memory reported via OS process stats")}}));
  PyRef session_cache = NB_TRY_PY(session_report(sessions.get(), std::move(active_sessions)));
  // The three uptime fields come from one reading: 12.3456 seconds gives uptime 12.3456,
  // uptimeMillis 12345 and uptimeEstimate 12.
  PyRef reply = NB_TRY_PY(reply_with({
      {"host", host_name.release()},
      {"version", new_str(SERVER_VERSION)},
      {"process", new_str("nimbat")},
      {"pid", new_int(server_process_id())},
      {"uptime", new_float(uptime)},
      {"uptimeMillis", new_int(static_cast<int64_t>(std::trunc(uptime * 1000.0)))},
      {"uptimeEstimate", new_int(static_cast<int64_t>(std::trunc(uptime)))},
      {"localTime", local_time.release()},
      {"connections", connections.release()},
      {"opcounters", opcounters.release()},
      {"mem", mem.release()},
      {"logicalSessionRecordCache", session_cache.release()},
      {"storageEngine", storage.release()},
      {"ok", new_float(1.0)},
  }));
  // Added after the reply is built because the field appears only when sync is configured. A
  // status call that raises is dropped, so a sync problem does not take the rest of serverStatus
  // with it.
  PyRef sync = NB_TRY_PY(sync_manager(ctx));
  if (sync.get() != Py_None) {
    PyRef status = PyRef::steal(PyObject_CallMethod(sync.get(), "status", nullptr));
    if (status) {
      if (PyDict_SetItemString(reply.get(), "sync", status.get()) < 0) return nullptr;
    } else {
      PyErr_Clear();
    }
  }
  return reply.release();
}

// ---- replication, sharding, monitoring ------------------------------------------------------
//
// A server that is no replica-set member answers the replica-set commands with
// NoReplicationEnabled, as drivers and test harnesses expect of a standalone server: a not-primary
// code would make a driver mark the server unknown and clear its connection pool.

PyObject* handle_repl_set_get_status(PyObject* ctx, PyObject*, PyObject*) {
  PyRef sync = NB_TRY_PY(sync_manager(ctx));
  if (sync.get() == Py_None) {
    return error_reply(wire::code::NO_REPLICATION_ENABLED,
                       "replSetGetStatus requires sync to be configured");
  }
  // Unlike in serverStatus, a failing status call fails this command, since the sync status is
  // what was asked for.
  PyRef status = NB_TRY_PY(checked(PyObject_CallMethod(sync.get(), "status", nullptr)));
  PyRef member = NB_TRY_PY(reply_with({{"_id", new_int(0)},
                                       {"name", new_str("localhost")},
                                       {"state", new_int(1)},
                                       {"stateStr", new_str("PRIMARY")}}));
  PyRef members = NB_TRY_PY(checked(PyList_New(1)));
  // PyList_SET_ITEM steals the reference, hence the release, and fills the slot that PyList_New
  // left null. The list must not be handed to other code before this.
  PyList_SET_ITEM(members.get(), 0, member.release());
  return NB_TRY_PY(reply_with({{"set", new_str("nimbat")},
                               {"members", members.release()},
                               {"sync", status.release()},
                               {"ok", new_float(1.0)}}))
      .release();
}

// Refuses without looking at the sync service, so it gives this answer even where replSetGetStatus
// would succeed.
PyObject* handle_repl_set_get_config(PyObject*, PyObject*, PyObject*) {
  return error_reply(wire::code::NO_REPLICATION_ENABLED,
                     "nimbat is standalone, not a replica set member");
}

PyObject* handle_client_sync(PyObject* ctx, PyObject*, PyObject*) {
  PyRef sync = NB_TRY_PY(sync_manager(ctx));
  if (sync.get() == Py_None) {
    return NB_TRY_PY(reply_with({{"sync", none()}, {"ok", new_float(1.0)}})).release();
  }
  // Inside the lambda NB_TRY returns from the lambda and not from the handler, which lets the code
  // below turn a failed status call into an error reply carrying the exception's text.
  auto reply = [&]() -> Fallible<PyRef> {
    PyRef status = NB_TRY(checked(PyObject_CallMethod(sync.get(), "status", nullptr)));
    return reply_with({{"sync", status.release()}, {"ok", new_float(1.0)}});
  }();
  if (reply) return reply->release();
  // The exception is taken out of the interpreter first, because PyObject_Str must not run while
  // one is pending.
  PyRef exc = take_pending_exception();
  PyRef text = NB_TRY_PY(checked(PyObject_Str(exc.get())));
  return error_reply(wire::code::INTERNAL_ERROR, NB_TRY_PY(to_str(text.get())));
}

PyObject* handle_sharding_state(PyObject*, PyObject*, PyObject*) {
  return NB_TRY_PY(reply_with({{"enabled", new_bool(false)}, {"ok", new_float(1.0)}})).release();
}

PyObject* handle_conn_pool_stats(PyObject* ctx, PyObject*, PyObject*) {
  PyRef counter = NB_TRY_PY(context_service(ctx, &ContextData::conn_counter));
  PyRef snapshot = NB_TRY_PY(checked(PyObject_CallMethod(counter.get(), "snapshot", nullptr)));
  // PyObject_GetItem raises for a missing key, so a snapshot lacking one of the figures fails the
  // command instead of reporting 0.
  auto entry = [&](const char* key) -> Fallible<int64_t> {
    PyRef name = NB_TRY(checked(new_str(key)));
    PyRef value = NB_TRY(checked(PyObject_GetItem(snapshot.get(), name.get())));
    return to_i64(value.get());
  };
  const int64_t current = NB_TRY_PY(entry("current"));
  const int64_t available = NB_TRY_PY(entry("available"));
  const int64_t created = NB_TRY_PY(entry("totalCreated"));
  // Every current connection is counted as in use: a snapshot of current 3, available 97 and
  // totalCreated 10 gives numClientConnections 3, totalInUse 3, totalAvailable 97 and totalCreated
  // 10.
  return NB_TRY_PY(reply_with({{"numClientConnections", new_int(current)},
                               {"numAScopedConnections", new_int(0)},
                               {"totalInUse", new_int(current)},
                               {"totalAvailable", new_int(available)},
                               {"totalCreated", new_int(created)},
                               {"totalRefreshing", new_int(0)},
                               {"pools", PyDict_New()},
                               {"ok", new_float(1.0)}}))
      .release();
}

// Passes on the state attribute of the same service whose set method handle_set_free_monitoring
// calls.
PyObject* handle_get_free_monitoring_status(PyObject* ctx, PyObject*, PyObject*) {
  PyRef monitoring = NB_TRY_PY(context_service(ctx, &ContextData::free_monitoring));
  PyRef state = NB_TRY_PY(checked(PyObject_GetAttrString(monitoring.get(), "state")));
  return NB_TRY_PY(reply_with({{"state", state.release()}, {"ok", new_float(1.0)}})).release();
}

PyObject* handle_set_free_monitoring(PyObject* ctx, PyObject* command, PyObject*) {
  const std::string action = NB_TRY_PY(get_str_or_default(command, "action", ""));
  // An absent action reads as the empty string and is refused here too. The service is therefore
  // only called with one of these two words.
  if (action != "enable" && action != "disable") {
    return error_reply(wire::code::INVALID_OPTIONS, "invalid action: " + action);
  }
  PyRef monitoring = NB_TRY_PY(context_service(ctx, &ContextData::free_monitoring));
  NB_TRY_PY(checked(PyObject_CallMethod(monitoring.get(), "set", "s", action.c_str())));
  return ok_reply();
}

// Builds the lock list from the tracker's active operations, one entry per operation, and not from
// locks held in the engine. The pending list is empty in each entry.
PyObject* handle_lock_info(PyObject* ctx, PyObject*, PyObject*) {
  PyRef tracker = NB_TRY_PY(context_service(ctx, &ContextData::op_tracker));
  PyRef ops = NB_TRY_PY(checked(PyObject_CallMethod(tracker.get(), "active_ops", nullptr)));
  // The PyList macros below do no type checking, so anything but a list has to be turned away
  // first.
  if (!PyList_Check(ops.get())) {
    not_instance_error(ops.get(), "list");
    return nullptr;
  }
  PyRef entries = NB_TRY_PY(checked(PyList_New(0)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ops.get()); ++i) {
    // An own reference keeps the entry alive while the lookups below run, as they may execute
    // Python code that changes the list. The loop rereads the list's size on each pass for the
    // same reason.
    PyRef op_entry = PyRef::borrow(PyList_GET_ITEM(ops.get(), i));
    PyRef ns_key = NB_TRY_PY(checked(new_str("ns")));
    PyRef op_key = NB_TRY_PY(checked(new_str("op")));
    PyRef ns = NB_TRY_PY(checked(PyObject_GetItem(op_entry.get(), ns_key.get())));
    PyRef op = NB_TRY_PY(checked(PyObject_GetItem(op_entry.get(), op_key.get())));
    const std::string_view op_name = NB_TRY_PY(to_str(op.get()));
    // Reads take the intent-shared mode, everything else intent-exclusive: "getmore" gives IS,
    // "insert" gives IX, and so does an operation name not known here.
    const char* mode = op_name == "query" || op_name == "getmore" ? "IS" : "IX";
    PyRef grant = NB_TRY_PY(reply_with({{"mode", new_str(mode)}}));
    PyRef granted = NB_TRY_PY(checked(PyList_New(1)));
    PyList_SET_ITEM(granted.get(), 0, grant.release());
    PyRef entry = NB_TRY_PY(reply_with({{"resourceId", ns.release()},
                                        {"granted", granted.release()},
                                        {"pending", PyList_New(0)}}));
    // PyList_Append takes its own reference, unlike PyList_SET_ITEM above, so `entry` is not
    // released.
    if (PyList_Append(entries.get(), entry.get()) < 0) return nullptr;
  }
  return NB_TRY_PY(reply_with({{"lockInfo", entries.release()}, {"ok", new_float(1.0)}})).release();
}

// Only the reply depends on the options; no lock is taken or counted. With lock: true it gains
// lockCount, fixed at 1, and the info text; with async: true it gains async. These fields follow
// ok.
PyObject* handle_fsync(PyObject*, PyObject* command, PyObject*) {
  const bool lock = NB_TRY_PY(get_bool_or_default(command, "lock", false));
  const bool async = NB_TRY_PY(get_bool_or_default(command, "async", false));
  PyRef reply = NB_TRY_PY(reply_with({{"numFiles", new_int(1)}, {"ok", new_float(1.0)}}));
  if (lock &&
      (!put(reply.get(), "lockCount", new_int(1)) ||
       !put(reply.get(), "info", new_str("fsync with lock is advisory only in embedded mode")))) {
    return nullptr;
  }
  if (async && !put(reply.get(), "async", new_bool(true))) return nullptr;
  return reply.release();
}

PyObject* handle_features(PyObject*, PyObject*, PyObject*) {
  return NB_TRY_PY(
             reply_with({{"oidMachine", new_int(server_process_id())}, {"ok", new_float(1.0)}}))
      .release();
}

PyObject* handle_getnonce(PyObject*, PyObject*, PyObject*) {
  PyObject* secrets = cached_secrets_module();
  if (secrets == nullptr) return nullptr;
  // Eight random bytes written as 16 hexadecimal characters. The handler keeps no copy of the
  // nonce.
  PyRef nonce = NB_TRY_PY(checked(PyObject_CallMethod(secrets, "token_hex", "i", 8)));
  return NB_TRY_PY(reply_with({{"nonce", nonce.release()}, {"ok", new_float(1.0)}})).release();
}

}  // namespace nimbat::py
