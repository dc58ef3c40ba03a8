// String and regular-expression operators of the expression evaluator. They work through
// Python's own str methods, so their behaviour at the edges is that of those methods; indexes
// count code points except where an operator says bytes ($substr and $substrBytes, the native
// "idx" of $regexFind). Byte offsets are those of the UTF-8 form, a lone surrogate counting as
// the three bytes of its encoded form.
#include <algorithm>

#include "bindings/pyquery/expr_internal.h"
#include "bson/codec.h"

namespace nimbat::py::expr {

namespace {

// The width in UTF-8 bytes of a code point (a lone surrogate as its three encoded bytes).
size_t utf8_width(Py_UCS4 c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

size_t utf8_length(PyObject* s) {
  const int kind = PyUnicode_KIND(s);
  if (kind == PyUnicode_1BYTE_KIND && PyUnicode_IS_ASCII(s)) {
    return static_cast<size_t>(PyUnicode_GET_LENGTH(s));
  }
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  size_t bytes = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    bytes += utf8_width(PyUnicode_READ(kind, data, i));
  }
  return bytes;
}

namespace {

PyObject* op_concat(PyObject* operand, PyObject* doc) {
  if (!is_array(operand)) return value_error("$concat requires an array");
  auto values = evaluate_all(operand, doc);
  if (!values) return nullptr;
  PyRef texts = own(PyList_New(0));
  if (!texts) return nullptr;
  for (const auto& v : *values) {
    if (v.get() == Py_None) Py_RETURN_NONE;
  }
  SizeTally tally(SizeTally::Holds::Elements);
  for (const auto& v : *values) {
    PyRef text = own(PyObject_Str(v.get()));
    if (!text || !tally.add_bytes(utf8_length(text.get())) ||
        PyList_Append(texts.get(), text.get()) < 0) {
      return nullptr;
    }
  }
  PyRef empty = own(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  return PyUnicode_Join(empty.get(), texts.get());
}

// The code-point index of the character that holds byte `offset` of the UTF-8 form, so an offset
// inside a character moves down to its first byte; the length when the offset is at or past the
// end.
Py_ssize_t code_point_at_byte(PyObject* s, uint64_t offset) {
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  uint64_t bytes = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    bytes += utf8_width(PyUnicode_READ(kind, data, i));
    if (bytes > offset) return i;
  }
  return n;
}

// An integer argument of $substr: as-integer, with ints beyond 64 bits clamped to the range (they
// only ever mean "past the end"); a non-integer raises TypeError.
Fallible<int64_t> clamped_integer(PyObject* value) {
  auto i = as_integer(value);
  if (i) return *i;
  if (!PyLong_Check(value) || !PyErr_ExceptionMatches(PyExc_OverflowError)) return error_set();
  PyErr_Clear();
  PyRef zero = own(PyLong_FromLong(0));
  if (!zero) return error_set();
  const int negative = PyObject_RichCompareBool(value, zero.get(), Py_LT);
  if (negative < 0) return error_set();
  return negative ? INT64_MIN : INT64_MAX;
}

// $substr and $substrBytes count UTF-8 bytes ($substrCP code points): [string, start, length]. A
// negative start gives the empty string and a negative length means "to the end". Byte offsets
// that fall inside a character move down to its first byte, so a character is never cut.
template <bool CODE_POINTS>
PyObject* op_substr(PyObject* operand, PyObject* doc) {
  if (!is_array(operand) || length(operand) != 3) Py_RETURN_NONE;
  auto args = evaluate_all(operand, doc);
  if (!args) return nullptr;
  if (args->size() != 3 || !PyUnicode_Check((*args)[0].get())) Py_RETURN_NONE;
  auto start = clamped_integer((*args)[1].get());
  if (!start) return nullptr;
  auto count = clamped_integer((*args)[2].get());
  if (!count) return nullptr;
  PyObject* s = (*args)[0].get();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (*start < 0) return PyUnicode_New(0, 0);
  const auto first = static_cast<uint64_t>(*start);
  uint64_t end = UINT64_MAX;
  if (*count >= 0 && __builtin_add_overflow(first, static_cast<uint64_t>(*count), &end)) {
    end = UINT64_MAX;
  }
  auto index = [&](uint64_t offset) -> Py_ssize_t {
    if (!CODE_POINTS) return code_point_at_byte(s, offset);
    return static_cast<Py_ssize_t>(std::min(offset, static_cast<uint64_t>(n)));
  };
  const Py_ssize_t from = index(first), to = index(end);
  return PyUnicode_Substring(s, from, std::max(from, to));
}

PyObject* op_str_len_cp(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (!PyUnicode_Check(v.get())) Py_RETURN_NONE;
  return PyLong_FromSsize_t(PyUnicode_GET_LENGTH(v.get()));
}

// A character may map to several ("ß" to "SS"), so the result can outgrow the input.
template <bool UPPER>
PyObject* change_case(PyObject* operand, PyObject* doc) {
  PyRef v = own(eval_py_expression(operand, doc));
  if (!v) return nullptr;
  if (!PyUnicode_Check(v.get())) Py_RETURN_NONE;
  PyRef out = own(PyObject_CallMethod(v.get(), UPPER ? "upper" : "lower", nullptr));
  if (!out || !within_bound(out.get())) return nullptr;
  return out.release();
}

PyObject* op_split(PyObject* operand, PyObject* doc) {
  if (!is_array(operand) || length(operand) != 2) Py_RETURN_NONE;
  PyRef s = own(argument(operand, 0, doc));
  if (!s) return nullptr;
  PyRef delimiter = own(argument(operand, 1, doc));
  if (!delimiter) return nullptr;
  if (!PyUnicode_Check(s.get()) || !PyUnicode_Check(delimiter.get())) Py_RETURN_NONE;
  // Each piece costs an array entry of its own, so a short delimiter repeated many times turns
  // into an array far larger than the string: the pieces are counted before they are made. An
  // empty delimiter is left to split's own error.
  if (PyUnicode_GET_LENGTH(delimiter.get()) > 0) {
    const Py_ssize_t found =
        PyUnicode_Count(s.get(), delimiter.get(), 0, PyUnicode_GET_LENGTH(s.get()));
    if (found < 0) return nullptr;
    SizeTally tally(SizeTally::Holds::Elements);
    if (!tally.add_bytes(utf8_length(s.get()) -
                         static_cast<size_t>(found) * utf8_length(delimiter.get()))) {
      return nullptr;
    }
    for (Py_ssize_t i = 0; i <= found; ++i) {
      if (!tally.add_bytes(2 + bson::array_key_length(static_cast<size_t>(i)) + 5)) return nullptr;
    }
  }
  return PyUnicode_Split(s.get(), delimiter.get(), -1);
}

Key k_input("input"), k_chars("chars"), k_find("find"), k_replacement("replacement"),
    k_regex("regex"), k_options("options");

// $trim, $ltrim, $rtrim: "chars" is used as given (not evaluated); None means white space.
template <const char* METHOD>
PyObject* eval_trim(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) Py_RETURN_NONE;
  PyRef input = own(evaluated_option(operand, k_input, doc));
  if (!input) return nullptr;
  auto chars = option(operand, k_chars);
  if (!chars) return nullptr;
  if (!PyUnicode_Check(input.get())) Py_RETURN_NONE;
  if (!*chars) return PyObject_CallMethod(input.get(), METHOD, nullptr);
  return PyObject_CallMethod(input.get(), METHOD, "O", chars->get());
}
constexpr char kStrip[] = "strip";
constexpr char kLstrip[] = "lstrip";
constexpr char kRstrip[] = "rstrip";

// Argument i as-integer; `fallback` when absent or when it does not convert (evaluation errors
// propagate).
Fallible<int64_t> bound_or(PyObject* operand, Py_ssize_t i, PyObject* doc, int64_t fallback) {
  if (length(operand) <= i) return fallback;
  PyRef v = own(argument(operand, i, doc));
  if (!v) return error_set();
  auto bound = as_integer(v.get());
  if (!bound) {
    PyErr_Clear();
    return fallback;
  }
  return *bound;
}

PyObject* op_index_of_cp(PyObject* operand, PyObject* doc) {
  if (!is_array(operand) || length(operand) < 2) return PyLong_FromLong(-1);
  PyRef s = own(argument(operand, 0, doc));
  if (!s) return nullptr;
  PyRef sub = own(argument(operand, 1, doc));
  if (!sub) return nullptr;
  if (!PyUnicode_Check(s.get()) || !PyUnicode_Check(sub.get())) return PyLong_FromLong(-1);
  auto start = bound_or(operand, 2, doc, 0);
  if (!start) return nullptr;
  // The UTF-8 length is never below the code-point length, so as a default it means the end.
  auto end = bound_or(operand, 3, doc, static_cast<int64_t>(utf8_length(s.get())));
  if (!end) return nullptr;
  const Py_ssize_t found = PyUnicode_Find(s.get(), sub.get(), static_cast<Py_ssize_t>(*start),
                                          static_cast<Py_ssize_t>(*end), 1);
  if (found == -2) return nullptr;
  return PyLong_FromSsize_t(found);
}

template <Py_ssize_t MAX_COUNT>
PyObject* eval_replace_string(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) Py_RETURN_NONE;
  PyRef input = own(evaluated_option(operand, k_input, doc));
  if (!input) return nullptr;
  PyRef find = own(evaluated_option(operand, k_find, doc));
  if (!find) return nullptr;
  PyRef replacement = own(evaluated_option(operand, k_replacement, doc));
  if (!replacement) return nullptr;
  if (!PyUnicode_Check(input.get()) || !PyUnicode_Check(find.get()) ||
      !PyUnicode_Check(replacement.get())) {
    Py_RETURN_NONE;
  }
  // A replacement longer than what it replaces grows the string once per occurrence (an empty
  // "find" occurs between every two characters), so the result is measured before it is made.
  const size_t replacement_bytes = utf8_length(replacement.get()),
               find_bytes = utf8_length(find.get());
  if (replacement_bytes > find_bytes) {
    Py_ssize_t found =
        PyUnicode_Count(input.get(), find.get(), 0, PyUnicode_GET_LENGTH(input.get()));
    if (found < 0) return nullptr;
    if (MAX_COUNT >= 0) found = std::min(found, MAX_COUNT);
    SizeTally tally(SizeTally::Holds::Elements);
    size_t growth = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(found), replacement_bytes - find_bytes,
                               &growth)) {
      growth = SIZE_MAX;
    }
    if (!tally.add_bytes(utf8_length(input.get())) || !tally.add_bytes(growth)) return nullptr;
  }
  return PyUnicode_Replace(input.get(), find.get(), replacement.get(), MAX_COUNT);
}

// An option used as given that must be a str when present; `dflt` when absent.
Fallible<PyRef> text_option(PyObject* operand, Key& key, const char* dflt) {
  PyRef value = NB_TRY(option(operand, key));
  if (!value) return own(PyUnicode_FromString(dflt));
  if (!PyUnicode_Check(value.get())) return not_instance_error(value.get(), "str");
  return value;
}

// "regex" and "options" of the three regular-expression operators.
struct RegexOptions {
  PyRef pattern;
  long flags = 0;
};
Fallible<RegexOptions> regex_options(PyObject* operand) {
  RegexOptions r;
  r.pattern = NB_TRY(text_option(operand, k_regex, ""));
  if (!r.pattern) return error_set();
  PyRef options = NB_TRY(text_option(operand, k_options, ""));
  if (!options) return error_set();
  r.flags = regex_flags_from_options(options.get());
  return r;
}

template <bool ALL>
PyObject* op_regex_find(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) return ALL ? PyList_New(0) : Py_NewRef(Py_None);
  PyRef input = own(evaluated_option(operand, k_input, doc));
  if (!input) return nullptr;
  if (!PyUnicode_Check(input.get())) return ALL ? PyList_New(0) : Py_NewRef(Py_None);
  auto re = regex_options(operand);
  if (!re) return nullptr;
  return regex_find(re->pattern.get(), re->flags, input.get(), ALL);
}

// Answers False, never an error, for a pattern the safe search refuses.
PyObject* op_regex_match(PyObject* operand, PyObject* doc) {
  if (!is_document(operand)) Py_RETURN_FALSE;
  PyRef input = own(evaluated_option(operand, k_input, doc));
  if (!input) return nullptr;
  if (!PyUnicode_Check(input.get())) Py_RETURN_FALSE;
  auto re = regex_options(operand);
  if (!re) return nullptr;
  auto found = compile_safe_regex(re->pattern.get(), re->flags, input.get());
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    Py_RETURN_FALSE;
  }
  return PyBool_FromLong(*found);
}

const OperatorEntry kOperators[] = {
    {"$concat", op_concat},
    {"$substr", op_substr<false>},
    {"$substrBytes", op_substr<false>},
    {"$substrCP", op_substr<true>},
    {"$strLenCP", op_str_len_cp},
    {"$toUpper", change_case<true>},
    {"$toLower", change_case<false>},
    {"$split", op_split},
    {"$trim", eval_trim<kStrip>},
    {"$ltrim", eval_trim<kLstrip>},
    {"$rtrim", eval_trim<kRstrip>},
    {"$indexOfCP", op_index_of_cp},
    {"$replaceOne", eval_replace_string<1>},
    {"$replaceAll", eval_replace_string<-1>},
    {"$regexFind", op_regex_find<false>},
    {"$regexFindAll", op_regex_find<true>},
    {"$regexMatch", op_regex_match},
};

}  // namespace

std::span<const OperatorEntry> string_operators() { return kOperators; }

}  // namespace nimbat::py::expr
