// What the native command handlers share beside the field readers (request_fields.h): write errors
// and the connection's last write, and BSON Int64 wrapping. Collections and databases are reached
// through the context (context.h: context_get_collection, context_get_db).
//
// All of them need the GIL. A failing dict lookup on the command is passed on as an error; a value
// of an optional field that does not convert gives the default, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/kit/kit.h"
#include "bindings/wire/base/request_fields.h"
#include "bindings/wire/protocol/error_codes.h"

namespace nimbat::py {

// A write error as replies carry it: {index, code, errmsg}.
struct WriteError {
  int64_t code = wire::code::INTERNAL_ERROR.code;
  std::string errmsg;
};
// code 11000 for a DuplicateKeyError, 121 for an instance of `validation_type`, 112 for a write
// that waited its bound for a transaction it does not take part in (a TransactionError
// OTHER_SESSION_TRANSACTION_TEXT), else 1; errmsg is str() of the exception.
Fallible<WriteError> write_error_from_exception(PyObject* exc, PyObject* validation_type);
// A new write-error dict {index, code, errmsg}.
Fallible<PyRef> write_error_entry(int64_t index, const WriteError& error);

// Stores a new LastWriteResult (upserted_id None) in the context's `last_write`.
FallibleVoid record_last_write(PyObject* ctx, std::string_view op, int64_t n, int64_t n_modified,
                               const std::optional<std::string>& err, PyObject* write_errors);

// bson.Int64(value).
Fallible<PyRef> to_bson_int64(int64_t value);

}  // namespace nimbat::py
