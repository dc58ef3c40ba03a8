// Steps shared by the stage functions (internal to pyagg/).
#pragma once

#include <Python.h>

#include <algorithm>
#include <string_view>

#include "bindings/kit/kit.h"
#include "bindings/pyquery/expr_internal.h"

namespace nimbat::py::agg {

using expr::Key;
using expr::own;

// The documents of a stage's input list, by position from the first. The walk stops at the
// smaller of the list's length when it began and its current length, so documents appended by
// Python code that runs during the stage are not visited and a list shortened meanwhile ends the
// walk early. Each document is handed out as an owned reference.
class DocumentWalk {
 public:
  explicit DocumentWalk(PyObject* docs) : docs_(docs), limit_(PyList_GET_SIZE(docs)) {}

  // The next document, or an empty reference at the end.
  PyRef next() {
    if (position_ >= std::min(limit_, PyList_GET_SIZE(docs_))) return {};
    return PyRef::borrow(PyList_GET_ITEM(docs_, position_++));
  }
  // The position of the document handed out last.
  Py_ssize_t position() const { return position_ - 1; }
  // The input length when the walk began.
  Py_ssize_t size() const { return limit_; }

 private:
  PyObject* docs_;  // borrowed: the caller's argument outlives the walk
  Py_ssize_t limit_;
  Py_ssize_t position_ = 0;
};

// copy.deepcopy(value).
Fallible<PyRef> deep_copy(PyObject* value);

// The value of `key` in a dict (owned), or an empty reference when absent.
inline Fallible<PyRef> lookup(PyObject* dict, Key& key) { return expr::option(dict, key); }

// A str key as UTF-8 for the dotted-path functions; TypeError "'{}' object is not an instance of
// 'str'" for anything else.
inline Fallible<std::string_view> path_text(PyObject* key) {
  if (!PyUnicode_Check(key)) return not_instance_error(key, "str");
  return to_str(key);
}

// set_path(doc, path, value) and get_path(doc, path) with a str path.
FallibleVoid write_path(PyObject* doc, PyObject* path, PyObject* value);
Fallible<PyRef> read_path(PyObject* doc, PyObject* path);

// Appends to a list; false with the error set.
inline FallibleVoid append(PyObject* list, PyObject* item) {
  if (PyList_Append(list, item) < 0) return error_set();
  return {};
}

// A new empty list / dict.
inline Fallible<PyRef> new_list() { return checked(PyList_New(0)); }
inline Fallible<PyRef> new_dict() { return checked(PyDict_New()); }

// A new list holding one item (whose reference it takes).
inline PyObject* list_of(PyRef item) {
  PyObject* list = PyList_New(1);
  if (list != nullptr) PyList_SET_ITEM(list, 0, item.release());
  return list;
}

// Stores value under a fixed key of a dict.
inline FallibleVoid store(PyObject* dict, Key& key, PyObject* value) {
  PyObject* name = key.get();
  if (name == nullptr || PyDict_SetItem(dict, name, value) < 0) return error_set();
  return {};
}

// Hands a whole stage to the package when the caller allows disk use: calls `function_name` of
// nimbat.aggregation.stages with (docs, spec) and the keyword allow_disk_use=True. The result
// must be a list (else TypeError naming its type and list).
PyObject* call_disk_stage(const char* function_name, PyObject* docs, PyObject* spec);

}  // namespace nimbat::py::agg
