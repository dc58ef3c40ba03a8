// The plan executor: runs one QueryPlan against one collection and returns the matching documents
// in the order the plan produces them.
//
// The planned filter travels with the plan and is the residual filter: every document an index
// leads to is tested against the whole filter, so an index only narrows or orders the candidates.
// The covering scan is the one exception: it tests the document decoded from the index key (the
// planner chooses it only when every field the filter and the projection name is in the index,
// and the key decodes to the stored values with their kinds).
//
// Key tables ("{collection}.idx_{index}", "{collection}.pfx_{index}" for prefix indexes) are read
// by seeking the ranges of rows a condition can select, never by reading a whole table unless the
// plan needs every row. Orders: a collection scan gives `_id` key-text order, index scans give
// index key order, a union gives its branches' documents in branch order without repeats.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/planner/plan_streams.h"
#include "engine/planner/query_plan.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

Result<std::vector<bson::Document>, EngineError> execute_plan(Collection& collection,
                                                              const QueryPlan& plan,
                                                              const bson::Document& filter);

// Every document of the collection that matches, in `_id` key-text order.
Result<std::vector<bson::Document>, EngineError> scan_collection(const Collection& collection,
                                                                 const bson::Document& filter);

// The streaming form of a collection scan, an index range scan or an equality seek; nullopt for
// every other plan kind.
Result<std::unique_ptr<MatchStream>, EngineError> open_plan_stream(Collection& collection,
                                                                   const QueryPlan& plan,
                                                                   const bson::Document& filter);

// Drains a stream into a list, stopping after `limit` documents when one is given.
Result<std::vector<bson::Document>, EngineError> collect_matches(
    MatchStream& stream, std::optional<size_t> limit = std::nullopt);

// Drains a stream, counting its documents.
Result<uint64_t, EngineError> count_matches(MatchStream& stream);

}  // namespace nimbat::engine
