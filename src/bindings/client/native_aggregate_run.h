// Aggregation pipelines run without the GIL, for the wire server's connection threads
// (collection_aggregate.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/client/result_budget.h"
#include "bson/value.h"
#include "engine/expr/doc_stream.h"
#include "engine/storage/collection.h"

namespace nimbat::py {

// A pipeline run without the GIL (the wire server's connection threads): for a pipeline of
// streaming stages only, the stream pulled as its cursor's batches ask, with what the stream reads
// through (`keep`, which must outlive it) and what parks the find cursor under it between pulls;
// for any other, its results as BSON, computed whole (`held_bytes` of them).
struct NativeAggregateRun {
  std::shared_ptr<void> keep;
  engine::DocumentStreamPtr stream;  // none: the results are in `results`
  std::function<void()> park;
  std::deque<std::vector<uint8_t>> results;
  size_t held_bytes = 0;
};

// `stages` over `collection` (opened from `data` by the caller) as aggregate_engine runs them on
// the last commit: the leading $match stages, and a leading {$sort: {$natural: n}}, become the
// find the stages read, the rest run in the engine's executor under the memory limit and
// allowDiskUse; results computed whole are counted in `budget`, which the caller keeps until they
// are answered or kept, and its stages hold room of the server's pool (server_stage_pool) while
// they run. nullopt when the pipeline has a problem the engine finds before it runs, stores its
// results ($out, $merge), fails, is stopped, or the budget refuses its results: the caller leaves
// it to the dispatcher, which runs it again and answers it, unless the refusal is for the server
// as a whole (the budget's, or the pool's, then put in `pool_refusal`), which a rerun would only
// compete with. No GIL needed.
std::optional<NativeAggregateRun> run_aggregate_natively(
    const CollectionData& data, engine::Collection collection, std::vector<bson::Document> stages,
    uint64_t memory_limit_bytes, bool allow_disk_use, ResultBudget& budget,
    std::optional<engine::QueryError>& pool_refusal);

}  // namespace nimbat::py
