// Registry entries: Python-side query, expressions, projection and update (CompiledQuery,
// compile_query ...).
//
// Each name keeps its exact Python surface (signature, docstring, argument binding) and raises
// NotImplementedError until its implementation lands: replace `not_available` in its entry by the
// body, or a class's placeholder getter by the class's own type getter.
#include "bindings/pyquery/functions.h"
#include "bindings/registry/registry.h"

namespace nimbat::py {
namespace {

// --- functions ---------------------------------------------------------------------------------
NB_DOC(kCompileQueryDoc, "compile_query", "compile_query(query)\n--\n\n");
NB_DOC(kResolveExprDoc, "resolve_expr", "resolve_expr(doc, expr)\n--\n\n");
NB_DOC(kApplyProjectionDoc, "apply_projection",
       "apply_projection(doc, fields)\n--\n\n"
       "Python-callable entry point for the projection engine.");
NB_DOC(kApplyUpdateDoc, "apply_update",
       "apply_update(doc, update, *, array_filters=None, query=None)\n--\n\n");

// apply_update is called once per document in loops; its usual call, the document and the update
// by position, goes straight to the body without the binder.
PyObject* apply_update_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  if (nargs == 2 && kwnames == nullptr && PyDict_Check(args[0])) {
    return apply_update_plain(args[0], args[1]);
  }
  return fastcall_entry<kApplyUpdateDoc, apply_update_body>(module, args, nargs, kwnames);
}

PyMethodDef g_functions[] = {
    NB_FASTCALL(kCompileQueryDoc, compile_query_body),
    NB_FASTCALL(kResolveExprDoc, resolve_expr_body),
    NB_FASTCALL(kApplyProjectionDoc, apply_projection_body),
    PyMethodDef{kApplyUpdateDoc.name,
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&apply_update_entry)),
                METH_FASTCALL | METH_KEYWORDS, kApplyUpdateDoc.text},
};

const ClassEntry g_classes[] = {
    {"CompiledQuery", compiled_query_type},
};

}  // namespace

AreaTable query_area() { return {g_functions, g_classes}; }

}  // namespace nimbat::py
