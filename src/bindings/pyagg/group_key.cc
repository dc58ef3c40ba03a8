// Group keys: the texts under which the stages file values when they group, partition or join.
//
// The rules go in a fixed order, first match wins: None, str, bool, 64-bit integer, anything
// float() takes, then JSON text. So 1, 1.0 and True are three keys ("i:1", "f:1", "b:true"), 0.0
// and -0.0 differ, every NaN is one key, integers beyond 64 bits are filed under their float value
// and a list shares its key with the tuple of the same items.
#include <cmath>

#include "bindings/cached.h"
#include "bindings/pyagg/pyagg.h"
#include "bindings/pyquery/py_values.h"
#include "engine/expr/value_text.h"

namespace nimbat::py {

namespace {

std::string prefixed(std::string_view prefix, std::string_view text) {
  std::string key;
  key.reserve(prefix.size() + text.size());
  key.append(prefix);
  key.append(text);
  return key;
}

std::string float_key(double value) { return prefixed("f:", engine::number_text(value)); }

// "i:" for an integer that fits in 64 bits; "f:" for a larger one float() can take; nullopt (no
// error set) otherwise.
std::optional<std::string> integer_key(PyObject* integer) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return prefixed("i:", std::to_string(v));
  }
  const double d = PyLong_AsDouble(integer);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // beyond the float range: filed under its JSON digits
    return std::nullopt;
  }
  return float_key(d);
}

Fallible<std::string> json_key(PyObject* value) {
  PyObject* json = cached_json_module();
  if (json == nullptr) return error_set();
  PyRef dumps = NB_TRY(checked(PyObject_GetAttrString(json, "dumps")));
  PyRef text = NB_TRY(checked(PyObject_CallOneArg(dumps.get(), value)));
  if (!PyUnicode_Check(text.get())) return not_instance_error(text.get(), "str");
  return prefixed("j:", NB_TRY(to_str(text.get())));
}

}  // namespace

Fallible<std::string> encode_group_key(PyObject* value) {
  if (value == Py_None) return std::string("__null__");
  if (PyUnicode_Check(value)) {
    if (auto text = name_view(value)) return prefixed("s:", *text);
    // A str holding lone surrogates has no UTF-8 form; its JSON text escapes them.
    return json_key(value);
  }
  if (PyBool_Check(value)) return std::string(value == Py_True ? "b:true" : "b:false");
  if (PyLong_CheckExact(value)) {
    if (auto key = integer_key(value)) return std::move(*key);
    return json_key(value);
  }
  if (PyFloat_CheckExact(value)) return float_key(PyFloat_AS_DOUBLE(value));
  if (is_numpy_bool(value)) {
    return std::string(NB_TRY(py_truthy(value)) ? "b:true" : "b:false");
  }
  // Integer-like objects (int subclasses, __index__), then float-like ones (__float__); a
  // conversion that fails passes the value on to the next rule.
  if (PyIndex_Check(value)) {
    PyRef integer = PyRef::steal(PyNumber_Index(value));
    if (integer) {
      if (auto key = integer_key(integer.get())) return std::move(*key);
    } else {
      PyErr_Clear();
    }
  }
  if (PyFloat_Check(value) || PyIndex_Check(value) ||
      (Py_TYPE(value)->tp_as_number != nullptr && Py_TYPE(value)->tp_as_number->nb_float)) {
    const double d = PyFloat_AsDouble(value);
    if (!(d == -1.0 && PyErr_Occurred())) return float_key(d);
    PyErr_Clear();
  }
  return json_key(value);
}

}  // namespace nimbat::py
