/*
 * Fills in Python modules and attributes on demand and keeps each in its own cell, then builds a
 * few calls into Python on top of them. Two macros generate nearly all accessors: one imports a
 * module by dotted name, the other reads an attribute from the object another accessor returns, so
 * asking for an attribute first fills the cell of its module. The functions at the end call the
 * audit object, write a log warning and look up the active transaction session. They report
 * failure through the Python error indicator, except for the warning, which clears it.
 */
#include "bindings/cached.h"

#include "bindings/kit/once_cell.h"

namespace nimbat::py {
// Cells are function-local statics: constructing one touches no Python object.
#define NB_MODULE_CELL(fn, dotted)      \
  PyObject* fn() {                      \
    static OnceCell cell(dotted);       \
    return cached_module(cell, dotted); \
  }

// `what` is the full name given to the cell, while `attribute` is the name actually looked up on
// the owner. For `cached_uuid_class`, the owner is the uuid module and "UUID" is read from it. The
// owner is borrowed and so not released here; a null owner is passed on with its Python error
// still set.
#define NB_ATTRIBUTE_CELL(fn, source_fn, what, attribute)                           \
  PyObject* fn() {                                                                  \
    static OnceCell cell(what);                                                     \
    return cell.get([]() -> PyObject* {                                             \
      PyObject* owner = source_fn();                                                \
      return owner == nullptr ? nullptr : PyObject_GetAttrString(owner, attribute); \
    });                                                                             \
  }

// Cells only the cells below read.
namespace {
// `cached_txn_state` can use `cached_transaction_module` before its definition further down
// because the header declares it.
NB_MODULE_CELL(cached_datetime_module, "datetime")
NB_MODULE_CELL(cached_builtins_module, "builtins")
NB_ATTRIBUTE_CELL(cached_txn_state, cached_transaction_module,
                  "nimbat.storage.transaction._txn_state", "_txn_state")
}  // namespace

NB_MODULE_CELL(cached_json_module, "json")
NB_MODULE_CELL(cached_re_module, "re")
NB_MODULE_CELL(cached_uuid_module, "uuid")
NB_MODULE_CELL(cached_time_module, "time")
NB_MODULE_CELL(cached_bson_module, "bson")
NB_MODULE_CELL(cached_objectid_module, "nimbat.objectid")
NB_MODULE_CELL(cached_os_module, "os")
NB_MODULE_CELL(cached_json_util_module, "bson.json_util")
NB_MODULE_CELL(cached_copy_module, "copy")
NB_MODULE_CELL(cached_random_module, "random")
NB_MODULE_CELL(cached_aggregation_stages_module, "nimbat.aggregation.stages")
NB_MODULE_CELL(cached_aggregation_joins_module, "nimbat.aggregation.joins")
NB_MODULE_CELL(cached_platform_module, "platform")
NB_MODULE_CELL(cached_logging_module, "logging")
NB_MODULE_CELL(cached_wire_context_module, "nimbat.wire.context")
NB_MODULE_CELL(cached_audit_module, "nimbat.audit")
NB_MODULE_CELL(cached_transaction_module, "nimbat.storage.transaction")

NB_ATTRIBUTE_CELL(cached_bson_int64, cached_bson_module, "bson.Int64", "Int64")
NB_ATTRIBUTE_CELL(cached_bson_regex, cached_bson_module, "bson.Regex", "Regex")
NB_ATTRIBUTE_CELL(cached_bson_timestamp, cached_bson_module, "bson.Timestamp", "Timestamp")
NB_ATTRIBUTE_CELL(cached_bson_binary, cached_bson_module, "bson.Binary", "Binary")
NB_ATTRIBUTE_CELL(cached_bson_objectid, cached_bson_module, "bson.ObjectId", "ObjectId")
NB_ATTRIBUTE_CELL(cached_bson_decimal128, cached_bson_module, "bson.Decimal128", "Decimal128")
NB_ATTRIBUTE_CELL(cached_uuid_class, cached_uuid_module, "uuid.UUID", "UUID")
NB_ATTRIBUTE_CELL(cached_int_type, cached_builtins_module, "int", "int")
NB_ATTRIBUTE_CELL(cached_float_type, cached_builtins_module, "float", "float")
NB_ATTRIBUTE_CELL(cached_round_function, cached_builtins_module, "round", "round")
NB_ATTRIBUTE_CELL(cached_datetime_class, cached_datetime_module, "datetime.datetime", "datetime")

PyObject* cached_timezone_utc() {
  // Written out by hand because it takes two attribute steps, from datetime to timezone to utc,
  // and the macro makes only one.
  static OnceCell cell("datetime.timezone.utc");
  return cell.get([]() -> PyObject* {
    PyObject* datetime = cached_datetime_module();
    if (datetime == nullptr) return nullptr;
    // This intermediate object is a new reference, unlike the borrowed module above, so PyRef
    // releases it once utc has been read.
    PyRef timezone = PyRef::steal(PyObject_GetAttrString(datetime, "timezone"));
    if (!timezone) return nullptr;
    return PyObject_GetAttrString(timezone.get(), "utc");
  });
}

// The null format string means a call without arguments.
PyObject* audit_is_enabled(PyObject* audit) {
  return PyObject_CallMethod(audit, "is_enabled", nullptr);
}

PyObject* audit_log_auth_event(PyObject* audit, std::string_view event, std::string_view user,
                               std::string_view db, std::string_view remote, bool success,
                               std::string_view detail) {
  // The arguments pass through C varargs, where nothing converts them to the expected type, so
  // each size has to be a Py_ssize_t already.
  auto size = [](std::string_view text) { return static_cast<Py_ssize_t>(text.size()); };
  // Each text goes with its size ("s#"), so none needs a terminating NUL.
  // NOLINTBEGIN(bugprone-suspicious-stringview-data-usage)
  return PyObject_CallMethod(audit, "log_auth_event", "s#s#s#s#Os#", event.data(), size(event),
                             user.data(), size(user), db.data(), size(db), remote.data(),
                             size(remote), success ? Py_True : Py_False, detail.data(),
                             size(detail));
  // NOLINTEND(bugprone-suspicious-stringview-data-usage)
}

void log_warning(const char* logger, std::string_view text) {
  PyObject* logging = cached_logging_module();
  if (logging != nullptr) {
    PyRef log = PyRef::steal(PyObject_CallMethod(logging, "getLogger", "s", logger));
    // Decodes the text as UTF-8; malformed bytes give null, and the warning is then dropped by the
    // check below.
    PyRef message = PyRef::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (log && message) {
      // The text goes in as the message with no further arguments, so logging does no % formatting
      // and a text such as "50% full" comes out unchanged.
      PyRef logged = PyRef::steal(PyObject_CallMethod(log.get(), "warning", "O", message.get()));
    }
  }
  // Runs on every path, success included, so it also wipes an error that was pending before the
  // call. Don't call this between setting a Python error and returning it.
  PyErr_Clear();
}

PyObject* get_active_txn_session_body(PyObject* /*module*/, Args& /*args*/) {
  PyObject* state = cached_txn_state();
  // Failing to load the transaction state raises in the caller, whereas a failed read of its
  // session below yields None.
  if (state == nullptr) return nullptr;
  // Read anew on every call: the package replaces the session as transactions come and go.
  PyObject* session = PyObject_GetAttrString(state, "session");
  // Any error from the lookup counts as no session, not just a missing attribute. It has to be
  // cleared, since returning a value with an error still set makes the interpreter raise
  // SystemError.
  if (session == nullptr) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  // Already a new reference from the attribute lookup, so it is handed to the caller without
  // another increment.
  return session;
}

}  // namespace nimbat::py
