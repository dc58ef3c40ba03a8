#include "bindings/wire/services/logical_clock.h"

#include <atomic>
#include <chrono>

#include "bindings/cached.h"

namespace nimbat::py {
namespace {

// The logical clock behind operationTime: every timestamp takes the next increment, whatever the
// seconds, so no two replies ever carry the same one.
std::atomic<int64_t> g_logical_clock{0};

}  // namespace

Fallible<PyRef> utc_now() {
  PyObject* datetime = cached_datetime_class();
  PyObject* utc = cached_timezone_utc();
  if (datetime == nullptr || utc == nullptr) return error_set();
  return checked(PyObject_CallMethod(datetime, "now", "O", utc));
}

ClusterTime next_cluster_time() {
  const int64_t increment = g_logical_clock.fetch_add(1) + 1;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (seconds < 0) seconds = 0;
  return {seconds, increment};
}

Fallible<PyRef> next_timestamp() {
  const ClusterTime now = next_cluster_time();
  PyObject* timestamp = cached_bson_timestamp();
  if (timestamp == nullptr) return error_set();
  PyRef args[] = {PyRef::steal(PyLong_FromLongLong(now.seconds)),
                  PyRef::steal(PyLong_FromLongLong(now.increment))};
  if (!args[0] || !args[1]) return error_set();
  PyObject* stack[] = {args[0].get(), args[1].get()};
  return checked(PyObject_Vectorcall(timestamp, stack, 2, nullptr));
}

PyObject* next_timestamp_body(PyObject*, Args&) { return NB_TRY_PY(next_timestamp()).release(); }

}  // namespace nimbat::py
