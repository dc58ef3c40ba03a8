// $facet and the pipeline form of $lookup: stages that run whole sub-pipelines through the
// pipeline driver, without a collection handle.
//
// $facet runs every facet over its own deep copy of the input. Pipeline $lookup evaluates its
// "let" variables against each input document, has the package bind them into the pipeline
// (nimbat.aggregation.joins._bind_pipeline_vars, which writes each value in as a literal so it is
// never read again as a path or an operator), and runs the bound pipeline over the foreign
// collection's documents, read afresh for every input document.
#include <string>

#include "bindings/cached.h"
#include "bindings/pyagg/functions.h"
#include "bindings/pyagg/join_support.h"
#include "bindings/pyagg/pyagg.h"
#include "bindings/pyagg/stage_support.h"

namespace nimbat::py {

namespace {

using agg::DocumentWalk;
using agg::Key;
using agg::own;

Key k_from("from"), k_as("as"), k_let("let"), k_pipeline("pipeline"), k_bind("_bind_pipeline_vars");

// max_pipeline_docs (parameter 3) is checked when given and sets no limit.
FallibleVoid check_max_pipeline_docs(const Args& args) {
  if (args.given(3)) NB_TRY(args.u64(3));
  return {};
}

Fallible<PyRef> required_text(PyObject* spec, Key& key) {
  PyRef value = NB_TRY(agg::lookup(spec, key));
  if (!value) {
    return raise(PyExc_ValueError,
                 std::string("$lookup with pipeline requires '") + key.text() + "'");
  }
  if (!PyUnicode_Check(value.get())) return not_instance_error(value.get(), "str");
  return value;
}

// The "let" variables evaluated against one input document.
Fallible<PyRef> bound_variables(PyObject* let, PyObject* doc) {
  PyRef variables = NB_TRY(agg::new_dict());
  if (!PyDict_Check(let)) return variables;
  DictWalk walk(let);
  PyRef name, expression;
  while (NB_TRY(walk.next(&name, &expression))) {
    if (!PyUnicode_Check(name.get())) return not_instance_error(name.get(), "str");
    PyRef value = NB_TRY(checked(eval_py_expression(expression.get(), doc)));
    if (PyDict_SetItem(variables.get(), name.get(), value.get()) < 0) return error_set();
  }
  return variables;
}

Fallible<PyRef> bind_pipeline_vars(PyObject* pipeline, PyObject* variables) {
  PyObject* joins = cached_aggregation_joins_module();
  PyObject* name = k_bind.get();
  if (joins == nullptr || name == nullptr) return error_set();
  PyRef bound =
      NB_TRY(checked(PyObject_CallMethodObjArgs(joins, name, pipeline, variables, nullptr)));
  if (!PyList_Check(bound.get())) return not_instance_error(bound.get(), "list");
  return bound;
}

}  // namespace

PyObject* facet_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  if (!check_max_pipeline_docs(args)) return nullptr;
  PyRef facets = NB_TRY_PY(agg::new_dict());
  DictWalk walk(spec);
  PyRef name, pipeline;
  while (NB_TRY_PY(walk.next(&name, &pipeline))) {
    PyRef copy = NB_TRY_PY(agg::deep_copy(docs));
    if (!PyList_Check(pipeline.get())) {
      not_instance_error(pipeline.get(), "list");
      return nullptr;
    }
    if (!PyList_Check(copy.get())) {
      not_instance_error(copy.get(), "list");
      return nullptr;
    }
    PyRef results = own(run_aggregate_pipeline(copy.get(), pipeline.get(), nullptr));
    if (!results || PyDict_SetItem(facets.get(), name.get(), results.get()) < 0) return nullptr;
  }
  return agg::list_of(std::move(facets));
}

PyObject* pipeline_lookup_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  if (!check_max_pipeline_docs(args)) return nullptr;
  PyRef from = NB_TRY_PY(required_text(spec, k_from));
  PyRef as = NB_TRY_PY(required_text(spec, k_as));
  PyRef let = NB_TRY_PY(agg::lookup(spec, k_let));
  if (!let) let = NB_TRY_PY(agg::new_dict());
  PyRef pipeline = NB_TRY_PY(agg::lookup(spec, k_pipeline));
  if (!pipeline) pipeline = NB_TRY_PY(agg::new_list());
  const PyRef collection = agg::call_collection_getter(args[2], from.get());
  if (!collection) return expr::value_error("$lookup with pipeline requires a collection getter");

  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef variables = NB_TRY_PY(bound_variables(let.get(), doc.get()));
    PyRef bound = NB_TRY_PY(bind_pipeline_vars(pipeline.get(), variables.get()));
    PyRef foreign = NB_TRY_PY(agg::fetch_foreign_docs(collection));
    PyRef results = own(run_aggregate_pipeline(foreign.get(), bound.get(), nullptr));
    if (!results) return nullptr;
    PyRef copy = NB_TRY_PY(agg::deep_copy(doc.get()));
    if (!agg::write_path(copy.get(), as.get(), results.get()) ||
        !agg::append(out.get(), copy.get())) {
      return nullptr;
    }
  }
  return out.release();
}

}  // namespace nimbat::py
