// Type objects of the module's classes, built from specs on first use.
//
// Every class is a heap type whose base is `object`, that cannot be subclassed, whose instances
// have no __dict__, cannot be weakly referenced and are not tracked by the cyclic garbage
// collector (instances are freed by reference counting). A class without a constructor refuses
// instantiation with the interpreter's TypeError.
//
// Declaring a class:
//
//   struct LockData { std::shared_ptr<State> state; };           // the C++ part of an instance
//   using LockObject = py::Instance<LockData>;
//   NB_DOC(kLockDoc, "ReadWriteLock", "ReadWriteLock()\n--\n\nPython-visible ...");
//   PyMethodDef lock_methods[] = {NB_NOARGS(kAcquireReadDoc, acquire_read), ..., NB_METHODS_END};
//   PyType_Slot lock_slots[] = {
//       {Py_tp_new, reinterpret_cast<void*>(&py::new_entry<kLockDoc, new_lock>)},
//       {Py_tp_methods, lock_methods}, {0, nullptr}};
//   py::LazyType lock_type{{"nimbat._nimbat_core.ReadWriteLock", kLockDoc.text,
//                           sizeof(LockObject), lock_slots, py::instance_dealloc<LockData>}};
//
// and `lock_type.get()` gives the type object (borrowed; built once per process, with the GIL
// released while another thread builds it). The registration tables take a function returning
// that pointer. The type name's part before the last dot becomes `__module__` ("builtins" for
// the client classes); the doc's signature line becomes the class's `__text_signature__`.
#pragma once

#include <new>
#include <utility>

#include "bindings/kit/borrow.h"
#include "bindings/kit/once_cell.h"

namespace nimbat::py {

struct ClassSpec {
  const char* name;  // dotted: "nimbat._nimbat_core.X" or "builtins.X"
  const char* doc;   // "X(params)\n--\n\ntext", or nullptr for no documentation
  int basicsize;     // sizeof the instance struct
  PyType_Slot*
      slots;  // methods, getset, tp_new (absent: no constructor), repr ...; {0, nullptr} ends
  destructor dealloc;  // instance_dealloc<Data>, or nullptr for classes that never have instances
  // Runs once on the new type before it is published (class attributes); false with an
  // exception set fails the build.
  bool (*finish)(PyTypeObject* type) = nullptr;
};

// Builds the heap type of `spec` (new reference), or nullptr with an exception set.
PyObject* build_type(const ClassSpec& spec);
// build_type, with a failure reported as RuntimeError "failed to create type object for `<class>`".
PyObject* build_type_or_explain(const ClassSpec& spec);

class LazyType {
 public:
  explicit LazyType(ClassSpec spec) : spec_(spec), cell_(spec.name) {}
  // The type object (borrowed), or nullptr with RuntimeError "failed to create type object for
  // `<class>`" (caused by the interpreter's error) when it cannot be built.
  PyTypeObject* get() {
    return reinterpret_cast<PyTypeObject*>(
        cell_.get([this] { return build_type_or_explain(spec_); }));
  }
  const ClassSpec& spec() const { return spec_; }
  // The type object once built, else nullptr: a type check that needs no GIL.
  PyTypeObject* built() const { return reinterpret_cast<PyTypeObject*>(cell_.peek()); }

 private:
  ClassSpec spec_;
  OnceCell cell_;
};

// Instance layout shared by the module's classes: the object header, the borrow flag and the
// class's C++ state, which is constructed in place and destroyed (with the GIL held) on dealloc.
template <class Data>
struct Instance {
  PyObject_HEAD BorrowFlag borrow;
  Data data;

  static Instance* of(PyObject* self) { return reinterpret_cast<Instance*>(self); }
};

// Allocates an instance of `type` and constructs its Data from `args` (new reference), or
// nullptr with an exception set.
template <class Data, class... A>
PyObject* new_instance(PyTypeObject* type, A&&... args) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* inst = Instance<Data>::of(self);
  new (&inst->borrow) BorrowFlag();
  new (&inst->data) Data{std::forward<A>(args)...};
  return self;
}

template <class Data>
void instance_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Instance<Data>::of(self)->data.~Data();
  type->tp_free(self);
  Py_DECREF(type);  // heap types are owned by their instances
}

// A type without Python-visible constructor still needs one for the module's own code:
// new_instance<Data>(lazy.get(), ...) works whatever the type's tp_new is.

}  // namespace nimbat::py
