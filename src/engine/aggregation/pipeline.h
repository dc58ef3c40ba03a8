// The aggregation pipeline executor.
//
// execute_pipeline takes a stream of input documents and a list of stage documents and gives the
// stream of results. Only the first key of a stage document counts. Streaming stages ($match,
// $project, $addFields/$set, $unset, $unwind, $replaceRoot/$replaceWith, $redact, $skip, $limit)
// wrap the stream and do their work as the caller pulls, so nothing is read before the first
// blocking stage or before the caller pulls; their per-document errors arrive as error items.
// Blocking stages ($sort, $group, $count, $facet, $sample, $bucket, $bucketAuto, $sortByCount,
// $setWindowFields, $lookup, $graphLookup, $unionWith) drain the stream first, stopping at the
// first error item, and continue the pipeline over their output. The executor never writes:
// callers split a final "$out" or "$merge" off and apply it to the collected results, and one the
// executor meets (not the last stage, or inside the pipelines of $facet, $lookup or $unionWith) is
// refused before any stage runs.
//
// Memory: when the caller gives a limit, a blocking stage fails with MemoryLimitExceeded when the
// BSON size of its whole drained input is above it, and the stages that gather or multiply
// documents count everything they hold, nested pipelines included, in one budget of that size
// (memory_budget.h). The pipelines a stage runs ($facet's, the joins') run under the caller's
// limit, budget and allowDiskUse. Every stage's input, and the returned stream, stop with an
// error item once the request must stop (common/interrupt.h); the gathering stages also ask
// between the documents they build. With allowDiskUse, $sort and $group instead
// move documents to spill files once their buffered input reaches the limit (100 MiB when none is
// given). A $sort directly followed by $limit holds only the documents it keeps, and only they
// count; with allowDiskUse it spills when even they pass the limit. A stage that cannot spill
// fails under allowDiskUse as without it, with a text that does not ask for the option again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/aggregation/data_sources.h"
#include "engine/aggregation/memory_budget.h"
#include "engine/error/query_error.h"
#include "engine/expr/doc_stream.h"

namespace nimbat::engine {

inline constexpr uint64_t DEFAULT_MEMORY_LIMIT_BYTES = 104857600;

struct PipelineOptions {
  CollectionResolver* resolver = nullptr;
  // The index-backed source and the name of the collection the input stream reads.
  IndexedCollectionSource* source = nullptr;
  std::string source_collection;
  // The filter the input stream was read with, when it is narrower than the whole collection:
  // stages answered by the source apply it, so they see the same documents as the stream.
  const bson::Document* source_filter = nullptr;
  std::optional<uint64_t> memory_limit_bytes;
  bool allow_disk_use = false;
  // What the gathering stages of the whole run hold; execute_pipeline makes it when the caller
  // gives a limit or a pool, and no budget.
  MemoryBudget* budget = nullptr;
  // What the runs of many requests hold together (memory_budget.h); none: only the run's limit.
  MemoryPool* pool = nullptr;

  uint64_t effective_memory_limit() const {
    return memory_limit_bytes.value_or(DEFAULT_MEMORY_LIMIT_BYTES);
  }
};

// Runs `stages` over `input`. The input is consumed in every case (dropped on error). Errors:
// "Empty stage", "Unknown stage: {}", "{} must be the first stage in the pipeline", "{} can only
// be the final stage in the pipeline", "{} is not allowed within a {} stage" (all InvalidStage),
// the MemoryLimitExceeded error, and the errors of the stages.
Result<DocumentStreamPtr, QueryError> execute_pipeline(DocumentStreamPtr input,
                                                       std::span<const bson::Document> stages,
                                                       const PipelineOptions& options = {});

// Drains `stream`, stopping at the first error item (returned as it is). With a limit, fails with
// MemoryLimitExceeded (stage name, total BSON size, limit) when the drained documents' summed
// BSON size is above it; the documents are let go as soon as the sum passes the limit, but the
// rest of the stream is still read to report the full size (or an error item it holds).
// With `share`, each document kept is taken from its pool as it arrives, and the pool's refusal
// ends the drain.
Result<std::vector<bson::Document>, QueryError> collect_with_memory_limit(
    DocumentStreamPtr stream, std::string_view stage, std::optional<uint64_t> limit,
    PoolShare* share = nullptr);

}  // namespace nimbat::engine
