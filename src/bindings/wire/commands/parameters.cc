// The server parameters: getParameter and setParameter.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/admin.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"

namespace nimbat::py {
namespace {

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

// Whether `key` of a getParameter command names a parameter to read (in the form
// {getParameter: 1, <name>: 1, ...}): not the command's own fields, not a generic argument.
bool names_parameter_to_get(std::string_view key) {
  return !key.starts_with('$') && key != "getParameter" && key != "allParameters" &&
         key != "showDetails" && !contains(RESERVED_SET_KEYS, key);
}

// Adds the store's value of `name` to `reply`; false (and nothing added) when it has none.
Fallible<bool> add_parameter(PyObject* store, PyObject* name, PyObject* reply) {
  PyRef value = NB_TRY(checked(PyObject_CallMethod(store, "get", "O", name)));
  if (value.get() == Py_None) return false;
  if (PyDict_SetItem(reply, name, value.get()) < 0) return error_set();
  return true;
}

// The standard form {getParameter: 1, <name>: 1, ...}: each named parameter, the first unknown
// name refused.
PyObject* named_parameters_reply(PyObject* store, PyObject* command) {
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  PyRef keys = NB_TRY_PY(checked(PyDict_Keys(command)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (!PyUnicode_Check(key) || !names_parameter_to_get(NB_TRY_PY(to_str(key)))) continue;
    if (!NB_TRY_PY(add_parameter(store, key, reply.get()))) {
      return error_reply_for_code_name("InvalidOptions",
                                       "no such parameter: " + std::string(NB_TRY_PY(to_str(key))));
    }
  }
  if (PyDict_GET_SIZE(reply.get()) == 0) {
    return error_reply(wire::code::INVALID_OPTIONS, "no option found to get");
  }
  if (!put(reply.get(), "ok", new_float(1.0))) return nullptr;
  return reply.release();
}

}  // namespace

PyObject* handle_get_parameter(PyObject* ctx, PyObject* command, PyObject*) {
  PyObject* name = PyDict_GetItemString(command, "getParameter");
  PyRef held = PyRef::borrow(name);
  bool all = NB_TRY_PY(get_bool_or_default(command, "allParameters", false));
  // {getParameter: {allParameters: true}} asks the same.
  if (name != nullptr && PyDict_Check(name)) {
    all = all || NB_TRY_PY(get_bool_or_default(name, "allParameters", false));
  }
  PyRef store = NB_TRY_PY(context_service(ctx, &ContextData::param_store));
  if (all) return all_parameters_reply(store.get());
  if (name == nullptr) {
    return error_reply(wire::code::INVALID_OPTIONS,
                       "getParameter requires a string parameter name or '*'");
  }
  if (!PyUnicode_Check(name)) return named_parameters_reply(store.get(), command);
  const std::string_view text = NB_TRY_PY(to_str(name));
  if (text == "*") return all_parameters_reply(store.get());
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!NB_TRY_PY(add_parameter(store.get(), name, reply.get()))) {
    return error_reply_for_code_name("InvalidOptions", "no such parameter: " + std::string(text));
  }
  if (!put(reply.get(), "ok", new_float(1.0))) return nullptr;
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
    {wire::WIRE_MEMORY_BUDGET_PARAMETER, ParameterKind::INTEGER, 1, 1 << 30},
    {wire::AUTHENTICATION_TIMEOUT_PARAMETER, ParameterKind::INTEGER, 1, 86400},
    {wire::MESSAGE_RECEIVE_TIMEOUT_PARAMETER, ParameterKind::INTEGER, 1, 86400},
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

}  // namespace nimbat::py
