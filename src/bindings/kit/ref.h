// Owned Python references and the "exception pending" error value.
//
// Every function of the bindings that can fail reports it the CPython way, with a Python
// exception set on the thread; in C++ that fact is the error value `PyErrorSet`, so the common
// Result helpers (NB_TRY, NB_CHECK) work on Fallible<T> as on any other layer's results.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "common/result.h"

namespace nimbat::py {

// A Python exception has been set on the current thread and must be passed to the caller.
struct PyErrorSet {};

template <class T>
using Fallible = Result<T, PyErrorSet>;
using FallibleVoid = Status<PyErrorSet>;

// The error value for "an exception is pending". Call it right after the CPython call that
// failed (or after PyErr_SetString & co).
inline std::unexpected<PyErrorSet> error_set() { return std::unexpected(PyErrorSet{}); }

// Sole owner of one strong reference (or of nothing). Destroy it with the GIL held.
class PyRef {
 public:
  PyRef() = default;
  PyRef(std::nullptr_t) {}
  PyRef(const PyRef& other) : obj_(Py_XNewRef(other.obj_)) {}
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }

  // Takes over a new reference (as returned by most CPython calls); nullptr stays empty.
  static PyRef steal(PyObject* obj) {
    PyRef r;
    r.obj_ = obj;
    return r;
  }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* obj) { return steal(Py_XNewRef(obj)); }

  PyObject* get() const { return obj_; }
  // Gives the reference to the caller (e.g. as a function's return value).
  [[nodiscard]] PyObject* release() { return std::exchange(obj_, nullptr); }
  // A new reference for the caller; this one keeps its own.
  PyObject* new_ref() const { return Py_XNewRef(obj_); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

// Wraps a CPython call that returns a new reference or nullptr with an exception set.
inline Fallible<PyRef> checked(PyObject* new_ref) {
  if (new_ref == nullptr) return error_set();
  return PyRef::steal(new_ref);
}

}  // namespace nimbat::py
