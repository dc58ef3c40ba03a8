// Server status; parameters, logs and the command list; replication, sharding, monitoring and other
// administrative answers. The server is a standalone node: replication and sharding commands
// describe it as such, and maintenance requests (fsync) have nothing to do, since every commit is
// durable when it returns. None of these handlers touches the database.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/cached.h"
#include "bindings/client/client_methods.h"
#include "bindings/wire/auth/roles.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_support.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/host_facts.h"
#include "bindings/wire/commands/registry.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/services/logical_clock.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"

namespace nimbat::py {
namespace {

using wire::SERVER_VERSION;

// Keys of a setParameter command that are never parameters: the command's own name and the
// arguments any command may carry (as do all keys beginning with "$").
constexpr std::string_view RESERVED_SET_KEYS[] = {
    "setParameter",     "lsid",       "txnNumber", "autocommit",
    "startTransaction", "comment",    "maxTimeMS", "readConcern",
    "writeConcern",     "apiVersion", "apiStrict", "apiDeprecationErrors",
};

template <size_t N>
bool contains(const std::string_view (&names)[N], std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

PyObject* cached_resource_module() {
  static OnceCell cell("resource");
  return cached_module(cell, "resource");
}
PyObject* cached_sys_module() {
  static OnceCell cell("sys");
  return cached_module(cell, "sys");
}
PyObject* cached_secrets_module() {
  static OnceCell cell("secrets");
  return cached_module(cell, "secrets");
}

Fallible<PyRef> reply_with(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  PyRef reply = NB_TRY(checked(PyDict_New()));
  bool ok = true;
  for (const auto& [key, value] : items) {
    // Every value is consumed, also after a failure.
    if (ok) {
      ok = put(reply.get(), key, value);
    } else {
      Py_XDECREF(value);
    }
  }
  if (!ok) return error_set();
  return reply;
}

// Peak resident memory in MiB, 0 when it cannot be read.
int64_t resident_mb(const HostFacts& host) {
  PyObject* resource = cached_resource_module();
  if (resource == nullptr) {
    PyErr_Clear();
    return 0;
  }
  PyRef self_flag = PyRef::steal(PyObject_GetAttrString(resource, "RUSAGE_SELF"));
  PyRef usage = self_flag
                    ? PyRef::steal(PyObject_CallMethod(resource, "getrusage", "O", self_flag.get()))
                    : PyRef();
  if (!usage) {
    PyErr_Clear();
    return 0;
  }
  PyRef peak = PyRef::steal(PyObject_GetAttrString(usage.get(), "ru_maxrss"));
  const double value = peak ? PyFloat_AsDouble(peak.get()) : -1.0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  // Darwin reports bytes, everyone else kibibytes.
  const double scale = host.system == "Darwin" ? 1.0 / 1048576.0 : 1.0 / 1024.0;
  const double mb = std::trunc(value * scale);
  if (!std::isfinite(mb) || mb < 0) return 0;
  return static_cast<int64_t>(mb);
}

Fallible<PyRef> host_field(PyObject* ctx, const HostFacts& host) {
  if (!host.node.empty()) return checked(new_str(host.node));
  PyRef address = NB_TRY(context_service(ctx, &ContextData::address));
  PyRef first = PyRef::steal(PySequence_GetItem(address.get(), 0));
  if (!first) return error_set();
  if (PyUnicode_Check(first.get())) return first;
  return checked(new_str(""));
}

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
    PyObject* value = PyDict_GetItemString(info.get(), key);
    if (value != nullptr && PyDict_SetItemString(storage.get(), key, value) < 0) {
      return error_set();
    }
  }
  return storage;
}

// The reply for the ParameterStore's get_all() (a dict) with ok appended.
PyObject* all_parameters_reply(PyObject* store) {
  PyRef all = NB_TRY_PY(checked(PyObject_CallMethod(store, "get_all", nullptr)));
  if (!PyDict_Check(all.get())) {
    not_instance_error(all.get(), "dict");
    return nullptr;
  }
  PyRef reply = NB_TRY_PY(checked(PyDict_Copy(all.get())));
  if (!put(reply.get(), "ok", new_float(1.0))) return nullptr;
  return reply.release();
}

Fallible<PyRef> sync_manager(PyObject* ctx) { return context_service(ctx, &ContextData::sync_mgr); }

}  // namespace

// ---- serverStatus ---------------------------------------------------------------------------

PyObject* handle_server_status(PyObject* ctx, PyObject*, PyObject*) {
  const auto imports = NB_TRY_PY(context_cached_imports(ctx));
  PyObject* time_module = cached_time_module();
  if (time_module == nullptr) return nullptr;
  PyRef now_obj = NB_TRY_PY(checked(PyObject_CallMethod(time_module, "time", nullptr)));
  const double now = PyFloat_AsDouble(now_obj.get());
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
  PyRef session_cache = NB_TRY_PY(reply_with({{"activeSessionsCount", active_sessions.release()}}));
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

// ---- parameters, logs, command list ---------------------------------------------------------

PyObject* handle_get_parameter(PyObject* ctx, PyObject* command, PyObject*) {
  PyObject* name = PyDict_GetItemString(command, "getParameter");
  PyRef held = PyRef::borrow(name);
  const bool all = NB_TRY_PY(get_bool_or_default(command, "allParameters", false));
  PyRef store = NB_TRY_PY(context_service(ctx, &ContextData::param_store));
  if (all) return all_parameters_reply(store.get());
  if (name == nullptr || !PyUnicode_Check(name)) {
    return error_reply(wire::code::INVALID_OPTIONS,
                       "getParameter requires a string parameter name or '*'");
  }
  const std::string_view text = NB_TRY_PY(to_str(name));
  if (text == "*") return all_parameters_reply(store.get());
  PyRef value = NB_TRY_PY(checked(PyObject_CallMethod(store.get(), "get", "O", name)));
  if (value.get() == Py_None) {
    return error_reply_for_code_name("InvalidOptions", "no such parameter: " + std::string(text));
  }
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (PyDict_SetItem(reply.get(), name, value.get()) < 0 ||
      !put(reply.get(), "ok", new_float(1.0))) {
    return nullptr;
  }
  return reply.release();
}

namespace {

// What setParameter accepts for each parameter the server knows. The store holds exactly these
// names unless Python code adds others; a client may change only these, with values of their
// kind and range (a wait longer than a minute, or none at all, would let a client hold server
// workers at will; junk names would let it fill the server's memory).
enum class ParameterKind { INTEGER, FLAG, FRACTION, FEATURE_VERSION, MECHANISMS };

struct ParameterRule {
  std::string_view name;
  ParameterKind kind;
  int64_t min = 0;  // INTEGER only
  int64_t max = 0;
};

constexpr int64_t INT32_LIMIT = INT32_MAX;

constexpr ParameterRule PARAMETER_RULES[] = {
    {"featureCompatibilityVersion", ParameterKind::FEATURE_VERSION},
    {"logLevel", ParameterKind::INTEGER, 0, 5},
    {"authenticationMechanisms", ParameterKind::MECHANISMS},
    {"quiet", ParameterKind::FLAG},
    {"notablescan", ParameterKind::FLAG},
    {"maxTransactionLockRequestTimeoutMillis", ParameterKind::INTEGER, 0, 60000},
    {"transactionLifetimeLimitSeconds", ParameterKind::INTEGER, 1, INT32_LIMIT},
    {"cursorTimeoutMillis", ParameterKind::INTEGER, 0, INT64_MAX},
    {"internalQueryExecMaxBlockingSortBytes", ParameterKind::INTEGER, 0, INT64_MAX},
    {"failIndexKeyTooLong", ParameterKind::FLAG},
    {"slowOpThresholdMs", ParameterKind::INTEGER, 0, INT32_LIMIT},
    {"slowOpSampleRate", ParameterKind::FRACTION},
    {"ttlMonitorSleepSecs", ParameterKind::INTEGER, 1, INT32_LIMIT},
};

constexpr std::string_view MECHANISM_NAMES[] = {"SCRAM-SHA-1",  "SCRAM-SHA-256", "PLAIN",
                                                "MONGODB-X509", "GSSAPI",        "MONGODB-AWS"};

const ParameterRule* parameter_rule(std::string_view name) {
  for (const ParameterRule& rule : PARAMETER_RULES) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

// The value to store for one setParameter key, or the reply refusing it.
struct CheckedParameter {
  PyRef value;
  PyRef refusal;
};

CheckedParameter refused(wire::CodeName code, std::string message) {
  return {PyRef(), PyRef::steal(error_reply(code, message))};
}

CheckedParameter wrong_type(std::string_view name, const char* expected) {
  return refused(wire::code::TYPE_MISMATCH,
                 "invalid value for parameter " + std::string(name) + ": expected " + expected);
}

bool is_number(PyObject* value) {
  return (PyLong_Check(value) || PyFloat_Check(value)) && !PyBool_Check(value);
}

Fallible<CheckedParameter> check_integer(const ParameterRule& rule, PyObject* value) {
  if (!is_number(value)) return wrong_type(rule.name, "an integer");
  const std::string range = std::to_string(rule.min) + " and " + std::to_string(rule.max);
  const std::string out_of_range =
      "invalid value for parameter " + std::string(rule.name) + ": must be between " + range;
  int64_t number = 0;
  if (PyFloat_Check(value)) {
    // Shells send every number as a double; a whole one is as good as an integer.
    const double d = PyFloat_AS_DOUBLE(value);
    if (!std::isfinite(d) || std::trunc(d) != d) return wrong_type(rule.name, "an integer");
    if (d < static_cast<double>(rule.min) || d > static_cast<double>(rule.max)) {
      return refused(wire::code::BAD_VALUE, out_of_range);
    }
    number = static_cast<int64_t>(d);
  } else {
    auto converted = to_i64(value);
    if (!converted) {
      PyErr_Clear();
      return refused(wire::code::BAD_VALUE, out_of_range);
    }
    number = *converted;
  }
  if (number < rule.min || number > rule.max) return refused(wire::code::BAD_VALUE, out_of_range);
  return CheckedParameter{NB_TRY(checked(new_int(number))), PyRef()};
}

Fallible<CheckedParameter> check_feature_version(const ParameterRule& rule, PyObject* value) {
  PyObject* version = PyDict_Check(value) && PyDict_GET_SIZE(value) == 1
                          ? PyDict_GetItemString(value, "version")
                          : nullptr;
  if (version == nullptr || !PyUnicode_Check(version)) {
    return wrong_type(rule.name, "a document {version: <string>}");
  }
  PyRef copy = NB_TRY(checked(PyDict_New()));
  if (PyDict_SetItemString(copy.get(), "version", version) < 0) return error_set();
  return CheckedParameter{std::move(copy), PyRef()};
}

Fallible<CheckedParameter> check_mechanisms(const ParameterRule& rule, PyObject* value) {
  if (!PyList_Check(value)) return wrong_type(rule.name, "an array of mechanism names");
  PyRef copy = NB_TRY(checked(PyList_GetSlice(value, 0, PY_SSIZE_T_MAX)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(copy.get(), i);
    if (!PyUnicode_Check(item)) return wrong_type(rule.name, "an array of mechanism names");
    const std::string_view mechanism = NB_TRY(to_str(item));
    if (!contains(MECHANISM_NAMES, mechanism)) {
      return refused(wire::code::BAD_VALUE, "invalid value for parameter " +
                                                std::string(rule.name) + ": unknown mechanism " +
                                                std::string(mechanism));
    }
  }
  return CheckedParameter{std::move(copy), PyRef()};
}

Fallible<CheckedParameter> check_parameter(std::string_view name, PyObject* value) {
  const ParameterRule* rule = parameter_rule(name);
  if (rule == nullptr) {
    return refused(wire::code::INVALID_OPTIONS,
                   "attempted to set unrecognized parameter [" + std::string(name) + "]");
  }
  switch (rule->kind) {
    case ParameterKind::INTEGER:
      return check_integer(*rule, value);
    case ParameterKind::FLAG: {
      if (!PyBool_Check(value) && !is_number(value)) return wrong_type(name, "a boolean");
      const int truth = PyObject_IsTrue(value);
      if (truth < 0) return error_set();
      return CheckedParameter{NB_TRY(checked(new_bool(truth == 1))), PyRef()};
    }
    case ParameterKind::FRACTION: {
      if (!is_number(value)) return wrong_type(name, "a number");
      const double d = NB_TRY(to_f64(value));
      if (!(d >= 0.0 && d <= 1.0)) {
        return refused(wire::code::BAD_VALUE, "invalid value for parameter " + std::string(name) +
                                                  ": must be between 0 and 1");
      }
      return CheckedParameter{NB_TRY(checked(new_float(d))), PyRef()};
    }
    case ParameterKind::FEATURE_VERSION:
      return check_feature_version(*rule, value);
    case ParameterKind::MECHANISMS:
      return check_mechanisms(*rule, value);
  }
  return refused(wire::code::INVALID_OPTIONS,
                 "attempted to set unrecognized parameter [" + std::string(name) + "]");
}

// A parameter whose value a service keeps for itself is passed on to it; the others are read from
// the store where they are used.
FallibleVoid apply_parameter(PyObject* ctx, PyObject* key, PyObject* value) {
  if (PyUnicode_CompareWithASCIIString(key, "cursorTimeoutMillis") != 0) return {};
  PyRef registry = NB_TRY(context_service(ctx, &ContextData::cursor_registry));
  set_cursor_idle_timeout(registry.get(), NB_TRY(to_u64(value)));
  return {};
}

}  // namespace

// Every key is checked before anything is set: a refused command changes nothing.
PyObject* handle_set_parameter(PyObject* ctx, PyObject* command, PyObject*) {
  PyRef store = NB_TRY_PY(context_service(ctx, &ContextData::param_store));
  PyRef changes = NB_TRY_PY(checked(PyDict_New()));
  // A snapshot of the items: the store's methods may run code that changes the command.
  PyRef items = NB_TRY_PY(checked(PyDict_Items(command)));
  std::vector<std::pair<PyRef, PyRef>> accepted;  // (key, value to store)
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    const std::string_view name = NB_TRY_PY(to_str(key));
    if (name.starts_with('$') || contains(RESERVED_SET_KEYS, name)) continue;
    CheckedParameter checked_value = NB_TRY_PY(check_parameter(name, PyTuple_GET_ITEM(item, 1)));
    if (checked_value.refusal) return checked_value.refusal.release();
    accepted.emplace_back(PyRef::borrow(key), std::move(checked_value.value));
  }
  for (const auto& [key, value] : accepted) {
    PyRef old = NB_TRY_PY(checked(PyObject_CallMethod(store.get(), "get", "O", key.get())));
    NB_TRY_PY(checked(PyObject_CallMethod(store.get(), "set", "OO", key.get(), value.get())));
    NB_TRY_PY(apply_parameter(ctx, key.get(), value.get()));
    PyRef change = NB_TRY_PY(reply_with({{"was", old.release()}, {"now", Py_NewRef(value.get())}}));
    if (PyDict_SetItem(changes.get(), key.get(), change.get()) < 0) return nullptr;
  }
  return NB_TRY_PY(reply_with({{"was", changes.release()}, {"ok", new_float(1.0)}})).release();
}

PyObject* handle_get_log(PyObject* ctx, PyObject* command, PyObject*) {
  auto requested = get_str_or_default(command, "getLog", "global");
  if (!requested) return nullptr;
  const std::string& which = *requested;
  if (which == "global" || which == "*") {
    PyRef buffer = NB_TRY_PY(context_service(ctx, &ContextData::log_buffer));
    PyRef lines = NB_TRY_PY(checked(PyObject_CallMethod(buffer.get(), "get_lines", nullptr)));
    PyRef log = NB_TRY_PY(checked(PySequence_GetItem(lines.get(), 0)));
    PyRef total = NB_TRY_PY(checked(PySequence_GetItem(lines.get(), 1)));
    return NB_TRY_PY(reply_with({{"totalLinesWritten", total.release()},
                                 {"log", log.release()},
                                 {"ok", new_float(1.0)}}))
        .release();
  }
  if (which == "startupWarnings") {
    return NB_TRY_PY(reply_with({{"totalLinesWritten", new_int(0)},
                                 {"log", PyList_New(0)},
                                 {"ok", new_float(1.0)}}))
        .release();
  }
  return error_reply(wire::code::INVALID_OPTIONS, "unknown getLog type: " + which);
}

PyObject* handle_log_rotate(PyObject*, PyObject*, PyObject*) {
  PyObject* logging = cached_logging_module();
  if (logging == nullptr) return nullptr;
  PyRef root = NB_TRY_PY(checked(PyObject_GetAttrString(logging, "root")));
  PyRef handlers = NB_TRY_PY(checked(PyObject_GetAttrString(root.get(), "handlers")));
  PyRef iterator = NB_TRY_PY(checked(PyObject_GetIter(handlers.get())));
  while (PyRef handler = PyRef::steal(PyIter_Next(iterator.get()))) {
    PyRef rollover = PyRef::steal(PyObject_GetAttrString(handler.get(), "doRollover"));
    if (!rollover) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      continue;
    }
    NB_TRY_PY(checked(PyObject_CallNoArgs(rollover.get())));
  }
  if (PyErr_Occurred()) return nullptr;
  return ok_reply();
}

PyObject* handle_get_cmd_line_opts(PyObject*, PyObject*, PyObject*) {
  PyObject* sys = cached_sys_module();
  if (sys == nullptr) return nullptr;
  PyRef argv = NB_TRY_PY(checked(PyObject_GetAttrString(sys, "argv")));
  return NB_TRY_PY(
             reply_with(
                 {{"argv", argv.release()}, {"parsed", PyDict_New()}, {"ok", new_float(1.0)}}))
      .release();
}

// Whether the command table marks `name` as acting on the whole server (listCommands' adminOnly).
bool server_wide(std::string_view name) {
  const wire::CommandSpec* spec = find_command(name);
  return spec != nullptr && spec->server_wide();
}

// The host package's table holds only the commands it answers itself; the server answers the
// natively handled ones too, so those are listed after the table's, in registry order.
PyObject* handle_list_commands(PyObject* ctx, PyObject*, PyObject*) {
  const auto imports = NB_TRY_PY(context_cached_imports(ctx));
  PyObject* handlers = imports->handlers.get();
  if (!PyDict_Check(handlers)) {
    not_instance_error(handlers, "dict");
    return nullptr;
  }
  PyRef commands = NB_TRY_PY(checked(PyDict_New()));
  auto add = [&](PyObject* name) -> bool {
    const auto text = to_str(name);
    if (!text) return false;
    PyRef help = PyRef::steal(PyObject_GetItem(imports->help.get(), name));
    if (!help || !PyUnicode_Check(help.get())) {
      PyErr_Clear();
      help = PyRef::steal(new_str(""));
      if (!help) return false;
    }
    PyRef entry = PyRef::steal(PyDict_New());
    if (!entry || PyDict_SetItemString(entry.get(), "help", help.get()) < 0 ||
        !put(entry.get(), "adminOnly", new_bool(server_wide(*text))) ||
        !put(entry.get(), "slaveOk", new_bool(true))) {
      return false;
    }
    return PyDict_SetItem(commands.get(), name, entry.get()) == 0;
  };
  PyRef keys = NB_TRY_PY(checked(PyDict_Keys(handlers)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    if (!add(PyList_GET_ITEM(keys.get(), i))) return nullptr;
  }
  for (const wire::CommandSpec& native : command_table()) {
    PyRef name = NB_TRY_PY(checked(new_str(native.name)));
    const int listed = PyDict_Contains(commands.get(), name.get());
    if (listed < 0) return nullptr;
    if (listed == 0 && !add(name.get())) return nullptr;
  }
  return NB_TRY_PY(reply_with({{"commands", commands.release()}, {"ok", new_float(1.0)}}))
      .release();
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
  PyRef status = NB_TRY_PY(checked(PyObject_CallMethod(sync.get(), "status", nullptr)));
  PyRef member = NB_TRY_PY(reply_with({{"_id", new_int(0)},
                                       {"name", new_str("localhost")},
                                       {"state", new_int(1)},
                                       {"stateStr", new_str("PRIMARY")}}));
  PyRef members = NB_TRY_PY(checked(PyList_New(1)));
  PyList_SET_ITEM(members.get(), 0, member.release());
  return NB_TRY_PY(reply_with({{"set", new_str("nimbat")},
                               {"members", members.release()},
                               {"sync", status.release()},
                               {"ok", new_float(1.0)}}))
      .release();
}

PyObject* handle_repl_set_get_config(PyObject*, PyObject*, PyObject*) {
  return error_reply(wire::code::NO_REPLICATION_ENABLED,
                     "nimbat is standalone, not a replica set member");
}

PyObject* handle_client_sync(PyObject* ctx, PyObject*, PyObject*) {
  PyRef sync = NB_TRY_PY(sync_manager(ctx));
  if (sync.get() == Py_None) {
    return NB_TRY_PY(reply_with({{"sync", none()}, {"ok", new_float(1.0)}})).release();
  }
  auto reply = [&]() -> Fallible<PyRef> {
    PyRef status = NB_TRY(checked(PyObject_CallMethod(sync.get(), "status", nullptr)));
    return reply_with({{"sync", status.release()}, {"ok", new_float(1.0)}});
  }();
  if (reply) return reply->release();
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
  auto entry = [&](const char* key) -> Fallible<int64_t> {
    PyRef name = NB_TRY(checked(new_str(key)));
    PyRef value = NB_TRY(checked(PyObject_GetItem(snapshot.get(), name.get())));
    return to_i64(value.get());
  };
  const int64_t current = NB_TRY_PY(entry("current"));
  const int64_t available = NB_TRY_PY(entry("available"));
  const int64_t created = NB_TRY_PY(entry("totalCreated"));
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

PyObject* handle_get_free_monitoring_status(PyObject* ctx, PyObject*, PyObject*) {
  PyRef monitoring = NB_TRY_PY(context_service(ctx, &ContextData::free_monitoring));
  PyRef state = NB_TRY_PY(checked(PyObject_GetAttrString(monitoring.get(), "state")));
  return NB_TRY_PY(reply_with({{"state", state.release()}, {"ok", new_float(1.0)}})).release();
}

PyObject* handle_set_free_monitoring(PyObject* ctx, PyObject* command, PyObject*) {
  const std::string action = NB_TRY_PY(get_str_or_default(command, "action", ""));
  if (action != "enable" && action != "disable") {
    return error_reply(wire::code::INVALID_OPTIONS, "invalid action: " + action);
  }
  PyRef monitoring = NB_TRY_PY(context_service(ctx, &ContextData::free_monitoring));
  NB_TRY_PY(checked(PyObject_CallMethod(monitoring.get(), "set", "s", action.c_str())));
  return ok_reply();
}

PyObject* handle_lock_info(PyObject* ctx, PyObject*, PyObject*) {
  PyRef tracker = NB_TRY_PY(context_service(ctx, &ContextData::op_tracker));
  PyRef ops = NB_TRY_PY(checked(PyObject_CallMethod(tracker.get(), "active_ops", nullptr)));
  if (!PyList_Check(ops.get())) {
    not_instance_error(ops.get(), "list");
    return nullptr;
  }
  PyRef entries = NB_TRY_PY(checked(PyList_New(0)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ops.get()); ++i) {
    PyRef op_entry = PyRef::borrow(PyList_GET_ITEM(ops.get(), i));
    PyRef ns_key = NB_TRY_PY(checked(new_str("ns")));
    PyRef op_key = NB_TRY_PY(checked(new_str("op")));
    PyRef ns = NB_TRY_PY(checked(PyObject_GetItem(op_entry.get(), ns_key.get())));
    PyRef op = NB_TRY_PY(checked(PyObject_GetItem(op_entry.get(), op_key.get())));
    const std::string_view op_name = NB_TRY_PY(to_str(op.get()));
    const char* mode = op_name == "query" || op_name == "getmore" ? "IS" : "IX";
    PyRef grant = NB_TRY_PY(reply_with({{"mode", new_str(mode)}}));
    PyRef granted = NB_TRY_PY(checked(PyList_New(1)));
    PyList_SET_ITEM(granted.get(), 0, grant.release());
    PyRef entry = NB_TRY_PY(reply_with({{"resourceId", ns.release()},
                                        {"granted", granted.release()},
                                        {"pending", PyList_New(0)}}));
    if (PyList_Append(entries.get(), entry.get()) < 0) return nullptr;
  }
  return NB_TRY_PY(reply_with({{"lockInfo", entries.release()}, {"ok", new_float(1.0)}})).release();
}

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
  PyRef nonce = NB_TRY_PY(checked(PyObject_CallMethod(secrets, "token_hex", "i", 8)));
  return NB_TRY_PY(reply_with({{"nonce", nonce.release()}, {"ok", new_float(1.0)}})).release();
}

}  // namespace nimbat::py
