// The stages that read other collections through the CollectionResolver: $lookup, $graphLookup
// and $unionWith. Each gets the stage's drained input and the run's options (the resolver, and
// the budget in which it counts its input, the documents it reads and those it builds, failing
// with MemoryLimitExceeded named after itself past it; memory_budget.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/aggregation/blocking_stages.h"
#include "engine/aggregation/data_sources.h"
#include "engine/aggregation/pipeline.h"

namespace nimbat::engine {

// The stage document is checked first ("$lookup requires document", then "$lookup.from required",
// "$lookup.localField required", "$lookup.foreignField required" or "$lookup.as required" as the
// form asks); without a resolver the stage fails with Other "$lookup requires a
// CollectionResolver".
Result<DocumentList, QueryError> run_lookup_stage(DocumentList docs, const bson::Value& spec,
                                                  const PipelineOptions& options);

// Checks "$graphLookup requires document", then "from required", "startWith required",
// "connectFromField required", "connectToField required" and "as required"; without a resolver
// fails with Other "$graphLookup requires a CollectionResolver".
Result<DocumentList, QueryError> run_graph_lookup_stage(DocumentList docs, const bson::Value& spec,
                                                        const PipelineOptions& options);

// Without a resolver fails with Other "$unionWith requires a CollectionResolver" (before the
// value is looked at); a value that is neither a string nor a document fails with InvalidStage
// "$unionWith requires string or document", a document without a string "coll" with MissingField
// "$unionWith.coll required".
Result<DocumentList, QueryError> run_union_with_stage(DocumentList docs, const bson::Value& spec,
                                                      const PipelineOptions& options);

// The identity under which the join stages compare values: the BSON encoding of the one-field
// document {"": value}. Values match only with the same kind and the same encoded contents (Int32
// 1, Int64 1 and 1.0 are three keys; documents match with their fields in the same order; arrays
// only equal arrays). A missing value, and one that cannot be encoded, give the empty key.
std::string lookup_join_key(const bson::Value* value);

// A copy of pipeline stages with the variables bound: every "$$name" becomes the variable's value
// and every "$$name.path" the value at that path inside it (Null when the path does not resolve
// or the value is not a document). A bound value is always read as the value it is: where a stage
// would take it for a field path or an operator (a string beginning with "$", a document with such
// strings or "$" keys), it is put in as {"$literal": value} in expressions and as {"$eq": value}
// at a field of a filter. References to other variables stay as they are.
std::vector<bson::Document> bind_let_variables(
    std::span<const bson::Document> stages,
    std::span<const std::pair<std::string, bson::Value>> variables);

}  // namespace nimbat::engine
