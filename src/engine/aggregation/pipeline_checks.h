// Checks of a pipeline made before it runs, so that a malformed stage fails on an empty collection
// as on a full one.
//
// The stages evaluate their expressions, filters and accumulators document by document, and so
// meet an unknown operator only when a document reaches it: over an empty collection, or one whose
// documents take another branch, the pipeline would answer as if nothing were wrong. This walks
// every stage without evaluating anything (expression_problem, accumulator_problem, filter_error),
// including the pipelines of $facet, $lookup and $unionWith.
#pragma once

#include <optional>
#include <span>

#include "bson/value.h"
#include "engine/expr/expression.h"

namespace nimbat::engine {

// The first problem of `stages` in stage order: an unknown expression operator, accumulator or
// query operator (Invalid), or a value the stages would answer as Null ($meta "textScore" in an
// expression or a $sort, NotComputed). Stage names and their other arguments are left to the
// executor.
std::optional<ExpressionProblem> pipeline_problem(std::span<const bson::Document> stages);

}  // namespace nimbat::engine
