// Dotted paths on Python documents, read, tested, written and removed in place.
//
// A path is split at every "." (no escaping; empty segments are kept). Reading and testing step
// into dicts (the segment as a str key) and lists (an optional "+" and decimal digits, below the
// list's length); writing and removing step into dicts only, and writing replaces anything that
// is not a dict on the way with a new empty dict. "dict" and "list" include subclasses, whose
// lookups bypass overridden methods.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/update/api.h"

namespace nimbat::py {

// A segment as a list position: an optional "+", then one or more ASCII digits, the value below
// 2^64; nullopt for anything else.
std::optional<uint64_t> list_position(std::string_view segment);

// The object at the path (new reference; None when absent), or nullptr with the error a dict
// lookup raised.
PyObject* get_path(PyObject* doc, std::string_view path);

// Whether a path str is one plain key: an exact str (a subclass could hash differently) without
// ".". Such a path is used as a dict key as it is, with no UTF-8 round trip.
inline bool is_plain_key(PyObject* path) {
  if (!PyUnicode_CheckExact(path)) return false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
  if (PyUnicode_KIND(path) != PyUnicode_1BYTE_KIND) {
    return PyUnicode_FindChar(path, '.', 0, n, 1) == -1;
  }
  // Field names are short: a plain loop beats a call to memchr.
  const auto* text = static_cast<const unsigned char*>(PyUnicode_DATA(path));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (text[i] == '.') return false;
  }
  return true;
}

// get_path with the path as a str.
PyObject* get_dotted_path(PyObject* doc, PyObject* path);
inline PyObject* get_path(PyObject* doc, PyObject* path) {
  if (!PyDict_Check(doc) || !is_plain_key(path)) return get_dotted_path(doc, path);
  PyObject* v = PyDict_GetItemWithError(doc, path);
  if (v != nullptr) return Py_NewRef(v);
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// 1 when every step is present (a key holding None counts), 0 when not, -1 with an error set.
int path_exists(PyObject* doc, std::string_view path);

// Stores `value` at the path; TypeError "intermediate value is not a dict" when a step is not a
// dict. False with an error set.
bool set_path(PyObject* doc, std::string_view path, PyObject* value);

// The update interpreter's writer: as set_path, except that a list on the way is stepped into
// (and written) by position. A position segment ("+" allowed) addresses that element; past the
// end the list is padded with None up to it, at most MAX_LIST_PADDING elements at a time
// (ValueError beyond), and within the bounds `padding` keeps for the whole update, as the engine's
// writer does (RuntimeError with the document size limit's text beyond). Any other segment on a
// list is a ValueError, raised before anything is written at that step. A missing value or one
// that is neither dict nor list on the way is replaced by a new empty dict. False with an error
// set.
inline constexpr size_t MAX_LIST_PADDING = size_t{1} << 20;
bool set_path_through_lists(PyObject* doc, std::string_view path, PyObject* value,
                            engine::ArrayPadding& padding);
// The same with the path as a str; a plain key written into a dict is one store of it.
bool set_dotted_path_through_lists(PyObject* doc, PyObject* path, PyObject* value,
                                   engine::ArrayPadding& padding);
inline bool set_path_through_lists(PyObject* doc, PyObject* path, PyObject* value,
                                   engine::ArrayPadding& padding) {
  if (PyDict_Check(doc) && is_plain_key(path)) return PyDict_SetItem(doc, path, value) == 0;
  return set_dotted_path_through_lists(doc, path, value, padding);
}

// Removes the last segment's key when the path leads to a dict holding it; anything absent or
// of another type on the way ends quietly. False with an error set.
bool unset_path(PyObject* doc, std::string_view path);

}  // namespace nimbat::py
