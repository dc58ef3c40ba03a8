// The module's seven exception types. Each lives in a process-wide cell, created on first need
// (module start-up, or the first code that raises it): the registered attribute and every raise
// site use the same class object.
#pragma once

#include <string_view>

#include "bindings/kit/ref.h"

namespace nimbat::py {

enum class ExceptionKind {
  VALIDATION_ERROR,     // nimbat._nimbat_core.ValidationError(Exception)
  DUPLICATE_KEY_ERROR,  // nimbat._nimbat_core.DuplicateKeyError(Exception)
  PROTOCOL_ERROR,       // _nimbat_core.ProtocolError(Exception)
  CHECKSUM_MISMATCH,    // _nimbat_core.ChecksumMismatch(ProtocolError)
  TOO_MANY_SESSIONS,    // nimbat._nimbat_core.TooManySessions(RuntimeError)
  TRANSACTION_ERROR,    // nimbat._nimbat_core.TransactionError(RuntimeError)
  NAMESPACE_ERROR,      // nimbat._nimbat_core.NamespaceError(ValueError)
};

// The exception class (borrowed, lives forever), or nullptr with an exception set.
PyObject* exception_type(ExceptionKind kind);

// The attribute name of the class in the module ("ValidationError", ...).
const char* exception_name(ExceptionKind kind);

// Raises `kind` with one message argument; returns nullptr for use as a body's result.
PyObject* raise_exception(ExceptionKind kind, std::string_view message);

}  // namespace nimbat::py
