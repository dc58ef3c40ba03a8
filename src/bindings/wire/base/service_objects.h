// What the wire server's service classes (tracker, profiler, statistics, parameter store,
// counters, registries) share: attribute readers and writers over the kit's borrow flags, and the
// clock their times are taken from.
//
// Their mutexes follow one rule: a holder never runs Python code (no call, no allocation, no
// release of a Python reference), because Python code may give the GIL to a thread that then
// waits for the same mutex. Python objects are built before a mutex is taken or after it is let
// go; references removed under a mutex are released after it.
#pragma once

#include <chrono>
#include <cstdint>

#include "bindings/kit/kit.h"

namespace nimbat::py {

using SteadyClock = std::chrono::steady_clock;

// A cheap estimate of the memory `value` keeps: its text and byte strings plus a fixed cost per
// value. The count stops as soon as it passes `limit`. The cursor registry counts the documents
// it holds by it, the profiler its entries.
size_t approximate_size_within(PyObject* value, size_t limit = SIZE_MAX, int depth = 0);

// Whether more than `millis` milliseconds (compared to the nanosecond) lie between `since` and
// `now`. A `since` after `now` never is; a timeout too large for the clock never passes.
inline bool idle_longer_than_millis(SteadyClock::time_point since, SteadyClock::time_point now,
                                    uint64_t millis) {
  if (since >= now) return false;
  constexpr uint64_t MAX_MILLIS = static_cast<uint64_t>(INT64_MAX) / 1000000u;
  if (millis > MAX_MILLIS) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
  return elapsed > static_cast<int64_t>(millis) * 1000000;
}

// The same for a timeout in whole seconds.
inline bool idle_longer_than(SteadyClock::time_point since, SteadyClock::time_point now,
                             uint64_t seconds) {
  return idle_longer_than_millis(since, now,
                                 seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000);
}

// An attribute reader: shared access to the instance, then read(data) (a new reference).
template <class Data, class Read>
PyObject* read_attribute(PyObject* self, Read read) {
  auto* inst = Instance<Data>::of(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow) return nullptr;
  return read(inst->data);
}

// An attribute writer: refuses deletion, converts `value` with `convert` (a TypeError then names
// the attribute), and calls store(data, converted&) under exclusive access. A store that swaps
// the old value into `converted` has it released after the exclusive access ends.
template <class Data, class Convert, class Store>
int write_attribute(PyObject* self, PyObject* value, const char* name, Convert convert,
                    Store store) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  auto converted = convert(value);
  if (!converted) {
    prefix_type_error(name);
    return -1;
  }
  auto* inst = Instance<Data>::of(self);
  ExclusiveBorrow borrow(inst->borrow);
  if (!borrow) return -1;
  store(inst->data, *converted);
  return 0;
}

// Whether `obj` is an instance of the class `type()` builds; false, with no exception, when the
// class cannot be built.
inline bool is_instance_of(PyObject* obj, PyTypeObject* (*type)()) {
  PyTypeObject* t = type();
  if (t == nullptr) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(obj, t);
}

// Sets dict[key] = value, taking over the new reference `value` (which may be nullptr after a
// failed construction); false with an exception set on failure.
inline bool put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

}  // namespace nimbat::py
