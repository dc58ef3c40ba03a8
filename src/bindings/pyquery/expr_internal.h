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
// Every element of an array operand evaluated in order; the first error stops. The values an
// element builds (an operator or a document literal, not a reference to a value that exists) are
// held at once, so together they stay within the bound on values (see SizeTally below).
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

// ---- The bound on the values expressions build ------------------------------------------------
//
// A value an expression builds may take at most MAX_VALUE_BYTES of BSON, the engine evaluator's
// bound: a 100-byte expression that doubles a value step by step ($reduce over
// {$concatArrays: ["$$value", "$$value"]}, or a document literal naming "$$value" twice) would
// otherwise grow until memory runs out, and over the wire take the server with it. Python values
// share their parts, so a value that costs little memory may still encode to far more than it
// holds; the size counted is the encoded one, every reference to a part counted again.
//
// Sizes are counted from lengths and the known sizes of scalars, without running Python code (a
// regular expression counts its pattern, any other object 16 bytes), and counting stops as soon
// as the total passes the bound, so a huge value is never walked whole.

// The running size of a value being built, checked at every addition so that a value past the
// bound is refused before it is made: ValueError "<builder> would produce a value of more than
// 104857600 bytes, the most an expression may build". The builder is the operator being
// evaluated unless given. Each add returns false with that error set.
class SizeTally {
 public:
  enum class Holds {
    Elements,   // the fields or elements of one new document or array
    Arguments,  // values held at once, each counted on its own
  };
  explicit SizeTally(Holds holds);
  SizeTally(std::string_view builder, Holds holds);

  bool add_bytes(size_t n);
  bool add_value(PyObject* value);
  bool add_element(Py_ssize_t index, PyObject* value);
  bool add_field(PyObject* key, PyObject* value);

 private:
  bool too_large();

  std::string_view builder_;
  size_t bytes_ = 0;
};

// Element i of an array operand evaluated, as `argument`; its size is counted in `held` when the
// element builds a new value (an operator or a document literal) rather than naming one that
// exists, whose memory is taken already.
PyObject* counted_argument(PyObject* array, Py_ssize_t i, PyObject* doc, SizeTally& held);

// True when `value` on its own is within the bound; else false with the error set (named after
// the operator being evaluated).
bool within_bound(PyObject* value);

// Steals a new reference, or an empty one for nullptr; shorthand for results of CPython calls.
inline PyRef own(PyObject* new_ref) { return PyRef::steal(new_ref); }

}  // namespace nimbat::py::expr
