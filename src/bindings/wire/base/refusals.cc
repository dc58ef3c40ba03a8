/*
 * Turns a refused command argument into a Python exception and, further out, that exception into
 * an error reply. Raising stores the code name, and a label if there is one, as attributes on the
 * exception object; refusal_reply reads the same attributes back, so their names must agree on
 * both sides. Both sides also take the class from one cell, because the match is made by class.
 */
#include "bindings/wire/base/refusals.h"

#include "bindings/wire/base/error_reply.h"

namespace nimbat::py {
namespace {

OnceCell g_command_refusal("CommandRefusal");

PyObject* command_refusal_type() {
  return g_command_refusal.get([]() -> PyObject* {
    return PyErr_NewException("nimbat.wire.CommandRefusal", PyExc_ValueError, nullptr);
  });
}

// Raises a refusal, with `label` as its reply's one error label when given.
std::unexpected<PyErrorSet> refuse_labelled(std::string_view code_name, std::string_view message,
                                            const char* label) {
  PyObject* type = command_refusal_type();
  if (type == nullptr) return error_set();
  PyRef text = PyRef::steal(new_str(message));
  if (!text) return error_set();
  // The instance is built by hand because its attributes have to be in place before it is raised.
  PyRef refusal = PyRef::steal(PyObject_CallOneArg(type, text.get()));
  if (!refusal) return error_set();
  PyRef name = PyRef::steal(new_str(code_name));
  if (!name || PyObject_SetAttrString(refusal.get(), "codeName", name.get()) < 0) {
    return error_set();
  }
  if (label != nullptr) {
    PyRef labels = PyRef::steal(Py_BuildValue("[s]", label));
    if (!labels || PyObject_SetAttrString(refusal.get(), "errorLabels", labels.get()) < 0) {
      return error_set();
    }
  }
  PyErr_SetObject(type, refusal.get());
  return error_set();
}

}  // namespace

std::unexpected<PyErrorSet> refuse(std::string_view code_name, std::string_view message) {
  return refuse_labelled(code_name, message, nullptr);
}

Fallible<PyRef> refusal_reply(PyObject* exc) {
  PyObject* type = command_refusal_type();
  if (type == nullptr) return error_set();
  const int match = PyObject_IsInstance(exc, type);
  if (match < 0) return error_set();
  // An exception of another class is not a failure: the caller gets an empty PyRef with no error
  // set by this function, which it must tell apart from the error return.
  if (match == 0) return PyRef();
  PyRef name = NB_TRY(checked(PyObject_GetAttrString(exc, "codeName")));
  PyRef message = NB_TRY(checked(PyObject_Str(exc)));
  PyRef reply = NB_TRY(checked(
      error_reply_for_code_name(NB_TRY(to_str(name.get())), NB_TRY(to_str(message.get())))));
  // A refusal raised without a label lacks this attribute, so its absence is normal and must not
  // raise.
  if (PyObject_HasAttrString(exc, "errorLabels")) {
    PyRef labels = NB_TRY(checked(PyObject_GetAttrString(exc, "errorLabels")));
    if (PyDict_SetItemString(reply.get(), "errorLabels", labels.get()) < 0) return error_set();
  }
  return reply;
}

std::unexpected<PyErrorSet> refuse_resumable_stream(std::string_view code_name,
                                                    std::string_view message) {
  return refuse_labelled(code_name, message, "ResumableChangeStreamError");
}

std::string wire_type_name(PyObject* value) {
  if (value == Py_None) return "null";
  // bool is a subclass of int in Python, so this test must precede PyLong_Check, or True would be
  // named int.
  if (PyBool_Check(value)) return "bool";
  if (PyLong_Check(value)) return "int";
  if (PyFloat_Check(value)) return "double";
  if (PyUnicode_Check(value)) return "string";
  if (PyDict_Check(value)) return "object";
  if (PyList_Check(value) || PyTuple_Check(value)) return "array";
  if (PyBytes_Check(value)) return "binData";
  return _PyType_Name(Py_TYPE(value));
}

}  // namespace nimbat::py
