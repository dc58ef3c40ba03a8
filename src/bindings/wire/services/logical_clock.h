// The logical clock behind the `operationTime` and `$clusterTime` of every reply.
#pragma once

#include <cstdint>

#include "bindings/kit/kit.h"

namespace nimbat::py {

// The wall clock's seconds and the next value of the logical clock. Needs no GIL.
struct ClusterTime {
  int64_t seconds = 0;
  int64_t increment = 0;
};
ClusterTime next_cluster_time();

// The same as a bson.Timestamp.
Fallible<PyRef> next_timestamp();

// datetime.now(timezone.utc).
Fallible<PyRef> utc_now();

// Module function body.
PyObject* next_timestamp_body(PyObject* module, Args& args);  // ()

}  // namespace nimbat::py
