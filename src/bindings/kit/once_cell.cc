#include "bindings/kit/once_cell.h"

#include "bindings/kit/gil.h"

namespace nimbat::py {

PyObject* OnceCell::get_slow(const std::function<PyObject*()>& fill) {
  std::thread::id me = std::this_thread::get_id();
  {
    // A re-entrant fill is seen without giving the GIL up: the thread filling is this one.
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_.load(std::memory_order_relaxed) == FILLING && filler_ == me) {
      PyErr_Format(PyExc_RuntimeError, "recursive initialisation of %s", what_);
      return nullptr;
    }
  }
  bool must_fill = false;
  {
    GilRelease released;
    std::unique_lock<std::mutex> lock(mutex_);
    filled_or_failed_.wait(lock,
                           [this] { return state_.load(std::memory_order_relaxed) != FILLING; });
    if (state_.load(std::memory_order_relaxed) == EMPTY) {
      state_.store(FILLING, std::memory_order_relaxed);
      filler_ = me;
      must_fill = true;
    }
  }
  if (!must_fill) return value_;  // filled by another thread while we waited

  PyObject* value = fill();
  {
    // The mutex is only ever held for a few instructions, never while waiting for the GIL.
    std::lock_guard<std::mutex> guard(mutex_);
    filler_ = std::thread::id();
    if (value != nullptr) {
      value_ = value;
      state_.store(FILLED, std::memory_order_release);
    } else {
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      }
      state_.store(EMPTY, std::memory_order_relaxed);
    }
  }
  filled_or_failed_.notify_all();
  return value;
}

PyObject* import_module(const char* dotted_name) {
  // PyImport_ImportModule returns the leaf module of a dotted name.
  return PyImport_ImportModule(dotted_name);
}

PyObject* cached_module(OnceCell& cell, const char* dotted_name) {
  return cell.get([dotted_name] { return import_module(dotted_name); });
}

PyObject* cached_attribute(OnceCell& cell, OnceCell& source, const char* source_name,
                           const char* attribute) {
  return cell.get([&]() -> PyObject* {
    PyObject* owner = cached_module(source, source_name);
    if (owner == nullptr) return nullptr;
    return PyObject_GetAttrString(owner, attribute);
  });
}

}  // namespace nimbat::py
