// Python-value semantics of the Python-side query code (expressions, projection, and the matcher
// and update interpreter that work on Python dicts).
//
// These differ on purpose from the engine's BSON semantics: truth is Python truthiness, equality
// and order are Python's own rich comparison (no BSON type order: 1 == 1.0 == True, and a str
// against an int raises TypeError), numbers are Python ints (bool counted as 0 or 1) and floats.
// Documents are dicts and arrays lists (subclasses included); a tuple is never an array.
//
// Everything here needs the GIL; failures are the Python exceptions the interpreter raised.
#pragma once

#include <cstdint>

#include "bindings/kit/convert.h"

namespace nimbat::py {

// Python truthiness (an exception of __bool__ / __len__ propagates).
inline Fallible<bool> py_truthy(PyObject* value) {
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return error_set();
  return truth == 1;
}

// Python's rich comparison `a <op> b` (op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE), then the
// truthiness of its result. A comparison Python refuses raises its TypeError.
inline Fallible<bool> py_compare(PyObject* a, PyObject* b, int op) {
  PyRef result = PyRef::steal(PyObject_RichCompare(a, b, op));
  if (!result) return error_set();
  return py_truthy(result.get());
}

// An int (bool included) or a float, or a subclass of either.
inline bool is_numeric(PyObject* value) { return PyLong_Check(value) || PyFloat_Check(value); }
// A float or subclass.
inline bool is_float_valued(PyObject* value) { return PyFloat_Check(value); }

// Integer conversions through the index protocol: a non-integer raises TypeError, a value outside
// the range OverflowError.
inline Fallible<int64_t> as_integer(PyObject* value) { return to_i64(value); }
inline Fallible<int32_t> as_i32(PyObject* value) { return to_i32(value); }
inline Fallible<uint64_t> as_unsigned(PyObject* value) { return to_u64(value); }

// An exact float gives its value; anything else goes through float() (TypeError for a
// non-number, OverflowError for an int beyond the float range).
inline Fallible<double> as_float(PyObject* value) {
  if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
  return to_f64(value);
}

// One level of a recursive walk over outside input (expression nesting, document nesting). It
// enters the interpreter's recursion limit and also a ceiling of our own, which holds when a
// program raises that limit: each level costs C stack, so deep input raises RecursionError
// "maximum recursion depth exceeded<where>" instead of exhausting the thread's stack. Check ok()
// right after construction.
inline constexpr int MAX_WALK_DEPTH = 1000;
class NestingGuard {
 public:
  explicit NestingGuard(const char* where);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The entries of a dict in order, for walks that run Python code between steps (comparisons,
// hooks, expression evaluation) which may change the dict under them. Each entry is handed out as
// owned references. A change of the dict's size between steps ends the walk with RuntimeError
// "dictionary changed size during iteration", as Python's own iteration does; a change that keeps
// the size is walked over safely (positions stay valid).
class DictWalk {
 public:
  explicit DictWalk(PyObject* dict) : dict_(PyRef::borrow(dict)), size_(PyDict_GET_SIZE(dict)) {}

  // True with the next entry in `key` and `value`; false at the end.
  Fallible<bool> next(PyRef* key, PyRef* value) {
    if (PyDict_GET_SIZE(dict_.get()) != size_) {
      size_ = -1;  // stays broken, like Python's iterator
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return error_set();
    }
    PyObject *k, *v;
    if (!PyDict_Next(dict_.get(), &pos_, &k, &v)) return false;
    *key = PyRef::borrow(k);
    *value = PyRef::borrow(v);
    return true;
  }

 private:
  PyRef dict_;
  Py_ssize_t size_;
  Py_ssize_t pos_ = 0;
};

// A double as a signed 64-bit integer, truncated toward zero and saturated at the limits of the
// range; NaN gives 0.
int64_t saturating_i64(double value);

}  // namespace nimbat::py
