// Removing stored documents that match a filter.
//
// Documents are visited in row-key order; delete one removes the first match, delete many every
// match. Each removed document loses its index rows and its row (under the key it was read from)
// and leaves a "delete" oplog record with its `_id`.
#pragma once

#include <cstdint>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

struct DeleteRequest {
  bson::Document filter;
  bool internal = false;  // no oplog records
};

// Whether a document was deleted. Without the wrapper: callers wrap it themselves.
Result<bool, EngineError> delete_one_inner(Collection& collection, const DeleteRequest& request);
// The number of deleted documents; without and with the all-or-nothing wrapper.
Result<uint64_t, EngineError> delete_many_inner(Collection& collection,
                                                const DeleteRequest& request);
Result<uint64_t, EngineError> delete_many(Collection& collection, const DeleteRequest& request);

}  // namespace nimbat::engine
