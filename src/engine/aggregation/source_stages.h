// The first-stage-only stages that answer nearest-point and nearest-vector queries: $geoNear and
// $vectorSearch. The executor has already checked that they stand first.
#pragma once

#include "bson/value.h"
#include "common/result.h"
#include "engine/aggregation/pipeline.h"
#include "engine/expr/doc_stream.h"

namespace nimbat::engine {

// Fails with InvalidStage "$geoNear requires document" when the value is not a document.
Result<DocumentStreamPtr, QueryError> run_geo_near_stage(DocumentStreamPtr input,
                                                         const bson::Value& spec,
                                                         const PipelineOptions& options);

// Fails with InvalidStage "$vectorSearch requires document" when the value is not a document.
Result<DocumentStreamPtr, QueryError> run_vector_search_stage(DocumentStreamPtr input,
                                                              const bson::Value& spec,
                                                              const PipelineOptions& options);

}  // namespace nimbat::engine
