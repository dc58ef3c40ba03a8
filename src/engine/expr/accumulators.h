// Accumulators: one value computed over the member documents of a group or bucket.
//
// The definition is a document whose first field names the accumulator ("$sum", "$topN" ...)
// and holds its expression or options document. Member documents are read in input order.
#pragma once

#include <span>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"

namespace nimbat::engine {

// Accepted: $sum $avg $min $max $first $last $push $addToSet $count $mergeObjects $stdDevPop
// $stdDevSamp $firstN $lastN $top $bottom $topN $bottomN. Fails with InvalidOperator
// "Accumulator must be document", "Empty accumulator" or "Unknown accumulator: {}", with
// MissingField "n required" or "sortBy required", or with the error of an evaluated expression.
Result<bson::Value, QueryError> compute_accumulator(const bson::Value& spec,
                                                    std::span<const bson::Document> members);

}  // namespace nimbat::engine
