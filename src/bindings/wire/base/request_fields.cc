/*
 * Reads typed values out of a command's dict. The readers look an entry up first, mostly through
 * command_field, and keep a failed lookup apart from an absent key. They then either fall back to
 * a default, clearing the conversion's exception, or raise: the required readers with plain Python
 * exceptions, the optional ones with refusals that carry a code name and a text such as
 * "find.limit must be a number, not string".
 */
#include "bindings/wire/base/request_fields.h"

#include <cmath>

#include "bindings/wire/base/refusals.h"
#include "bindings/wire/base/service_objects.h"

namespace nimbat::py {

namespace {

// "find.limit": the field as the texts name it (the key alone without a command name).
std::string field_label(std::string_view command_name, const char* key) {
  if (command_name.empty()) return key;
  return std::string(command_name) + "." + key;
}

std::unexpected<PyErrorSet> wrong_type(std::string_view command_name, const char* key,
                                       PyObject* value, std::string_view expected) {
  return refuse("TypeMismatch", field_label(command_name, key) + " must be " +
                                    std::string(expected) + ", not " + wire_type_name(value));
}

// Whether `value` is a number a count may be given as (bools are not).
bool is_number(PyObject* value) {
  // True passes PyLong_Check as well, so bools have to be excluded explicitly.
  return (PyLong_Check(value) && !PyBool_Check(value)) || PyFloat_Check(value);
}

}  // namespace

Fallible<PyObject*> command_field(PyObject* dict, const char* key) {
  PyRef name = NB_TRY(checked(new_str(key)));
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  // A null result means either an absent key or a failed lookup, such as a key comparison that
  // raised; the pending exception alone tells them apart. The value is borrowed from the dict and
  // stays valid only as long as something holds it.
  if (value == nullptr && PyErr_Occurred()) return error_set();
  return value;
}

Fallible<PyRef> optional_entry(PyObject* command, std::string_view key) {
  PyRef name = NB_TRY(checked(new_str(key)));
  // The dict path reports an absent key without raising a KeyError, and it bypasses any
  // __getitem__ or __missing__ of a dict subclass.
  if (PyDict_Check(command)) {
    PyObject* value = PyDict_GetItemWithError(command, name.get());
    if (value == nullptr && PyErr_Occurred()) return error_set();
    return PyRef::borrow(value);
  }
  PyObject* value = PyObject_GetItem(command, name.get());
  if (value == nullptr) {
    // Only a KeyError counts as absence. After it is cleared, the null value becomes the empty
    // reference returned below.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return error_set();
    PyErr_Clear();
  }
  return PyRef::steal(value);
}

Fallible<std::string> get_str_or_default(PyObject* command, const char* key,
                                         std::string_view dflt) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr || !PyUnicode_Check(value)) return std::string(dflt);
  return std::string(NB_TRY(to_str(value)));
}

Fallible<int64_t> get_int_or_default(PyObject* command, const char* key, int64_t dflt) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr) return dflt;
  auto converted = to_i64(value);
  if (!converted) {
    // The failed conversion left an exception set; it must be cleared before a normal value is
    // returned.
    PyErr_Clear();
    return dflt;
  }
  return *converted;
}

Fallible<bool> get_bool_or_default(PyObject* command, const char* key, bool dflt) {
  PyObject* value = NB_TRY(command_field(command, key));
  // The default covers both an absent entry and a raising truth test. An explicit None is neither:
  // it is false even when dflt is true, unlike in optional_flag.
  return truth_value(value, dflt, dflt);
}

Fallible<int64_t> cursor_batch_size(PyObject* command) {
  PyObject* cursor = NB_TRY(command_field(command, "cursor"));
  if (cursor == nullptr || !PyDict_Check(cursor)) return int64_t{101};
  // A batchSize of 0 is kept as 0, while {"cursor": {}} gives 101.
  return get_int_or_default(cursor, "batchSize", 101);
}

bool truth_value(PyObject* value, bool when_absent, bool when_raising) {
  if (value == nullptr) return when_absent;
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) {
    PyErr_Clear();
    return when_raising;
  }
  return truth == 1;
}

std::optional<std::string> text_or_none(PyObject* value) {
  if (value == nullptr || !PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  // A str holding a lone surrogate has no UTF-8 form, so the call raises here.
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<size_t>(size));
}

Fallible<PyRef> require_key(PyObject* command, const char* key) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr) return raise(PyExc_KeyError, std::string("missing required key: ") + key);
  return PyRef::borrow(NB_TRY(expect_list(value)));
}

Fallible<std::string> required_name(PyObject* command, const char* key,
                                    std::string_view missing_message) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr) return raise(PyExc_ValueError, missing_message);
  return std::string(NB_TRY(to_str(value)));
}

Fallible<std::string> required_field(PyObject* command, const char* key) {
  // The temporary message lives until the end of the full expression, so the string_view passed on
  // stays valid during the call.
  return required_name(command, key, std::string("missing required field '") + key + "'");
}

Fallible<std::string> required_str(PyObject* value) { return std::string(NB_TRY(to_str(value))); }

Fallible<std::optional<int64_t>> optional_count(PyObject* command, const char* key,
                                                std::string_view command_name) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr || value == Py_None) return std::optional<int64_t>();
  if (!is_number(value)) return wrong_type(command_name, key, value, "a number");
  if (PyLong_Check(value)) {
    auto converted = to_i64(value);
    if (!converted) {
      // The conversion's own exception is dropped so that the sender gets a BadValue refusal
      // instead.
      PyErr_Clear();
      return refuse("BadValue", field_label(command_name, key) + " is out of range");
    }
    return std::optional<int64_t>(*converted);
  }
  // The checks below must come before the cast, which is undefined for a value outside the 64-bit
  // range. The lower bound is inclusive because -2^63 is exactly representable in both types. So
  // 10.0 gives 10, while 2.5 differs from its truncation 2 and is refused with its repr in the
  // text.
  const double number = PyFloat_AS_DOUBLE(value);
  // 2^63 is the first double past the 64-bit range.
  if (!std::isfinite(number) || number != std::trunc(number) || number >= 9223372036854775808.0 ||
      number < -9223372036854775808.0) {
    PyRef shown = NB_TRY(checked(PyObject_Repr(value)));
    return refuse("BadValue", field_label(command_name, key) + " must be a whole number, not " +
                                  std::string(NB_TRY(to_str(shown.get()))));
  }
  return std::optional<int64_t>(static_cast<int64_t>(number));
}

Fallible<std::optional<int64_t>> optional_non_negative(PyObject* command, const char* key,
                                                       std::string_view command_name) {
  auto count = NB_TRY(optional_count(command, key, command_name));
  // Absence passes through as nullopt, and 0 is accepted. A value such as -0.5 has already been
  // refused by optional_count as not whole.
  if (count && *count < 0) {
    return refuse("BadValue", field_label(command_name, key) + " must not be negative, not " +
                                  std::to_string(*count));
  }
  return count;
}

Fallible<PyRef> optional_document(PyObject* command, const char* key,
                                  std::string_view command_name) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr || value == Py_None) return PyRef();
  // An empty dict is still a document and gives a non-empty reference, so callers can tell {} from
  // an absent entry.
  if (!PyDict_Check(value)) return wrong_type(command_name, key, value, "an object");
  return PyRef::borrow(value);
}

Fallible<bool> optional_flag(PyObject* command, const char* key, std::string_view command_name,
                             bool dflt) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr || value == Py_None) return dflt;
  if (!PyBool_Check(value) && !is_number(value)) {
    return wrong_type(command_name, key, value, "a bool");
  }
  // Numbers follow Python truth, so 2 and -1 are true and 0.0 is false. The string "true" was
  // refused above.
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return error_set();
  return truth == 1;
}

FallibleVoid check_hint(PyObject* command, std::string_view command_name) {
  PyObject* hint = NB_TRY(command_field(command, "hint"));
  // Only the kind of value is checked, not whether such an index exists. A list, for instance, is
  // refused with "array" as its type name.
  if (hint == nullptr || hint == Py_None || PyUnicode_Check(hint) || PyDict_Check(hint)) return {};
  return refuse("BadValue", field_label(command_name, "hint") +
                                " must be an index name or an index key pattern, not " +
                                wire_type_name(hint));
}

PyObject* ok_reply() {
  PyRef reply = PyRef::steal(PyDict_New());
  // put consumes the new float and also accepts a null one, so a failed allocation ends here too;
  // the dict is then released by its PyRef. On success the caller owns the returned reference.
  if (!reply || !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) return nullptr;
  return reply.release();
}

}  // namespace nimbat::py
