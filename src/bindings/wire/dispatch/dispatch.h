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
// `authorize`: whether the connection's login is checked against each command when the server
// requires authentication (the server's connections); commands dispatched from Python code run
// for it, unchecked.
struct DispatchSetup {
  PyObject* handlers = nullptr;
  PyObject* exception_types = nullptr;
  PyObject* audit_mod = nullptr;
  bool authorize = false;
};

// Dispatches `command` (a dict, changed in place: `$db` is added when absent) on the connection
// context `ctx`; `sequences` is the document-sequence dict or nullptr. Returns the reply, or the
// exception that ended the dispatch (set on the thread).
//
// The checks a command passes before its handler runs, in this order (the first that refuses
// answers the command; none of the later ones runs):
//   1. an empty document                    CommandNotFound
//   2. the generic arguments are read once (generic_args.h); `$db` is added when absent
//   3. authorization, when the server requires authentication and `setup.authorize`: the login's
//      rights on every database the command touches (auth_gate.h)           Unauthorized
//   4. the session fields: txnNumber, then lsid                  TypeMismatch, BadValue, 40414
//   5. the session touch: the registry keeps the lsid's session TooManyLogicalSessions
//   6. the command lookup: the native table, then the host's table          CommandNotFound
//      (the command is counted from here on)
//   7. maxTimeMS                                                            BadValue
//   8. options the server would accept and not apply (let, collation, readConcern, writeConcern)
//   9. the transaction gate: transaction fields, txnNumber order, a getMore's cursor in another
//      transaction, the wait for open transactions, a retryable write's claim (transaction_gate.h)
//  10. the handler, under the command's operation context (killOp, maxTimeMS, client gone)
// A getMore's cursor is looked up once, before step 3, for steps 3 and 9. Steps 8 to 10 are
// timed, tracked and profiled; a refusal before them is not.
Fallible<PyRef> dispatch_command(PyObject* ctx, const DispatchSetup& setup, PyObject* command,
                                 PyObject* sequences);

// Module function bodies.
PyObject* rs_dispatch_body(PyObject* module, Args& args);

}  // namespace nimbat::py
