// Type objects of the wire server's service classes (each built on first use; borrowed, or
// nullptr with an exception set). The registration table in registry/wire.cc points at these; the
// session and cursor registries are in registries.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/kit/kit.h"

namespace nimbat::py {

PyTypeObject* operation_tracker_type();
PyTypeObject* op_entry_type();

// The flag OperationTracker.kill_op raises for operation `op_id` of `tracker`; null when the
// tracker is not an OperationTracker or has no such operation. Needs the GIL; raises nothing.
std::shared_ptr<const std::atomic<bool>> operation_kill_flag(PyObject* tracker, int64_t op_id);
PyTypeObject* profiler_type();
// The slow_ms of `profiler` when it is a Profiler, else none. Needs no GIL; raises nothing.
std::optional<int64_t> profiler_slow_ms(PyObject* profiler);

// ---- for requests answered without the GIL (dispatch/native_dispatch.h) ----------------------
// Each call takes its object's own mutex for one step, calls no Python and needs no GIL; an
// object of another type is left alone (start_native_op then gives nullopt, profiler_level 0
// is not claimed).

// An operation started in an OperationTracker: its id and the flag kill_op raises.
struct NativeOp {
  int64_t id = 0;
  std::shared_ptr<const std::atomic<bool>> killed;
};
// Starts operation `op` on `ns` of connection `connection_id`; while it runs, listings show
// `command` (a BSON document) as its command, made into a dict only when listed.
std::optional<NativeOp> start_native_op(PyObject* tracker, std::string op, std::string ns,
                                        std::vector<uint8_t> command, int64_t connection_id);
void finish_native_op(PyObject* tracker, int64_t op_id);
// TopStats.record(ns, category, micros).
void record_top_native(PyObject* top_stats, std::string_view ns, std::string_view category,
                       int64_t micros);
// The profiling level of a Profiler; nullopt for another object.
std::optional<int32_t> profiler_level(PyObject* profiler);
PyTypeObject* top_stats_type();
PyTypeObject* parameter_store_type();
PyTypeObject* last_write_result_type();
// A new LastWriteResult with these fields and upserted_id None, as LastWriteResult(op=op, n=n,
// n_modified=n_modified, err=err, write_errors=write_errors) makes it (`write_errors` a list,
// kept as it is), without the keyword call.
PyObject* new_last_write_result(std::string_view op, int64_t n, int64_t n_modified,
                                const std::optional<std::string>& err, PyObject* write_errors);
PyTypeObject* connection_counter_type();
PyTypeObject* free_monitoring_state_type();

// The whole-number parameters of a ParameterStore as plain numbers, and its true-or-false ones as
// flags, kept up to date by its `set`, for threads that read them without the GIL.
class ParameterNumbers {
 public:
  std::optional<int64_t> get(std::string_view name) const;
  std::optional<bool> flag(std::string_view name) const;
  // Records the value of `name`, or forgets it (`value` none: the parameter is not a whole number,
  // or not a flag).
  void set(std::string_view name, std::optional<int64_t> value);
  void set_flag(std::string_view name, std::optional<bool> value);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int64_t, std::less<>> values_;  // guarded by mutex_
  std::map<std::string, bool, std::less<>> flags_;      // guarded by mutex_
};

// The numbers of `store` when it is a ParameterStore, else null. Needs the GIL.
std::shared_ptr<const ParameterNumbers> parameter_numbers(PyObject* store);

}  // namespace nimbat::py
