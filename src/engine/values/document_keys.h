// The row key of a document: the text under which a document is stored in its collection table,
// and giving a document its `_id`.
#pragma once

#include <string>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"

namespace nimbat::engine {

// The text under which a document is stored in its collection table. ObjectIds are 24 lowercase
// hex digits, strings are themselves, integers are decimal; any other kind is its display text
// (so Int32 1, Int64 1, Double 1.0 and "1" share the key "1" on purpose).
std::string id_value_to_key_string(const bson::Value& id);
Result<std::string, EngineError> id_to_key_string(const bson::Document& doc);

// Gives the document an `_id` (a new ObjectId) when it has none, and puts its `_id` first, where
// drivers and tools expect it in every document they read back; returns a copy of the `_id` value.
bson::Value ensure_document_id(bson::Document& doc);

// Moves the document's `_id` to the front when it has one elsewhere (the other fields keep their
// order); nothing otherwise.
void put_id_first(bson::Document& doc);

}  // namespace nimbat::engine
