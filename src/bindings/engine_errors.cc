#include "bindings/engine_errors.h"

#include <string>

#include "bindings/exceptions.h"
#include "bindings/kit/convert.h"
#include "bindings/values/convert.h"

namespace nimbat::py {

PyObject* db_error_to_pyerr(engine::DatabaseError error, const char* context) {
  if (error.kind() == engine::DatabaseError::Kind::Collection && error.engine() != nullptr) {
    return collection_error_to_pyerr(*error.engine(), context);
  }
  raise(PyExc_RuntimeError, std::string(context) + ": " + error.to_string());
  return nullptr;
}

namespace {

// Sets `key_pattern` and `key_value` (dicts) on the pending DuplicateKeyError, from the index and
// the refused document; left unset when the violation carries none. A failure to set them
// replaces the pending exception with its own.
void attach_duplicate_key(const engine::EngineError& error) {
  if (error.key_pattern() == nullptr || error.key_value() == nullptr) return;
  PyRef exc = take_pending_exception();
  PyRef pattern = PyRef::steal(document_to_py_dict(*error.key_pattern()));
  PyRef value = pattern ? PyRef::steal(document_to_py_dict(*error.key_value())) : PyRef();
  if (!value || PyObject_SetAttrString(exc.get(), "key_pattern", pattern.get()) < 0 ||
      PyObject_SetAttrString(exc.get(), "key_value", value.get()) < 0) {
    return;
  }
  restore_exception(std::move(exc));
}

}  // namespace

PyObject* collection_error_to_pyerr(engine::EngineError error, const char* context) {
  if (error.kind() == engine::EngineError::Kind::UniqueViolation) {
    raise_exception(ExceptionKind::DUPLICATE_KEY_ERROR,
                    "E11000 duplicate key error: " + error.text());
    attach_duplicate_key(error);
    return nullptr;
  }
  if (error.kind() == engine::EngineError::Kind::Validation) {
    return raise_exception(ExceptionKind::VALIDATION_ERROR, error.text());
  }
  raise(PyExc_RuntimeError, std::string(context) + ": " + error.to_string());
  return nullptr;
}

}  // namespace nimbat::py
