/*
 * Turns a Python exception into a WriteError, turns that into the dict a reply carries, and stores
 * the outcome of a write on the context. WriteError is plain C++ data, so it can outlive the
 * exception, and the index is joined to it only when the dict is built. A Python call that fails
 * ends each helper early with error_set().
 */
#include "bindings/wire/commands/helpers.h"

#include <algorithm>
#include <vector>

#include "bindings/cached.h"
#include "bindings/client/collection_access.h"
#include "bindings/exceptions.h"
#include "bindings/values/convert.h"
#include "bindings/values/paths.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/command_support.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {

Fallible<WriteError> write_error_from_exception(PyObject* exc, PyObject* validation_type) {
  WriteError error;
  PyRef text = NB_TRY(checked(PyObject_Str(exc)));
  // Copied into a std::string, so errmsg stays valid once `text` is released.
  error.errmsg = std::string(NB_TRY(to_str(text.get())));
  PyObject* duplicate = exception_type(ExceptionKind::DUPLICATE_KEY_ERROR);
  if (duplicate == nullptr) return error_set();
  int match = PyObject_IsInstance(exc, duplicate);
  if (match < 0) return error_set();
  // Returns before the later tests, so a duplicate key keeps 11000 even if the exception also
  // matches `validation_type`.
  if (match == 1) {
    error.code = wire::code::DUPLICATE_KEY.code;
    return error;
  }
  // A null `validation_type` skips this test, as PyObject_IsInstance needs a real type.
  if (validation_type != nullptr) {
    match = PyObject_IsInstance(exc, validation_type);
    if (match < 0) return error_set();
    if (match == 1) error.code = wire::code::DOCUMENT_VALIDATION_FAILURE.code;
  }
  PyObject* transaction = exception_type(ExceptionKind::TRANSACTION_ERROR);
  if (transaction == nullptr) return error_set();
  match = PyObject_IsInstance(exc, transaction);
  if (match < 0) return error_set();
  // Type and exact text must both match: a TransactionError with other text keeps the code it has
  // so far, 1 or 121.
  if (match == 1 && error.errmsg == OTHER_SESSION_TRANSACTION_TEXT) {
    error.code = wire::code::WRITE_CONFLICT.code;
  }
  return error;
}

Fallible<PyRef> write_error_entry(int64_t index, const WriteError& error) {
  PyRef entry = NB_TRY(checked(PyDict_New()));
  // The || chain stops at the first failed put, and `entry` then releases the half-filled dict.
  if (!put(entry.get(), "index", new_int(index)) ||
      !put(entry.get(), "code", new_int(error.code)) ||
      !put(entry.get(), "errmsg", new_str(error.errmsg))) {
    return error_set();
  }
  return entry;
}

FallibleVoid record_last_write(PyObject* ctx, std::string_view op, int64_t n, int64_t n_modified,
                               const std::optional<std::string>& err, PyObject* write_errors) {
  PyRef result = NB_TRY(checked(new_last_write_result(op, n, n_modified, err, write_errors)));
  return set_context_last_write(ctx, result.get());
}

Fallible<PyRef> to_bson_int64(int64_t value) {
  PyObject* int64 = cached_bson_int64();
  if (int64 == nullptr) return error_set();
  PyRef number = NB_TRY(checked(new_int(value)));
  return checked(PyObject_CallOneArg(int64, number.get()));
}

}  // namespace nimbat::py
