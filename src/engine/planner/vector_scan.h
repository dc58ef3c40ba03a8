// Running a vector index plan: the documents whose vectors at the plan's field are nearest to the
// query vector the filter gives for that field.
#pragma once

#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/index/vector_index.h"
#include "engine/planner/query_plan.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

// The filter's value for the plan's field is the query ({field: [numbers]}, or {field: {$near |
// $vector: [numbers], $k | $limit: n}}; numbers of any binary kind); without a usable query the
// whole filter is answered by a collection scan. Otherwise an in-memory vector index is built from
// the collection's documents with the plan's settings and searched (exactly when its indexing
// method is "flat"); the hits are returned in collection order, each one also tested against the
// rest of the filter (every entry but the vector field's). A query whose length is not the
// index's dimension finds nothing. The index is kept, per collection table, field and settings,
// for as long as the table's contents stay the same (its content fingerprint): later searches of
// an unchanged collection read none of its documents but their hits. Exact searches never build
// a graph. Inside a buffered transaction, whose own writes no snapshot holds, nothing is cached.
Result<std::vector<bson::Document>, EngineError> search_vector_index(const Collection& collection,
                                                                     const bson::Document& filter,
                                                                     const VectorIndexSearch& plan);

// The process-wide cache behind search_vector_index.
VectorIndexCache& vector_index_cache();

}  // namespace nimbat::engine
