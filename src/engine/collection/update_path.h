// Updating stored documents with update operators, with optional upsert.
//
// An update walks the collection's documents in row-key order (for ObjectId keys the hex order,
// for integer keys the order of their decimal texts) and applies the update document to each
// match: update one stops at the first match, update many goes on to the end. A document the
// operators leave equal to the stored one (same fields with equal values, kinds included; field
// order does not count) is matched but not modified, and costs no write, no oplog record and no
// change event. A modified document is rewritten under the key it was read from, its index rows
// are moved, and an "update" oplog record carries the update document as given and the sorted
// names of the changed top-level fields.
//
// `_id` is immutable: an update that would change it fails before anything is written, and one
// that removes it fails with MissingId.
//
// With upsert and no match, a seed document is made from the filter's plain equality fields, a
// dotted name nested as the path it names (upsert_seed_document; with a new ObjectId `_id`
// appended when the filter has none), the operators run on it with $setOnInsert enabled, and it
// is inserted like any insert.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/index/api.h"
#include "engine/storage/collection.h"
#include "engine/update/api.h"

namespace nimbat::engine {

struct UpdateRequest {
  bson::Document filter;
  bson::Document update;  // update operators only
  bool upsert = false;
  bool internal = false;  // no oplog records
  // The collection's validator with its level, when one applies to the update: every new version
  // the update makes, an upsert's new document included, must satisfy it (check_document_version),
  // as an inserted document must.
  std::shared_ptr<const CollectionOptions> validation = nullptr;
};

struct UpdateOutcome {
  std::optional<bson::Value> upserted_id;  // only when a document was inserted
  uint64_t matched_count = 0;
  uint64_t modified_count = 0;

  bool operator==(const UpdateOutcome&) const = default;
};

// Update one (or upsert) as one all-or-nothing transaction.
Result<UpdateOutcome, EngineError> update(Collection& collection, const UpdateRequest& request);
// The bodies without the wrapper; callers that need one around update many wrap it themselves.
Result<UpdateOutcome, EngineError> update_one_inner(Collection& collection,
                                                    const UpdateRequest& request);
Result<UpdateOutcome, EngineError> update_many_inner(Collection& collection,
                                                     const UpdateRequest& request);

// The top-level field names, other than `_id`, that one of the documents lacks or that hold
// values of different kind or value in the two; sorted by their bytes.
std::vector<std::string> compute_changed_fields(const bson::Document& old_doc,
                                                const bson::Document& new_doc);

}  // namespace nimbat::engine
