// Running a vector index plan: the documents whose vectors at the plan's field are nearest to the
// query vector the filter gives for that field.
#pragma once

#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/collection/collection.h"
#include "engine/error/error.h"
#include "engine/planner/query_plan.h"

namespace nimbat::engine {

// The filter's value for the plan's field is the query ({field: [numbers]}, or {field: {$near |
// $vector: [numbers], $k | $limit: n}}; numbers of any binary kind); without a usable query the
// whole filter is answered by a collection scan. Otherwise an in-memory vector index is built from
// the collection's documents with the plan's settings and searched (exactly when its indexing
// method is "flat"); the hits are returned in collection order, each one also tested against the
// rest of the filter (every entry but the vector field's). A query whose length is not the
// index's dimension finds nothing.
Result<std::vector<bson::Document>, EngineError> search_vector_index(const Collection& collection,
                                                                     const bson::Document& filter,
                                                                     const VectorIndexSearch& plan);

}  // namespace nimbat::engine
