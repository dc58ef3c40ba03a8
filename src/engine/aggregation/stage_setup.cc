// Validation of the streaming stages: each value is checked and turned into its iterator's
// parameters once, before any document is read.
#include <algorithm>
#include <array>

#include "engine/aggregation/project_spec.h"
#include "engine/aggregation/stage_values.h"
#include "engine/aggregation/stream_stages.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Value;

// Each key here needs a branch in wrap_streaming_stage: a key added only to this list is reported
// as streaming by is_streaming_stage and then fails there as an unknown stage.
constexpr std::array<std::string_view, 11> STREAMING_STAGES = {
    "$match",  "$project",     "$addFields",   "$set",  "$unset", "$unwind",
    "$redact", "$replaceRoot", "$replaceWith", "$skip", "$limit",
};

// Accepts both spellings: a bare string is the path itself, a document carries it in "path" next
// to the options. A path that is absent and one that is not a string give the same missing-field
// error.
Result<UnwindOptions, QueryError> unwind_options(const Value& value) {
  UnwindOptions options;
  if (const auto* s = value.as_string()) {
    options.path = *s;
  } else if (const auto* d = value.as_document()) {
    const Value* path = d->get("path");
    if (!path || !path->is<std::string>()) {
      return fail(QueryError::missing_field("$unwind requires path"));
    }
    options.path = path->as<std::string>();
    // An option of the wrong kind is ignored, not rejected: preserveNullAndEmptyArrays given as
    // the number 1 leaves the default false.
    if (const Value* p = d->get("preserveNullAndEmptyArrays"); p && p->is<bool>()) {
      options.preserve_null_and_empty_arrays = p->as<bool>();
    }
    if (const Value* i = d->get("includeArrayIndex"); i && i->is<std::string>()) {
      options.include_array_index = i->as<std::string>();
    }
  } else {
    return fail(QueryError::invalid_stage("$unwind requires string or document"));
  }
  // Strips a single leading "$", so "$items" becomes "items", while "items" is accepted as it
  // stands. The empty test must come first, because front() on an empty string is undefined.
  if (!options.path.empty() && options.path.front() == '$') options.path.erase(0, 1);
  return options;
}

Result<std::vector<std::string>, QueryError> unset_paths(const Value& value) {
  if (const auto* s = value.as_string()) return std::vector<std::string>{*s};
  const auto* a = value.as_array();
  if (!a) return fail(QueryError::invalid_stage("$unset requires string or array"));
  std::vector<std::string> paths;
  // Elements that are not strings are passed over: ["a", 5, "b"] gives "a" and "b". An empty array
  // gives no paths, and the stage then leaves documents as they are.
  for (const auto& e : *a) {
    if (const auto* s = e.as_string()) paths.push_back(*s);
  }
  return paths;
}

}  // namespace

bool is_streaming_stage(std::string_view key) {
  return std::find(STREAMING_STAGES.begin(), STREAMING_STAGES.end(), key) != STREAMING_STAGES.end();
}

Result<DocumentStreamPtr, QueryError> wrap_streaming_stage(std::string_view key,
                                                           const bson::Value& value,
                                                           DocumentStreamPtr input) {
  if (key == "$match") {
    const auto* filter = value.as_document();
    if (!filter) return fail(QueryError::invalid_stage("$match requires document"));
    return match_stream(std::move(input), *filter);
  }
  if (key == "$project") {
    const auto* spec = value.as_document();
    if (!spec) return fail(QueryError::invalid_stage("$project requires document"));
    bool exclusion = false;
    for (const auto& f : *spec) {
      // A single excluding field makes the whole projection an exclusion. _id has no say in this,
      // so a spec that excludes _id and includes name still counts as an inclusion; its own
      // exclusion travels separately in id_excluded.
      exclusion |= f.key != "_id" && project_value_class(f.value) == ProjectClass::Exclude;
    }
    const Value* id = spec->get("_id");
    bool id_excluded = id && project_value_class(*id) == ProjectClass::Exclude;
    return project_stream(std::move(input), *spec, exclusion, id_excluded);
  }
  if (key == "$addFields" || key == "$set") {
    const auto* fields = value.as_document();
    if (!fields) return fail(QueryError::invalid_stage("$addFields requires document"));
    // The depth of each dotted name depends only on the spec, so it is tested here, where one bad
    // path fails the stage once instead of failing on every document.
    for (const auto& field : *fields) {
      if (path_nests_too_deep(field.key)) {
        return fail(QueryError::invalid_stage(too_deep_path_text("$addFields field path")));
      }
    }
    return add_fields_stream(std::move(input), *fields);
  }
  if (key == "$unset") return unset_stream(std::move(input), NB_TRY(unset_paths(value)));
  if (key == "$unwind") return unwind_stream(std::move(input), NB_TRY(unwind_options(value)));
  // A document with a newRoot field supplies that field as the expression; any other value, such
  // as "$profile", is the expression itself. Whether it yields a document is only known per input
  // document, so ReplaceRootStage tests that.
  if (key == "$replaceRoot" || key == "$replaceWith") {
    const auto* d = value.as_document();
    const Value* new_root = d ? d->get("newRoot") : nullptr;
    return replace_root_stream(std::move(input), new_root ? *new_root : value);
  }
  // The expression goes in unchecked; one that gives no valid verdict shows up as an error item
  // when a document is pulled.
  if (key == "$redact") return redact_stream(std::move(input), value);
  if (key == "$skip" || key == "$limit") {
    // Only the two integer kinds count as a number here, so a double such as 5.0 is refused.
    auto n = stage_count(value);
    if (!n) {
      return fail(QueryError::invalid_stage(std::string(key) + " requires number"));
    }
    // The count is read as unsigned: a negative count is larger than any stream.
    auto count = static_cast<uint64_t>(*n);
    // For example, -1 becomes 18446744073709551615: $skip then discards the whole input and $limit
    // lets all of it through.
    return key == "$skip" ? skip_stream(std::move(input), count)
                          : limit_stream(std::move(input), count);
  }
  return fail(QueryError::invalid_stage("Unknown stage: " + std::string(key)));
}

}  // namespace nimbat::engine
