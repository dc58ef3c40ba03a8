// What the pipeline driver needs of an engine Database when it runs with a collection handle: a
// CollectionResolver over that database for the join stages, and the write stages $out and $merge
// that store the collected results there (internal to pyagg/).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/aggregation/data_sources.h"
#include "engine/collection/collection.h"
#include "engine/query/query_error.h"

namespace nimbat::py::agg {

// Reads the collections of `database` (borrowed for the resolver's life) through planned finds.
std::unique_ptr<engine::CollectionResolver> database_resolver(const engine::Database& database);

// Whether a stage document is a write stage ("$out" or "$merge" as its first key).
bool is_write_stage(const bson::Document& stage);

// Runs a write stage over the collected results, as one all-or-nothing transaction on the target:
// $out replaces the target's documents by the results; $merge inserts each result that matches
// no stored document on its "on" fields (default "_id") and otherwise keeps the stored one
// (whenMatched "keepExisting"), fails ("fail") or sets the result's fields on it (`_id` never
// rewritten). A result lacking one of the "on" fields fails the stage before anything is written.
Status<engine::QueryError> run_write_stage(const bson::Document& stage,
                                           const std::vector<bson::Document>& results,
                                           const engine::Database& database);

}  // namespace nimbat::py::agg
