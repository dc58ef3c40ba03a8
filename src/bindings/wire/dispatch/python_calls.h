// Calls into Python that the dispatcher makes on every command, kept cheap: interned names made
// once per process and vector calls. Internal to the dispatch layer; needs the GIL.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>

#include "bindings/kit/kit.h"

namespace nimbat::py {

// An interned str made once per process (each use site has its own cell).
#define NB_INTERNED(text)                                             \
  ([]() -> PyObject* {                                                \
    static OnceCell cell(text);                                       \
    return cell.get([] { return PyUnicode_InternFromString(text); }); \
  }())

// A tuple of interned strs made once per process (each use site has its own cell); keyword names
// for vector calls.
#define NB_INTERNED_NAMES(...)                                           \
  ([]() -> PyObject* {                                                   \
    static OnceCell cell("keyword names");                               \
    return cell.get([]() -> PyObject* {                                  \
      const char* names[] = {__VA_ARGS__};                               \
      PyRef tuple = PyRef::steal(PyTuple_New(std::size(names)));         \
      if (!tuple) return nullptr;                                        \
      for (size_t i = 0; i < std::size(names); ++i) {                    \
        PyObject* name = PyUnicode_InternFromString(names[i]);           \
        if (name == nullptr) return nullptr;                             \
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name); \
      }                                                                  \
      return tuple.release();                                            \
    });                                                                  \
  }())

// self.<name>(*args), through the vector call protocol; kwnames names the last arguments.
inline Fallible<PyRef> call_method(PyObject* self, PyObject* name,
                                   std::initializer_list<PyObject*> args,
                                   PyObject* kwnames = nullptr) {
  if (name == nullptr) return error_set();
  PyObject* stack[8];
  stack[0] = self;
  size_t n = 1;
  for (PyObject* arg : args) stack[n++] = arg;
  const size_t keywords = kwnames == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
  return checked(PyObject_VectorcallMethod(name, stack, n - keywords, kwnames));
}

}  // namespace nimbat::py
