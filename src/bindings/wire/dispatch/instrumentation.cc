/*
 * Turns a command's outcome into records: labels, a tracker update, statistics, a profile entry, a
 * slow-operation line and an audit entry. Durations arrive in microseconds and are converted
 * separately for each destination. Two error policies sit side by side: run_instrumentation and
 * the slow-operation functions absorb Python errors, while audit_command and shown_command return
 * them to the caller. The plan summary is shared state on the connection context, read under a
 * shared borrow and left out when that borrow fails.
 */
#include "bindings/wire/dispatch/instrumentation.h"

#include <string>

#include "bindings/cached.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/dispatch/command_replies.h"
#include "bindings/wire/dispatch/python_calls.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {

// A null spec is counted as a plain command, so it gets the same pair as CommandCount::COMMAND:
// "command" and "commands". The two labels of a pair can differ, as in "query" and "queries", so
// they are not interchangeable.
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

namespace {

// ---- instrumentation --------------------------------------------------------------------------

// Logs a failed instrumentation step as a warning and drops its error; a failure of the logging
// itself is dropped silently.
void warn_instrumentation(const char* step) {
  // The pending exception is taken off the thread first, because the logging calls below must not
  // run with an error set.
  PyRef exc = take_pending_exception();
  PyObject* logging = cached_logging_module();
  if (logging != nullptr && exc) {
    PyRef logger =
        PyRef::steal(PyObject_CallMethod(logging, "getLogger", "s", "nimbat.wire.commands"));
    PyRef text = PyRef::steal(PyObject_Str(exc.get()));
    if (logger && text) {
      // The text is fully formatted here and passed as the sole argument, so logging applies no %
      // formatting and a percent sign in the error text stays literal.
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

}  // namespace

void run_instrumentation(PyObject* ctx, const Instrumented& services, PyObject* op_id,
                         const char* op_type, const char* category, PyObject* ns, PyObject* command,
                         int64_t micros) {
  // The three steps are independent: each failure is logged and cleared before the next step runs,
  // so an operation that fails to finish is still counted and profiled.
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
    // Integer division drops the fraction: 1,999 microseconds are profiled as 1 ms.
    PyRef millis = PyRef::steal(new_int(micros / 1000));
    // The keyword arguments are gathered first; one that cannot be made is left out.
    PyRef summary;
    {
      SharedBorrow borrow(ContextObject::of(ctx)->borrow);
      if (borrow) summary = PyRef::steal(new_str(context_data(ctx).last_plan_summary));
    }
    // Clears the error of a failed borrow or string creation, so the profiler call starts with
    // none pending.
    PyErr_Clear();
    // The names label the trailing arguments of the call, so their number must match: with a
    // summary the last two of five values are keywords, without it the last one of four.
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

namespace {
constexpr int64_t DEFAULT_SLOW_MS = 100;

bool slow(PyObject* profiler, int64_t micros) {
  // Compares whole milliseconds, and equality counts as slow: at a threshold of 100, 99,999
  // microseconds give 99 and are not slow, while 100,000 give 100 and are.
  return micros / 1000 >= profiler_slow_ms(profiler).value_or(DEFAULT_SLOW_MS);
}
}  // namespace

void log_slow_operation(ContextData& data, std::string_view name, std::string_view ns,
                        int64_t micros, std::string_view plan_summary) {
  if (!slow(data.profiler.get(), micros)) return;
  // Checked before the message is built, so a missing log or a disabled severity costs no string
  // work.
  if (!data.log || !data.log->enabled(LogSeverity::INFO)) return;
  std::string message = "Slow operation: command=";
  message += name;
  message += " ns=";
  message += ns;
  message += " durationMillis=" + std::to_string(micros / 1000);
  if (!plan_summary.empty()) {
    message += " planSummary=";
    message += plan_summary;
  }
  data.log->write(LogSeverity::INFO, "COMMAND", "conn" + std::to_string(data.connection_id),
                  message);
}

void log_slow_command(PyObject* ctx, std::string_view name, std::string_view ns, int64_t micros) {
  ContextData& d = context_data(ctx);
  // Tested here as well as in log_slow_operation, so that a quick command takes no borrow and
  // copies no summary.
  if (!slow(d.profiler.get(), micros)) return;
  std::string summary;
  {
    SharedBorrow borrow(ContextObject::of(ctx)->borrow);
    // Copied into a local string, so the borrow ends before the log is written.
    if (borrow) summary = d.last_plan_summary;
  }
  PyErr_Clear();
  log_slow_operation(d, name, ns, micros, summary);
}

FallibleVoid audit_command(PyObject* ctx, PyObject* audit, PyObject* db_value,
                           std::string_view name, PyObject* ns, PyObject* reply, int64_t micros) {
  PyRef enabled = NB_TRY(call_method(audit, NB_INTERNED("is_enabled"), {}));
  // Requires a real bool rather than a truthy value; the identity test against Py_True below
  // relies on it.
  if (!PyBool_Check(enabled.get())) return not_instance_error(enabled.get(), "bool");
  if (enabled.get() != Py_True) return {};
  PyRef user = NB_TRY(checked(new_str(context_authenticated_user(ctx).value_or(""))));
  // A `$db` that is not a str is replaced, so log_command is handed a str for the database either
  // way.
  PyRef db = PyUnicode_Check(db_value) ? PyRef::borrow(db_value) : NB_TRY(checked(new_str("")));
  PyRef name_obj = NB_TRY(checked(new_str(name)));
  PyRef address = NB_TRY(context_service(ctx, &ContextData::address));
  PyRef client = NB_TRY(checked(PyObject_Str(address.get())));
  PyRef success = NB_TRY(checked(new_bool(reply_succeeded(reply))));
  // Keeps the fraction, unlike the profiler's duration: 1,500 microseconds are audited as 1.5 ms.
  PyRef millis = NB_TRY(checked(new_float(static_cast<double>(micros) / 1000.0)));
  NB_TRY(call_method(
      audit, NB_INTERNED("log_command"),
      {user.get(), db.get(), name_obj.get(), ns, client.get(), success.get(), millis.get()}));
  return {};
}

Fallible<PyRef> shown_command(const wire::CommandSpec* spec, PyObject* command) {
  if (!wire::has_flag(spec, wire::HIDES_PASSWORD)) return PyRef::borrow(command);
  PyObject* key = NB_INTERNED("pwd");
  if (key == nullptr) return error_set();
  const int has_password = PyDict_Contains(command, key);
  if (has_password < 0) return error_set();
  if (has_password == 0) return PyRef::borrow(command);
  // The copy is shallow: only the top-level `pwd` entry is replaced, and nested values remain
  // shared with the handler's command, so they must not be changed through the copy.
  PyRef copy = NB_TRY(checked(PyDict_Copy(command)));
  PyRef hidden = NB_TRY(checked(new_str("xxx")));
  if (PyDict_SetItem(copy.get(), key, hidden.get()) < 0) return error_set();
  return copy;
}

}  // namespace nimbat::py
