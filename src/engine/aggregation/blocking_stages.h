// The blocking stages' bodies: each gets the stage's whole input (drained by the executor, which
// applies the memory check under the stage's name) or, where the stage drains for itself, the
// stream; each returns its whole output. Messages name the stage ("$count requires string").
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/aggregation/memory_budget.h"
#include "engine/error/query_error.h"
#include "engine/expr/doc_stream.h"

namespace nimbat::engine {

using DocumentList = std::vector<bson::Document>;

// A $sort stage followed directly by a $limit stage: both values are checked before anything is
// read; a limit of 0 reads nothing. Only the first `limit` documents in sort order seen so far
// are held (all of them, stably sorted, when the limit is not below the input's length), and
// only they count against the memory limit. Past it the stage fails with MemoryLimitExceeded
// named "$sort" or, with `allow_disk_use`, goes on as a spilling $sort (over the effective limit)
// followed by the limit. With `pool`, the kept documents are also taken from it
// (memory_budget.h), and its refusal is met as the limit is.
Result<DocumentStreamPtr, QueryError> run_sort_with_limit(
    DocumentStreamPtr input, const bson::Value& sort, const bson::Value& limit,
    std::optional<uint64_t> memory_limit, bool allow_disk_use, MemoryPool* pool = nullptr);

Result<DocumentList, QueryError> run_sort_by_count_stage(DocumentList docs,
                                                         const bson::Value& value);
Result<DocumentList, QueryError> run_count_stage(DocumentList docs, const bson::Value& value);
Result<DocumentList, QueryError> run_sample_stage(DocumentList docs, const bson::Value& value);

// The bucketing and window stages build documents or values from many of their input's: with
// `held`, what they build counts in it (the run's budget, memory_budget.h) as they build it.
Result<DocumentList, QueryError> run_bucket_stage(DocumentList docs, const bson::Value& value,
                                                  HeldBytes* held = nullptr);
Result<DocumentList, QueryError> run_bucket_auto_stage(DocumentList docs, const bson::Value& value,
                                                       HeldBytes* held = nullptr);

Result<DocumentList, QueryError> run_set_window_fields_stage(DocumentList docs,
                                                             const bson::Value& value,
                                                             HeldBytes* held = nullptr);

// $sort and $group with allowDiskUse: they buffer their input until its BSON size reaches
// `memory_limit` and then move it to spill files. Their values are checked before anything is
// read. With `pool`, what they buffer is taken from it too, and they move it to disk as soon as
// the pool has no room for the next document (a run of that one document, when the others hold
// it all): they never fail for want of room in the pool.
Result<DocumentStreamPtr, QueryError> run_spilling_sort(DocumentStreamPtr input,
                                                        const bson::Value& spec,
                                                        uint64_t memory_limit,
                                                        MemoryPool* pool = nullptr);
Result<DocumentStreamPtr, QueryError> run_spilling_group(DocumentStreamPtr input,
                                                         const bson::Value& spec,
                                                         uint64_t memory_limit,
                                                         MemoryPool* pool = nullptr);

}  // namespace nimbat::engine
