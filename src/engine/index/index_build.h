// Building a new index over the documents a collection already holds.
//
// The build writes, for every stored document, exactly the rows the write paths keep for it (see
// index_upkeep.h for the row layouts), so a later update or delete finds and removes them. Rows go
// through cursors of the collection's backend: into the transaction open there (the creator writes
// the catalogue row, builds, and commits or aborts as one, the key table being made by that same
// commit), else each commits at once.
#pragma once

#include <string_view>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/index/index_spec.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// Writes the key rows of index `name` (key pattern `keys`, options `options`) for every
// document of the collection, in row-key order. Documents outside a partial filter (or whose
// filter evaluation fails) get no rows.
//
// Failures, after which the rows written so far stay in the caller's transaction for it to abort:
//   - Deserialization: a stored document that does not decode; MissingId: one without `_id`;
//   - Other "2dsphere indexed field '{}' must be a GeoJSON Point or [longitude, latitude] array"
//     for a document without a point under a single geospatial key (not for a sparse index);
//   - UniqueViolation "Duplicate key for index on fields: {}" (the key fields joined with ", ")
//     when two indexed documents of a unique index have the same key;
//   - Storage for failed reads and row writes.
Status<EngineError> build_index(Collection& collection, std::string_view name,
                                const bson::Document& keys, const IndexOptions& options);

}  // namespace nimbat::engine
