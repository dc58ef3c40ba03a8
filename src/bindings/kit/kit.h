// The binding kit: everything a Python-visible function or class of `_nimbat_core` is built with.
//
//   ref.h        PyRef (owned reference), Fallible<T> / error_set() for "a Python exception is set"
//   convert.h    Python <-> C++ converters with the module's TypeError texts, take_py_string,
//                RecursionGuard (interpreter recursion limit for walkers over outside input)
//   args.h       Signature (parsed from a docstring's signature line) and Args (binding by
//                position and keyword; conversions that prefix "argument '<name>': ")
//   entry.h      Doc, body shapes, the trampolines and table macros (NB_DOC, NB_FASTCALL,
//                NB_NOARGS, NB_KWARGS, NB_GETTER ...), py::not_available for later work
//   types.h      ClassSpec / LazyType (type objects built on first use), Instance<Data>
//   borrow.h     BorrowFlag, SharedBorrow ("Already mutably borrowed"), ExclusiveBorrow
//                ("Already borrowed")
//   once_cell.h  OnceCell: process-wide cells for cached Python objects
//   gil.h        GilRelease, lock_gil_safe, wait_gil_released (the GIL rule)
//
// Registering a module function (module.cc runs the registration sequence and finds each name
// in the area tables of registry/*.cc):
//
//   // the body, in your .cc (namespace nimbat::py or your own):
//   PyObject* get_value_body(PyObject* module, Args& args) {
//     PyObject* doc = args[0];  // borrowed; nullptr when an optional argument was omitted
//     std::string_view key = NB_TRY_PY(args.str(1));  // TypeError "argument 'key': ..."
//     ...
//     return result.release();  // a new reference, or nullptr with an exception set
//   }
//   // its entry in src/bindings/registry/<area>.cc, where the placeholder was:
//   NB_FASTCALL(kGetValueDoc, get_value_body),  // was NB_FASTCALL(kGetValueDoc, not_available)
//
// Registering a class: build a LazyType as in types.h and point the class's entry in the area
// table at a function `PyTypeObject* my_type()` that returns lazy.get().
#pragma once

#include "bindings/kit/args.h"
#include "bindings/kit/borrow.h"
#include "bindings/kit/convert.h"
#include "bindings/kit/entry.h"
#include "bindings/kit/gil.h"
#include "bindings/kit/once_cell.h"
#include "bindings/kit/ref.h"
#include "bindings/kit/types.h"

// Inside a body returning PyObject*: unwraps a Fallible<T>, or returns nullptr (the exception is
// already set). NB_TRY does the same inside functions that return a Fallible.
#define NB_TRY_PY(expr)                     \
  ({                                        \
    auto&& nb_try_py_result_ = (expr);      \
    if (!nb_try_py_result_) return nullptr; \
    std::move(nb_try_py_result_).value();   \
  })
