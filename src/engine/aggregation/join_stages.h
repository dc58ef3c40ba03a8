// The stages that read other collections through the CollectionResolver: $lookup, $graphLookup
// and $unionWith. Each gets the stage's drained input.
#pragma once

#include "bson/value.h"
#include "common/result.h"
#include "engine/aggregation/blocking_stages.h"
#include "engine/aggregation/data_sources.h"

namespace nimbat::engine {

// The specification is checked first ("$lookup requires document", then "$lookup.from required",
// "$lookup.localField required", "$lookup.foreignField required" or "$lookup.as required" as the
// form asks); without a resolver the stage fails with Other "$lookup requires a
// CollectionResolver".
Result<DocumentList, QueryError> run_lookup_stage(DocumentList docs, const bson::Value& spec,
                                                  CollectionResolver* resolver);

// Checks "$graphLookup requires document", then "from required", "startWith required",
// "connectFromField required", "connectToField required" and "as required"; without a resolver
// fails with Other "$graphLookup requires a CollectionResolver".
Result<DocumentList, QueryError> run_graph_lookup_stage(DocumentList docs, const bson::Value& spec,
                                                        CollectionResolver* resolver);

// Without a resolver fails with Other "$unionWith requires a CollectionResolver" (before the
// value is looked at).
Result<DocumentList, QueryError> run_union_with_stage(DocumentList docs, const bson::Value& spec,
                                                      CollectionResolver* resolver);

}  // namespace nimbat::engine
