// What the dispatcher makes of a command's outcome before it answers: the error reply of an
// exception its handler raised, the reply of a command its operation context stopped, the
// TransientTransactionError label, and the `operationTime` / `$clusterTime` stamp. Internal to the
// dispatch layer; everything here needs the GIL.
#pragma once

#include <string_view>
#include <vector>

#include "bindings/kit/kit.h"
#include "bindings/wire/base/generic_args.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/dispatch/dispatch.h"

namespace nimbat::py {

// The error reply for an exception a handler raised, or the exception to pass on (set on the
// thread) when none of the mapped classes matches; `name` is the command's.
Fallible<PyRef> map_command_exception(PyRef exc, std::string_view name, const DispatchSetup& setup);

// The reply of a command whose work its operation context stopped; the same as BSON, for a
// command answered without the GIL.
Fallible<PyRef> stopped_reply(OperationContext::Reason reason);
std::vector<uint8_t> stopped_reply_bson(OperationContext::Reason reason);

// Whether a reply reads as a success: a dict whose `ok` is a number of at least 1.0.
bool reply_succeeded(PyObject* reply);

// Adds the TransientTransactionError label to a WriteConflict or NoSuchTransaction reply of a
// statement of a transaction (`args`).
FallibleVoid label_transient_error(const GenericArgs& args, PyObject* reply);

// Sets the reply's `operationTime` and `$clusterTime` from the server's logical clock.
FallibleVoid stamp_reply(PyObject* reply);

}  // namespace nimbat::py
