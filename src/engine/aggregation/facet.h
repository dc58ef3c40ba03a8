// Pipelines run inside a stage: $facet's facets, and the sub-pipelines of the join stages.
//
// A nested run passes the caller's resolver on and runs with no source, no memory limit and no
// disk use, so it never spills and never fails for memory, whatever the outer settings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bson/value.h"
#include "common/result.h"
#include "engine/aggregation/data_sources.h"
#include "engine/error/query_error.h"
#include "engine/expr/doc_stream.h"

namespace nimbat::engine {

// Runs `stages` over `docs` (taken over) and collects the result, stopping at the first error.
Result<std::vector<bson::Document>, QueryError> run_sub_pipeline(
    std::vector<bson::Document> docs, std::span<const bson::Document> stages,
    CollectionResolver* resolver);

// Drains `input` under the memory check named "$facet", then runs every facet over its own copy
// of the input: one output document with one array field per facet, in the stage document's order.
// Fails with InvalidStage "$facet requires document" or "$facet.{} must be an array", or with the
// first error of a facet.
Result<DocumentStreamPtr, QueryError> run_facet_stage(DocumentStreamPtr input,
                                                      const bson::Value& spec,
                                                      CollectionResolver* resolver,
                                                      std::optional<uint64_t> memory_limit);

// The document elements of an array of stages (other elements are skipped).
std::vector<bson::Document> stage_documents(const bson::Array& stages);

}  // namespace nimbat::engine
