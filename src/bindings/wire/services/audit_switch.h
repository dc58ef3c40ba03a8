// Whether command auditing may be on, as a flag the connection threads read without the GIL.
//
// Auditing is the host's audit module's `enabled` (nimbat.audit), which anyone may set at any
// time. The server watches it: watch_audit_switch gives the module a class of its own whose
// `enabled` stores the value in the module as before and in the native flag too, so that
// `audit.enabled = True` is seen by the next request. Until a module is watched the flag says
// "on": a request answered without the GIL (native_dispatch.h) leaves an audited command to the
// dispatcher, which calls the module.
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

// Needs no GIL.
bool audit_switched_on();

// Watches `audit_mod` (a module); with the GIL. A module of another kind, or one that cannot be
// watched, leaves the flag "on".
FallibleVoid watch_audit_switch(PyObject* audit_mod);

}  // namespace nimbat::py
