// The logical clock behind the `operationTime` and `$clusterTime` of every reply.
//
// A cluster time is a tick of the process's logical clock (engine/values/clock.h), the clock oplog
// keys are drawn from, written as a BSON Timestamp: the seconds since the Unix epoch, and as the
// increment the nanoseconds within that second plus one (1 .. 1,000,000,000). So no two replies
// carry the same time, times never go back (across restarts too: the clock starts after the
// newest time the data file holds), and a reply's time names a point of the oplog exactly: the
// writes before the reply have keys below it, those after it keys above.
#pragma once

#include <cstdint>

#include "bindings/kit/kit.h"

namespace nimbat::py {

// The next tick as a cluster time's seconds and increment. Needs no GIL.
struct ClusterTime {
  int64_t seconds = 0;
  int64_t increment = 0;
};
ClusterTime next_cluster_time();

// The same as a bson.Timestamp.
Fallible<PyRef> next_timestamp();

// The tick a Timestamp(seconds, increment) names: the last nanosecond it covers. An increment of 0
// names the instant before its second; one past the nanoseconds of a second, the second's end.
uint64_t tick_of_timestamp(int64_t seconds, int64_t increment);

// datetime.now(timezone.utc).
Fallible<PyRef> utc_now();

// Module function body.
PyObject* next_timestamp_body(PyObject* module, Args& args);  // ()

}  // namespace nimbat::py
