// CompiledQuery: a filter kept for repeated matching, callable as predicate(doc) -> bool.
//
// It holds a reference to the caller's filter dict, not a copy, and compiles nothing ahead: each
// call runs the matcher over the filter as it is then, so later changes to the dict show in later
// calls. Calls go through the vector-call protocol (no argument tuple per call), since a predicate
// is typically called once per document of a scan.
#include <cstddef>

#include "bindings/kit/kit.h"
#include "bindings/pyquery/functions.h"
#include "bindings/pyquery/pyquery.h"

namespace nimbat::py {

namespace {

struct CompiledQueryData {
  vectorcallfunc vectorcall;  // first: the type's vector-call offset points here
  PyRef filter;
};
using CompiledQueryObject = Instance<CompiledQueryData>;

NB_DOC(kCompiledQueryDoc, "CompiledQuery",
       "A compiled MongoDB query predicate backed by Native evaluation logic.\n"
       "Created by `compile_query`; callable as `predicate(doc) -> bool`.");
NB_DOC(kCallDoc, "CompiledQuery", "CompiledQuery(doc)\n--\n\n");

PyObject* match_with(PyObject* self, PyObject* doc, const Args* bound) {
  auto* inst = CompiledQueryObject::of(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow) return nullptr;
  if (!PyDict_Check(doc)) {
    not_instance_error(doc, "dict");
    if (bound != nullptr) {
      bound->prefix_type_error(0);
    } else {
      Args(signature_of<kCallDoc>()).prefix_type_error(0);
    }
    return nullptr;
  }
  const bool matched = NB_TRY_PY(match_filter(doc, inst->data.filter.get()));
  return PyBool_FromLong(matched);
}

PyObject* call_compiled_query(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  // The usual call, one positional argument, needs no binding.
  if (nargs == 1 && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
    return match_with(self, args[0], nullptr);
  }
  Args bound(signature_of<kCallDoc>());
  if (!bound.bind(args, nargs, kwnames)) return nullptr;
  return match_with(self, bound[0], &bound);
}

PyObject* compiled_query_repr(PyObject*) { return PyUnicode_FromString("CompiledQuery(...)"); }

bool enable_vectorcall(PyTypeObject* type) {
  type->tp_vectorcall_offset = static_cast<Py_ssize_t>(offsetof(CompiledQueryObject, data) +
                                                       offsetof(CompiledQueryData, vectorcall));
  type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
  return true;
}

PyType_Slot g_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(&compiled_query_repr)},
    {0, nullptr},
};
LazyType g_type({"nimbat._nimbat_core.CompiledQuery", kCompiledQueryDoc.text,
                 sizeof(CompiledQueryObject), g_slots, instance_dealloc<CompiledQueryData>,
                 enable_vectorcall});

}  // namespace

PyTypeObject* compiled_query_type() { return g_type.get(); }

PyObject* compile_query_body(PyObject*, Args& args) {
  PyObject* query = NB_TRY_PY(args.dict(0));
  PyTypeObject* type = compiled_query_type();
  if (type == nullptr) return nullptr;
  return new_instance<CompiledQueryData>(type, &call_compiled_query, PyRef::borrow(query));
}

}  // namespace nimbat::py
