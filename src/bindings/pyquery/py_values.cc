/*
 * Counts nested walk levels per thread, taken in the guard's constructor and given back in its
 * destructor, and clamps doubles into int64.
 */
#include "bindings/pyquery/py_values.h"

#include <cmath>

namespace nimbat::py {

namespace {
thread_local int t_walk_depth = 0;
}  // namespace

NestingGuard::NestingGuard(const char* where) {
  if (t_walk_depth >= MAX_WALK_DEPTH) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return;
  }
  if (Py_EnterRecursiveCall(where) != 0) return;
  ++t_walk_depth;
  ok_ = true;
}

NestingGuard::~NestingGuard() {
  // A refused guard took no level, so it must give none back.
  if (!ok_) return;
  --t_walk_depth;
  Py_LeaveRecursiveCall();
}

int64_t saturating_i64(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it and above -2^63 converts without UB.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

}  // namespace nimbat::py
