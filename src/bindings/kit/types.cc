/*
 * Turns a ClassSpec into a Python heap type. The spec's slots are copied into a longer list with
 * the doc and dealloc slots, PyType_FromSpec builds the type from it, and the finish hook may
 * still reject the result. build_type_or_explain wraps these steps and chains their error under a
 * RuntimeError.
 */
#include "bindings/kit/types.h"

#include <cstring>
#include <vector>

namespace nimbat::py {

PyObject* build_type(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots;
  bool has_new = false;
  for (PyType_Slot* s = spec.slots; s != nullptr && s->slot != 0; ++s) {
    if (s->slot == Py_tp_new) has_new = true;
    slots.push_back(*s);
  }
  if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.dealloc != nullptr)
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  // The loop stops at the spec's own terminator without copying it, so the list needs a new one
  // after the optional slots.
  slots.push_back({0, nullptr});

  PyType_Spec type_spec{};
  type_spec.name = spec.name;
  type_spec.basicsize = spec.basicsize;
  type_spec.itemsize = 0;
  // No BASETYPE (not subclassable), no HAVE_GC, no dict or weakref offsets.
  type_spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  // Otherwise a class without tp_new would inherit object's and be callable.
  if (!has_new) type_spec.flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  type_spec.slots = slots.data();

  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) return nullptr;
  if (spec.finish != nullptr && !spec.finish(reinterpret_cast<PyTypeObject*>(type))) {
    Py_DECREF(type);
    return nullptr;
  }
  return type;
}

PyObject* build_type_or_explain(const ClassSpec& spec) {
  PyObject* type = build_type(spec);
  if (type == nullptr) {
    const char* dot = std::strrchr(spec.name, '.');
    _PyErr_FormatFromCause(PyExc_RuntimeError, "failed to create type object for `%s`",
                           dot ? dot + 1 : spec.name);
  }
  return type;
}

}  // namespace nimbat::py
