/*
 * Creates the module's exception classes on first use and raises them. The enum value of a kind
 * indexes both the name table and the cell table, and the cell runs the creating lambda to fill
 * itself. Creating one class may first create its base through the same function, in another cell.
 */
#include "bindings/exceptions.h"

#include "bindings/kit/convert.h"
#include "bindings/kit/once_cell.h"

namespace nimbat::py {
namespace {

struct ExceptionInfo {
  const char* qualified_name;
  const char* short_name;
};

// Entries must stay in the order of ExceptionKind, here and in g_cells: CHECKSUM_MISMATCH is 3 and
// so takes the fourth entry of both. The part of the qualified name before the last dot becomes
// the class's __module__.
constexpr ExceptionInfo kInfo[] = {
    {"nimbat._nimbat_core.ValidationError", "ValidationError"},
    {"nimbat._nimbat_core.DuplicateKeyError", "DuplicateKeyError"},
    {"_nimbat_core.ProtocolError", "ProtocolError"},
    {"_nimbat_core.ChecksumMismatch", "ChecksumMismatch"},
    {"nimbat._nimbat_core.TooManySessions", "TooManySessions"},
    {"nimbat._nimbat_core.TransactionError", "TransactionError"},
    {"nimbat._nimbat_core.NamespaceError", "NamespaceError"},
};

OnceCell g_cells[] = {
    OnceCell("ValidationError"),  OnceCell("DuplicateKeyError"), OnceCell("ProtocolError"),
    OnceCell("ChecksumMismatch"), OnceCell("TooManySessions"),   OnceCell("TransactionError"),
    OnceCell("NamespaceError"),
};

PyObject* base_of(ExceptionKind kind) {
  switch (kind) {
    case ExceptionKind::CHECKSUM_MISMATCH:
      // The one base that is itself made here, so this call can fail and return null.
      return exception_type(ExceptionKind::PROTOCOL_ERROR);
    case ExceptionKind::TOO_MANY_SESSIONS:
    case ExceptionKind::TRANSACTION_ERROR:
      return PyExc_RuntimeError;
    case ExceptionKind::NAMESPACE_ERROR:
      return PyExc_ValueError;
    default:
      return PyExc_Exception;
  }
}

}  // namespace

PyObject* exception_type(ExceptionKind kind) {
  size_t i = static_cast<size_t>(kind);
  return g_cells[i].get([kind, i]() -> PyObject* {
    PyObject* base = base_of(kind);
    // PyErr_NewException reads a null base as plain Exception, so without this test a failed base
    // would go unnoticed.
    if (base == nullptr) return nullptr;
    // No docstring, no extra attributes: instances carry their message as the first argument.
    return PyErr_NewException(kInfo[i].qualified_name, base, nullptr);
  });
}

const char* exception_name(ExceptionKind kind) {
  return kInfo[static_cast<size_t>(kind)].short_name;
}

PyObject* raise_exception(ExceptionKind kind, std::string_view message) {
  PyObject* type = exception_type(kind);
  // With no class to raise, the error from creating it stays pending instead.
  if (type != nullptr) raise(type, message);
  return nullptr;
}

}  // namespace nimbat::py
