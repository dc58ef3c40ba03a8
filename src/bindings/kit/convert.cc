/*
 * Carries values between Python objects and C++ types, reporting every failure through the
 * interpreter's pending exception. Readers check the type or call the C API, then return the value
 * or an error value once an exception is set; the 32-bit readers narrow what the 64-bit ones
 * return. The makers at the end return new references, and the dict helpers consume the value they
 * are given, so a maker's result can be passed straight in. Callers must hold the GIL.
 */
#include "bindings/kit/convert.h"

#include <climits>
#include <string>

namespace nimbat::py {

std::unexpected<PyErrorSet> not_instance_error(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'",
                 _PyType_Name(Py_TYPE(obj)), expected);
  }
  return error_set();
}

std::unexpected<PyErrorSet> raise(PyObject* type, std::string_view message) {
  PyObject* text =
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  // When the text cannot be built, for instance from invalid UTF-8, that failure is already
  // pending and stands in for `type`, so an exception is set either way.
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return error_set();
}

PyRef take_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched value may be null or not yet an instance of its type; normalizing makes it one. With
  // nothing pending, all three pointers stay null.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

std::unexpected<PyErrorSet> restore_exception(PyRef exc) {
  // `exc` must not be empty, because its type is read from the object. PyErr_Restore steals all
  // three references, hence the release here and the new reference to the type.
  PyObject* value = exc.release();
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyErr_Restore(type, value, PyException_GetTraceback(value));
  return error_set();
}

PyObject* raise_not_available(std::string_view what) {
  std::string message(what);
  message += " is not available yet";
  raise(PyExc_NotImplementedError, message);
  return nullptr;
}

Fallible<std::string_view> to_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return not_instance_error(obj, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return error_set();
  return std::string_view(data, static_cast<size_t>(size));
}

Fallible<bool> to_bool(PyObject* obj) {
  if (!PyBool_Check(obj)) return not_instance_error(obj, "bool");
  return obj == Py_True;
}

Fallible<int64_t> to_i64(PyObject* obj) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return error_set();
  long long value = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 is both a legal value and the failure signal, so only a pending exception tells them apart.
  if (value == -1 && PyErr_Occurred()) return error_set();
  return static_cast<int64_t>(value);
}

Fallible<uint64_t> to_u64(PyObject* obj) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return error_set();
  unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return error_set();
  return static_cast<uint64_t>(value);
}

Fallible<int32_t> to_i32(PyObject* obj) {
  int64_t value = NB_TRY(to_i64(obj));
  // 2147483648 fits in 64 bits but is refused here, while 2147483647 passes.
  if (value < INT32_MIN || value > INT32_MAX) {
    return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<int32_t>(value);
}

Fallible<uint32_t> to_u32(PyObject* obj) {
  uint64_t value = NB_TRY(to_u64(obj));
  // Negative input has already failed in to_u64, so only the upper bound needs testing.
  if (value > UINT32_MAX)
    return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<uint32_t>(value);
}

Fallible<double> to_f64(PyObject* obj) {
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return error_set();
  return value;
}

Fallible<PyObject*> expect_dict(PyObject* obj, const char* expected) {
  if (!PyDict_Check(obj)) return not_instance_error(obj, expected);
  return obj;
}

Fallible<PyObject*> expect_list(PyObject* obj, const char* expected) {
  if (!PyList_Check(obj)) return not_instance_error(obj, expected);
  return obj;
}

Fallible<PyObject*> expect_bytes(PyObject* obj) {
  if (!PyBytes_Check(obj)) return not_instance_error(obj, "bytes");
  return obj;
}

Fallible<std::string> take_py_string(PyObject* owned) {
  PyRef ref = PyRef::steal(owned);
  std::string_view view = NB_TRY(to_str(ref.get()));
  // The view points into the str that `ref` releases on return, so the text is copied first.
  return std::string(view);
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
PyObject* new_int(int64_t value) { return PyLong_FromLongLong(value); }
PyObject* new_uint(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* new_float(double value) { return PyFloat_FromDouble(value); }
PyObject* new_bool(bool value) { return Py_NewRef(value ? Py_True : Py_False); }
PyObject* none() { return Py_NewRef(Py_None); }

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  // The dict takes its own reference. A null value stops before the call, leaving the exception
  // from its maker pending.
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* single_entry_dict(const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  if (!owned) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || PyDict_SetItemString(dict.get(), key, owned.get()) != 0) return nullptr;
  return dict.release();
}

}  // namespace nimbat::py
