// Process-wide once-only cells for Python objects the module keeps forever: imported modules
// and their attributes, exception types, type objects, enumeration members.
//
// A cell is empty, being filled, or filled. The filled path is one acquire load. On first use
// (or on a retry after a failed fill) the caller gives the GIL up before it waits for the cell,
// so a thread that is filling it (an import needs the GIL) can finish; the filler runs the fill
// with the GIL held. A failed fill leaves the cell empty, so the next use tries again. A fill
// that needs its own cell again on the same thread (an imported module calling back into us)
// raises RuntimeError instead of waiting for itself.
//
// Objects in cells are never released: get() returns a borrowed reference that stays valid for
// the life of the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "bindings/kit/ref.h"

namespace nimbat::py {

class OnceCell {
 public:
  // `what` names the object in the error of a re-entrant fill ("bson.Int64", "ObjectId", ...).
  explicit OnceCell(const char* what) : what_(what) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The cached object (borrowed), filling the cell with `fill` on first use. `fill` runs with
  // the GIL held and returns a new reference, or nullptr with an exception set.
  template <class Fill>
  PyObject* get(Fill&& fill) {
    if (state_.load(std::memory_order_acquire) == FILLED) return value_;
    return get_slow(std::function<PyObject*()>(std::forward<Fill>(fill)));
  }

  // The object when the cell is filled, else nullptr (no exception is set).
  PyObject* peek() const {
    return state_.load(std::memory_order_acquire) == FILLED ? value_ : nullptr;
  }

 private:
  enum State : int { EMPTY, FILLING, FILLED };

  PyObject* get_slow(const std::function<PyObject*()>& fill);

  const char* what_;
  std::atomic<int> state_{EMPTY};
  PyObject* value_ = nullptr;
  std::mutex mutex_;
  std::condition_variable filled_or_failed_;
  std::thread::id filler_;  // guarded by mutex_
};

// Fills that the module uses over and over.
// import_module("bson.json_util") gives the leaf module.
PyObject* import_module(const char* dotted_name);
// getattr(source_cell_object, name), filling the source first.
PyObject* cached_module(OnceCell& cell, const char* dotted_name);
PyObject* cached_attribute(OnceCell& cell, OnceCell& source, const char* source_name,
                           const char* attribute);

}  // namespace nimbat::py
