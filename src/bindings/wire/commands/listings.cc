// What the server lists of itself: its log (getLog, and logRotate, which starts new log files), its
// command line and its commands.
#include <string>
#include <string_view>

#include "bindings/cached.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/admin.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/registry.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {
namespace {

// The callers hold the result as a plain pointer and never release it, so it has to be treated as
// a borrowed reference.
PyObject* cached_sys_module() {
  static OnceCell cell("sys");
  return cached_module(cell, "sys");
}

// The lines of the server's log, as getLog answers them.
PyObject* server_log_reply(const ServerLog& log) {
  auto [lines, total] = log.lines();
  PyRef list = NB_TRY_PY(checked(PyList_New(static_cast<Py_ssize_t>(lines.size()))));
  for (size_t i = 0; i < lines.size(); ++i) {
    // With "replace", bytes that are not valid UTF-8 become U+FFFD, so one malformed log line does
    // not make the whole getLog fail.
    PyObject* line =
        PyUnicode_DecodeUTF8(lines[i].data(), static_cast<Py_ssize_t>(lines[i].size()), "replace");
    // Leaving here with the list half filled is fine: PyList_New starts every slot as null, and
    // the list's destructor skips null slots.
    if (line == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to `line`, which is why it is not held in a PyRef.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), line);
  }
  return NB_TRY_PY(reply_with({{"totalLinesWritten", new_int(static_cast<int64_t>(total))},
                               {"log", list.release()},
                               {"ok", new_float(1.0)}}))
      .release();
}

}  // namespace

// A command without a getLog string default of its own reads as "global". A null result means a
// Python exception is set, while an unknown log name is answered with an ordinary error reply.
PyObject* handle_get_log(PyObject* ctx, PyObject* command, PyObject*) {
  auto requested = get_str_or_default(command, "getLog", "global");
  if (!requested) return nullptr;
  const std::string& which = *requested;
  if (which == "global" || which == "*") {
    // A server's connection answers the server's log; a context made from Python, the buffer.
    if (const ServerLog* log = context_data(ctx).log.get()) return server_log_reply(*log);
    PyRef buffer = NB_TRY_PY(context_service(ctx, &ContextData::log_buffer));
    // get_lines has to return a sequence with the lines at index 0 and the total at index 1; both
    // go into the reply as they come.
    PyRef lines = NB_TRY_PY(checked(PyObject_CallMethod(buffer.get(), "get_lines", nullptr)));
    PyRef log = NB_TRY_PY(checked(PySequence_GetItem(lines.get(), 0)));
    PyRef total = NB_TRY_PY(checked(PySequence_GetItem(lines.get(), 1)));
    return NB_TRY_PY(reply_with({{"totalLinesWritten", total.release()},
                                 {"log", log.release()},
                                 {"ok", new_float(1.0)}}))
        .release();
  }
  // Neither log is consulted here: the answer is a fixed empty list with a total of 0.
  if (which == "startupWarnings") {
    return NB_TRY_PY(reply_with({{"totalLinesWritten", new_int(0)},
                                 {"log", PyList_New(0)},
                                 {"ok", new_float(1.0)}}))
        .release();
  }
  return error_reply(wire::code::INVALID_OPTIONS, "unknown getLog type: " + which);
}

// Only handlers attached directly to the root logger are visited. A rollover that raises ends the
// command at once, and handlers already rolled over stay so.
PyObject* handle_log_rotate(PyObject*, PyObject*, PyObject*) {
  PyObject* logging = cached_logging_module();
  if (logging == nullptr) return nullptr;
  PyRef root = NB_TRY_PY(checked(PyObject_GetAttrString(logging, "root")));
  PyRef handlers = NB_TRY_PY(checked(PyObject_GetAttrString(root.get(), "handlers")));
  PyRef iterator = NB_TRY_PY(checked(PyObject_GetIter(handlers.get())));
  // PyIter_Next returns null both at the end and on an error, so the loop's exit alone does not
  // mean success; the PyErr_Occurred check after it tells the two apart.
  while (PyRef handler = PyRef::steal(PyIter_Next(iterator.get()))) {
    PyRef rollover = PyRef::steal(PyObject_GetAttrString(handler.get(), "doRollover"));
    if (!rollover) {
      // A missing doRollover just marks a handler that cannot rotate. Other exceptions raised by
      // the lookup are passed on.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      // The AttributeError must be cleared before going on, or the check after the loop would
      // report it as a failure.
      PyErr_Clear();
      continue;
    }
    NB_TRY_PY(checked(PyObject_CallNoArgs(rollover.get())));
  }
  if (PyErr_Occurred()) return nullptr;
  return ok_reply();
}

// `parsed` is always an empty dict; the arguments appear only as the raw sys.argv.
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
  // A name the registry does not know counts as not server-wide, so a command found only in the
  // host's table is listed with adminOnly false.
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
    // Help is optional: a failed lookup or a value that is not a string becomes an empty text
    // instead of failing the listing.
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
  // PyDict_Keys makes a separate list, so the loop does not depend on the dict staying unchanged
  // while `add` calls into Python.
  PyRef keys = NB_TRY_PY(checked(PyDict_Keys(handlers)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    if (!add(PyList_GET_ITEM(keys.get(), i))) return nullptr;
  }
  for (const wire::CommandSpec& native : command_table()) {
    PyRef name = NB_TRY_PY(checked(new_str(native.name)));
    // A name in both tables keeps its first entry and place: handlers {a, b} and registry {b, c}
    // list as a, b, c. A result of -1 is an error, not an absence.
    const int listed = PyDict_Contains(commands.get(), name.get());
    if (listed < 0) return nullptr;
    if (listed == 0 && !add(name.get())) return nullptr;
  }
  return NB_TRY_PY(reply_with({{"commands", commands.release()}, {"ok", new_float(1.0)}}))
      .release();
}

}  // namespace nimbat::py
