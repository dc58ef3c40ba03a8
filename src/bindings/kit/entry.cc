#include "bindings/kit/entry.h"

#include <string>

namespace nimbat::py {
namespace {

std::string qualified(PyObject* self, const std::string& name) {
  // Module functions keep the bare name. For a class Foo, both an instance and Foo itself as
  // `self` turn "bar" into "Foo.bar".
  if (self == nullptr || PyModule_Check(self)) return name;
  // Methods: "<Class>.<name>"; class methods receive the class itself.
  PyTypeObject* type = PyType_Check(self) ? reinterpret_cast<PyTypeObject*>(self) : Py_TYPE(self);
  return std::string(_PyType_Name(type)) + "." + name;
}

}  // namespace

PyObject* not_available(PyObject* self, Args& args) {
  return raise_not_available(qualified(self, args.signature().name()));
}

PyObject* not_available_new(PyTypeObject* type, Args& /*args*/) {
  return raise_not_available(_PyType_Name(type));
}

PyObject* not_available_get(PyObject* self, void* closure) {
  return raise_not_available(qualified(self, static_cast<const char*>(closure)));
}

int not_available_set(PyObject* self, PyObject* /*value*/, void* closure) {
  raise_not_available(qualified(self, static_cast<const char*>(closure)));
  // Setters signal an exception with -1, where the other bodies return nullptr.
  return -1;
}

}  // namespace nimbat::py
