// Type conversion, date and miscellaneous operators of the expression evaluator.
//
// Conversions go through Python's own int(), float() and str(). Dates on this side of the system
// are ISO 8601 text: a date is parsed with datetime.fromisoformat after every "Z" is replaced by
// "+00:00" and handed back as isoformat() text; numbers given as dates are milliseconds since the
// Unix epoch.
#include "bindings/cached.h"
#include "bindings/pyquery/expr_internal.h"
#include "bindings/values/convert.h"
#include "bindings/values/paths.h"
#include "bson/codec.h"

namespace nimbat::py::expr {

namespace {

// Clears an ordinary exception (a failed conversion); anything else (KeyboardInterrupt,
// SystemExit) stays pending and the caller gives up.
bool clear_conversion_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// Whether `v` is a bson.Int64: the wire server hands 64-bit integers over as those, so they
// answer "long"; a plain int answers "int". Without the bson package nothing is an Int64.
bool is_int64(PyObject* v) {
  if (!PyLong_Check(v) || PyLong_CheckExact(v)) return false;
  PyObject* int64 = cached_bson_int64();
  if (int64 == nullptr) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(int64));
}

PyObject* type_name(PyObject* v) {
  const char* name = v == Py_None         ? "null"
                     : PyBool_Check(v)    ? "bool"
                     : is_int64(v)        ? "long"
                     : PyLong_Check(v)    ? "int"
                     : PyFloat_Check(v)   ? "double"
                     : PyUnicode_Check(v) ? "string"
                     : PyList_Check(v)    ? "array"
                     : PyDict_Check(v)    ? "object"
                                          : "unknown";
  return PyUnicode_FromString(name);
}

PyObject* op_type(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  return type_name(v.get());
}

PyObject* op_to_bool(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  auto truth = py_truthy(v.get());
  if (!truth) return nullptr;
  return PyBool_FromLong(*truth);
}

// int(value) or float(value) through the cached builtin.
PyObject* call_builtin(PyObject* (*cached)(), PyObject* value) {
  PyObject* fn = cached();
  if (fn == nullptr) return nullptr;
  return PyObject_CallOneArg(fn, value);
}

// A conversion whose failure gives None.
template <PyObject* (*CACHED)()>
PyObject* convert_or_none(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  PyObject* converted = call_builtin(CACHED, v.get());
  if (converted == nullptr && clear_conversion_error()) Py_RETURN_NONE;
  return converted;
}

// The "int" conversion: Python's int() of the value, which must fit in 32 bits. A value out of
// that range (an infinite float included) fails with ValueError "Conversion would overflow target
// type" and sets `out_of_range`; other failures are int()'s own exceptions.
PyObject* to_int32(PyObject* value, bool* out_of_range) {
  *out_of_range = false;
  PyRef converted = own(call_builtin(cached_int_type, value));
  if (!converted && !PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
  if (converted) {
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(converted.get(), &overflow);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    if (overflow == 0 && i >= INT32_MIN && i <= INT32_MAX) return converted.release();
  }
  PyErr_Clear();
  *out_of_range = true;
  return value_error("Conversion would overflow target type");
}

// $toInt: a value int() cannot take gives None; one out of range is an error, never a wrong
// number.
PyObject* op_to_int(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  bool out_of_range = false;
  PyObject* converted = to_int32(v.get(), &out_of_range);
  if (converted == nullptr && !out_of_range && clear_conversion_error()) Py_RETURN_NONE;
  return converted;
}

PyObject* op_to_string(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (v.get() == Py_None) Py_RETURN_NONE;
  // The text of a document or array may take more bytes than its encoding.
  PyRef text = own(PyObject_Str(v.get()));
  if (!text || !within_bound(text.get())) return nullptr;
  return text.release();
}

// datetime.fromisoformat of a text with every "Z" replaced by "+00:00" (a new datetime), or
// nullptr with the parse error set.
PyObject* parse_iso(PyObject* text) {
  PyObject* datetime = cached_datetime_class();
  if (datetime == nullptr) return nullptr;
  PyRef z = own(PyUnicode_FromString("Z"));
  PyRef utc_offset = own(PyUnicode_FromString("+00:00"));
  if (!z || !utc_offset) return nullptr;
  PyRef replaced = own(PyUnicode_Replace(text, z.get(), utc_offset.get(), -1));
  if (!replaced) return nullptr;
  return PyObject_CallMethod(datetime, "fromisoformat", "O", replaced.get());
}

PyObject* isoformat(PyObject* dt) { return PyObject_CallMethod(dt, "isoformat", nullptr); }

// Milliseconds since the epoch as an aware UTC datetime's isoformat() text. A number that names
// no date Python can hold (NaN, infinite, or beyond the years 1 to 9999) fails with ValueError
// "cannot convert {} milliseconds since the epoch to a date", whatever the platform's own
// complaint (OverflowError, OSError, ValueError) would have been.
PyObject* epoch_millis_text(PyObject* number) {
  auto millis = as_float(number);
  if (!millis) return nullptr;
  PyObject* datetime = cached_datetime_class();
  if (datetime == nullptr) return nullptr;
  PyObject* utc = cached_timezone_utc();
  if (utc == nullptr) return nullptr;
  PyRef dt = own(PyObject_CallMethod(datetime, "fromtimestamp", "dO", *millis / 1000.0, utc));
  if (!dt) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    PyRef text = own(PyObject_Repr(number));
    if (!text) return nullptr;
    PyErr_Format(PyExc_ValueError, "cannot convert %U milliseconds since the epoch to a date",
                 text.get());
    return nullptr;
  }
  return isoformat(dt.get());
}

bool is_date_number(PyObject* v) { return PyLong_Check(v) || PyFloat_Check(v); }

// The date conversion of $toDate and of $convert's "date" target: a text is parsed, a number is
// taken as epoch milliseconds, anything else gives None. A parse or conversion exception is left
// set for the caller: $toDate and $convert treat it differently.
PyObject* to_date(PyObject* v) {
  if (PyUnicode_Check(v)) {
    PyRef dt = own(parse_iso(v));
    if (!dt) return nullptr;
    return isoformat(dt.get());
  }
  if (is_date_number(v)) return epoch_millis_text(v);
  Py_RETURN_NONE;
}

PyObject* op_to_date(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  PyObject* text = to_date(v.get());
  // A text that does not parse gives None; errors of the epoch conversion propagate.
  if (text == nullptr && PyUnicode_Check(v.get()) && clear_conversion_error()) Py_RETURN_NONE;
  return text;
}

Key k_input("input"), k_to("to"), k_on_error("onError"), k_date("date"), k_format("format"),
    k_date_string("dateString");

// $convert: the conversion by target; nullptr with the exception set is a conversion failure.
PyObject* convert_to(PyObject* value, PyObject* target) {
  auto is = [&](const char* name) { return PyUnicode_CompareWithASCIIString(target, name) == 0; };
  if (is("int")) {
    bool out_of_range = false;
    return to_int32(value, &out_of_range);
  }
  if (is("bool")) {
    auto truth = py_truthy(value);
    if (!truth) return nullptr;
    return PyBool_FromLong(*truth);
  }
  if (is("date")) return to_date(value);
  if (is("string")) return value == Py_None ? Py_NewRef(Py_None) : PyObject_Str(value);
  if (is("double") || is("decimal")) return call_builtin(cached_float_type, value);
  Py_RETURN_NONE;
}

PyObject* eval_convert(PyObject* operand, PyObject* doc) {
  PyRef value = own(evaluated_option(operand, k_input, doc));
  if (!value) return nullptr;
  auto target = option(operand, k_to);
  if (!target) return nullptr;
  if (!*target || !PyUnicode_Check(target->get())) Py_RETURN_NONE;
  auto on_error = option(operand, k_on_error);
  if (!on_error) return nullptr;
  PyRef converted = own(convert_to(value.get(), target->get()));
  // A text too large is refused, not taken for a conversion that failed.
  if (converted) return within_bound(converted.get()) ? converted.release() : nullptr;
  if (!clear_conversion_error()) return nullptr;
  if (!*on_error) Py_RETURN_NONE;
  return eval_py_expression(on_error->get(), doc);
}

PyObject* op_convert(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) Py_RETURN_NONE;
  return eval_convert(operand, doc);
}

// The default format ends in a literal "Z", so an aware date is moved to UTC first.
constexpr const char* DEFAULT_DATE_FORMAT = "%Y-%m-%dT%H:%M:%S.%fZ";

PyObject* op_date_to_string(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) Py_RETURN_NONE;
  PyRef date = own(evaluated_option(operand, k_date, doc));
  if (!date) return nullptr;
  auto format = option(operand, k_format);
  if (!format) return nullptr;
  if (*format && !PyUnicode_Check(format->get())) {
    not_instance_error(format->get(), "str");
    return nullptr;
  }
  if (!PyUnicode_Check(date.get())) Py_RETURN_NONE;
  PyRef dt = own(parse_iso(date.get()));
  if (!dt) {
    if (clear_conversion_error()) Py_RETURN_NONE;
    return nullptr;
  }
  if (*format) {
    // A directive may write more than it takes ("%c" and the like).
    PyRef text = own(PyObject_CallMethod(dt.get(), "strftime", "O", format->get()));
    if (!text || !within_bound(text.get())) return nullptr;
    return text.release();
  }
  PyRef tz = own(PyObject_GetAttrString(dt.get(), "tzinfo"));
  if (!tz) return nullptr;
  if (tz.get() != Py_None) {
    PyObject* utc = cached_timezone_utc();
    if (utc == nullptr) return nullptr;
    dt = own(PyObject_CallMethod(dt.get(), "astimezone", "O", utc));
    if (!dt) return nullptr;
  }
  return PyObject_CallMethod(dt.get(), "strftime", "s", DEFAULT_DATE_FORMAT);
}

PyObject* op_date_from_string(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) Py_RETURN_NONE;
  PyRef text = own(evaluated_option(operand, k_date_string, doc));
  if (!text) return nullptr;
  if (!PyUnicode_Check(text.get())) Py_RETURN_NONE;
  PyRef dt = own(parse_iso(text.get()));
  if (dt) return isoformat(dt.get());
  if (!clear_conversion_error()) return nullptr;
  auto on_error = option(operand, k_on_error);
  if (!on_error) return nullptr;
  if (!*on_error) Py_RETURN_NONE;
  return eval_py_expression(on_error->get(), doc);
}

PyObject* op_bson_size(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (v.get() == Py_None) Py_RETURN_NONE;
  if (!PyDict_Check(v.get())) return value_error("$bsonSize requires a document or null");
  auto document = py_dict_to_document(v.get());
  if (!document) return nullptr;
  auto bytes = bson::encode(*document);
  if (!bytes) {
    PyErr_Format(PyExc_ValueError, "$bsonSize encode error: %s", bytes.error().what().c_str());
    return nullptr;
  }
  return PyLong_FromSize_t(bytes->size());
}

// $meta keywords and the document fields they read.
struct MetaField {
  const char* keyword;
  const char* field;
};
constexpr MetaField kMetaFields[] = {
    {"textScore", "_textScore"},
    {"indexKey", "_indexKey"},
    {"searchScore", "_searchScore"},
    {"vectorSearchScore", "_vectorScore"},
};

PyObject* op_meta(PyObject* operand, PyObject* doc) {
  if (!PyUnicode_Check(operand)) return value_error("$meta requires a string argument");
  for (const auto& m : kMetaFields) {
    if (PyUnicode_CompareWithASCIIString(operand, m.keyword) == 0) return get_path(doc, m.field);
  }
  PyErr_Format(PyExc_ValueError, "Unsupported $meta keyword: %U", operand);
  return nullptr;
}

const OperatorEntry kOperators[] = {
    {"$type", op_type},
    {"$toBool", op_to_bool},
    {"$toInt", op_to_int},
    {"$toDouble", convert_or_none<cached_float_type>},
    {"$toString", op_to_string},
    {"$toDate", op_to_date},
    {"$convert", op_convert},
    {"$dateToString", op_date_to_string},
    {"$dateFromString", op_date_from_string},
    {"$bsonSize", op_bson_size},
    {"$meta", op_meta},
};

}  // namespace

std::span<const OperatorEntry> conversion_operators() { return kOperators; }

}  // namespace nimbat::py::expr
