// Reads shared by the collection method files (not for use elsewhere).
#pragma once

#include <optional>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bson/value.h"

namespace nimbat::py {

// The first document matching `filter`, by the routing rule: the planner's first match on the
// engine path, the first in key order inside a wire transaction. `projection` may be null; a
// non-empty one projects on the engine path and any one is refused inside a transaction. Errors
// are raised with `context`.
Fallible<std::optional<bson::Document>> routed_find_one(const CollectionData& coll,
                                                        const bson::Document& filter,
                                                        PyObject* projection, const char* context);

// A filter that can match only the document stored under one key: a top-level `_id` equality on
// an ObjectId (ObjectIds equal only ObjectIds, and an ObjectId's key text is its hex digits).
// Returns that key, or none.
std::optional<std::string> single_document_key(const bson::Document& filter);

// The documents behind a single-key filter (at most one) that match the whole filter, from the
// last commit.
Result<std::vector<bson::Document>, engine::EngineError> find_by_single_key(
    const engine::Collection& collection, const std::string& key, const bson::Document& filter);

}  // namespace nimbat::py
