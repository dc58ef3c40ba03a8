// Reads of a collection table that the client layer answers without planning: counting the
// documents that match a filter, adding up their sizes, and reading one document by an ObjectId
// `_id` straight from its row.
//
// The two whole-table reads walk the table through `backend` in key order, so the writes of a
// buffered transaction open on it are seen; every document is decoded (a row that does not decode
// is a Deserialization error) and no index is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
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

// The row key a filter can match only under: the key text of its top-level `_id` when that is an
// ObjectId (any other `_id` kind may match documents stored under other keys), else nullopt.
std::optional<std::string> object_id_key_text(const bson::Document& filter);

// The document stored under `key` (last commit), when it matches `filter`: an empty list or one
// document. A filter the matcher refuses is a Query error.
Result<std::vector<bson::Document>, EngineError> find_by_key(const Collection& collection,
                                                             std::string_view key,
                                                             const bson::Document& filter);

// The row of the document whose `_id` is an ObjectId, read from the last commit without a copy.
struct ObjectIdRow {
  enum class State : uint8_t {
    Absent,     // no document has that `_id`
    Found,      // `row` holds the document's row; its value is the document's BSON
    Undecided,  // the row's bytes do not show their `_id`: a full read must report the damage
  };
  State state = State::Absent;
  std::optional<tarn::AccessGuard> row;
};

// The row stored under the key text of `id` in `table`, when the document in it has that `_id`.
// A storage failure is a Storage error.
Result<ObjectIdRow, EngineError> read_object_id_row(const TarnBackend& backend,
                                                    std::string_view table,
                                                    const bson::ObjectId& id);

}  // namespace nimbat::engine
