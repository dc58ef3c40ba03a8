#include "bindings/wire/dispatch/dispatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bindings/cached.h"
#include "bindings/client/collection_access.h"
#include "bindings/exceptions.h"
#include "bindings/wire/admission/transaction_gate.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/base/refusals.h"
#include "bindings/wire/base/service_support.h"
#include "bindings/wire/commands/registry.h"
#include "bindings/wire/commands/request_checks.h"
#include "bindings/wire/services/logical_clock.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/retryable_writes.h"
#include "bindings/wire/sessions/session_key.h"

namespace nimbat::py {
namespace {

// An interned str made once per process (each use site has its own cell).
#define NB_INTERNED(text)                                             \
  ([]() -> PyObject* {                                                \
    static OnceCell cell(text);                                       \
    return cell.get([] { return PyUnicode_InternFromString(text); }); \
  }())

// A tuple of interned strs made once per process (each use site has its own cell); keyword names
// for vector calls.
#define NB_INTERNED_NAMES(...)                                           \
  ([]() -> PyObject* {                                                   \
    static OnceCell cell("keyword names");                               \
    return cell.get([]() -> PyObject* {                                  \
      const char* names[] = {__VA_ARGS__};                               \
      PyRef tuple = PyRef::steal(PyTuple_New(std::size(names)));         \
      if (!tuple) return nullptr;                                        \
      for (size_t i = 0; i < std::size(names); ++i) {                    \
        PyObject* name = PyUnicode_InternFromString(names[i]);           \
        if (name == nullptr) return nullptr;                             \
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name); \
      }                                                                  \
      return tuple.release();                                            \
    });                                                                  \
  }())

// self.<name>(*args), through the vector call protocol; kwnames names the last arguments.
Fallible<PyRef> call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args,
                            PyObject* kwnames = nullptr) {
  if (name == nullptr) return error_set();
  PyObject* stack[8];
  stack[0] = self;
  size_t n = 1;
  for (PyObject* arg : args) stack[n++] = arg;
  const size_t keywords = kwnames == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
  return checked(PyObject_VectorcallMethod(name, stack, n - keywords, kwnames));
}

// ---- names and namespaces ---------------------------------------------------------------------

// How a command is counted: its operation type (tracker, profiler) and its top-statistics
// category.
struct CommandClass {
  const char* op_type;
  const char* category;
};

CommandClass classify_command(const wire::CommandSpec* spec) {
  switch (spec != nullptr ? spec->count : wire::CommandCount::COMMAND) {
    case wire::CommandCount::QUERY:
      return {"query", "queries"};
    case wire::CommandCount::INSERT:
      return {"insert", "insert"};
    case wire::CommandCount::UPDATE:
      return {"update", "update"};
    case wire::CommandCount::REMOVE:
      return {"remove", "remove"};
    case wire::CommandCount::GET_MORE:
      return {"getmore", "getmore"};
    case wire::CommandCount::COMMAND:
      break;
  }
  return {"command", "commands"};
}

// ---- exception mapping ------------------------------------------------------------------------

// logger.exception("<what> in command '<name>'", exc_info=exc) on "nimbat.wire.commands".
FallibleVoid log_exception(const char* what, std::string_view name, PyObject* exc) {
  PyObject* logging = cached_logging_module();
  if (logging == nullptr) return error_set();
  PyRef logger =
      NB_TRY(checked(PyObject_CallMethod(logging, "getLogger", "s", "nimbat.wire.commands")));
  const std::string message = std::string(what) + " in command '" + std::string(name) + "'";
  PyRef text = NB_TRY(checked(new_str(message)));
  PyObject* kwnames = NB_INTERNED_NAMES("exc_info");
  if (kwnames == nullptr) return error_set();
  NB_TRY(call_method(logger.get(), NB_INTERNED("exception"), {text.get(), exc}, kwnames));
  return {};
}

// The text of the client's refusal to commit or abort when its transaction slot is empty.
constexpr const char* kSlotEmpty = "no transaction in progress";

// The error reply for an exception a handler raised, or the exception to pass on (set on the
// thread) when none of the mapped classes matches.
Fallible<PyRef> map_command_exception(PyRef exc, std::string_view name,
                                      const DispatchTables& tables) {
  // A handler's refusal of its arguments carries its own code.
  if (PyRef refused = NB_TRY(refusal_reply(exc.get()))) return refused;
  PyRef message_obj = NB_TRY(checked(PyObject_Str(exc.get())));
  PyObject* message = message_obj.get();
  static constexpr const char* kTableKeys[] = {"NamespaceError",   "TooManySessions",
                                               "TransactionError", "DuplicateKeyError",
                                               "ValidationError",  "StorageError"};
  PyObject* classes[6] = {};
  for (int i = 0; i < 6; ++i) {
    PyRef key = NB_TRY(checked(new_str(kTableKeys[i])));
    classes[i] = PyDict_GetItemWithError(tables.exception_types, key.get());
    if (classes[i] == nullptr && PyErr_Occurred()) return error_set();
  }
  auto is = [&](PyObject* cls) -> Fallible<bool> {
    if (cls == nullptr) return false;
    const int match = PyObject_IsInstance(exc.get(), cls);
    if (match < 0) return error_set();
    return match == 1;
  };
  auto reply = [&](wire::CodeName code) -> Fallible<PyRef> {
    return checked(error_reply(code, NB_TRY(to_str(message))));
  };
  if (NB_TRY(is(classes[0]))) return reply(wire::code::INVALID_NAMESPACE);
  if (NB_TRY(is(classes[1]))) return reply(wire::code::TOO_MANY_LOGICAL_SESSIONS);
  if (NB_TRY(is(classes[2]))) {
    // A write kept out of the application's own transaction for as long as the gate would have
    // kept the command out (collection_access.h) is refused as the gate refuses it.
    if (PyUnicode_CompareWithASCIIString(message, OTHER_SESSION_TRANSACTION_TEXT) == 0) {
      return reply(wire::code::WRITE_CONFLICT);
    }
    return reply(wire::code::NO_SUCH_TRANSACTION);
  }
  if (NB_TRY(is(classes[3]))) return reply(wire::code::DUPLICATE_KEY);
  if (NB_TRY(is(classes[4]))) return reply(wire::code::DOCUMENT_VALIDATION_FAILURE);
  if (NB_TRY(is(PyExc_NotImplementedError))) return reply(wire::code::COMMAND_NOT_SUPPORTED);
  // The client's transaction slot was already empty when a commit or abort reached it (ended
  // behind the session's record, by Python code using the client): for the session that is no
  // transaction in progress, which its driver acts on, not a failure of the server.
  if (Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) &&
      PyUnicode_CompareWithASCIIString(message, kSlotEmpty) == 0) {
    return checked(error_reply(wire::code::NO_SUCH_TRANSACTION, "No transaction in progress"));
  }
  if (NB_TRY(is(classes[5]))) {
    NB_CHECK(log_exception("Storage engine error", name, exc.get()));
    return reply(wire::code::INTERNAL_ERROR);
  }
  for (PyObject* builtin : {PyExc_KeyError, PyExc_TypeError, PyExc_ValueError, PyExc_IndexError,
                            PyExc_RuntimeError, PyExc_OSError, PyExc_AttributeError}) {
    if (NB_TRY(is(builtin))) {
      NB_CHECK(log_exception("Unhandled error", name, exc.get()));
      return reply(wire::code::INTERNAL_ERROR);
    }
  }
  return restore_exception(std::move(exc));
}

// ---- instrumentation --------------------------------------------------------------------------

// Logs a failed instrumentation step as a warning and drops its error; a failure of the logging
// itself is dropped silently.
void warn_instrumentation(const char* step) {
  PyRef exc = take_pending_exception();
  PyObject* logging = cached_logging_module();
  if (logging != nullptr && exc) {
    PyRef logger =
        PyRef::steal(PyObject_CallMethod(logging, "getLogger", "s", "nimbat.wire.commands"));
    PyRef text = PyRef::steal(PyObject_Str(exc.get()));
    if (logger && text) {
      PyRef message = PyRef::steal(
          PyUnicode_FromFormat("dispatch instrumentation error in %s: %U", step, text.get()));
      if (message) {
        PyRef logged =
            PyRef::steal(PyObject_CallMethod(logger.get(), "warning", "O", message.get()));
      }
    }
  }
  PyErr_Clear();
}

struct Instrumented {
  PyObject* op_tracker;
  PyObject* top_stats;
  PyObject* profiler;
};

void run_instrumentation(PyObject* ctx, const Instrumented& services, PyObject* op_id,
                         const char* op_type, const char* category, PyObject* ns, PyObject* command,
                         int64_t micros) {
  if (!call_method(services.op_tracker, NB_INTERNED("finish_op"), {op_id})) {
    warn_instrumentation("finish_op");
  }
  {
    PyRef category_obj = PyRef::steal(new_str(category));
    PyRef micros_obj = PyRef::steal(new_int(micros));
    if (!category_obj || !micros_obj ||
        !call_method(services.top_stats, NB_INTERNED("record"),
                     {ns, category_obj.get(), micros_obj.get()})) {
      warn_instrumentation("top_stats.record");
    }
  }
  {
    PyRef op_obj = PyRef::steal(new_str(op_type));
    PyRef millis = PyRef::steal(new_int(micros / 1000));
    // The keyword arguments are gathered first; one that cannot be made is left out.
    PyRef summary;
    {
      SharedBorrow borrow(ContextObject::of(ctx)->borrow);
      if (borrow) summary = PyRef::steal(new_str(context_data(ctx).last_plan_summary));
    }
    PyErr_Clear();
    PyRef kwnames = PyRef::borrow(summary ? NB_INTERNED_NAMES("command", "plan_summary")
                                          : NB_INTERNED_NAMES("command"));
    const bool ok = op_obj && millis && kwnames &&
                    (summary ? call_method(services.profiler, NB_INTERNED("log"),
                                           {op_obj.get(), ns, millis.get(), command, summary.get()},
                                           kwnames.get())
                                   .has_value()
                             : call_method(services.profiler, NB_INTERNED("log"),
                                           {op_obj.get(), ns, millis.get(), command}, kwnames.get())
                                   .has_value());
    if (!ok) warn_instrumentation("profiler.log");
  }
}

// ---- audit and stamp --------------------------------------------------------------------------

// Whether a reply reads as a success: a dict whose `ok` is a number of at least 1.0.
bool reply_succeeded(PyObject* reply) {
  if (!PyDict_Check(reply)) return false;
  PyObject* ok = PyDict_GetItemString(reply, "ok");
  if (ok == nullptr || PyUnicode_Check(ok) || PyBytes_Check(ok)) return false;
  const double value = PyFloat_AsDouble(ok);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return value >= 1.0;
}

// Whether `command` is a statement of a transaction: drivers send each one, the first, commit and
// abort included, with the transaction's txnNumber and `autocommit: false`.
Fallible<bool> is_transaction_statement(PyObject* command) {
  PyObject* number = PyDict_GetItemString(command, "txnNumber");
  PyObject* autocommit = PyDict_GetItemString(command, "autocommit");
  if (number == nullptr || number == Py_None || autocommit == nullptr) return false;
  const int truth = PyObject_IsTrue(autocommit);
  if (truth < 0) return error_set();
  return truth == 0;
}

// A WriteConflict (112) or NoSuchTransaction (251) answered to a statement of a transaction means
// that the whole transaction may well succeed when run again from its start (the other session's
// transaction ends, the one that is gone is started anew): the reply says so with the
// TransientTransactionError label, which drivers' retry loops act on. A command outside a
// transaction gets no label: nothing it belongs to could be run again.
FallibleVoid label_transient_error(PyObject* command, PyObject* reply) {
  if (!PyDict_Check(reply) || reply_succeeded(reply)) return {};
  PyObject* code = PyDict_GetItemString(reply, "code");
  if (code == nullptr || !PyLong_Check(code) || PyDict_GetItemString(reply, "errorLabels")) {
    return {};
  }
  const long value = PyLong_AsLong(code);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return {};
  }
  if (value != wire::code::WRITE_CONFLICT.code && value != wire::code::NO_SUCH_TRANSACTION.code) {
    return {};
  }
  if (!NB_TRY(is_transaction_statement(command))) return {};
  PyRef labels = NB_TRY(checked(Py_BuildValue("[s]", "TransientTransactionError")));
  if (PyDict_SetItemString(reply, "errorLabels", labels.get()) < 0) return error_set();
  return {};
}

FallibleVoid audit_command(PyObject* ctx, PyObject* audit, PyObject* db_value,
                           std::string_view name, PyObject* ns, PyObject* reply, int64_t micros) {
  PyRef enabled = NB_TRY(call_method(audit, NB_INTERNED("is_enabled"), {}));
  if (!PyBool_Check(enabled.get())) return not_instance_error(enabled.get(), "bool");
  if (enabled.get() != Py_True) return {};
  PyRef user = NB_TRY(checked(new_str(context_authenticated_user(ctx).value_or(""))));
  PyRef db = PyUnicode_Check(db_value) ? PyRef::borrow(db_value) : NB_TRY(checked(new_str("")));
  PyRef name_obj = NB_TRY(checked(new_str(name)));
  PyRef address = NB_TRY(context_service(ctx, &ContextData::address));
  PyRef client = NB_TRY(checked(PyObject_Str(address.get())));
  PyRef success = NB_TRY(checked(new_bool(reply_succeeded(reply))));
  PyRef millis = NB_TRY(checked(new_float(static_cast<double>(micros) / 1000.0)));
  NB_TRY(call_method(
      audit, NB_INTERNED("log_command"),
      {user.get(), db.get(), name_obj.get(), ns, client.get(), success.get(), millis.get()}));
  return {};
}

Fallible<PyRef> cluster_time_signature() {
  static OnceCell hash_cell("$clusterTime signature hash");
  static OnceCell key_id_cell("$clusterTime signature keyId");
  // Both values are immutable, so one of each serves every reply.
  PyObject* hash = hash_cell.get([]() -> PyObject* {
    PyObject* binary = cached_bson_binary();
    if (binary == nullptr) return nullptr;
    PyRef zeros = PyRef::steal(PyBytes_FromStringAndSize(nullptr, 20));
    if (!zeros) return nullptr;
    std::memset(PyBytes_AS_STRING(zeros.get()), 0, 20);
    return PyObject_CallOneArg(binary, zeros.get());
  });
  PyObject* key_id = key_id_cell.get([]() -> PyObject* {
    PyObject* int64 = cached_bson_int64();
    if (int64 == nullptr) return nullptr;
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    return zero ? PyObject_CallOneArg(int64, zero.get()) : nullptr;
  });
  if (hash == nullptr || key_id == nullptr) return error_set();
  PyRef signature = NB_TRY(checked(PyDict_New()));
  if (PyDict_SetItemString(signature.get(), "hash", hash) < 0 ||
      PyDict_SetItemString(signature.get(), "keyId", key_id) < 0) {
    return error_set();
  }
  return signature;
}

FallibleVoid stamp_reply(PyObject* reply) {
  PyRef timestamp = NB_TRY(next_timestamp());
  if (PyObject_SetItem(reply, NB_INTERNED("operationTime"), timestamp.get()) < 0) {
    return error_set();
  }
  PyRef cluster_time = NB_TRY(checked(PyDict_New()));
  PyRef signature = NB_TRY(cluster_time_signature());
  if (PyDict_SetItemString(cluster_time.get(), "clusterTime", timestamp.get()) < 0 ||
      PyDict_SetItemString(cluster_time.get(), "signature", signature.get()) < 0 ||
      PyObject_SetItem(reply, NB_INTERNED("$clusterTime"), cluster_time.get()) < 0) {
    return error_set();
  }
  return {};
}

// ---- what others see of a command -------------------------------------------------------------

// The command as the operation list (currentOp) and the profiler show it: itself, but for a user
// command that carries a password, whose copy shows "xxx" in its place; the handler is given the
// command itself.
Fallible<PyRef> shown_command(const wire::CommandSpec* spec, PyObject* command) {
  if (!wire::has_flag(spec, wire::HIDES_PASSWORD)) return PyRef::borrow(command);
  PyObject* key = NB_INTERNED("pwd");
  if (key == nullptr) return error_set();
  const int has_password = PyDict_Contains(command, key);
  if (has_password < 0) return error_set();
  if (has_password == 0) return PyRef::borrow(command);
  PyRef copy = NB_TRY(checked(PyDict_Copy(command)));
  PyRef hidden = NB_TRY(checked(new_str("xxx")));
  if (PyDict_SetItem(copy.get(), key, hidden.get()) < 0) return error_set();
  return copy;
}

// ---- sessions -----------------------------------------------------------------------------------

// The first key of a command when it is a str, else the empty text; raises nothing.
std::string first_key_text(PyObject* command) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  if (!PyDict_Next(command, &pos, &key, &value) || !PyUnicode_Check(key)) return std::string();
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return std::string();
  }
  return std::string(text, static_cast<size_t>(size));
}

// ---- the login ---------------------------------------------------------------------------------

// The login the command acts for (auth_connection.h): none unless the server requires
// authentication, so that without it nothing a command leaves behind has an owner.
std::optional<std::string> command_login(PyObject* ctx) {
  if (!context_data(ctx).auth_required) return std::nullopt;
  std::optional<std::string> user = context_authenticated_user(ctx);
  std::optional<std::string> db = context_authenticated_db(ctx);
  if (!user || !db) return std::nullopt;
  return *db + "." + *user;
}

// ---- the operation's limits ---------------------------------------------------------------------

// What a command's maxTimeMS asks: a refusal of a value that is not a non-negative integer (a
// whole double too: shells send every number as one), else the deadline it sets (none for 0 or
// no field). A getMore's maxTimeMS is how long a tailable cursor waits for results, not a limit
// on its work.
struct TimeLimit {
  PyRef refusal;
  std::optional<OperationContext::Clock::time_point> deadline;
};

Fallible<TimeLimit> command_time_limit(const wire::CommandSpec* spec, PyObject* command) {
  TimeLimit out;
  PyObject* value = PyDict_GetItemWithError(command, NB_INTERNED("maxTimeMS"));
  if (value == nullptr) {
    if (PyErr_Occurred()) return error_set();
    return out;
  }
  double millis = -1;
  if (PyLong_Check(value) && !PyBool_Check(value)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (n == -1 && PyErr_Occurred()) return error_set();
    millis = overflow > 0 ? static_cast<double>(INT32_MAX) + 1 : static_cast<double>(n);
  } else if (PyFloat_Check(value) &&
             std::trunc(PyFloat_AS_DOUBLE(value)) == PyFloat_AS_DOUBLE(value)) {
    millis = PyFloat_AS_DOUBLE(value);
  }
  if (!(millis >= 0 && millis <= INT32_MAX)) {
    out.refusal = NB_TRY(checked(error_reply(
        wire::code::BAD_VALUE, "maxTimeMS must be a non-negative integer of at most 2147483647")));
    return out;
  }
  if (!wire::has_flag(spec, wire::MAX_TIME_IS_AWAIT)) {
    out.deadline = deadline_after(static_cast<int64_t>(millis));
  }
  return out;
}

// The reply of a command whose work its operation context stopped.
Fallible<PyRef> stopped_reply(OperationContext::Reason reason) {
  switch (reason) {
    case OperationContext::Reason::TIME_LIMIT:
      return checked(error_reply(wire::code::MAX_TIME_MS_EXPIRED, "operation exceeded time limit"));
    case OperationContext::Reason::CLIENT_GONE:
      // Nobody reads it; it says what happened should anybody look.
      return checked(error_reply(wire::code::INTERRUPTED,
                                 "operation was interrupted: its client disconnected "
                                 "or the server is stopping"));
    case OperationContext::Reason::KILLED:
    case OperationContext::Reason::NONE:
      break;
  }
  return checked(error_reply(wire::code::INTERRUPTED, "operation was interrupted"));
}

// ---- the handler call -------------------------------------------------------------------------

// The Python fallback: logs at debug level, looks the name up again and calls the callable. An
// error before the call is returned as `Err`; the handler's own outcome as the inner result.
struct HandlerOutcome {
  PyRef reply;  // empty: the handler raised, `raised` holds the exception
  PyRef raised;
};

Fallible<HandlerOutcome> call_python_fallback(PyObject* ctx, PyObject* handlers, PyObject* key,
                                              std::string_view name, PyObject* command,
                                              PyObject* sequences) {
  PyObject* logging = cached_logging_module();
  if (logging == nullptr) return error_set();
  PyRef logger =
      NB_TRY(checked(PyObject_CallMethod(logging, "getLogger", "s", "nimbat.wire.commands")));
  const std::string line =
      "command '" + std::string(name) + "' handled by Python fallback (no Native handler)";
  PyRef text = NB_TRY(checked(new_str(line)));
  NB_TRY(call_method(logger.get(), NB_INTERNED("debug"), {text.get()}));
  PyObject* handler = PyDict_GetItemWithError(handlers, key);
  if (handler == nullptr) {
    if (PyErr_Occurred()) return error_set();
    return raise(PyExc_RuntimeError, "command handler missing for '" + std::string(name) +
                                         "' (registry inconsistency)");
  }
  PyRef held = PyRef::borrow(handler);
  PyObject* args[] = {ctx, command, sequences};
  HandlerOutcome outcome;
  outcome.reply = PyRef::steal(PyObject_Vectorcall(held.get(), args, 3, nullptr));
  if (!outcome.reply) outcome.raised = take_pending_exception();
  return outcome;
}

}  // namespace

// ---- dispatch ---------------------------------------------------------------------------------

Fallible<PyRef> dispatch_command(PyObject* ctx, const DispatchTables& tables, PyObject* command,
                                 PyObject* sequences) {
  if (!is_connection_context(ctx)) return not_instance_error(ctx, "ConnectionContext");
  bool has_imports = false;
  {
    SharedBorrow borrow(ContextObject::of(ctx)->borrow);
    if (!borrow) return error_set();
    has_imports = context_data(ctx).cached_imports != nullptr;
  }
  if (!has_imports) NB_CHECK(set_context_cached_imports(ctx, NB_TRY(CachedImports::load())));
  OperationContext operation(current_operation(), command_login(ctx));
  const OperationScope operating(operation);

  // An empty document has no command to name; it is answered before `$db` would give it a key.
  if (PyDict_GET_SIZE(command) == 0) {
    return checked(error_reply(wire::code::COMMAND_NOT_FOUND, "empty command document"));
  }
  PyObject* db_key = NB_INTERNED("$db");
  if (db_key == nullptr) return error_set();
  PyObject* db_value = PyDict_GetItemWithError(command, db_key);
  if (db_value == nullptr) {
    if (PyErr_Occurred()) return error_set();
    PyRef test = NB_TRY(checked(new_str("test")));
    if (PyDict_SetItem(command, db_key, test.get()) < 0) return error_set();
  }
  // The session fields are refused before anything runs: a txnNumber the gate could not read
  // would leave a retryable write free to run again, and the registry keeps only UUID ids.
  PyObject* txn_number = PyDict_GetItemWithError(command, NB_INTERNED("txnNumber"));
  if (txn_number == nullptr && PyErr_Occurred()) return error_set();
  if (txn_number != nullptr) {
    PyRef held = PyRef::borrow(txn_number);
    if (PyRef refusal = NB_TRY(txn_number_refusal(held.get()))) return refusal;
  }
  PyObject* lsid = PyDict_GetItemWithError(command, NB_INTERNED("lsid"));
  if (lsid == nullptr && PyErr_Occurred()) return error_set();
  std::unique_ptr<CommandSession> session;  // held until the reply is made
  if (lsid != nullptr && lsid != Py_None) {
    PyRef held = PyRef::borrow(lsid);
    if (PyRef refusal = NB_TRY(lsid_refusal(held.get()))) return refusal;
    // A connection that has yet to log in may send only commands that need no session, and
    // whatever it names is kept for no one: the registry's places are for logged-in users.
    const bool anonymous = context_data(ctx).auth_required && !current_command_login();
    if (!anonymous) {
      // No command runs for a session the registry cannot keep: the transaction gate would
      // find no record of its transaction numbers.
      PyRef registry = NB_TRY(context_service(ctx, &ContextData::session_registry));
      auto touched =
          touch_command_session(registry.get(), held.get(), current_command_login().value_or(""));
      if (touched) {
        session = std::move(*touched);
      } else {
        PyRef exc = take_pending_exception();
        PyObject* too_many = exception_type(ExceptionKind::TOO_MANY_SESSIONS);
        if (too_many == nullptr) return error_set();
        if (!PyErr_GivenExceptionMatches(exc.get(), too_many)) {
          return restore_exception(std::move(exc));
        }
        // What ends sessions, and what only asks whether the server is there, needs no session
        // of its own: a full registry must never keep them out.
        if (!wire::has_flag(find_command(first_key_text(command)), wire::WITHOUT_SESSION)) {
          PyRef message = NB_TRY(checked(PyObject_Str(exc.get())));
          return checked(
              error_reply(wire::code::TOO_MANY_LOGICAL_SESSIONS, NB_TRY(to_str(message.get()))));
        }
      }
    }
  }

  Py_ssize_t pos = 0;
  PyObject* first_key = nullptr;
  PyObject* first_value = nullptr;
  if (!PyDict_Next(command, &pos, &first_key, &first_value)) {
    // Emptied by the session touch.
    return checked(error_reply(wire::code::COMMAND_NOT_FOUND, "empty command document"));
  }
  PyRef key = PyRef::borrow(first_key);
  PyRef key_value = PyRef::borrow(first_value);
  const std::string_view name = NB_TRY(to_str(key.get()));

  const wire::CommandSpec* spec = find_command(name);
  const CommandHandler native = spec != nullptr ? spec->handler : nullptr;
  if (native == nullptr) {
    const int in_table = PyDict_Contains(tables.handlers, key.get());
    if (in_table < 0) return error_set();
    if (in_table == 0) {
      const std::string message = "no such command: '" + std::string(name) + "'";
      return checked(error_reply(wire::code::COMMAND_NOT_FOUND, message));
    }
  }
  inc_opcounter("command");
  TimeLimit time_limit = NB_TRY(command_time_limit(spec, command));
  if (time_limit.refusal) return std::move(time_limit.refusal);

  // The database and namespace, read again: the session touch may have run Python code.
  db_value = PyDict_GetItemWithError(command, db_key);
  if (db_value == nullptr && PyErr_Occurred()) return error_set();
  PyRef db_held = PyRef::borrow(db_value != nullptr ? db_value : Py_None);
  std::string ns = PyUnicode_Check(db_held.get()) ? std::string(NB_TRY(to_str(db_held.get())))
                                                  : std::string("test");
  if (PyUnicode_Check(key_value.get()) && PyUnicode_GET_LENGTH(key_value.get()) > 0) {
    ns += ".";
    ns += NB_TRY(to_str(key_value.get()));
  }
  PyRef ns_obj = NB_TRY(checked(new_str(ns)));

  Instrumented services{};
  PyRef op_tracker, top_stats, profiler, audit;
  int64_t connection_id = 0;
  {
    SharedBorrow borrow(ContextObject::of(ctx)->borrow);
    if (!borrow) return error_set();
    ContextData& d = context_data(ctx);
    op_tracker = d.op_tracker;
    top_stats = d.top_stats;
    profiler = d.profiler;
    connection_id = d.connection_id;
  }
  services = {op_tracker.get(), top_stats.get(), profiler.get()};
  const CommandClass kind = classify_command(spec);
  PyRef op_type_obj = NB_TRY(checked(new_str(kind.op_type)));
  PyRef conn_id_obj = NB_TRY(checked(new_int(connection_id)));
  PyRef shown = NB_TRY(shown_command(spec, command));
  PyRef op_id =
      NB_TRY(call_method(op_tracker.get(), NB_INTERNED("start_op"),
                         {op_type_obj.get(), ns_obj.get(), shown.get(), conn_id_obj.get()}));
  // What may stop the handler's work: killOp of this operation, maxTimeMS, the client going.
  std::shared_ptr<const std::atomic<bool>> kill_flag;
  if (PyLong_Check(op_id.get())) {
    const long long id = PyLong_AsLongLong(op_id.get());
    if (id == -1 && PyErr_Occurred()) PyErr_Clear();
    kill_flag = operation_kill_flag(op_tracker.get(), id);
  }
  operation.set_limits(std::move(kill_flag), time_limit.deadline);

  const auto started = SteadyClock::now();
  PyRef seqs = sequences != nullptr ? PyRef::borrow(sequences) : NB_TRY(checked(PyDict_New()));

  // The transaction gate admits the command (or answers it with a refusal) before the handler
  // runs, and is left as soon as the handler is done, whatever its outcome. A retryable write's
  // claim on its txnNumber is settled with the reply (mapped from the exception when the handler
  // raised) before the reply is stamped: a retry gets it back as the first attempt got it. The
  // settlement commits the write's last writes together with its reply (session_records.h), so
  // nothing of it is durable, nor answered, before the reply is.
  HandlerOutcome outcome;
  RetryableWriteClaim write;
  // What the server would accept and then not apply is refused before the command can start.
  const FallibleVoid applicable = refuse_unapplied_options(command);
  Fallible<GateEntry> entered =
      applicable ? gate_enter(ctx, spec, name, command) : Fallible<GateEntry>(error_set());
  if (!entered) {
    outcome.raised = take_pending_exception();
  } else if (entered->refusal) {
    outcome.reply = std::move(entered->refusal);
  } else {
    GateTicket ticket = std::move(entered->ticket);
    write = std::move(ticket.write);
    InterruptScope interruptible(&operation);
    if (native != nullptr) {
      outcome.reply = PyRef::steal(native(ctx, command, seqs.get()));
      if (!outcome.reply) outcome.raised = take_pending_exception();
    } else {
      auto called =
          call_python_fallback(ctx, tables.handlers, key.get(), name, command, seqs.get());
      if (!called) {
        PyRef error = take_pending_exception();
        gate_leave(ctx, ticket);
        keep_retryable_write_reply(ctx, write, PyRef());
        return restore_exception(std::move(error));
      }
      outcome = std::move(*called);
    }
    gate_leave(ctx, ticket);
  }
  // A command whose work was stopped is answered by why, whatever its handler made of it.
  if (operation.reason() != OperationContext::Reason::NONE) {
    outcome.raised = PyRef();
    outcome.reply = NB_TRY(stopped_reply(operation.reason()));
  }
  PyRef reply = std::move(outcome.reply);
  PyRef pass_on;  // an exception no mapping turned into a reply
  if (outcome.raised) {
    auto mapped = map_command_exception(std::move(outcome.raised), name, tables);
    if (mapped) {
      reply = std::move(*mapped);
    } else {
      pass_on = take_pending_exception();
    }
  }
  reply = keep_retryable_write_reply(ctx, write, std::move(reply));

  const auto elapsed = SteadyClock::now() - started;
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  run_instrumentation(ctx, services, op_id.get(), kind.op_type, kind.category, ns_obj.get(),
                      shown.get(), micros);
  NB_CHECK(set_context_last_plan_summary(ctx, std::string()));
  if (pass_on) return restore_exception(std::move(pass_on));

  if (tables.audit_mod != nullptr) {
    audit = PyRef::borrow(tables.audit_mod);
  } else {
    PyObject* module = cached_audit_module();
    if (module == nullptr) return error_set();
    audit = PyRef::borrow(module);
  }
  NB_CHECK(audit_command(ctx, audit.get(), db_held.get(), name, ns_obj.get(), reply.get(), micros));
  NB_CHECK(label_transient_error(command, reply.get()));
  NB_CHECK(stamp_reply(reply.get()));
  return reply;
}

// ---- module functions -------------------------------------------------------------------------

PyObject* rs_dispatch_body(PyObject*, Args& args) {
  DispatchTables tables;
  tables.handlers = NB_TRY_PY(args.dict(1));
  PyObject* command = NB_TRY_PY(args.dict(2));
  PyObject* sequences = args[3] == Py_None ? nullptr : args[3];
  // Arguments 4 and 5 are the Python error-reply builders `make_error` and `error_response`;
  // the dispatcher builds the same replies itself, so they are accepted and not called.
  tables.exception_types = NB_TRY_PY(args.dict(6));
  tables.audit_mod = args[7] == Py_None ? nullptr : args[7];
  // The server does this before its gate; a command dispatched from Python sees the same login.
  if (is_connection_context(args[0])) NB_TRY_PY(refresh_context_login(args[0]));
  return NB_TRY_PY(dispatch_command(args[0], tables, command, sequences)).release();
}

}  // namespace nimbat::py
