// Shared steps of the update interpreter (internal to pyquery/): the operator context, the
// positional path forms and the array operators.
//
// Writes go through set_path_through_lists (values/paths.h): a numeric segment on a list
// addresses that element, padding with None past the end, where the module's set_value would
// replace the list by a dict. Reads go through get_path, removals through unset_path.
#pragma once

#include <vector>

#include "bindings/pyquery/py_values.h"
#include "bindings/pyquery/pyquery.h"
#include "bindings/values/paths.h"

namespace nimbat::py::update {

// One identifier of the array filters: the text of a filter key up to its first dot, and the
// whole filter document that key belongs to.
struct ArrayFilterEntry {
  PyRef identifier;
  PyRef filter;
};

struct Context {
  PyObject* doc;    // the dict being updated
  PyObject* query;  // the filter that resolves ".$", or nullptr
  std::vector<ArrayFilterEntry> array_filters;
  engine::ArrayPadding padding;  // what the update's writes have padded lists with
};

// An operator applied to one (field path, argument) entry of its operand; the path is a str.
using OperatorFn = FallibleVoid (*)(Context& ctx, PyObject* path, PyObject* argument);

OperatorFn push_operator();
OperatorFn add_to_set_operator();
OperatorFn pull_operator();
OperatorFn pop_operator();

// The array-filter list of an `array_filters` argument (a list of dicts with str keys).
Fallible<std::vector<ArrayFilterEntry>> array_filter_entries(PyObject* array_filters);

// What the writer of $set and $inc stores at each element a path addresses: `value` itself
// ($set), or the current value there plus `value` (with Python's +; $inc), or `value` when the
// current value is None.
struct ElementUpdate {
  PyObject* value;
  bool add;
};

// The new value for a current value (borrowed, None when absent).
Fallible<PyRef> updated_value(const ElementUpdate& update, PyObject* current);

// $set and $inc on one path: a plain path is written with set_path_through_lists; the positional
// forms (".$", ".$[]", ".$[identifier]") address elements of the list at their prefix, and write
// nothing when they cannot be resolved.
FallibleVoid write_with_positional_path(Context& ctx, PyObject* path, const ElementUpdate& update);

// The pipeline-style update: a list of "$set"/"$addFields", "$unset", "$replaceRoot" and
// "$replaceWith" stages applied to the document in order.
FallibleVoid apply_pipeline_update(PyObject* doc, PyObject* pipeline);

// Writes `value` at a dotted path (a str) of `doc` by the interpreter's rules, accounting list
// padding in the update's `padding`.
inline FallibleVoid write_path(PyObject* doc, PyObject* path, PyObject* value,
                               engine::ArrayPadding& padding) {
  if (!set_path_through_lists(doc, path, value, padding)) return error_set();
  return {};
}

// Reads a dotted path (a str): the value, or None.
inline Fallible<PyRef> read_path(PyObject* doc, PyObject* path) {
  return checked(get_path(doc, path));
}

// Removes a dotted path (a str); a missing path is no error.
FallibleVoid remove_path(PyObject* doc, PyObject* path);

}  // namespace nimbat::py::update
