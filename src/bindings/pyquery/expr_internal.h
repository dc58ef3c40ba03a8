// Shared steps of the expression operators (internal to pyquery/).
//
// Each operator family (arithmetic, comparison, string, array, conversion) is a table of
// (name, function) entries that the dispatcher in expression.cc merges. An operator gets its
// operand unevaluated and evaluates what it needs through the steps below.
//
// Evaluating an argument can run Python code (comparisons, __str__, a dict subclass's copy()),
// and that code may change the operand's lists and dicts. So the steps hand out owned
// references and re-read list lengths instead of trusting borrowed pointers across evaluations.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "bindings/kit/convert.h"
#include "bindings/pyquery/py_values.h"
#include "bindings/pyquery/pyquery.h"

namespace nimbat::py::expr {

using OperatorFn = PyObject* (*)(PyObject* operand, PyObject* doc);

struct OperatorEntry {
  std::string_view name;
  OperatorFn fn;
};

std::span<const OperatorEntry> arithmetic_operators();
std::span<const OperatorEntry> comparison_operators();
std::span<const OperatorEntry> string_operators();
std::span<const OperatorEntry> array_operators();
std::span<const OperatorEntry> conversion_operators();

// Operand kinds: a document is a dict (or subclass), an array a list (or subclass).
inline bool is_document(PyObject* operand) { return PyDict_Check(operand); }
inline bool is_array(PyObject* operand) { return PyList_Check(operand); }
inline Py_ssize_t length(PyObject* array) { return PyList_GET_SIZE(array); }

// A str key created once and kept (interned) for option lookups; needs the GIL.
class Key {
 public:
  explicit constexpr Key(const char* text) : text_(text) {}
  // Borrowed; nullptr with an exception set when the str cannot be created.
  PyObject* get() {
    if (object_ == nullptr) object_ = PyUnicode_InternFromString(text_);
    return object_;
  }
  const char* text() const { return text_; }

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

// Element i of an array operand, unevaluated (owned); IndexError "list index out of range" when
// the array is shorter.
Fallible<PyRef> element(PyObject* array, Py_ssize_t i);
// Element i evaluated against the current document (new reference).
PyObject* argument(PyObject* array, Py_ssize_t i, PyObject* doc);
// Every element of an array operand evaluated in order; the first error stops.
Fallible<std::vector<PyRef>> evaluate_all(PyObject* array, PyObject* doc);

// The value under `key` of a document operand (owned), or an empty reference when the key is
// absent.
Fallible<PyRef> option(PyObject* dict, Key& key);
// The option's value, None when absent (owned).
Fallible<PyRef> option_or_none(PyObject* dict, Key& key);
// The option evaluated against the current document; a missing key evaluates to None.
PyObject* evaluated_option(PyObject* dict, Key& key, PyObject* doc);

// A variable scope: a shallow copy of the current document made by its own copy() method. The
// document and the copy must be dicts (TypeError "'{}' object is not an instance of 'dict'").
PyObject* scope_copy(PyObject* doc);
// Stores a bound variable in a scope copy under its name (a str).
bool bind(PyObject* scope, PyObject* name, PyObject* value);

// The length of a str's UTF-8 form, counted per code point (a lone surrogate as the three bytes
// of its encoded form), so it never fails.
size_t utf8_length(PyObject* s);

// $regexFind (all = false: a match document or None) and $regexFindAll (all = true: a list) of
// `pattern` with Python `re` flags over `input` (both str); see regex.cc.
PyObject* regex_find(PyObject* pattern, long flags, PyObject* input, bool all);

// ValueError with a fixed text; returns nullptr.
PyObject* value_error(const char* text);

// Steals a new reference, or an empty one for nullptr; shorthand for results of CPython calls.
inline PyRef own(PyObject* new_ref) { return PyRef::steal(new_ref); }

}  // namespace nimbat::py::expr
