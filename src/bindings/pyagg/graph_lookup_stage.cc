// $graphLookup: for each input document, a breadth-first search through another collection.
//
// The foreign collection is read once and filed by the group key of each document's
// connectToField. The search starts from the startWith values (depth 0) and follows each found
// document's connectFromField values; each group key is searched at most once per input document,
// so every foreign document is found at most once and cycles end.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings/pyagg/functions.h"
#include "bindings/pyagg/join_support.h"
#include "bindings/pyagg/pyagg.h"
#include "bindings/pyagg/stage_support.h"
#include "bindings/pyquery/py_values.h"

namespace nimbat::py {

namespace {

using agg::DocumentWalk;
using agg::Key;

Key k_from("from"), k_start_with("startWith"), k_connect_from("connectFromField"),
    k_connect_to("connectToField"), k_as("as"), k_max_depth("maxDepth"),
    k_depth_field("depthField"), k_restrict("restrictSearchWithMatch");

// The options of one stage, read once and shared by the searches of all input documents. The
// PyRefs keep the option values alive even if the spec dict changes meanwhile.
struct GraphSpec {
  PyRef from, start_with, connect_from, connect_to, as;
  // Empty means no depth limit; a value held here is never negative.
  std::optional<int64_t> max_depth;
  PyRef depth_field;  // empty: none
  PyRef filter;       // empty: none
};

// With `text` the value must also be a str. Only startWith is read without it, as that is an
// expression and may be of any type.
Fallible<PyRef> required(PyObject* spec, Key& key, bool text) {
  PyRef value = NB_TRY(agg::lookup(spec, key));
  if (!value) {
    return raise(PyExc_ValueError, std::string("$graphLookup missing '") + key.text() + "'");
  }
  if (text && !PyUnicode_Check(value.get())) return not_instance_error(value.get(), "str");
  return value;
}

// Missing or mistyped required options are errors, while an optional one of the wrong type is
// treated as if it were not given.
Fallible<GraphSpec> read_spec(PyObject* spec) {
  GraphSpec out;
  out.from = NB_TRY(required(spec, k_from, true));
  out.start_with = NB_TRY(required(spec, k_start_with, false));
  out.connect_from = NB_TRY(required(spec, k_connect_from, true));
  out.connect_to = NB_TRY(required(spec, k_connect_to, true));
  out.as = NB_TRY(required(spec, k_as, true));
  if (PyRef depth = NB_TRY(agg::lookup(spec, k_max_depth))) {
    auto value = as_integer(depth.get());
    // A negative maxDepth leaves the search unlimited, as does a value that is not an integer,
    // whose conversion error is cleared below.
    if (value && *value >= 0) out.max_depth = *value;
    if (!value) PyErr_Clear();
  }
  if (PyRef field = NB_TRY(agg::lookup(spec, k_depth_field));
      field && PyUnicode_Check(field.get())) {
    out.depth_field = field;
  }
  if (PyRef filter = NB_TRY(agg::lookup(spec, k_restrict));
      filter && PyDict_Check(filter.get()) && PyDict_GET_SIZE(filter.get()) > 0) {
    // An empty filter is not stored, which spares the search a match call per document.
    out.filter = filter;
  }
  return out;
}

// Appends a value to follow: each element of a list, nothing for None, any other value itself.
FallibleVoid add_to_frontier(std::vector<PyRef>& frontier, PyRef value) {
  if (value.get() == Py_None) return {};
  if (!PyList_Check(value.get())) {
    frontier.push_back(std::move(value));
    return {};
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.get()); ++i) {
    frontier.push_back(PyRef::borrow(PyList_GET_ITEM(value.get(), i)));
  }
  return {};
}

// The documents found from `doc`, in breadth-first order.
Fallible<PyRef> search(PyObject* doc, const GraphSpec& spec, const agg::JoinMap& graph) {
  PyRef found = NB_TRY(agg::new_list());
  PyRef start = NB_TRY(checked(eval_py_expression(spec.start_with.get(), doc)));
  std::vector<PyRef> frontier;
  if (PyList_Check(start.get())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(start.get()); ++i) {
      frontier.push_back(PyRef::borrow(PyList_GET_ITEM(start.get(), i)));
    }
  } else {
    frontier.push_back(std::move(start));
  }
  std::unordered_set<std::string> visited;
  int64_t depth = 0;
  while (!frontier.empty()) {
    std::vector<PyRef> next;
    for (const PyRef& value : frontier) {
      std::string key = NB_TRY(encode_join_key(value.get()));
      // Marked before the lookup, so a key with no documents, or whose documents the filter
      // refuses, is not tried again either.
      if (!visited.insert(key).second) continue;
      auto filed = graph.find(key);
      if (filed == graph.end()) continue;
      for (const PyRef& foreign : filed->second) {
        if (spec.filter) {
          if (!PyDict_Check(foreign.get())) return not_instance_error(foreign.get(), "dict");
          // A refused document is neither returned nor followed, so the search does not pass
          // through it.
          if (!NB_TRY(match_filter(foreign.get(), spec.filter.get()))) continue;
        }
        // The filed documents serve later input documents too, so the depth field goes into a
        // copy.
        PyRef copy = NB_TRY(agg::deep_copy(foreign.get()));
        if (spec.depth_field) {
          if (!PyDict_Check(copy.get())) return not_instance_error(copy.get(), "dict");
          PyRef level = NB_TRY(checked(PyLong_FromLongLong(depth)));
          if (PyDict_SetItem(copy.get(), spec.depth_field.get(), level.get()) < 0) {
            return error_set();
          }
        }
        NB_TRY(agg::append(found.get(), copy.get()));
        // Read from the filed document, not the copy, so a depthField that shares the name of
        // connectFromField cannot replace the value to follow.
        NB_TRY(
            add_to_frontier(next, NB_TRY(agg::read_path(foreign.get(), spec.connect_from.get()))));
      }
    }
    frontier = std::move(next);
    ++depth;
    // Depth has already moved on to the next round. With maxDepth 0 the start values are searched,
    // depth becomes 1, and the loop ends there.
    if (spec.max_depth && *spec.max_depth < depth) break;
  }
  return found;
}

// The foreign documents are filed before the walk, so each input document costs only its own
// search and all of them see the same foreign data.
PyObject* graph_lookup(PyObject* docs, PyObject* spec_dict, PyObject* getter) {
  const GraphSpec spec = NB_TRY_PY(read_spec(spec_dict));
  const PyRef collection = agg::call_collection_getter(getter, spec.from.get());
  const agg::JoinMap graph = NB_TRY_PY(agg::foreign_docs_by_key(collection, spec.connect_to.get()));
  PyRef out = NB_TRY_PY(agg::new_list());
  DocumentWalk walk(docs);
  while (PyRef doc = walk.next()) {
    PyRef found = NB_TRY_PY(search(doc.get(), spec, graph));
    PyRef copy = NB_TRY_PY(agg::deep_copy(doc.get()));
    // The result goes into a copy, leaving the input document unchanged. A search that finds
    // nothing still writes an empty list.
    if (!agg::write_path(copy.get(), spec.as.get(), found.get()) ||
        !agg::append(out.get(), copy.get())) {
      return nullptr;
    }
  }
  return out.release();
}

}  // namespace

PyObject* graph_lookup_stage_body(PyObject* /*module*/, Args& args) {
  PyObject* docs = NB_TRY_PY(args.list(0));
  PyObject* spec = NB_TRY_PY(args.dict(1));
  return graph_lookup(docs, spec, args[2]);
}

}  // namespace nimbat::py
