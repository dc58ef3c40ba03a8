// Conversions between Python objects and C++ values, with the module's TypeError texts.
//
// These converters raise the plain texts ("'int' object is not an instance of 'str'"); an entry
// point that converts one of its arguments goes through Args (args.h), which adds the
// "argument '<name>': " prefix to a TypeError and lets every other exception through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/kit/ref.h"

namespace nimbat::py {

// Sets TypeError "'<type>' object is not an instance of '<expected>'" (for None:
// "'None' is not an instance of '<expected>'") and returns the error value.
std::unexpected<PyErrorSet> not_instance_error(PyObject* obj, const char* expected);

// Sets `type` with a message built from a C++ string and returns the error value.
std::unexpected<PyErrorSet> raise(PyObject* type, std::string_view message);

// Takes the pending exception off the thread as an exception instance (its traceback kept on
// it), or an empty reference when none is pending. For code that raises another exception in
// its place.
PyRef take_pending_exception();
// Sets `exc` (an exception instance, as take_pending_exception gives) as the pending exception
// again, with its traceback; returns the error value.
std::unexpected<PyErrorSet> restore_exception(PyRef exc);

// Sets NotImplementedError "<what> is not available yet" and returns nullptr.
PyObject* raise_not_available(std::string_view what);

// --- from Python -------------------------------------------------------------------------------
// A str (or subclass) as UTF-8. The view lives as long as the str object does.
Fallible<std::string_view> to_str(PyObject* obj);
// Exactly True or False; an int is refused.
Fallible<bool> to_bool(PyObject* obj);
// Integers through the index protocol (so True is 1 and objects with __index__ are accepted);
// a float raises the interpreter's TypeError, a value out of range its OverflowError.
Fallible<int64_t> to_i64(PyObject* obj);
Fallible<uint64_t> to_u64(PyObject* obj);
Fallible<int32_t> to_i32(PyObject* obj);
Fallible<uint32_t> to_u32(PyObject* obj);
// Any object that float() accepts through __float__ or __index__ (ints included).
Fallible<double> to_f64(PyObject* obj);
// Type checks that return the object itself (borrowed): dict or subclass, list or subclass.
Fallible<PyObject*> expect_dict(PyObject* obj, const char* expected = "dict");
Fallible<PyObject*> expect_list(PyObject* obj, const char* expected = "list");
// bytes or subclass: the object itself, borrowed.
Fallible<PyObject*> expect_bytes(PyObject* obj);

// Copies a str into an owned UTF-8 text and releases the reference it is given (also on error).
Fallible<std::string> take_py_string(PyObject* owned);

// --- to Python (new references, nullptr with an exception set on failure) ----------------------
PyObject* new_str(std::string_view text);
PyObject* new_int(int64_t value);
PyObject* new_uint(uint64_t value);
PyObject* new_float(double value);
PyObject* new_bool(bool value);
// None, as a new reference.
PyObject* none();
// Sets dict[key] = value, stealing `value` (null when making it failed); false with an exception
// set.
bool set_item(PyObject* dict, const char* key, PyObject* value);
// {key: value}, stealing `value` (null when making it failed).
PyObject* single_entry_dict(const char* key, PyObject* value);
// Whether a dict key is a str beginning with "$" (an operator's name, not a field's).
inline bool starts_with_dollar(PyObject* key) {
  return PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key) > 0 &&
         PyUnicode_READ_CHAR(key, 0) == '$';
}

// --- recursion limit for walkers over outside input --------------------------------------------
// Enters one level of the interpreter's recursion limit (RecursionError "maximum recursion depth
// exceeded<where>" when it is exhausted). Check ok() right after construction.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) : ok_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionGuard() {
    if (ok_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace nimbat::py
