// The streaming stages: each wraps the stream below it (which it owns) and does its work on one
// document at a time as items are pulled, never holding more than the document in hand.
//
// Every wrapper passes error items from its input through unchanged and never ends the stream
// because of one; per-document failures become error items in the document's place, and the
// next pull goes on with the next input item. advance_by and nth behave exactly like repeated
// next calls (the stage's work runs for every discarded item).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "common/result.h"
#include "engine/error/query_error.h"
#include "engine/expr/doc_stream.h"

namespace nimbat::engine {

// The streaming stage keys, by exact name: $match $project $addFields $set $unset $unwind
// $replaceRoot $replaceWith $redact $skip $limit.
bool is_streaming_stage(std::string_view key);

// Validates a streaming stage's value and wraps `input` in its iterator. Nothing is read here;
// on failure (the stage's "... requires ..." error) `input` has been dropped.
Result<DocumentStreamPtr, QueryError> wrap_streaming_stage(std::string_view key,
                                                           const bson::Value& value,
                                                           DocumentStreamPtr input);

// The per-stage wrappers, for callers that hold already parsed parameters.
DocumentStreamPtr match_stream(DocumentStreamPtr input, const bson::Document& filter);
DocumentStreamPtr skip_stream(DocumentStreamPtr input, uint64_t n);
DocumentStreamPtr limit_stream(DocumentStreamPtr input, uint64_t n);
DocumentStreamPtr replace_root_stream(DocumentStreamPtr input, bson::Value new_root);
DocumentStreamPtr redact_stream(DocumentStreamPtr input, bson::Value expression);
DocumentStreamPtr unset_stream(DocumentStreamPtr input, std::vector<std::string> paths);
DocumentStreamPtr add_fields_stream(DocumentStreamPtr input, bson::Document fields);
DocumentStreamPtr project_stream(DocumentStreamPtr input, bson::Document spec, bool exclusion,
                                 bool id_excluded);

struct UnwindOptions {
  std::string path;  // without the leading "$"
  std::optional<std::string> include_array_index;
  bool preserve_null_and_empty_arrays = false;
};
DocumentStreamPtr unwind_stream(DocumentStreamPtr input, UnwindOptions options);

// $redact on one document: the kept or rebuilt document, nullopt when it is pruned, or the error
// that ends the redaction.
Result<std::optional<bson::Document>, QueryError> apply_redact(bson::Document doc,
                                                               const bson::Value& expression);

}  // namespace nimbat::engine
