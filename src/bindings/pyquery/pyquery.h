// The Python-side query values: the filter matcher, the update interpreter, the expression
// evaluator, the projection and the safe regular expression search, all working on Python dicts
// and lists without converting them to BSON.
//
// This is the entry for the rest of the bindings (the Python-side matcher's $expr and $regex,
// the update interpreter, the aggregation stages, the wire handlers). Related pieces live beside
// it: Python-value comparison and number conversions in py_values.h, dotted-path access in
// values/paths.h.
//
// All of it runs with the GIL held and never releases it. Results are new references (or nullptr
// with the Python exception set); they may share objects with the caller's documents (a field
// value, or the document itself for "$$ROOT"); only the update interpreter changes a document.
#pragma once

#include <Python.h>

#include <optional>

#include "bindings/kit/ref.h"
#include "engine/expr/expression.h"

namespace nimbat::py {

// Whether `doc` matches `filter` (a dict) in the query language, with Python's own comparisons
// and no implicit traversal of lists. The filter is walked afresh on every call, entry by entry
// in its order, stopping at the first entry that does not hold; an error (a malformed entry the
// walk reaches, an exception of a comparison) is the Python exception it raised.
Fallible<bool> match_filter(PyObject* doc, PyObject* filter);

// Applies an update to `doc` (a dict) in place: an operator document ({"$set": {...}, ...}) or a
// pipeline-style update (a list of stages). `array_filters` (nullptr, None or a list of dicts)
// resolves the "$[identifier]" path forms, `query` (nullptr, None or a dict) the ".$" form.
// Nothing is rolled back: an error leaves every change made before it in place.
FallibleVoid apply_update_operators(PyObject* doc, PyObject* update, PyObject* array_filters,
                                    PyObject* query);

// The value of an aggregation expression with `doc` as the current document: field paths ("$a.b"),
// variables ("$$x", "$$ROOT"), operator documents ({"$add": [...]}), literal documents (their
// values evaluated) and anything else as itself. Nesting is bounded by the interpreter's recursion
// limit (RecursionError).
PyObject* eval_py_expression(PyObject* expr, PyObject* doc);

// One operator call: `name` is the operator key including its "$" (a str), `operand` the value
// under it, unevaluated. ValueError "Unsupported expression operator: {}" for unknown names.
PyObject* eval_py_expression_operator(PyObject* name, PyObject* operand, PyObject* doc);

// What fails the expression `expr`, or makes it answer Null in place of what it asks for, whatever
// document it meets (an unknown operator, a $meta keyword the evaluator does not know or reads no
// value for), found by walking it without evaluating anything; none when there is nothing.
Fallible<std::optional<engine::ExpressionProblem>> py_expression_problem(PyObject* expr);

// A find-style projection of `doc`: inclusion, exclusion and computed fields on top-level keys.
// A projection that is not a dict, or is empty, returns `doc` itself.
PyObject* project_document(PyObject* doc, PyObject* projection);

// Python `re` flag bits understood by the regular-expression searches.
enum RegexFlag : long {
  REGEX_IGNORECASE = 2,
  REGEX_MULTILINE = 8,
  REGEX_DOTALL = 16,
  REGEX_VERBOSE = 64,
};

// The flags of an options text: "i", "m", "s" and "x"; other characters are ignored.
long regex_flags_from_options(PyObject* options);

// Whether `pattern` (a str) matches anywhere in `text` (a str). Refuses patterns over 1024 UTF-8
// bytes and nested quantifiers (ValueError) before anything is compiled; runs the linear-time
// engine, and the engine's bounded backtracking one (read with Python's syntax) for patterns the
// first refuses: ValueError "regular expression exceeded its match limit" when a search gives
// up, `re.error` for a pattern neither accepts (see regex.cc).
Fallible<bool> compile_safe_regex(PyObject* pattern, long flags, PyObject* text);

}  // namespace nimbat::py
