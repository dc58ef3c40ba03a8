// Reads shared by the collection method files (not for use elsewhere).
#pragma once

#include <optional>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bson/value.h"

namespace nimbat::py {

// A filter dict as a document, refused (RuntimeError with `context` and the matcher's Query error)
// when it holds an unknown operator or a malformed operand: matching meets such a part only at a
// document that reaches it, so an empty collection would answer as if the filter were fine.
Fallible<bson::Document> filter_to_document(PyObject* filter, const char* context);

// An update dict as a document, refused (RuntimeError with `context` and the Update error) when
// its operators fail whatever the document: an unknown modifier, a malformed operand.
Fallible<bson::Document> update_to_document(PyObject* update, const char* context);

// The first document matching `filter`, by the routing rule: the planner's first match on the
// engine path, the first in key order inside a wire transaction. `projection` may be null; a
// non-empty one projects on the engine path and any one is refused inside a transaction. Errors
// are raised with `context`.
Fallible<std::optional<bson::Document>> routed_find_one(const CollectionData& coll,
                                                        const bson::Document& filter,
                                                        PyObject* projection, const char* context);

// Every document matching `filter` as a wire transaction sees the collection (through its
// backend, its own writes included): the `_id` candidates of an `_id` equality, else a scan in key
// order. No index is used. No GIL needed.
Result<std::vector<bson::Document>, engine::EngineError> transaction_matches(
    const engine::Collection& collection, const bson::Document& filter);

}  // namespace nimbat::py
