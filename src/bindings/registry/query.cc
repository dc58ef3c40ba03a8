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

// --- CompiledQuery -----------------------------------------------------------------------
NB_DOC(kCompiledQueryDoc, "CompiledQuery",
       "A compiled MongoDB query predicate backed by Native evaluation logic.\n"
       "Created by `compile_query`; callable as `predicate(doc) -> bool`.");

PyType_Slot g_compiled_query_slots[] = {
    {0, nullptr},
};
LazyType g_compiled_query_type({"nimbat._nimbat_core.CompiledQuery", kCompiledQueryDoc.text,
                                sizeof(PyObject), g_compiled_query_slots, nullptr});
PyTypeObject* compiled_query_type() { return g_compiled_query_type.get(); }

// --- functions ---------------------------------------------------------------------------------
NB_DOC(kCompileQueryDoc, "compile_query", "compile_query(query)\n--\n\n");
NB_DOC(kResolveExprDoc, "resolve_expr", "resolve_expr(doc, expr)\n--\n\n");
NB_DOC(kApplyProjectionDoc, "apply_projection",
       "apply_projection(doc, fields)\n--\n\n"
       "Python-callable entry point for the projection engine.");
NB_DOC(kApplyUpdateDoc, "apply_update",
       "apply_update(doc, update, *, array_filters=None, query=None)\n--\n\n");

PyMethodDef g_functions[] = {
    NB_FASTCALL(kCompileQueryDoc, not_available),
    NB_FASTCALL(kResolveExprDoc, resolve_expr_body),
    NB_FASTCALL(kApplyProjectionDoc, apply_projection_body),
    NB_FASTCALL(kApplyUpdateDoc, not_available),
};

const ClassEntry g_classes[] = {
    {"CompiledQuery", compiled_query_type},
};

}  // namespace

AreaTable query_area() { return {g_functions, g_classes}; }

}  // namespace nimbat::py
