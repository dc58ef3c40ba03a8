// $unwind: a document whose field holds a non-empty list becomes one deep copy per element, with
// the element (the very object, not a copy) in place of the list.
//
// Only a list is unwound: a tuple or any other value passes as the input document itself. A
// missing field, None and an empty list drop the document unless the preserve flag is on.
#include <string>

#include "bindings/pyagg/functions.h"
#include "bindings/pyagg/stage_support.h"
#include "bindings/pyquery/py_values.h"
#include "bindings/values/paths.h"

namespace nimbat::py {

namespace {

using agg::DocumentWalk;
using agg::Key;

Key k_path("path"), k_preserve("preserveNullAndEmptyArrays");

struct UnwindSpec {
  std::string path;
  bool preserve = false;
};

std::string without_dollar(std::string_view path) {
  if (!path.empty() && path.front() == '$') path.remove_prefix(1);
  return std::string(path);
}

Fallible<UnwindSpec> read_spec(PyObject* spec) {
  UnwindSpec out;
  if (PyUnicode_Check(spec)) {
    out.path = without_dollar(NB_TRY(to_str(spec)));
    return out;
  }
  if (!PyDict_Check(spec)) {
    PyErr_SetString(PyExc_TypeError, "$unwind spec must be a string or dict");
    return error_set();
  }
  PyRef path = NB_TRY(agg::lookup(spec, k_path));
  if (path) out.path = without_dollar(NB_TRY(agg::path_text(path.get())));
  PyRef preserve = NB_TRY(agg::lookup(spec, k_preserve));
  if (preserve) {
    if (preserve.get() == Py_True) {
      out.preserve = true;
    } else if (is_numpy_bool(preserve.get())) {
      const int truth = PyObject_IsTrue(preserve.get());
      if (truth < 0) PyErr_Clear();  // the flag never raises
      out.preserve = truth == 1;
    }
  }
  return out;
}

// One deep copy of `doc` with `value` at the path.
Fallible<PyRef> copy_with(PyObject* doc, const std::string& path, PyObject* value) {
  PyRef copy = NB_TRY(agg::deep_copy(doc));
  if (!set_path(copy.get(), path, value)) return error_set();
  return copy;
}

}  // namespace

PyObject* unwind_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  const UnwindSpec spec = NB_TRY_PY(read_spec(args[1]));
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef value = PyRef::steal(get_path(doc.get(), spec.path));
    if (!value) return nullptr;
    if (PyList_Check(value.get())) {
      const Py_ssize_t n = PyList_GET_SIZE(value.get());
      if (n == 0) {
        if (!spec.preserve) continue;
        PyRef copy = NB_TRY_PY(copy_with(doc.get(), spec.path, Py_None));
        if (!agg::append(out.get(), copy.get())) return nullptr;
        continue;
      }
      for (Py_ssize_t i = 0; i < std::min(n, PyList_GET_SIZE(value.get())); ++i) {
        PyRef element = PyRef::borrow(PyList_GET_ITEM(value.get(), i));
        PyRef copy = NB_TRY_PY(copy_with(doc.get(), spec.path, element.get()));
        if (!agg::append(out.get(), copy.get())) return nullptr;
      }
      continue;
    }
    if (value.get() == Py_None && !spec.preserve) continue;
    if (!agg::append(out.get(), doc.get())) return nullptr;
  }
  return out.release();
}

}  // namespace nimbat::py
