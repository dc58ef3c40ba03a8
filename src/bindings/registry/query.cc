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

PyMethodDef g_functions[] = {
    NB_FASTCALL(kCompileQueryDoc, compile_query_body),
    NB_FASTCALL(kResolveExprDoc, resolve_expr_body),
    NB_FASTCALL(kApplyProjectionDoc, apply_projection_body),
    NB_FASTCALL(kApplyUpdateDoc, apply_update_body),
};

const ClassEntry g_classes[] = {
    {"CompiledQuery", compiled_query_type},
};

}  // namespace

AreaTable query_area() { return {g_functions, g_classes}; }

}  // namespace nimbat::py
