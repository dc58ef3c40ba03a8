// Argument binding for entry points.
//
// A function's parameters are read from the signature line of its docstring, the first line of
// "name(doc, key, *, flag=False)\n--\n\n<text>" -- the same line from which Python derives the
// text signature, so what inspect.signature() shows and what the binder accepts cannot drift
// apart. "$self", "$cls" and "$module" are skipped; "*" starts the keyword-only parameters;
// "**name" collects surplus keywords into a dict; a parameter with "=" may be omitted (the
// default value itself is supplied by the body: an omitted argument reads as nullptr).
//
// Binding failures raise TypeError with the interpreter's usual texts ("f() missing 1 required
// positional argument: 'x'", "f() got an unexpected keyword argument 'y'", ...). Conversions made
// through Args raise TypeError "argument '<name>': <reason>" (keeping the original error's
// cause); any other exception (OverflowError for an integer out of range, ...) passes unchanged.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/kit/convert.h"
#include "bindings/kit/ref.h"

namespace nimbat::py {

struct Param {
  std::string name;
  bool has_default = false;
  bool keyword_only = false;
};

class Signature {
 public:
  // Parses the signature line at the start of a docstring. Aborts on a malformed line: docstrings
  // are compiled-in constants, so a bad one is a programming error caught by the first test.
  static Signature from_doc(std::string_view doc);

  const std::string& name() const { return name_; }
  const std::vector<Param>& params() const { return params_; }
  size_t positional_count() const { return positional_count_; }
  bool has_var_keywords() const { return var_keywords_; }
  // Index of the named parameter, or -1.
  int index_of(std::string_view name) const;

 private:
  std::string name_;
  std::vector<Param> params_;
  size_t positional_count_ = 0;
  bool var_keywords_ = false;
};

// The largest parameter list of the module (the wire server's constructor) fits with room.
inline constexpr size_t MAX_PARAMS = 24;

// Rewrites a pending TypeError as "argument '<name>': <text>", keeping its cause; any other
// pending exception is left alone. Args uses it for parameters, attribute setters for the
// attribute's name.
void prefix_type_error(std::string_view name);

class Args {
 public:
  // Only the slots of the signature's parameters are cleared: a call's binding cost stays in
  // proportion to its parameter count.
  explicit Args(const Signature& sig) : sig_(&sig) {
    std::fill_n(values_.begin(), sig.params().size(), nullptr);
  }

  // Vector calling convention: args[0..nargs) positional, then one value per name in kwnames.
  bool bind(PyObject* const* args, size_t nargs, PyObject* kwnames);
  // Tuple-and-dict convention (constructors, and the functions that take **kwargs).
  bool bind(PyObject* args_tuple, PyObject* kwargs_dict);

  const Signature& signature() const { return *sig_; }
  // The argument bound to parameter i (borrowed), or nullptr when it was omitted.
  PyObject* operator[](size_t i) const { return values_[i]; }
  bool given(size_t i) const { return values_[i] != nullptr; }
  // The bound argument, or None when omitted (borrowed).
  PyObject* or_none(size_t i) const { return values_[i] ? values_[i] : Py_None; }
  // The "**kwargs" dict (borrowed), or nullptr when no surplus keyword was given.
  PyObject* var_keywords() const { return var_keywords_.get(); }

  // Runs converter(obj) -> Fallible<T> on argument i, prefixing a TypeError with the name.
  template <class Converter>
  auto convert(size_t i, Converter&& converter) const
      -> decltype(converter(std::declval<PyObject*>())) {
    auto result = converter(values_[i]);
    if (!result) prefix_type_error(i);
    return result;
  }

  // Common conversions. The forms with a default apply it when the argument was omitted.
  Fallible<std::string_view> str(size_t i) const;
  Fallible<bool> boolean(size_t i) const;
  Fallible<bool> boolean(size_t i, bool dflt) const;
  Fallible<int64_t> i64(size_t i) const;
  Fallible<int64_t> i64(size_t i, int64_t dflt) const;
  Fallible<uint64_t> u64(size_t i) const;
  Fallible<uint64_t> u64(size_t i, uint64_t dflt) const;
  Fallible<int32_t> i32(size_t i) const;
  Fallible<double> f64(size_t i) const;
  Fallible<double> f64(size_t i, double dflt) const;
  // dict / list (or subclass): the object itself, borrowed.
  Fallible<PyObject*> dict(size_t i) const;
  Fallible<PyObject*> list(size_t i) const;
  // None or omitted -> nullopt / nullptr; otherwise as above.
  Fallible<std::optional<std::string_view>> optional_str(size_t i) const;
  Fallible<std::optional<int64_t>> optional_i64(size_t i) const;
  Fallible<PyObject*> optional_dict(size_t i) const;

  // Rewrites a pending TypeError as "argument '<name of parameter i>': <text>".
  void prefix_type_error(size_t i) const;

 private:
  bool missing_error() const;

  const Signature* sig_;
  std::array<PyObject*, MAX_PARAMS> values_;  // [0, params().size()) in use
  PyRef var_keywords_;
};

}  // namespace nimbat::py
