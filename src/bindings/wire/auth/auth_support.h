// Small readers shared by the authentication files (gate, SASL and user commands): entries of
// mappings that need not be dicts, and the user store's `get`. Optional command fields are read
// with the handlers' common readers (commands/helpers.h). Everything here needs the GIL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::py::auth {

// The text of a str, or nullopt for anything else (also a str without a UTF-8 form); raises
// nothing.
inline std::optional<std::string> text_or_none(PyObject* value) {
  if (value == nullptr || !PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<size_t>(size));
}

// The entry `key` of a command (a dict, or any mapping): an empty reference when absent; a lookup
// that fails otherwise is the error.
inline Fallible<PyRef> lookup(PyObject* command, std::string_view key) {
  PyRef name = NB_TRY(checked(new_str(key)));
  if (PyDict_Check(command)) {
    PyObject* value = PyDict_GetItemWithError(command, name.get());
    if (value == nullptr && PyErr_Occurred()) return error_set();
    return PyRef::borrow(value);
  }
  PyObject* value = PyObject_GetItem(command, name.get());
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return error_set();
    PyErr_Clear();
  }
  return PyRef::steal(value);
}

// The str of an object that must be one; the host's TypeError otherwise.
inline Fallible<std::string> required_str(PyObject* value) {
  return std::string(NB_TRY(to_str(value)));
}

// store.get(key): the user document, or an empty reference for None.
inline Fallible<PyRef> store_get(PyObject* store, std::string_view key) {
  PyRef name = NB_TRY(checked(new_str(key)));
  PyRef found = NB_TRY(checked(PyObject_CallMethod(store, "get", "O", name.get())));
  if (found.get() == Py_None) return PyRef();
  return found;
}

// Raises RuntimeError with `message`; nullptr for a handler's result.
inline PyObject* raise_runtime_error(std::string_view message) {
  (void)raise(PyExc_RuntimeError, message);
  return nullptr;
}

inline std::string user_key(std::string_view db, std::string_view user) {
  std::string key(db);
  key += '.';
  key += user;
  return key;
}

}  // namespace nimbat::py::auth
