// The write stages $out and $merge. The executor refuses them; the callers that run whole
// pipelines split a trailing one off (split_output_stage), collect the results of the rest and
// then write them with run_out_stage or run_merge_stage into a collection of the same database.
//
// Each write stage is one all-or-nothing transaction on the target: it commits whole or leaves the
// target exactly as it was. The target is opened without an oplog, so the writes leave no oplog
// records and raise no change events; its indexes are kept up to date. Every document a stage
// writes is held to the target's stored validator, with its level, as an insert (or, for a
// document $merge rewrites, an update) is, unless `bypass_validation`: a document that breaks it
// fails the stage with an Engine QueryError carrying EngineError Validation.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"
#include "engine/storage/collection.h"

namespace nimbat::engine {

struct SplitPipeline {
  std::vector<bson::Document> stages;    // everything before the write stage
  std::optional<bson::Document> output;  // the trailing $out or $merge stage
};

// Only the last stage is looked at: when it is a non-empty document whose first key is "$out"
// or "$merge" it is split off; a write stage elsewhere stays among the stages, where the executor
// refuses it.
SplitPipeline split_output_stage(std::span<const bson::Document> stages);

// Replaces the target's documents with copies of `results`, in order; its indexes stay. The
// target is a string, or a document's string "coll" in the database its string "db" names (the
// aggregating database without one). Errors: InvalidStage "$out requires string or document" and
// for a "db" that is no database name, MissingField "$out target collection required", Other with
// the database or engine error's text (a duplicate `_id` among the results, for one).
Status<QueryError> run_out_stage(const bson::Value& argument,
                                 const std::vector<bson::Document>& results,
                                 const Database& database, bool bypass_validation = false);

// Writes each result into the target ("into": a string or a document's string "coll", in the
// database its string "db" names, as for $out), matched
// on the "on" fields (a string or a non-empty array of strings; default "_id") by equality with
// the result's top-level fields of those names. A match becomes, by "whenMatched":
//   "merge" (default)    the stored document with the result's top-level fields set on it;
//   "replace"            the result, under the stored `_id`;
//   "keepExisting"       left alone;
//   "fail"               fails the stage;
//   a pipeline           the stored document run through the pipeline ($addFields, $set,
//                        $project, $unset, $replaceRoot, $replaceWith only), with "$$new" bound to
//                        the result and the "let" variables evaluated against it.
// The stored `_id` is never rewritten. A result that matches nothing is, by "whenNotMatched",
// inserted ("insert", default), dropped ("discard") or fails the stage ("fail").
//
// Everything is checked before anything is written: an unknown option or option value, an "on"
// of another kind, "let" without a pipeline, or a result lacking one of the "on" fields fails the
// stage (InvalidStage, or Other for the result). A failure while writing leaves the target as it
// was.
Status<QueryError> run_merge_stage(const bson::Value& argument,
                                   const std::vector<bson::Document>& results,
                                   const Database& database, bool bypass_validation = false);

}  // namespace nimbat::engine
