// Python callables whose body is native code with captured native state: key functions for
// `sorted`, callables mapped over lazy result streams.
//
// The callable is a built-in function object whose bound self is a capsule; the capsule owns
// one block holding the function record (which the function object points to for its whole
// life) and the captured state. The callable holds the only reference to the capsule, so the
// state lives exactly as long as the callable and is destroyed (GIL held) with it.
//
// A body receives the captured state, the positional-argument tuple and the keyword dict (or
// nullptr); it returns a new reference or nullptr with an exception set.
#pragma once

#include <string>
#include <utility>

#include "bindings/kit/ref.h"

namespace nimbat::py {

namespace closure_detail {

inline constexpr const char* CAPSULE_NAME = "nimbat._nimbat_core.closure";

template <class State>
struct Block {
  PyMethodDef def;
  State state;
  PyObject* (*body)(const State&, PyObject* args, PyObject* kwargs);
};

template <class State>
PyObject* trampoline(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  auto* block = static_cast<Block<State>*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
  if (block == nullptr) return nullptr;
  return block->body(block->state, args, kwargs);
}

template <class State>
void destroy(PyObject* capsule) {
  delete static_cast<Block<State>*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
}

}  // namespace closure_detail

// A new callable named `name` (a string literal: the record keeps the pointer) that runs
// body(state, args, kwargs); nullptr with an exception set when it cannot be made.
template <class State>
PyObject* make_closure(const char* name, State state,
                       PyObject* (*body)(const State&, PyObject* args, PyObject* kwargs)) {
  using Block = closure_detail::Block<State>;
  auto* block = new Block{PyMethodDef{name,
                                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                          &closure_detail::trampoline<State>)),
                                      METH_VARARGS | METH_KEYWORDS, ""},
                          std::move(state), body};
  PyObject* capsule =
      PyCapsule_New(block, closure_detail::CAPSULE_NAME, &closure_detail::destroy<State>);
  if (capsule == nullptr) {
    delete block;
    return nullptr;
  }
  PyObject* fn = PyCFunction_NewEx(&block->def, capsule, nullptr);
  Py_DECREF(capsule);  // the function object holds the last reference
  return fn;
}

// Item 0 of a positional-argument tuple (borrowed); IndexError "tuple index out of range" when
// the call had no positional argument.
PyObject* first_argument(PyObject* args);

// normalize_outbound_reply_doc of the first argument.
PyObject* make_normalize_outbound_callable();
// project_document of the first argument with `projection`, whose reference the callable takes
// over (it is released, GIL held, when the callable dies).
PyObject* make_projection_callable(PyRef projection);
// (value at `path` is not None, that value) of the first argument: a sort key that puts missing
// and None values first.
PyObject* make_sort_key_callable(std::string path);

// A new list holding the one string "SCRAM-SHA-256".
PyObject* scram_mechanisms_list();

}  // namespace nimbat::py
