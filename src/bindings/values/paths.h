// Dotted paths on Python documents, read, tested, written and removed in place.
//
// A path is split at every "." (no escaping; empty segments are kept). Reading and testing step
// into dicts (the segment as a str key) and lists (an optional "+" and decimal digits, below the
// list's length); writing and removing step into dicts only, and writing replaces anything that
// is not a dict on the way with a new empty dict. "dict" and "list" include subclasses, whose
// lookups bypass overridden methods.
#pragma once

#include <Python.h>

#include <string_view>

namespace nimbat::py {

// The object at the path (new reference; None when absent), or nullptr with the error a dict
// lookup raised.
PyObject* get_path(PyObject* doc, std::string_view path);

// 1 when every step is present (a key holding None counts), 0 when not, -1 with an error set.
int path_exists(PyObject* doc, std::string_view path);

// Stores `value` at the path; TypeError "intermediate value is not a dict" when a step is not a
// dict. False with an error set.
bool set_path(PyObject* doc, std::string_view path, PyObject* value);

// Removes the last segment's key when the path leads to a dict holding it; anything absent or
// of another type on the way ends quietly. False with an error set.
bool unset_path(PyObject* doc, std::string_view path);

}  // namespace nimbat::py
