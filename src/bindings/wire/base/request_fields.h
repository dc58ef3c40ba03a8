// Tolerant readers of a command's optional fields, a strict reader of a required list, and the
// plain {ok: 1.0} reply.
//
// All of them need the GIL. A failing dict lookup on the command is passed on as an error; a value
// of an optional field that does not convert gives the default, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::py {

// The entry under `key` (borrowed), or nullptr when absent; a failing lookup is an error.
Fallible<PyObject*> command_field(PyObject* dict, const char* key);

// The entry under `key` when it is a str, else `dflt`.
Fallible<std::string> get_str_or_default(PyObject* command, const char* key, std::string_view dflt);
// The entry converted through the integer protocol (ints, bools, objects with __index__), else
// `dflt` (floats and strings included).
Fallible<int64_t> get_int_or_default(PyObject* command, const char* key, int64_t dflt);
// The Python truth value of the entry, else `dflt` (also when the truth test raises).
Fallible<bool> get_bool_or_default(PyObject* command, const char* key, bool dflt);
// The entry, which must be a list: KeyError "missing required key: {}" when absent, TypeError
// when it is not a list.
Fallible<PyRef> require_key(PyObject* command, const char* key);

// {"ok": 1.0}.
PyObject* ok_reply();

}  // namespace nimbat::py
