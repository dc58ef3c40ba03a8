// Pipeline-style updates: a list of stages, each changing the document in place with aggregation
// expressions evaluated against the document as it is at that moment (earlier fields of the same
// stage included). Only the first entry of a stage counts; stages other than "$set",
// "$addFields", "$unset", "$replaceRoot" and "$replaceWith" are passed over.
#include "bindings/pyquery/expr_internal.h"
#include "bindings/pyquery/update_internal.h"

namespace nimbat::py::update {

namespace {

enum class Stage { SET, UNSET, REPLACE_ROOT, REPLACE_WITH, OTHER };

Stage stage_of(PyObject* name) {
  auto is = [name](const char* text) { return PyUnicode_CompareWithASCIIString(name, text) == 0; };
  if (is("$set") || is("$addFields")) return Stage::SET;
  if (is("$unset")) return Stage::UNSET;
  if (is("$replaceRoot")) return Stage::REPLACE_ROOT;
  if (is("$replaceWith")) return Stage::REPLACE_WITH;
  return Stage::OTHER;
}

FallibleVoid set_stage(PyObject* doc, PyObject* fields, engine::ArrayPadding& padding) {
  if (!PyDict_Check(fields)) return not_instance_error(fields, "dict");
  DictWalk walk(fields);
  PyRef path, expression;
  while (NB_TRY(walk.next(&path, &expression))) {
    if (!PyUnicode_Check(path.get())) return not_instance_error(path.get(), "str");
    PyRef value = NB_TRY(checked(eval_py_expression(expression.get(), doc)));
    NB_CHECK(write_path(doc, path.get(), value.get(), padding));
  }
  return {};
}

FallibleVoid unset_stage(PyObject* doc, PyObject* argument) {
  if (PyUnicode_Check(argument)) return remove_path(doc, argument);
  if (!PyList_Check(argument)) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(argument); ++i) {
    PyRef path = PyRef::borrow(PyList_GET_ITEM(argument, i));
    if (!PyUnicode_Check(path.get())) return not_instance_error(path.get(), "str");
    NB_CHECK(remove_path(doc, path.get()));
  }
  return {};
}

// The document's contents become the new root's entries (doc.clear(), then doc.update(root))
// when the new root is a dict other than the document itself; anything else changes nothing.
FallibleVoid replace_root(PyObject* doc, PyObject* new_root) {
  PyRef root = NB_TRY(checked(eval_py_expression(new_root, doc)));
  if (!PyDict_Check(root.get()) || root.get() == doc) return {};
  if (PyDict_CheckExact(doc)) {
    PyDict_Clear(doc);
    if (PyDict_Update(doc, root.get()) < 0) return error_set();
    return {};
  }
  PyRef cleared = NB_TRY(checked(PyObject_CallMethod(doc, "clear", nullptr)));
  PyRef updated = NB_TRY(checked(PyObject_CallMethod(doc, "update", "O", root.get())));
  return {};
}

expr::Key k_new_root("newRoot");

FallibleVoid apply_stage(PyObject* doc, PyObject* stage, engine::ArrayPadding& padding) {
  if (!PyDict_Check(stage)) return not_instance_error(stage, "dict");
  Py_ssize_t pos = 0;
  PyObject *first_name, *first_argument;
  if (!PyDict_Next(stage, &pos, &first_name, &first_argument)) {
    PyErr_SetString(PyExc_RuntimeError, "pipeline update stage must be a non-empty dict");
    return error_set();
  }
  PyRef name = PyRef::borrow(first_name), argument = PyRef::borrow(first_argument);
  if (!PyUnicode_Check(name.get())) return not_instance_error(name.get(), "str");
  switch (stage_of(name.get())) {
    case Stage::SET:
      return set_stage(doc, argument.get(), padding);
    case Stage::UNSET:
      return unset_stage(doc, argument.get());
    case Stage::REPLACE_ROOT: {
      if (!PyDict_Check(argument.get())) return not_instance_error(argument.get(), "dict");
      PyRef new_root = NB_TRY(expr::option(argument.get(), k_new_root));
      if (!new_root) return {};
      return replace_root(doc, new_root.get());
    }
    case Stage::REPLACE_WITH:
      return replace_root(doc, argument.get());
    case Stage::OTHER:
      break;
  }
  return {};
}

}  // namespace

FallibleVoid apply_pipeline_update(PyObject* doc, PyObject* pipeline) {
  const Py_ssize_t n = PyList_GET_SIZE(pipeline);
  engine::ArrayPadding padding;
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(pipeline); ++i) {
    PyRef stage = PyRef::borrow(PyList_GET_ITEM(pipeline, i));
    NB_CHECK(apply_stage(doc, stage.get(), padding));
  }
  return {};
}

}  // namespace nimbat::py::update
