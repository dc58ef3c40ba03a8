// Pipelines run inside a stage: $facet's facets, and the sub-pipelines of the join stages.
//
// A nested run passes the caller's resolver on, with no source, under the caller's memory limit,
// budget and allowDiskUse (pipeline.h): what it gathers counts with what the stage around it
// holds, so nesting cannot multiply the bound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bson/value.h"
#include "common/result.h"
#include "engine/aggregation/memory_budget.h"
#include "engine/aggregation/pipeline.h"
#include "engine/error/query_error.h"
#include "engine/expr/doc_stream.h"

namespace nimbat::engine {

// The settings of a run nested in a stage of a run with `outer`.
PipelineOptions nested_options(const PipelineOptions& outer);

// Runs `stages` over copies of `docs`, made one at a time as the run pulls them, with
// nested_options(outer), and collects the result, stopping at the first error; the collected
// documents count in `held` (the calling stage's).
Result<std::vector<bson::Document>, QueryError> run_sub_pipeline(
    std::span<const bson::Document> docs, std::span<const bson::Document> stages,
    const PipelineOptions& outer, HeldBytes& held);

// Drains `input` under the memory check named "$facet", then runs every facet over copies of the
// input: one output document with one array field per facet, in the stage document's order.
// Fails with InvalidStage "$facet requires document" or "$facet.{} must be an array", with the
// first error of a facet, or with MemoryLimitExceeded named "$facet" when the input and the
// facets' results pass the budget.
Result<DocumentStreamPtr, QueryError> run_facet_stage(DocumentStreamPtr input,
                                                      const bson::Value& spec,
                                                      const PipelineOptions& options);

// The document elements of an array of stages (other elements are skipped).
std::vector<bson::Document> stage_documents(const bson::Array& stages);

}  // namespace nimbat::engine
