// Engine failures as Python exceptions.
//
// Only a unique-index violation keeps an identity of its own: it becomes DuplicateKeyError
// "E11000 duplicate key error: <the engine's violation text>" (no context), with the attributes
// `key_pattern` and `key_value` (dicts) when the violation names an index. Every other engine
// failure becomes RuntimeError "<context>: <the error's display text>". The message is the
// exception's only argument.
#pragma once

#include "bindings/kit/ref.h"
#include "engine/error/error.h"

namespace nimbat::py {

// Both set the exception and return nullptr, for use as a body's result. `context` is the
// operation name ("insert_one", "collection", "collection_with_oplog", ...).
PyObject* db_error_to_pyerr(engine::DatabaseError error, const char* context);
PyObject* collection_error_to_pyerr(engine::EngineError error, const char* context);

}  // namespace nimbat::py
