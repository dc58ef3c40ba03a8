/*
 * Looks up the optional `bson` and `uuid` classes once and publishes the result for the whole
 * process. `optional_classes` first asks `optional_bson_module`, and a lookup that fails becomes
 * null with its error cleared. Each of the two functions fills a local result and then sets its
 * own `resolved` flag, so later calls cost one atomic load.
 */
#include "bindings/values/optional_classes.h"

#include <atomic>

#include "bindings/cached.h"

namespace nimbat::py {

namespace {

PyObject* optional(PyObject* (*accessor)()) {
  PyObject* obj = accessor();
  if (obj == nullptr) PyErr_Clear();
  return obj;
}

// An attribute of the `bson` module, kept for the life of the process; null when it has none.
PyObject* optional_attribute(PyObject* module, const char* name) {
  // The new reference is never released, which keeps the pointer valid for good.
  PyObject* obj = PyObject_GetAttrString(module, name);
  if (obj == nullptr) PyErr_Clear();
  return obj;
}

}  // namespace

const OptionalClasses& optional_classes() {
  static OptionalClasses classes;
  static std::atomic<bool> resolved{false};
  if (!resolved.load(std::memory_order_acquire)) {
    PyObject *type, *value, *tb;
    // The caller's pending exception is set aside, since the lookups would otherwise run with it
    // set and their `PyErr_Clear` would drop it.
    PyErr_Fetch(&type, &value, &tb);
    OptionalClasses found;
    if (PyObject* module = optional_bson_module()) {
      found.bson_int64 = optional(&cached_bson_int64);
      found.bson_decimal128 = optional(&cached_bson_decimal128);
      found.bson_regex = optional(&cached_bson_regex);
      found.bson_binary = optional(&cached_bson_binary);
      found.bson_timestamp = optional(&cached_bson_timestamp);
      found.bson_objectid = optional(&cached_bson_objectid);
      found.bson_code = optional_attribute(module, "Code");
      found.bson_min_key = optional_attribute(module, "MinKey");
      found.bson_max_key = optional_attribute(module, "MaxKey");
      found.bson_datetime_ms = optional_attribute(module, "DatetimeMS");
    }
    found.uuid_class = optional(&cached_uuid_class);
    PyErr_Restore(type, value, tb);
    // Filling a cell may give the GIL up; another thread may have finished first.
    if (!resolved.load(std::memory_order_acquire)) {
      // The data is written before the release store, so a thread that sees the flag also sees the
      // pointers.
      classes = found;
      resolved.store(true, std::memory_order_release);
    }
  }
  return classes;
}

PyObject* optional_bson_module() {
  static PyObject* module = nullptr;
  // A separate flag is needed because a null `module` is also a final answer.
  static std::atomic<bool> resolved{false};
  if (!resolved.load(std::memory_order_acquire)) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* found = optional(&cached_bson_module);
    PyErr_Restore(type, value, tb);
    if (!resolved.load(std::memory_order_acquire)) {
      module = found;
      resolved.store(true, std::memory_order_release);
    }
  }
  return module;
}

}  // namespace nimbat::py
