// The command dispatcher: routes one command document to its handler (the native registry, then
// the host package's Python table) and wraps the call with what the server does around every
// command: `$db`, the logical session, opcounters, the operation tracker, timing, top statistics,
// the profiler, the audit log, the mapping of raised exceptions to error replies, and the
// `operationTime` / `$clusterTime` stamp.
//
// Everything here needs the GIL.
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

// What every dispatch receives from its caller (borrowed references): the host's handler table
// (a dict), the exception-type table (a dict) and the audit object (nullptr: the host module
// nimbat.audit). Error replies are built in C++ (error_reply.h), not through Python callables.
struct DispatchTables {
  PyObject* handlers = nullptr;
  PyObject* exception_types = nullptr;
  PyObject* audit_mod = nullptr;
};

// Dispatches `command` (a dict, changed in place: `$db` is added when absent) on the connection
// context `ctx`; `sequences` is the document-sequence dict or nullptr. Returns the reply, or the
// exception that ended the dispatch (set on the thread).
Fallible<PyRef> dispatch_command(PyObject* ctx, const DispatchTables& tables, PyObject* command,
                                 PyObject* sequences);

// Module function bodies.
PyObject* rs_dispatch_body(PyObject* module, Args& args);

}  // namespace nimbat::py
