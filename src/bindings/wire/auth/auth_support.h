// What the authentication files (gate, SASL and user commands) share: the user store's `get`, a
// handler's RuntimeError and the key a user is stored under. Command fields, and the entries of
// the mappings nested in them, are read with the common readers (base/request_fields.h).
// Everything here needs the GIL.
#pragma once

#include <string>
#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::py::auth {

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
