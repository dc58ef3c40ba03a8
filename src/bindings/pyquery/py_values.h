// Python-value semantics of the Python-side query code (expressions, projection, and the matcher
// and update interpreter that work on Python dicts).
//
// These differ on purpose from the engine's BSON semantics: truth is Python truthiness, equality
// and order are Python's own rich comparison (no BSON type order: 1 == 1.0 == True, and a str
// against an int raises TypeError), numbers are Python ints (bool counted as 0 or 1) and floats.
// Documents are dicts and arrays lists (subclasses included); a tuple is never an array.
//
// Everything here needs the GIL; failures are the Python exceptions the interpreter raised.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "bindings/kit/convert.h"

namespace nimbat::py {

// Python truthiness (an exception of __bool__ / __len__ propagates).
inline Fallible<bool> py_truthy(PyObject* value) {
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return error_set();
  return truth == 1;
}

// Python's rich comparison `a <op> b` (op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE), then the
// truthiness of its result. A comparison Python refuses raises its TypeError.
namespace py_values_detail {

template <class T>
bool compare_as(T a, T b, int op) {
  switch (op) {
    case Py_LT:
      return a < b;
    case Py_LE:
      return a <= b;
    case Py_EQ:
      return a == b;
    case Py_NE:
      return a != b;
    case Py_GT:
      return a > b;
    default:
      return a >= b;
  }
}

// Exact str, int and float pairs compared without a result object, with the results of rich
// comparison (as the interpreter's own specialised comparisons do); nullopt for other pairs.
inline std::optional<bool> compare_exact(PyObject* a, PyObject* b, int op) {
  PyTypeObject* type = Py_TYPE(a);
  if (type != Py_TYPE(b)) return std::nullopt;
  if (type == &PyFloat_Type) return compare_as(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b), op);
  if (type == &PyUnicode_Type && (op == Py_EQ || op == Py_NE)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    const bool equal = a == b || (n == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
                                  std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                                              static_cast<size_t>(n) * kind) == 0);
    return equal == (op == Py_EQ);
  }
  if (type == &PyLong_Type) {
    int overflow_a = 0, overflow_b = 0;
    const long long x = PyLong_AsLongLongAndOverflow(a, &overflow_a);
    const long long y = PyLong_AsLongLongAndOverflow(b, &overflow_b);
    if (overflow_a != 0 || overflow_b != 0) return std::nullopt;
    return compare_as(x, y, op);
  }
  return std::nullopt;
}

}  // namespace py_values_detail

inline Fallible<bool> py_compare(PyObject* a, PyObject* b, int op) {
  if (auto exact = py_values_detail::compare_exact(a, b, op)) return *exact;
  PyRef result = PyRef::steal(PyObject_RichCompare(a, b, op));
  if (!result) return error_set();
  return py_truthy(result.get());
}

// The UTF-8 text of a str without copying (a compact ASCII str is read in place, any other through
// the interpreter's cached UTF-8 form); nullopt, with no error set, for a str holding lone
// surrogates. For names (operators, stages) compared against ASCII texts.
inline std::optional<std::string_view> name_view(PyObject* s) {
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(s)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(utf8, static_cast<size_t>(size));
}

// A fixed set of ASCII names (operator names, stage names) with a value each, looked up by a
// str's text. Names compare as their length and their first eight bytes packed in one word, so a
// lookup is a scan of integer compares; only longer names compare their remaining bytes.
template <class T>
class NameTable {
 public:
  struct Entry {
    std::string_view name;
    T value;
  };

  template <size_t N>
  explicit NameTable(const Entry (&entries)[N]) {
    for (const Entry& e : entries)
      entries_.push_back({e.name.size(), word_of(e.name), e.name, e.value});
  }

  std::optional<T> find(std::string_view text) const {
    const uint64_t word = word_of(text);
    for (const Packed& e : entries_) {
      if (e.size == text.size() && e.word == word &&
          (e.size <= 8 || e.name.substr(8) == text.substr(8))) {
        return e.value;
      }
    }
    return std::nullopt;
  }

  // By a str's text; nullopt for a str holding lone surrogates.
  std::optional<T> find(PyObject* name) const {
    const auto text = name_view(name);
    if (!text) return std::nullopt;
    return find(*text);
  }

 private:
  struct Packed {
    size_t size;
    uint64_t word;
    std::string_view name;
    T value;
  };

  static uint64_t word_of(std::string_view s) {
    uint64_t w = 0;
    for (size_t i = 0; i < s.size() && i < 8; ++i) {
      w |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    }
    return w;
  }

  std::vector<Packed> entries_;
};

// NumPy's boolean scalar, recognised by its type name so NumPy need not be imported.
inline bool is_numpy_bool(PyObject* value) {
  const char* name = Py_TYPE(value)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// An int (bool included) or a float, or a subclass of either.
inline bool is_numeric(PyObject* value) { return PyLong_Check(value) || PyFloat_Check(value); }
// A float or subclass.
inline bool is_float_valued(PyObject* value) { return PyFloat_Check(value); }

// Integer conversions through the index protocol: a non-integer raises TypeError, a value outside
// the range OverflowError.
inline Fallible<int64_t> as_integer(PyObject* value) { return to_i64(value); }
inline Fallible<int32_t> as_i32(PyObject* value) { return to_i32(value); }
inline Fallible<uint64_t> as_unsigned(PyObject* value) { return to_u64(value); }

// An exact integer accumulator: int64 while the result fits, a Python int once it does not.
class ExactInteger {
 public:
  explicit ExactInteger(int64_t start) : small_(start) {}

  bool add(int64_t v) { return step(v, ADD); }
  bool subtract(int64_t v) { return step(v, SUB); }
  bool multiply(int64_t v) { return step(v, MUL); }

  PyObject* result() const { return big_ ? big_.new_ref() : PyLong_FromLongLong(small_); }

 private:
  enum Op { ADD, SUB, MUL };

  bool step(int64_t v, Op op) {
    if (!big_) {
      int64_t r = 0;
      const bool overflow = op == ADD   ? __builtin_add_overflow(small_, v, &r)
                            : op == SUB ? __builtin_sub_overflow(small_, v, &r)
                                        : __builtin_mul_overflow(small_, v, &r);
      if (!overflow) {
        small_ = r;
        return true;
      }
      big_ = PyRef::steal(PyLong_FromLongLong(small_));
      if (!big_) return false;
    }
    PyRef operand = PyRef::steal(PyLong_FromLongLong(v));
    if (!operand) return false;
    big_ = PyRef::steal(op == ADD   ? PyNumber_Add(big_.get(), operand.get())
                        : op == SUB ? PyNumber_Subtract(big_.get(), operand.get())
                                    : PyNumber_Multiply(big_.get(), operand.get()));
    return static_cast<bool>(big_);
  }

  int64_t small_;
  PyRef big_;
};

// An exact float gives its value; anything else goes through float() (TypeError for a
// non-number, OverflowError for an int beyond the float range).
inline Fallible<double> as_float(PyObject* value) {
  if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
  return to_f64(value);
}

// One level of a recursive walk over outside input (expression nesting, document nesting). It
// enters the interpreter's recursion limit and also a ceiling of our own, which holds when a
// program raises that limit: each level costs C stack, so deep input raises RecursionError
// "maximum recursion depth exceeded<where>" instead of exhausting the thread's stack. Check ok()
// right after construction.
inline constexpr int MAX_WALK_DEPTH = 1000;
class NestingGuard {
 public:
  explicit NestingGuard(const char* where);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The entries of a dict in order, for walks that run Python code between steps (comparisons,
// hooks, expression evaluation) which may change the dict under them. Each entry is handed out as
// owned references. A change of the dict's size between steps ends the walk with RuntimeError
// "dictionary changed size during iteration", as Python's own iteration does; a change that keeps
// the size is walked over safely (positions stay valid).
class DictWalk {
 public:
  explicit DictWalk(PyObject* dict) : dict_(PyRef::borrow(dict)), size_(PyDict_GET_SIZE(dict)) {}
  // A walk that continues one whose dict had `size` entries when it started, stood at `position`
  // and had handed out `seen` entries.
  DictWalk(PyObject* dict, Py_ssize_t size, Py_ssize_t position, Py_ssize_t seen)
      : dict_(PyRef::borrow(dict)), size_(size), pos_(position), seen_(seen) {}

  // True with the next entry in `key` and `value`; false at the end.
  Fallible<bool> next(PyRef* key, PyRef* value) {
    if (PyDict_GET_SIZE(dict_.get()) != size_) {
      size_ = -1;  // stays broken, like Python's iterator
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return error_set();
    }
    // With the size unchanged, a dict yields exactly that many entries.
    if (seen_ == size_) return false;
    PyObject *k, *v;
    if (!PyDict_Next(dict_.get(), &pos_, &k, &v)) return false;
    ++seen_;
    *key = PyRef::borrow(k);
    *value = PyRef::borrow(v);
    return true;
  }

 private:
  PyRef dict_;
  Py_ssize_t size_;
  Py_ssize_t pos_ = 0;
  Py_ssize_t seen_ = 0;
};

// A double as a signed 64-bit integer, truncated toward zero and saturated at the limits of the
// range; NaN gives 0.
int64_t saturating_i64(double value);

}  // namespace nimbat::py
