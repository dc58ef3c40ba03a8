// Reads of a collection table that the client layer answers without planning: counting the
// documents that match a filter, adding up their sizes, and reading the documents of an `_id`
// straight from their rows.
//
// The count and the size walk the table through `backend` in key order (a count with an `_id`
// equality only its candidate rows), so the writes of a buffered transaction open on it are seen;
// every document is decoded (a row that does not decode is a Deserialization error) and no index
// is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/planner/id_lookup.h"
#include "engine/storage/collection.h"
#include "engine/storage/tarn_backend.h"
#include "kvstore/tarn.h"

namespace nimbat::engine {

// How many documents of `table` match `filter`. A filter the matcher refuses is a Query error.
Result<uint64_t, EngineError> count_matching_documents(const TarnBackend& backend,
                                                       std::string_view table,
                                                       const bson::Document& filter);

// The sum of the BSON sizes of every document of `table` (a document that cannot be encoded adds
// nothing).
Result<uint64_t, EngineError> total_document_size(const TarnBackend& backend,
                                                  std::string_view table);

// The committed rows of `table` whose document's `_id` equals `id` under the matcher (the rows a
// filter {_id: id} selects), in key order, read in one snapshot.
struct IdRows {
  // A candidate row's bytes do not show their `_id`: a full read must report the damage.
  bool undecided = false;
  std::vector<Bytes> rows;  // each a document's BSON
};

// A storage failure is a Storage error.
Result<IdRows, EngineError> read_id_rows(const TarnBackend& backend, std::string_view table,
                                         const bson::Value& id);

}  // namespace nimbat::engine
