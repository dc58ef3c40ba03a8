/*
 * Carries the stages' document copies and field access over to Python's copy module and the path
 * functions, passing failures on as Fallible errors.
 */
#include "bindings/pyagg/stage_support.h"

#include "bindings/cached.h"
#include "bindings/values/paths.h"

namespace nimbat::py::agg {

namespace {
Key k_deepcopy("deepcopy");
}  // namespace

// A value's own __deepcopy__ may run here, so arbitrary Python code can execute in the middle of a
// stage.
Fallible<PyRef> deep_copy(PyObject* value) {
  PyObject* copy = cached_copy_module();
  PyObject* name = k_deepcopy.get();
  if (copy == nullptr || name == nullptr) return error_set();
  PyRef function = NB_TRY(checked(PyObject_GetAttr(copy, name)));
  return checked(PyObject_CallOneArg(function.get(), value));
}

FallibleVoid write_path(PyObject* doc, PyObject* path, PyObject* value) {
  // A plain key on a dict is stored directly, skipping the text conversion and path handling
  // below.
  if (PyDict_Check(doc) && is_plain_key(path)) {
    if (PyDict_SetItem(doc, path, value) < 0) return error_set();
    return {};
  }
  std::string_view text = NB_TRY(path_text(path));
  if (!set_path(doc, text, value)) return error_set();
  return {};
}

Fallible<PyRef> read_path(PyObject* doc, PyObject* path) {
  if (!PyUnicode_Check(path)) return not_instance_error(path, "str");
  return checked(get_path(doc, path));
}

}  // namespace nimbat::py::agg
