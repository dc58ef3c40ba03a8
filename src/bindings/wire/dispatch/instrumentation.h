// What the dispatcher records of each command it runs: its class (operation type and top
// statistics category), the operation tracker's entry, top statistics, the profiler, the audit
// log, and the command as those show it. Internal to the dispatch layer; everything here needs
// the GIL.
#pragma once

#include <cstdint>
#include <string_view>

#include "bindings/kit/kit.h"
#include "bindings/wire/base/command_spec.h"

namespace nimbat::py {

struct ContextData;

// How a command is counted: its operation type (tracker, profiler) and its top-statistics
// category.
struct CommandClass {
  const char* op_type;
  const char* category;
};
CommandClass classify_command(const wire::CommandSpec* spec);

// The services that record a command (borrowed).
struct Instrumented {
  PyObject* op_tracker;
  PyObject* top_stats;
  PyObject* profiler;
};

// Ends the tracker's operation `op_id` and records the command (shown as `command`, namespace
// `ns`, `micros` long) in top statistics and the profiler. A failing step is logged as a warning
// and skipped; raises nothing.
void run_instrumentation(PyObject* ctx, const Instrumented& services, PyObject* op_id,
                         const char* op_type, const char* category, PyObject* ns, PyObject* command,
                         int64_t micros);

// Writes the command to the server's log when it took at least the profiler's slow_ms (100 ms
// when the profiler is not a Profiler): its name, namespace, duration and plan summary. Costs a
// comparison when it was quicker; raises nothing.
void log_slow_command(PyObject* ctx, std::string_view name, std::string_view ns, int64_t micros);

// The same line for a command answered without the GIL, which has no plan summary: needs only the
// connection's context data.
void log_slow_operation(ContextData& data, std::string_view name, std::string_view ns,
                        int64_t micros, std::string_view plan_summary = {});

// Writes the command's audit entry when the audit log (`audit`) is enabled; `db_value` is its
// `$db` value.
FallibleVoid audit_command(PyObject* ctx, PyObject* audit, PyObject* db_value,
                           std::string_view name, PyObject* ns, PyObject* reply, int64_t micros);

// The command as the operation list (currentOp) and the profiler show it: itself, but for a user
// command that carries a password, whose copy shows "xxx" in its place; the handler is given the
// command itself.
Fallible<PyRef> shown_command(const wire::CommandSpec* spec, PyObject* command);

}  // namespace nimbat::py
