/*
 * Bodies and factories for native Python callables: each make_ function pairs one body with the
 * state it needs and hands both to make_closure. When Python calls the result, the body takes its
 * document from first_argument and ignores keyword arguments. The state is fixed when the callable
 * is made, so one callable can serve many documents.
 */
#include "bindings/closures.h"

#include "bindings/pyquery/pyquery.h"
#include "bindings/values/normalize.h"
#include "bindings/values/paths.h"

namespace nimbat::py {
namespace {

struct NoState {};

PyObject* normalize_outbound_body(const NoState&, PyObject* args, PyObject*) {
  PyObject* doc = first_argument(args);
  if (doc == nullptr) return nullptr;
  // The argument tuple only lends the document, so a reference of its own is held while the
  // conversion runs.
  PyRef held = PyRef::borrow(doc);
  return normalize_outbound_reply_doc(held.get());
}

PyObject* projection_body(const PyRef& projection, PyObject* args, PyObject*) {
  PyObject* doc = first_argument(args);
  if (doc == nullptr) return nullptr;
  PyRef held = PyRef::borrow(doc);
  return project_document(held.get(), projection.get());
}

PyObject* sort_key_body(const std::string& path, PyObject* args, PyObject*) {
  PyObject* doc = first_argument(args);
  if (doc == nullptr) return nullptr;
  PyRef value = PyRef::steal(get_path(doc, path));
  if (!value) return nullptr;
  // False sorts before True, so (False, None) precedes any (True, value). Two absent values
  // compare equal and None is never ordered against a real value.
  PyObject* present = value.get() == Py_None ? Py_False : Py_True;
  return PyTuple_Pack(2, present, value.get());
}

}  // namespace

PyObject* first_argument(PyObject* args) {
  if (args == nullptr || PyTuple_GET_SIZE(args) == 0) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  return PyTuple_GET_ITEM(args, 0);
}

PyObject* make_normalize_outbound_callable() {
  return make_closure<NoState>("normalize_outbound", NoState{}, normalize_outbound_body);
}

PyObject* make_projection_callable(PyRef projection) {
  return make_closure<PyRef>("projection", std::move(projection), projection_body);
}

PyObject* make_sort_key_callable(std::string path) {
  return make_closure<std::string>("sort_key", std::move(path), sort_key_body);
}

PyObject* scram_mechanisms_list() { return Py_BuildValue("[s]", "SCRAM-SHA-256"); }

}  // namespace nimbat::py
