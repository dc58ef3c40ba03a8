#include "bindings/wire/base/request_fields.h"

#include "bindings/wire/base/service_objects.h"

namespace nimbat::py {

Fallible<PyObject*> command_field(PyObject* dict, const char* key) {
  PyRef name = NB_TRY(checked(new_str(key)));
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  if (value == nullptr && PyErr_Occurred()) return error_set();
  return value;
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
    PyErr_Clear();
    return dflt;
  }
  return *converted;
}

Fallible<bool> get_bool_or_default(PyObject* command, const char* key, bool dflt) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr) return dflt;
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) {
    PyErr_Clear();
    return dflt;
  }
  return truth == 1;
}

Fallible<PyRef> require_key(PyObject* command, const char* key) {
  PyObject* value = NB_TRY(command_field(command, key));
  if (value == nullptr) return raise(PyExc_KeyError, std::string("missing required key: ") + key);
  return PyRef::borrow(NB_TRY(expect_list(value)));
}

PyObject* ok_reply() {
  PyRef reply = PyRef::steal(PyDict_New());
  if (!reply || !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) return nullptr;
  return reply.release();
}

}  // namespace nimbat::py
