// The logical clock behind the `operationTime` and `$clusterTime` of every reply.
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

// A bson.Timestamp of the wall clock's seconds and the next value of the logical clock.
Fallible<PyRef> next_timestamp();

// datetime.now(timezone.utc).
Fallible<PyRef> utc_now();

// Module function body.
PyObject* next_timestamp_body(PyObject* module, Args& args);  // ()

}  // namespace nimbat::py
