// Entry points: how a Python-visible function, method or constructor reaches its body.
//
// A body has one of these shapes and never parses arguments itself:
//   functions (self is the module) and methods:
//     PyObject* body(PyObject* self, py::Args& args);
//   constructors (tp_new):
//     PyObject* body(PyTypeObject* type, py::Args& args);
// It converts its arguments through `args` (in parameter order), takes its borrow of the
// instance, does the work and returns a new reference, or nullptr with an exception set.
//
// The trampolines below bind the arguments against the signature line of the entry's Doc (see
// args.h) before the body runs, so a body sees only well-formed calls. Declare the Doc once, as a
// namespace-scope constant, and build the table entry from it:
//
//   NB_DOC(kGetValueDoc, "get_value", "get_value(doc, key)\n--\n\nTraverse ...");
//   NB_FASTCALL(kGetValueDoc, my_get_value)      -- has parameters: vector call
//   NB_NOARGS(kCloseDoc, my_close)               -- "close($self)": no arguments
//   NB_KWARGS(kCreateIndexDoc, my_create_index)  -- has **kwargs: tuple and dict
//
// A name whose body belongs to later work uses `py::not_available` as its body: it keeps the
// exact surface (signature, docstring, argument binding) and raises NotImplementedError
// "<name> is not available yet" ("<Class>.<name> ..." for methods).
#pragma once

#include "bindings/kit/args.h"
#include "bindings/kit/convert.h"

namespace nimbat::py {

// Name and full docstring ("name(params)\n--\n\ntext") of a function, method or class.
struct Doc {
  const char* name;
  const char* text;
};

using Body = PyObject* (*)(PyObject* self, Args& args);
using NewBody = PyObject* (*)(PyTypeObject* type, Args& args);

// The signature parsed from a Doc, once per process (parsing touches no Python object).
template <const Doc& D>
const Signature& signature_of() {
  static const Signature sig = Signature::from_doc(D.text);
  return sig;
}

template <const Doc& D, Body B>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  Args bound(signature_of<D>());
  if (!bound.bind(args, static_cast<size_t>(nargs), kwnames)) return nullptr;
  return B(self, bound);
}

template <const Doc& D, Body B>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) {
  Args bound(signature_of<D>());
  return B(self, bound);
}

template <const Doc& D, Body B>
PyObject* kwargs_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  Args bound(signature_of<D>());
  if (!bound.bind(args, kwargs)) return nullptr;
  return B(self, bound);
}

template <const Doc& D, NewBody B>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args bound(signature_of<D>());
  if (!bound.bind(args, kwargs)) return nullptr;
  return B(type, bound);
}

// Body of a name whose implementation belongs to later work.
PyObject* not_available(PyObject* self, Args& args);
// Constructor of a class whose implementation belongs to later work.
PyObject* not_available_new(PyTypeObject* type, Args& args);
// Getter/setter of an attribute whose implementation belongs to later work; the closure of the
// PyGetSetDef is the attribute's name (a const char*).
PyObject* not_available_get(PyObject* self, void* closure);
int not_available_set(PyObject* self, PyObject* value, void* closure);

}  // namespace nimbat::py

#define NB_DOC(ident, name, text) \
  inline constexpr ::nimbat::py::Doc ident { name, text }

#define NB_FASTCALL(doc, body)                                                       \
  PyMethodDef {                                                                      \
    (doc).name,                                                                      \
        reinterpret_cast<PyCFunction>(                                               \
            reinterpret_cast<void (*)()>(&::nimbat::py::fastcall_entry<doc, body>)), \
        METH_FASTCALL | METH_KEYWORDS, (doc).text                                    \
  }
#define NB_NOARGS(doc, body) \
  PyMethodDef { (doc).name, &::nimbat::py::noargs_entry<doc, body>, METH_NOARGS, (doc).text }
#define NB_KWARGS(doc, body)                                                       \
  PyMethodDef {                                                                    \
    (doc).name,                                                                    \
        reinterpret_cast<PyCFunction>(                                             \
            reinterpret_cast<void (*)()>(&::nimbat::py::kwargs_entry<doc, body>)), \
        METH_VARARGS | METH_KEYWORDS, (doc).text                                   \
  }
// Static and class methods: the same entries with METH_STATIC / METH_CLASS added.
#define NB_STATIC_FASTCALL(doc, body)                                                \
  PyMethodDef {                                                                      \
    (doc).name,                                                                      \
        reinterpret_cast<PyCFunction>(                                               \
            reinterpret_cast<void (*)()>(&::nimbat::py::fastcall_entry<doc, body>)), \
        METH_FASTCALL | METH_KEYWORDS | METH_STATIC, (doc).text                      \
  }
#define NB_CLASS_FASTCALL(doc, body)                                                 \
  PyMethodDef {                                                                      \
    (doc).name,                                                                      \
        reinterpret_cast<PyCFunction>(                                               \
            reinterpret_cast<void (*)()>(&::nimbat::py::fastcall_entry<doc, body>)), \
        METH_FASTCALL | METH_KEYWORDS | METH_CLASS, (doc).text                       \
  }
#define NB_METHODS_END \
  PyMethodDef { nullptr, nullptr, 0, nullptr }

// Attributes: a getter `PyObject* get(PyObject* self, void*)` and, for writable ones, a setter
// `int set(PyObject* self, PyObject* value, void*)` (value nullptr means deletion).
#define NB_GETTER(name, getter, doc) \
  PyGetSetDef { name, getter, nullptr, doc, nullptr }
#define NB_GETSET(name, getter, setter, doc) \
  PyGetSetDef { name, getter, setter, doc, nullptr }
#define NB_PENDING_GETTER(name, doc)                      \
  PyGetSetDef {                                           \
    name, &::nimbat::py::not_available_get, nullptr, doc, \
        const_cast<char*>(static_cast<const char*>(name)) \
  }
#define NB_PENDING_GETSET(name, doc)                                               \
  PyGetSetDef {                                                                    \
    name, &::nimbat::py::not_available_get, &::nimbat::py::not_available_set, doc, \
        const_cast<char*>(static_cast<const char*>(name))                          \
  }
#define NB_GETSET_END \
  PyGetSetDef { nullptr, nullptr, nullptr, nullptr, nullptr }
