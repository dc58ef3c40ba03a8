/*
 * Splits engine clock ticks, counted in nanoseconds, into seconds and an increment for BSON
 * timestamps, and turns such pairs back into ticks.
 */
#include "bindings/wire/services/logical_clock.h"

#include <algorithm>

#include "bindings/cached.h"
#include "engine/values/clock.h"

namespace nimbat::py {
namespace {

constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;

}  // namespace

Fallible<PyRef> utc_now() {
  PyObject* datetime = cached_datetime_class();
  PyObject* utc = cached_timezone_utc();
  if (datetime == nullptr || utc == nullptr) return error_set();
  return checked(PyObject_CallMethod(datetime, "now", "O", utc));
}

ClusterTime next_cluster_time() {
  // Tick 5,000,000,000 gives seconds 5 and increment 1.
  const uint64_t tick = engine::next_tick();
  return {static_cast<int64_t>(tick / NANOS_PER_SECOND),
          static_cast<int64_t>(tick % NANOS_PER_SECOND) + 1};
}

Fallible<PyRef> next_timestamp() {
  const ClusterTime now = next_cluster_time();
  PyObject* timestamp = cached_bson_timestamp();
  if (timestamp == nullptr) return error_set();
  PyRef args[] = {PyRef::steal(PyLong_FromLongLong(now.seconds)),
                  PyRef::steal(PyLong_FromLongLong(now.increment))};
  if (!args[0] || !args[1]) return error_set();
  // These are borrowed pointers; `args` must outlive the call.
  PyObject* stack[] = {args[0].get(), args[1].get()};
  return checked(PyObject_Vectorcall(timestamp, stack, 2, nullptr));
}

uint64_t tick_of_timestamp(int64_t seconds, int64_t increment) {
  const auto whole = static_cast<uint64_t>(std::max<int64_t>(seconds, 0)) * NANOS_PER_SECOND;
  // Clamping first bounds the result to -1 .. 999,999,999. For second 5, increment 1 gives
  // 5,000,000,000, and 2,000,000,000 gives 5,999,999,999.
  const int64_t within = std::clamp<int64_t>(increment, 0, NANOS_PER_SECOND) - 1;
  // Increment 0 in second 5 gives 4,999,999,999. In second 0 it stays 0, since subtracting would
  // wrap the unsigned value.
  if (within < 0) return whole == 0 ? 0 : whole - 1;
  return whole + static_cast<uint64_t>(within);
}

PyObject* next_timestamp_body(PyObject*, Args&) { return NB_TRY_PY(next_timestamp()).release(); }

}  // namespace nimbat::py
