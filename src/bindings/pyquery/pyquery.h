// The Python-side query values: the expression evaluator, the projection and the safe regular
// expression search, all working on Python dicts and lists without converting them to BSON.
//
// This is the entry for the rest of the bindings (the Python-side matcher's $expr and $regex,
// the update interpreter, the aggregation stages, the wire handlers). Related pieces live beside
// it: Python-value comparison and number conversions in py_values.h, dotted-path access in
// values/paths.h.
//
// All of it runs with the GIL held and never releases it. Results are new references (or nullptr
// with the Python exception set); they may share objects with the caller's documents (a field
// value, or the document itself for "$$ROOT"); the caller's documents are never modified.
#pragma once

#include <Python.h>

#include "bindings/kit/ref.h"

namespace nimbat::py {

// The value of an aggregation expression with `doc` as the current document: field paths ("$a.b"),
// variables ("$$x", "$$ROOT"), operator documents ({"$add": [...]}), literal documents (their
// values evaluated) and anything else as itself. Nesting is bounded by the interpreter's recursion
// limit (RecursionError).
PyObject* eval_py_expression(PyObject* expr, PyObject* doc);

// One operator call: `name` is the operator key including its "$" (a str), `operand` the value
// under it, unevaluated. ValueError "Unsupported expression operator: {}" for unknown names.
PyObject* eval_py_expression_operator(PyObject* name, PyObject* operand, PyObject* doc);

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
// engine, and Python's `re` only for patterns that engine refuses (whose errors propagate).
Fallible<bool> compile_safe_regex(PyObject* pattern, long flags, PyObject* text);

}  // namespace nimbat::py
