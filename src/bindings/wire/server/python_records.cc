#include "bindings/wire/server/python_records.h"

#include <string>
#include <string_view>

#include "bindings/kit/kit.h"
#include "bindings/wire/services/api.h"

namespace nimbat::py {
namespace {

// Python's logging levels (logging.DEBUG ... logging.ERROR) as the log's severities.
LogSeverity severity_of_level(long level) {
  if (level >= 40) return LogSeverity::ERROR;
  if (level >= 30) return LogSeverity::WARNING;
  if (level >= 20) return LogSeverity::INFO;
  return LogSeverity::DEBUG;
}

// "nimbat.wire.tls" as the component WIRE.TLS; the package's own logger "nimbat" as NIMBAT.
std::string component_of_logger(std::string_view name) {
  constexpr std::string_view PACKAGE = "nimbat.";
  if (name.starts_with(PACKAGE)) name.remove_prefix(PACKAGE.size());
  std::string component(name);
  for (char& c : component) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return component;
}

// write(levelno, logger name, thread name, text): one record to every attached log. The GIL is
// held; nothing here waits for stderr (the logs' own threads write it).
PyObject* write_record(PyObject*, PyObject* args) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 4) {
    PyErr_SetString(PyExc_TypeError, "write takes 4 arguments");
    return nullptr;
  }
  const long level = PyLong_AsLong(PyTuple_GET_ITEM(args, 0));
  if (level == -1 && PyErr_Occurred()) return nullptr;
  const std::string_view logger = NB_TRY_PY(to_str(PyTuple_GET_ITEM(args, 1)));
  const std::string_view thread = NB_TRY_PY(to_str(PyTuple_GET_ITEM(args, 2)));
  const std::string_view text = NB_TRY_PY(to_str(PyTuple_GET_ITEM(args, 3)));
  const LogSeverity severity = severity_of_level(level);
  const std::string_view context = thread == "MainThread" ? "main" : thread;
  std::string component;
  for (const auto& log : ServerLog::attached()) {
    if (!log->enabled(severity)) continue;
    if (component.empty()) component = component_of_logger(logger);
    log->write(severity, component, context, text);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_write_record_def = {"write_server_log_record", write_record, METH_VARARGS, nullptr};

}  // namespace

bool forward_python_records() {
  static bool forwarding = false;  // the GIL guards it
  if (forwarding) return true;
  PyRef context = PyRef::steal(PyImport_ImportModule("nimbat.wire.context"));
  if (!context) return false;
  PyRef write = PyRef::steal(PyCFunction_New(&g_write_record_def, nullptr));
  if (!write) return false;
  PyRef done =
      PyRef::steal(PyObject_CallMethod(context.get(), "forward_to_server_logs", "O", write.get()));
  if (!done) return false;
  forwarding = true;
  return true;
}

}  // namespace nimbat::py
