#include "bindings/engine_errors.h"

#include <string>

#include "bindings/exceptions.h"
#include "bindings/kit/convert.h"

namespace nimbat::py {

PyObject* db_error_to_pyerr(engine::DatabaseError error, const char* context) {
  if (error.kind() == engine::DatabaseError::Kind::Collection && error.engine() != nullptr) {
    return collection_error_to_pyerr(*error.engine(), context);
  }
  raise(PyExc_RuntimeError, std::string(context) + ": " + error.to_string());
  return nullptr;
}

PyObject* collection_error_to_pyerr(engine::EngineError error, const char* context) {
  if (error.kind() == engine::EngineError::Kind::UniqueViolation) {
    return raise_exception(ExceptionKind::DUPLICATE_KEY_ERROR,
                           "E11000 duplicate key error: " + error.text());
  }
  if (error.kind() == engine::EngineError::Kind::Validation) {
    return raise_exception(ExceptionKind::VALIDATION_ERROR, error.text());
  }
  raise(PyExc_RuntimeError, std::string(context) + ": " + error.to_string());
  return nullptr;
}

}  // namespace nimbat::py
