// Inserting documents into a collection, and the reduced insert and find-one used inside
// multi-document (wire) transactions.
//
// An insert gives the document an `_id` when it has none (a new ObjectId, appended last), checks
// the collection's validator, refuses an `_id` whose row key is already taken, keeps the index
// rows, writes the row under the `_id` key text and appends an "insert" oplog record. Every
// operation here that writes runs as one all-or-nothing transaction (one durable commit; a batch
// commits as a whole or not at all), unless a buffered transaction is already open on the
// collection's backend, in which case its writes join that transaction.
//
// An `_id` conflicts with a stored document when their key texts are equal (the Int32 1, the
// Int64 1 and the String "1" share the key "1"); the stored document is never replaced.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// The text of the unique violation an already used `_id` gives.
inline constexpr std::string_view DUPLICATE_ID_TEXT =
    "Duplicate key for index '_id_' on fields: _id";

// A document larger than MAX_DOCUMENT_BYTES (values/document_bytes.h) is refused with Other
// "Document too large: {} bytes, the limit is 16777216 bytes" before anything is written.

// Nothing without a validator; else Other "Validation failed: <violation>".
Status<EngineError> check_validator(const Collection& collection, const bson::Document& doc);

// Inserts one document; returns its `_id`. `internal` writes leave no oplog record.
Result<bson::Value, EngineError> insert_one(Collection& collection, bson::Document doc,
                                            bool internal);
// The insert steps without the all-or-nothing wrapper (for bodies that run several writes).
Result<bson::Value, EngineError> insert_one_inner(Collection& collection, bson::Document doc,
                                                  bool internal);
// Inserts a batch: every document gets its `_id` and passes the validator before anything is
// written; then all rows are written in one transaction. Returns the `_id`s in input order.
Result<std::vector<bson::Value>, EngineError> insert_many(Collection& collection,
                                                          std::vector<bson::Document> docs,
                                                          bool internal);

// Inside a wire transaction: `_id`, B-tree index rows with their unique checks, and the row,
// buffered in the transaction. No validator, no oplog record.
Result<bson::Value, EngineError> table_insert_document(const CollectionTableRef& ref,
                                                       bson::Document doc);
// The first document in key order that matches `filter`, seeing the wire transaction's own
// writes. Reaching the end of the table gives none.
Result<std::optional<bson::Document>, EngineError> table_find_one(const CollectionTableRef& ref,
                                                                  const bson::Document& filter);

}  // namespace nimbat::engine
