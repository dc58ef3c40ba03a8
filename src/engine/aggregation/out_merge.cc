#include "engine/aggregation/out_merge.h"

#include <string>
#include <utility>

#include "engine/aggregation/collection_sources.h"
#include "engine/aggregation/join_stages.h"
#include "engine/aggregation/pipeline.h"
#include "engine/collection/delete_path.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/schema_validation.h"
#include "engine/expr/expression.h"
#include "engine/query/matcher.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

// A document the target's validator refuses keeps its kind, so that it is answered as any refused
// write is.
QueryError engine_failure(const EngineError& error) {
  if (error.kind() == EngineError::Kind::Validation) return QueryError(error);
  return QueryError::other(error.to_string());
}

// What the stage's writes are held to: the target's stored validator with its level, unless the
// caller bypasses document validation; none when no validator applies.
Result<std::optional<CollectionOptions>, QueryError> stage_validation(const Collection& target,
                                                                      bool bypass_validation) {
  if (bypass_validation) return std::nullopt;
  auto options = load_collection_options(target.backend(), target.table_name());
  if (!options) return fail(QueryError(std::move(options).error()));
  if (!options->validator || options->level == ValidationLevel::Off) return std::nullopt;
  return std::optional(std::move(*options));
}

// Refuses `written`, which the stage would store in place of `stored` (null: as a new document),
// when it breaks the validator. A new document is checked with the `_id` it will be stored with.
Status<EngineError> check_written(const std::optional<CollectionOptions>& validation,
                                  const Document* stored, const Document& written) {
  if (!validation) return {};
  std::optional<Document> with_id;
  if (!written.contains("_id")) {
    with_id = written;
    ensure_document_id(*with_id);
  }
  if (auto violation = check_document_version(*validation, stored, with_id ? *with_id : written)) {
    return fail(EngineError::validation(violation->to_string()));
  }
  return {};
}

// A string, or the string field `key` of a document.
std::optional<std::string> name_in(const Value& v, std::string_view key) {
  if (const auto* s = v.as_string()) return *s;
  if (const auto* d = v.as_document()) {
    if (const Value* field = d->get(key); field && field->is<std::string>()) {
      return field->as<std::string>();
    }
  }
  return std::nullopt;
}

// The database of a stage's target: the one its document's "db" names, else the aggregating one.
Result<Database, QueryError> target_database(const Value& target, const Database& database,
                                             std::string_view stage) {
  const Document* d = target.as_document();
  const Value* db = d != nullptr ? d->get("db") : nullptr;
  if (db == nullptr) return database;
  const std::string* name = db->as_string();
  if (name == nullptr || !database_name_fits_tables(*name)) {
    return fail(QueryError::invalid_stage(std::string(stage) + " target database must be a valid "
                                                               "database name"));
  }
  return database.of_name(*name);
}

enum class WhenMatched { Replace, KeepExisting, Merge, Fail, Pipeline };
enum class WhenNotMatched { Insert, Discard, Fail };

struct MergeSpec {
  std::string into;
  const Value* into_target = nullptr;  // the "into" value, naming the database too
  std::vector<std::string> on;
  WhenMatched when_matched = WhenMatched::Merge;
  std::vector<Document> pipeline;  // the whenMatched pipeline
  const Document* let = nullptr;   // its variables, evaluated against each result
  WhenNotMatched when_not_matched = WhenNotMatched::Insert;
};

// The stages an update pipeline may hold: each turns one document into one document.
bool is_update_stage(std::string_view key) {
  return key == "$addFields" || key == "$set" || key == "$project" || key == "$unset" ||
         key == "$replaceRoot" || key == "$replaceWith";
}

Result<std::vector<std::string>, QueryError> parse_on(const Value* on) {
  std::vector<std::string> fields;
  if (!on) {
    fields.push_back("_id");
  } else if (on->is<std::string>()) {
    fields.push_back(on->as<std::string>());
  } else if (const auto* array = on->as_array()) {
    for (const Value& field : *array) {
      if (!field.is<std::string>()) {
        return fail(QueryError::invalid_stage("$merge.on must be a string or an array of strings"));
      }
      fields.push_back(field.as<std::string>());
    }
  } else {
    return fail(QueryError::invalid_stage("$merge.on must be a string or an array of strings"));
  }
  if (fields.empty()) {
    return fail(QueryError::invalid_stage("$merge.on must name at least one field"));
  }
  return fields;
}

Status<QueryError> parse_when_matched(const Value& value, MergeSpec& spec) {
  if (const auto* stages = value.as_array()) {
    for (const Value& stage : *stages) {
      const Document* d = stage.as_document();
      if (!d || d->empty() || !is_update_stage(d->at(0).key)) {
        return fail(QueryError::invalid_stage(
            "$merge.whenMatched pipeline may only hold $addFields, $set, $project, $unset, "
            "$replaceRoot and $replaceWith stages"));
      }
      spec.pipeline.push_back(*d);
    }
    spec.when_matched = WhenMatched::Pipeline;
    return {};
  }
  const std::string* word = value.as_string();
  if (word && *word == "replace") {
    spec.when_matched = WhenMatched::Replace;
  } else if (word && *word == "keepExisting") {
    spec.when_matched = WhenMatched::KeepExisting;
  } else if (word && *word == "merge") {
    spec.when_matched = WhenMatched::Merge;
  } else if (word && *word == "fail") {
    spec.when_matched = WhenMatched::Fail;
  } else {
    return fail(QueryError::invalid_stage(
        "$merge.whenMatched must be \"replace\", \"keepExisting\", \"merge\", \"fail\" or a "
        "pipeline"));
  }
  return {};
}

Status<QueryError> parse_when_not_matched(const Value& value, MergeSpec& spec) {
  const std::string* word = value.as_string();
  if (word && *word == "insert") {
    spec.when_not_matched = WhenNotMatched::Insert;
  } else if (word && *word == "discard") {
    spec.when_not_matched = WhenNotMatched::Discard;
  } else if (word && *word == "fail") {
    spec.when_not_matched = WhenNotMatched::Fail;
  } else {
    return fail(QueryError::invalid_stage(
        "$merge.whenNotMatched must be \"insert\", \"discard\" or \"fail\""));
  }
  return {};
}

// Every option is read before anything is written: one the stage cannot honour is refused, never
// replaced by a behaviour the caller did not ask for.
Result<MergeSpec, QueryError> parse_merge(const Value& argument) {
  const Document* d = argument.as_document();
  if (!d) return fail(QueryError::invalid_stage("$merge requires document"));
  for (const auto& field : *d) {
    if (field.key != "into" && field.key != "on" && field.key != "let" &&
        field.key != "whenMatched" && field.key != "whenNotMatched") {
      return fail(QueryError::invalid_stage("$merge has no option '" + field.key + "'"));
    }
  }
  const Value* into = d->get("into");
  if (!into) return fail(QueryError::missing_field("$merge.into required"));
  MergeSpec spec;
  auto name = name_in(*into, "coll");
  if (!name || name->empty()) {
    return fail(QueryError::missing_field("$merge target collection required"));
  }
  spec.into = std::move(*name);
  spec.into_target = into;
  spec.on = NB_TRY(parse_on(d->get("on")));
  if (const Value* w = d->get("whenMatched")) NB_CHECK(parse_when_matched(*w, spec));
  if (const Value* w = d->get("whenNotMatched")) NB_CHECK(parse_when_not_matched(*w, spec));
  if (const Value* let = d->get("let")) {
    if (spec.when_matched != WhenMatched::Pipeline) {
      return fail(
          QueryError::invalid_stage("$merge.let can only be used with a whenMatched pipeline"));
    }
    spec.let = let->as_document();
    if (!spec.let) return fail(QueryError::invalid_stage("$merge.let must be a document"));
  }
  return spec;
}

// The whenMatched pipeline run over the stored document, with "$$new" (unless "let" names it
// otherwise) bound to the result and the "let" variables evaluated against the result.
Result<Document, QueryError> run_update_pipeline(const MergeSpec& spec, const Document& stored,
                                                 const Document& result) {
  std::vector<std::pair<std::string, Value>> variables;
  bool new_bound = false;
  if (spec.let) {
    for (const auto& entry : *spec.let) {
      variables.emplace_back(entry.key, NB_TRY(eval_expression(entry.value, result)));
      new_bound = new_bound || entry.key == "new";
    }
  }
  if (!new_bound) variables.emplace_back("new", Value(result));
  const std::vector<Document> stages = bind_let_variables(spec.pipeline, variables);
  std::vector<Document> input;
  input.push_back(stored);
  auto stream = NB_TRY(execute_pipeline(vec_stream(std::move(input)), stages));
  auto out = NB_TRY(collect_document_stream(std::move(stream)));
  if (out.size() != 1) {
    return fail(QueryError::other("$merge: the whenMatched pipeline must give one document"));
  }
  return std::move(out.front());
}

// What a matched document becomes. The stored `_id` stays in every mode: a result's own `_id`
// (which differs when "on" names other fields) is never written over it.
Result<Document, QueryError> merged_document(const MergeSpec& spec, const Document& stored,
                                             const Document& result) {
  const Value* id = stored.get("_id");
  Document out;
  switch (spec.when_matched) {
    case WhenMatched::Replace:
      if (id) out.append("_id", *id);
      for (const auto& field : result) {
        if (field.key != "_id") out.append(field.key, field.value);
      }
      return out;
    case WhenMatched::Merge:
      out = stored;
      for (const auto& field : result) {
        if (field.key != "_id") out.set(field.key, field.value);
      }
      return out;
    case WhenMatched::Pipeline: {
      Document updated = NB_TRY(run_update_pipeline(spec, stored, result));
      if (!id) return updated;
      if (updated.contains("_id")) {
        updated.set("_id", *id);
        return updated;
      }
      out.append("_id", *id);
      for (auto& field : updated) out.append(field.key, std::move(field.value));
      return out;
    }
    case WhenMatched::KeepExisting:
    case WhenMatched::Fail:
      break;
  }
  return stored;
}

// The filter that finds a result's counterpart: the result's own top-level fields named by
// "on", each as an equality, so a value that looks like operators or a pattern is still only a
// value. Every one must be there, or the filter would match documents unrelated to the result.
Result<Document, QueryError> match_filter(const Document& result, const MergeSpec& spec) {
  Document filter;
  for (const std::string& field : spec.on) {
    const Value* v = result.get(field);
    if (!v) {
      return fail(
          QueryError::other("$merge: a result document lacks the \"on\" field '" + field + "'"));
    }
    filter.append(field, Value(Document{{"$eq", *v}}));
  }
  return filter;
}

// The first stored document that `filter` matches, as the open transaction sees it (earlier
// results of the same merge included). A filter on `_id` alone can match only the row under that
// `_id`'s key text, which is read directly.
Result<std::optional<Document>, EngineError> find_counterpart(Collection& target,
                                                              const Document& filter) {
  if (filter.size() == 1 && filter.at(0).key == "_id") {
    const std::string key = id_value_to_key_string(filter.at(0).value.as<Document>().at(0).value);
    auto row = target.backend().get_visible(target.table_name(), as_bytes(key));
    if (!row) return fail(EngineError(std::move(row).error()));
    if (!*row) return std::nullopt;
    Document stored = NB_TRY(document_from_bytes(**row));
    auto matched = matches_filter(stored, filter);
    if (!matched) return fail(EngineError::query(std::move(matched).error()));
    if (!*matched) return std::nullopt;
    return std::optional<Document>(std::move(stored));
  }
  const CollectionTableRef ref{target.table_name(), target.name(), target.backend()};
  return table_find_one(ref, filter);
}

// Puts `updated` in place of `stored`, under the same `_id` and so the same row, with its index
// rows moved. Written whole, so its fields stand in the order the mode gave them and a field name
// with a dot is a name, not a path.
Status<EngineError> rewrite_document(Collection& target, const Document& stored, Document updated) {
  const Value* id = stored.get("_id");
  if (!id) return fail(EngineError::missing_id());
  DeleteRequest remove;
  remove.filter = Document{{"_id", Value(Document{{"$eq", *id}})}};
  if (!NB_TRY(delete_one_inner(target, remove))) {
    return fail(EngineError::other("$merge: the matched document is gone"));
  }
  NB_TRY(insert_one_inner(target, std::move(updated), false));
  return {};
}

}  // namespace

SplitPipeline split_output_stage(std::span<const Document> stages) {
  SplitPipeline split;
  split.stages.assign(stages.begin(), stages.end());
  if (!split.stages.empty()) {
    const Document& last = split.stages.back();
    if (!last.empty() && (last.at(0).key == "$out" || last.at(0).key == "$merge")) {
      split.output = std::move(split.stages.back());
      split.stages.pop_back();
    }
  }
  return split;
}

Status<QueryError> run_out_stage(const Value& argument, const std::vector<Document>& results,
                                 const Database& database, bool bypass_validation) {
  if (!argument.is<std::string>() && !argument.is<Document>()) {
    return fail(QueryError::invalid_stage("$out requires string or document"));
  }
  std::optional<std::string> name = name_in(argument, "coll");
  if (!name || name->empty()) {
    return fail(QueryError::missing_field("$out target collection required"));
  }
  const Database target_db = NB_TRY(target_database(argument, database, "$out"));
  Collection target = NB_TRY(open_stage_collection(target_db, *name));
  // Every result is checked before the old documents go.
  const std::optional<CollectionOptions> validation =
      NB_TRY(stage_validation(target, bypass_validation));
  for (const Document& result : results) {
    if (auto refused = check_written(validation, nullptr, result); !refused) {
      return fail(engine_failure(refused.error()));
    }
  }
  // Emptying and refilling commit together: a failing insert leaves the old documents in place.
  auto replaced = run_all_or_nothing(target, [&](Collection& c) -> Status<EngineError> {
    NB_TRY(delete_many_inner(c, DeleteRequest{}));
    if (!results.empty()) NB_TRY(insert_many(c, results, false));
    return {};
  });
  if (!replaced) return fail(engine_failure(replaced.error()));
  return {};
}

Status<QueryError> run_merge_stage(const Value& argument, const std::vector<Document>& results,
                                   const Database& database, bool bypass_validation) {
  const MergeSpec spec = NB_TRY(parse_merge(argument));
  const Database target_db = NB_TRY(target_database(*spec.into_target, database, "$merge"));
  Collection target = NB_TRY(open_stage_collection(target_db, spec.into));
  const std::optional<CollectionOptions> validation =
      NB_TRY(stage_validation(target, bypass_validation));
  std::vector<Document> filters;
  filters.reserve(results.size());
  for (const Document& result : results) filters.push_back(NB_TRY(match_filter(result, spec)));

  // A refusal of the stage itself ends the transaction like an engine error does, and is then
  // reported as it is.
  std::optional<QueryError> refusal;
  auto refuse = [&](QueryError error) {
    refusal = std::move(error);
    return fail(EngineError::other(refusal->text()));
  };
  auto merged = run_all_or_nothing(target, [&](Collection& c) -> Status<EngineError> {
    for (size_t i = 0; i < results.size(); ++i) {
      std::optional<Document> stored = NB_TRY(find_counterpart(c, filters[i]));
      if (!stored) {
        if (spec.when_not_matched == WhenNotMatched::Discard) continue;
        if (spec.when_not_matched == WhenNotMatched::Fail) {
          return refuse(QueryError::other(
              "$merge: a result document matched no document and whenNotMatched is \"fail\""));
        }
        NB_CHECK(check_written(validation, nullptr, results[i]));
        NB_TRY(insert_one_inner(c, results[i], false));
        continue;
      }
      if (spec.when_matched == WhenMatched::Fail) {
        return refuse(QueryError::other("$merge: document matched whenMatched=fail"));
      }
      if (spec.when_matched == WhenMatched::KeepExisting) continue;
      auto updated = merged_document(spec, *stored, results[i]);
      if (!updated) return refuse(std::move(updated.error()));
      if (*updated == *stored) continue;
      NB_CHECK(check_written(validation, &*stored, *updated));
      NB_CHECK(rewrite_document(c, *stored, std::move(*updated)));
    }
    return {};
  });
  if (refusal) return fail(std::move(*refusal));
  if (!merged) return fail(engine_failure(merged.error()));
  return {};
}

}  // namespace nimbat::engine
