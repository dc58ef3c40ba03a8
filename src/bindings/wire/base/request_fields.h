// The readers of a command's fields: tolerant ones that give a default for an absent or
// unconvertible value, strict ones that refuse it, and the plain {ok: 1.0} reply.
//
// All of them need the GIL. A failing lookup on the command is passed on as an error. The tolerant
// readers (`..._or_default`, truth_value, text_or_none) never fail on the value itself; the strict
// ones (required_..., optional_count and the readers below it) refuse a value of the wrong kind
// with the error their comment names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/kit/kit.h"

namespace nimbat::py {

// ---- finding an entry ------------------------------------------------------------------------

// The entry under `key` of a dict (borrowed), or nullptr when absent; a failing lookup is an error.
Fallible<PyObject*> command_field(PyObject* dict, const char* key);
// The entry under `key` as a new reference, or an empty reference when absent. `command` may be
// any mapping, as the documents nested in a command (a user selector, a role) need not be dicts;
// a lookup that fails other than for a missing key is the error.
Fallible<PyRef> optional_entry(PyObject* command, std::string_view key);

// ---- tolerant readers ------------------------------------------------------------------------

// The entry under `key` when it is a str, else `dflt`.
Fallible<std::string> get_str_or_default(PyObject* command, const char* key, std::string_view dflt);
// The entry converted through the integer protocol (ints, bools, objects with __index__), else
// `dflt` (floats and strings included).
Fallible<int64_t> get_int_or_default(PyObject* command, const char* key, int64_t dflt);
// The Python truth value of the entry, else `dflt` (also when the truth test raises).
Fallible<bool> get_bool_or_default(PyObject* command, const char* key, bool dflt);
// `cursor.batchSize`: 101 unless `cursor` is a dict whose batchSize converts to an integer.
Fallible<int64_t> cursor_batch_size(PyObject* command);

// The Python truth value of `value`: `when_absent` for nullptr, `when_raising` when the test
// raises (the error is cleared).
bool truth_value(PyObject* value, bool when_absent, bool when_raising);
// The text of a str, or nullopt for anything else (also a str without a UTF-8 form); raises
// nothing.
std::optional<std::string> text_or_none(PyObject* value);

// ---- strict readers --------------------------------------------------------------------------

// The entry, which must be a list: KeyError "missing required key: {}" when absent, TypeError
// when it is not a list.
Fallible<PyRef> require_key(PyObject* command, const char* key);
// The entry under `key`, which must be a str: ValueError `missing_message` when absent, TypeError
// when it is not a str.
Fallible<std::string> required_name(PyObject* command, const char* key,
                                    std::string_view missing_message);
// As required_name with the message "missing required field '<key>'".
Fallible<std::string> required_field(PyObject* command, const char* key);
// The str of a value that must be one; the host's TypeError otherwise.
Fallible<std::string> required_str(PyObject* value);

// An optional count (skip, limit, batchSize, maxTimeMS ...): absent or None gives nullopt; an
// integer (not a bool) or a Double holding a whole number gives its value. Any other type is
// refused as TypeMismatch, a fractional or non-finite Double, or one past the 64-bit range, as
// BadValue. `command_name` names the command in the texts ("find.limit ...").
Fallible<std::optional<int64_t>> optional_count(PyObject* command, const char* key,
                                                std::string_view command_name);
// optional_count that also refuses a negative value as BadValue.
Fallible<std::optional<int64_t>> optional_non_negative(PyObject* command, const char* key,
                                                       std::string_view command_name);
// The entry under `key` when it is a dict; absent or None gives an empty PyRef; anything else is
// refused as TypeMismatch.
Fallible<PyRef> optional_document(PyObject* command, const char* key,
                                  std::string_view command_name);
// A boolean option: absent or None gives `dflt`; a bool or a number gives its truth value;
// anything else is refused as TypeMismatch.
Fallible<bool> optional_flag(PyObject* command, const char* key, std::string_view command_name,
                             bool dflt);
// `hint`, which nothing reads: absent, None, a str or a dict pass; anything else is refused as
// BadValue.
FallibleVoid check_hint(PyObject* command, std::string_view command_name);

// {"ok": 1.0}.
PyObject* ok_reply();

}  // namespace nimbat::py
