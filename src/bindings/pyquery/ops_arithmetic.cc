// Arithmetic operators of the expression evaluator.
//
// Two number domains: Python floats (IEEE doubles) as soon as one argument is a float, otherwise
// integers. Each integer argument must fit in 64 bits (as-integer), but a sum, difference,
// product or absolute value that leaves the 64-bit range continues exactly as a Python int
// instead of wrapping around. Rounding ($ceil, $floor, $trunc, $round) keeps the kind of its
// argument: a float stays a float (as large, infinite or NaN as it was), an int stays the same
// int. $pow of integers is an exact integer while it fits in 64 bits, else the double result.
#include <cmath>
#include <optional>

#include "bindings/cached.h"
#include "bindings/pyquery/expr_internal.h"

namespace nimbat::py::expr {

namespace {

bool any_none(const std::vector<PyRef>& values) {
  for (const auto& v : values) {
    if (v.get() == Py_None) return true;
  }
  return false;
}

bool any_float(const std::vector<PyRef>& values) {
  for (const auto& v : values) {
    if (is_float_valued(v.get())) return true;
  }
  return false;
}

// $add and $multiply: every element evaluated; None anywhere gives None.
template <bool MULTIPLY>
PyObject* fold(PyObject* operand, PyObject* doc, const char* shape_error) {
  if (!is_array(operand)) return value_error(shape_error);
  auto values = evaluate_all(operand, doc);
  if (!values) return nullptr;
  if (any_none(*values)) Py_RETURN_NONE;
  if (any_float(*values)) {
    double acc = MULTIPLY ? 1.0 : 0.0;
    for (const auto& v : *values) {
      auto d = as_float(v.get());
      if (!d) return nullptr;
      acc = MULTIPLY ? acc * *d : acc + *d;
    }
    return PyFloat_FromDouble(acc);
  }
  ExactInteger acc(MULTIPLY ? 1 : 0);
  for (const auto& v : *values) {
    auto i = as_integer(v.get());
    if (!i) return nullptr;
    if (!(MULTIPLY ? acc.multiply(*i) : acc.add(*i))) return nullptr;
  }
  return acc.result();
}

PyObject* op_add(PyObject* operand, PyObject* doc) {
  return fold<false>(operand, doc, "$add requires an array");
}

PyObject* op_multiply(PyObject* operand, PyObject* doc) {
  return fold<true>(operand, doc, "$multiply requires an array");
}

// Arguments 0 and 1 of a two-element array, evaluated in order (an error of the first stops
// before the second); nullopt for any other shape.
struct Pair {
  PyRef a, b;
};
Fallible<std::optional<Pair>> two_arguments(PyObject* operand, PyObject* doc) {
  if (!is_array(operand) || length(operand) != 2) return std::optional<Pair>();
  Pair p;
  p.a = own(argument(operand, 0, doc));
  if (!p.a) return error_set();
  p.b = own(argument(operand, 1, doc));
  if (!p.b) return error_set();
  return std::optional<Pair>(std::move(p));
}

// $subtract and $mod: arguments 0 and 1 (other shapes and None give None) in the float domain
// as soon as one is float-valued, else as 64-bit integers.
template <class OnFloats, class OnIntegers>
PyObject* binary_arithmetic(PyObject* operand, PyObject* doc, OnFloats on_floats,
                            OnIntegers on_integers) {
  auto args = two_arguments(operand, doc);
  if (!args) return nullptr;
  if (!*args) Py_RETURN_NONE;
  PyObject *a = (*args)->a.get(), *b = (*args)->b.get();
  if (a == Py_None || b == Py_None) Py_RETURN_NONE;
  if (is_float_valued(a) || is_float_valued(b)) {
    auto x = as_float(a);
    if (!x) return nullptr;
    auto y = as_float(b);
    if (!y) return nullptr;
    return on_floats(*x, *y);
  }
  auto x = as_integer(a);
  if (!x) return nullptr;
  auto y = as_integer(b);
  if (!y) return nullptr;
  return on_integers(*x, *y);
}

PyObject* op_subtract(PyObject* operand, PyObject* doc) {
  return binary_arithmetic(
      operand, doc, [](double x, double y) { return PyFloat_FromDouble(x - y); },
      [](int64_t x, int64_t y) -> PyObject* {
        ExactInteger acc(x);
        if (!acc.subtract(y)) return nullptr;
        return acc.result();
      });
}

// The remainder of the truncated division: it takes the sign of the dividend (-7 mod 3 is -1), as
// the engine's $mod does; a zero divisor gives None.
PyObject* op_mod(PyObject* operand, PyObject* doc) {
  return binary_arithmetic(
      operand, doc,
      [](double x, double y) -> PyObject* {
        if (y == 0.0) Py_RETURN_NONE;
        return PyFloat_FromDouble(std::fmod(x, y));
      },
      [](int64_t x, int64_t y) -> PyObject* {
        if (y == 0) Py_RETURN_NONE;
        // INT64_MIN % -1 overflows in C++; every remainder by -1 is 0.
        return PyLong_FromLongLong(y == -1 ? 0 : x % y);
      });
}

// The divisor is converted first: a zero divisor gives None whatever the dividend is.
PyObject* op_divide(PyObject* operand, PyObject* doc) {
  auto args = two_arguments(operand, doc);
  if (!args) return nullptr;
  if (!*args) Py_RETURN_NONE;
  PyObject *a = (*args)->a.get(), *b = (*args)->b.get();
  if (a == Py_None || b == Py_None) Py_RETURN_NONE;
  auto divisor = as_float(b);
  if (!divisor) return nullptr;
  if (*divisor == 0.0) Py_RETURN_NONE;
  auto dividend = as_float(a);
  if (!dividend) return nullptr;
  return PyFloat_FromDouble(*dividend / *divisor);
}

PyObject* op_abs(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (v.get() == Py_None) Py_RETURN_NONE;
  if (is_float_valued(v.get())) {
    auto d = as_float(v.get());
    if (!d) return nullptr;
    return PyFloat_FromDouble(std::fabs(*d));
  }
  auto i = as_integer(v.get());
  if (!i) return nullptr;
  ExactInteger acc(*i);
  if (*i < 0 && !acc.multiply(-1)) return nullptr;
  return acc.result();
}

// A number rounded to a whole one. An int is whole already and comes back itself, so an Int64
// stays an Int64 (a bool counts as its int); anything else goes through as-float (TypeError for a
// non-number) and stays a float.
template <class Round>
PyObject* round_whole(PyObject* value, Round round_double) {
  if (PyBool_Check(value)) return PyLong_FromLong(value == Py_True ? 1 : 0);
  if (PyLong_Check(value)) return Py_NewRef(value);
  auto d = as_float(value);
  if (!d) return nullptr;
  return PyFloat_FromDouble(round_double(*d));
}

PyObject* op_ceil(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (v.get() == Py_None) Py_RETURN_NONE;
  return round_whole(v.get(), [](double d) { return std::ceil(d); });
}

PyObject* op_floor(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (v.get() == Py_None) Py_RETURN_NONE;
  return round_whole(v.get(), [](double d) { return std::floor(d); });
}

// Places of $trunc and $round: as-i32 of argument 1 when there is one; 0 when there is none or
// when it does not convert (that error is dropped; errors of evaluating it are not).
Fallible<int32_t> places_of(PyObject* operand, PyObject* doc) {
  if (length(operand) < 2) return 0;
  PyRef p = own(argument(operand, 1, doc));
  if (!p) return error_set();
  auto places = as_i32(p.get());
  if (!places) {
    PyErr_Clear();
    return 0;
  }
  return *places;
}

// 10 to an integer power by repeated squaring; a negative power is the reciprocal.
double power_of_ten(int32_t n) {
  double result = 1.0, base = 10.0;
  for (uint32_t m = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n); m != 0;
       m >>= 1) {
    if (m & 1u) result *= base;
    base *= base;
  }
  return n < 0 ? 1.0 / result : result;
}

// An int truncated toward zero at `places` decimal places: itself for places >= 0, else a
// multiple of 10^-places. nullptr without an error for an int beyond 64 bits (the caller takes
// the float route).
PyObject* truncate_integer(PyObject* value, int32_t places) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (v == -1 && PyErr_Occurred()) return nullptr;
  if (overflow != 0) return nullptr;
  if (places >= 0) return PyBool_Check(value) ? PyLong_FromLongLong(v) : Py_NewRef(value);
  // Every 64-bit integer is below 10^19 in magnitude.
  if (places <= -19) return PyLong_FromLong(0);
  int64_t unit = 1;
  for (int32_t i = 0; i < -places; ++i) unit *= 10;
  return PyLong_FromLongLong(v / unit * unit);
}

PyObject* op_trunc(PyObject* operand, PyObject* doc) {
  if (!is_array(operand)) {
    PyRef v = own(eval_py_expression(operand, doc));
    if (!v) return nullptr;
    if (!is_numeric(v.get())) Py_RETURN_NONE;
    return round_whole(v.get(), [](double d) { return std::trunc(d); });
  }
  PyRef v = own(argument(operand, 0, doc));
  if (!v) return nullptr;
  auto places = places_of(operand, doc);
  if (!places) return nullptr;
  if (!is_numeric(v.get())) Py_RETURN_NONE;
  if (PyLong_Check(v.get())) {
    if (auto exact = truncate_integer(v.get(), *places)) return exact;
    if (PyErr_Occurred()) return nullptr;
  }
  auto d = as_float(v.get());
  if (!d) return nullptr;
  const double p = power_of_ten(*places);
  const double scaled = *d * p;
  // Past the range of doubles the value is already as precise as asked; a scale that underflows
  // to zero leaves nothing of it.
  if (!std::isfinite(*d) || !std::isfinite(scaled)) return PyFloat_FromDouble(*d);
  if (p == 0.0) return PyFloat_FromDouble(std::copysign(0.0, *d));
  return PyFloat_FromDouble(std::trunc(scaled) / p);
}

PyObject* op_round(PyObject* operand, PyObject* doc) {
  if (!is_array(operand)) Py_RETURN_NONE;
  PyRef v = own(argument(operand, 0, doc));
  if (!v) return nullptr;
  if (v.get() == Py_None) Py_RETURN_NONE;
  auto places = places_of(operand, doc);
  if (!places) return nullptr;
  // Python rounds an integer to -k places through 10**k, whose cost grows with k past what any
  // request should buy: a place count of minus a few million held the interpreter (and with it
  // every other connection of a server) for minutes. Once 10**k is at least twice the value the
  // rounding gives 0 whatever k is, and an integer below 2**b is under half of 10**k for
  // k > b/3 + 2.
  if (PyLong_Check(v.get()) && *places < 0) {
    PyRef bits = own(PyObject_CallMethod(v.get(), "bit_length", nullptr));
    if (!bits) return nullptr;
    const long long b = PyLong_AsLongLong(bits.get());
    if (b == -1 && PyErr_Occurred()) return nullptr;
    if (-static_cast<long long>(*places) > b / 3 + 2) return PyLong_FromLong(0);
  }
  PyObject* round = cached_round_function();
  if (round == nullptr) return nullptr;
  PyRef digits = own(PyLong_FromLong(*places));
  if (!digits) return nullptr;
  return PyObject_CallFunctionObjArgs(round, v.get(), digits.get(), nullptr);
}

PyObject* op_sqrt(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (!is_numeric(v.get())) Py_RETURN_NONE;
  auto d = as_float(v.get());
  if (!d) return nullptr;
  if (!(*d >= 0.0)) Py_RETURN_NONE;  // negative or NaN
  return PyFloat_FromDouble(std::sqrt(*d));
}

PyObject* op_pow(PyObject* operand, PyObject* doc) {
  auto args = two_arguments(operand, doc);
  if (!args) return nullptr;
  if (!*args) Py_RETURN_NONE;
  PyObject *base = (*args)->a.get(), *exponent = (*args)->b.get();
  if (!is_numeric(base) || !is_numeric(exponent)) Py_RETURN_NONE;
  auto b = as_float(base);
  if (!b) return nullptr;
  auto e = as_float(exponent);
  if (!e) return nullptr;
  const double r = std::pow(*b, *e);
  // Integers raised to a non-negative integer power: the exact integer while it fits in 64 bits
  // (the double would round it beyond 2^53), else the double result. The double bounds the size
  // of the exact power before it is computed.
  constexpr double TWO_63 = 9223372036854775808.0;
  if (!is_float_valued(base) && !is_float_valued(exponent) && *e >= 0.0 && std::isfinite(r) &&
      std::fabs(r) <= TWO_63) {
    PyRef exact = own(PyNumber_Power(base, exponent, Py_None));
    if (!exact) return nullptr;
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(exact.get(), &overflow);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    if (overflow == 0) return PyLong_FromLongLong(i);
  }
  return PyFloat_FromDouble(r);
}

PyObject* op_exp(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (!is_numeric(v.get())) Py_RETURN_NONE;
  auto d = as_float(v.get());
  if (!d) return nullptr;
  return PyFloat_FromDouble(std::exp(*d));
}

template <double (*LOG)(double)>
PyObject* logarithm(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (!is_numeric(v.get())) Py_RETURN_NONE;
  auto d = as_float(v.get());
  if (!d) return nullptr;
  if (!(*d > 0.0)) Py_RETURN_NONE;
  return PyFloat_FromDouble(LOG(*d));
}

double natural_log(double d) { return std::log(d); }
double common_log(double d) { return std::log10(d); }

// $log's arguments: a conversion error counts as 0 (and so gives None).
double float_or_zero(PyObject* value) {
  auto d = as_float(value);
  if (d) return *d;
  PyErr_Clear();
  return 0.0;
}

PyObject* op_log(PyObject* operand, PyObject* doc) {
  auto args = two_arguments(operand, doc);
  if (!args) return nullptr;
  if (!*args) Py_RETURN_NONE;
  const double number = float_or_zero((*args)->a.get());
  const double base = float_or_zero((*args)->b.get());
  if (number > 0.0 && base > 0.0) return PyFloat_FromDouble(std::log(number) / std::log(base));
  Py_RETURN_NONE;
}

const OperatorEntry kOperators[] = {
    {"$add", op_add},           {"$subtract", op_subtract},
    {"$multiply", op_multiply}, {"$divide", op_divide},
    {"$mod", op_mod},           {"$abs", op_abs},
    {"$ceil", op_ceil},         {"$floor", op_floor},
    {"$trunc", op_trunc},       {"$round", op_round},
    {"$sqrt", op_sqrt},         {"$pow", op_pow},
    {"$exp", op_exp},           {"$ln", logarithm<natural_log>},
    {"$log", op_log},           {"$log10", logarithm<common_log>},
};

}  // namespace

std::span<const OperatorEntry> arithmetic_operators() { return kOperators; }

}  // namespace nimbat::py::expr
