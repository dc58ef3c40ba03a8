// Error replies: the one shape of every failure the server reports as a command reply,
// {ok: 0, errmsg, code, codeName} with the keys in that order and `ok` the integer 0. Every reply
// of a failure is built here, as a dict under the GIL or as BSON bytes without Python.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "bindings/kit/kit.h"
#include "bindings/wire/protocol/error_codes.h"

namespace nimbat::py {

// A new error reply dict with the code and name as given.
PyObject* error_reply(int32_t code, std::string_view code_name, std::string_view message);
// A new error reply dict of an entry of the code table.
PyObject* error_reply(wire::CodeName code, std::string_view message);
// The same reply as BSON, for the network thread (no GIL). A message the encoder refuses (text
// that is not valid UTF-8) is replaced by a fixed one.
std::vector<uint8_t> error_reply_bson(wire::CodeName code, std::string_view message);
// The error reply of a code name from the table of known names (wire/error_codes.h); any other
// name gives code 1 and codeName "InternalError".
PyObject* error_reply_for_code_name(std::string_view code_name, std::string_view message);

// Copies the `key_pattern` and `key_value` a DuplicateKeyError carries (the index and the refused
// values) into `target`, a reply or write error dict, as keyPattern and keyValue, which drivers
// show. False (and nothing copied) when the exception carries none.
Fallible<bool> copy_duplicate_key_details(PyObject* exc, PyObject* target);

// Module function bodies.
PyObject* make_error_body(PyObject* module, Args& args);          // (name, message)
PyObject* error_response_body(PyObject* module, Args& args);      // (code, code_name, message)
PyObject* validate_namespace_body(PyObject* module, Args& args);  // (db_name, coll_name)

// The namespace rules for code that reaches a collection: false with NamespaceError set when a
// name breaks them.
bool check_namespace_or_raise(std::string_view db_name, std::string_view coll_name);

}  // namespace nimbat::py
