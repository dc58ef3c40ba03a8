// The bound on the size of the values the expression evaluator builds (see expr_internal.h).
//
// Sizes are those of the BSON encoding, counted the way the engine evaluator counts them: a
// document or array adds 5 bytes around its contents, each of its entries 2 bytes and its key. A
// value that is shared is counted once per reference, as the encoding would write it. The walk
// keeps its own stack, so a value nested deeper than the C stack could follow is measured too.
#include <string>
#include <vector>

#include "bindings/pyquery/expr_internal.h"
#include "bindings/values/convert.h"
#include "bindings/values/objectid.h"
#include "bson/codec.h"
#include "engine/expr/expression.h"

namespace nimbat::py::expr {

namespace {

using engine::MAX_VALUE_BYTES;

// The bytes an object the measure does not otherwise know is taken to encode to: dates,
// timestamps and decimals take 8 or 16.
constexpr size_t OTHER_OBJECT_BYTES = 16;

bool is_container(PyObject* v) { return PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v); }

// A compiled pattern (re.Pattern) or PyMongo's Regex: its pattern, whatever its length, is in
// the encoding.
size_t regex_size(PyObject* v) {
  PyRef pattern = own(PyObject_GetAttrString(v, "pattern"));
  if (!pattern) {
    PyErr_Clear();
    return OTHER_OBJECT_BYTES;
  }
  if (PyUnicode_Check(pattern.get())) return OTHER_OBJECT_BYTES + utf8_length(pattern.get());
  if (PyBytes_Check(pattern.get())) {
    return OTHER_OBJECT_BYTES + static_cast<size_t>(PyBytes_GET_SIZE(pattern.get()));
  }
  return OTHER_OBJECT_BYTES;
}

// The encoded size of a value that is not a document or array (its kind byte and key excluded).
size_t scalar_size(PyObject* v) {
  if (PyUnicode_Check(v)) return 5 + utf8_length(v);
  if (v == Py_None) return 0;
  if (PyBool_Check(v)) return 1;
  if (PyLong_Check(v)) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) PyErr_Clear();
    return overflow == 0 && x >= INT32_MIN && x <= INT32_MAX ? 4 : 8;
  }
  if (PyFloat_Check(v)) return 8;
  if (PyBytes_Check(v)) return 5 + static_cast<size_t>(PyBytes_GET_SIZE(v));
  if (is_object_id(v)) return 12;
  if (const bson::Value* held = bson_value_of(v)) {
    bson::Document one;
    one.append("", *held);
    // The document around the value: its 5 bytes, the kind byte and the empty key's NUL.
    auto size = bson::encoded_size(one);
    return size ? *size - 7 : OTHER_OBJECT_BYTES;
  }
  const std::string_view type_name = Py_TYPE(v)->tp_name;
  if (type_name == "re.Pattern" || type_name == "Regex") return regex_size(v);
  return OTHER_OBJECT_BYTES;
}

// Adds the encoded size of `root` to `total`; false as soon as the total passes the bound.
bool add_size(PyObject* root, size_t& total) {
  if (!is_container(root)) {
    total += scalar_size(root);
    return total <= MAX_VALUE_BYTES;
  }
  // Each frame holds its container, so nothing a measure reaches can go away under it.
  struct Frame {
    PyRef container;
    Py_ssize_t pos = 0;
  };
  std::vector<Frame> stack;
  total += 5;
  stack.push_back(Frame{PyRef::borrow(root)});
  while (!stack.empty()) {
    if (total > MAX_VALUE_BYTES) return false;
    Frame& top = stack.back();
    PyObject* c = top.container.get();
    PyObject* child = nullptr;
    if (PyDict_Check(c)) {
      PyObject* key = nullptr;
      if (!PyDict_Next(c, &top.pos, &key, &child)) {
        stack.pop_back();
        continue;
      }
      total += 2 + (PyUnicode_Check(key) ? utf8_length(key) : 0);
    } else {
      const bool list = PyList_Check(c);
      if (top.pos >= (list ? PyList_GET_SIZE(c) : PyTuple_GET_SIZE(c))) {
        stack.pop_back();
        continue;
      }
      child = list ? PyList_GET_ITEM(c, top.pos) : PyTuple_GET_ITEM(c, top.pos);
      total += 2 + bson::array_key_length(static_cast<size_t>(top.pos));
      ++top.pos;
    }
    if (is_container(child)) {
      total += 5;
      stack.push_back(Frame{PyRef::borrow(child)});
    } else {
      total += scalar_size(child);
    }
  }
  return total <= MAX_VALUE_BYTES;
}

}  // namespace

SizeTally::SizeTally(Holds holds) : SizeTally(engine::OperatorNameScope::current(), holds) {}

SizeTally::SizeTally(std::string_view builder, Holds holds) : builder_(builder) {
  if (holds == Holds::Elements) bytes_ = 5;
}

bool SizeTally::add_bytes(size_t n) {
  if (bytes_ > MAX_VALUE_BYTES || n > MAX_VALUE_BYTES - bytes_) return too_large();
  bytes_ += n;
  return true;
}

bool SizeTally::add_value(PyObject* value) { return add_size(value, bytes_) || too_large(); }

bool SizeTally::add_element(Py_ssize_t index, PyObject* value) {
  return add_bytes(2 + bson::array_key_length(static_cast<size_t>(index))) && add_value(value);
}

bool SizeTally::add_field(PyObject* key, PyObject* value) {
  return add_bytes(2 + (PyUnicode_Check(key) ? utf8_length(key) : 0)) && add_value(value);
}

bool SizeTally::too_large() {
  PyErr_SetString(PyExc_ValueError, engine::value_too_large_text(builder_).c_str());
  return false;
}

bool within_bound(PyObject* value) {
  return SizeTally(SizeTally::Holds::Arguments).add_value(value);
}

}  // namespace nimbat::py::expr
