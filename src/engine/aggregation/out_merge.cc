#include "engine/aggregation/out_merge.h"

#include <string>
#include <utility>

#include "engine/aggregation/collection_sources.h"
#include "engine/collection/delete_path.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/update_path.h"
#include "engine/query/matcher.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"
#include "engine/values/document_paths.h"

namespace nimbat::engine {

namespace {

using bson::Document;
using bson::Value;

QueryError engine_failure(const EngineError& error) { return QueryError::other(error.to_string()); }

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

struct MergeSpec {
  std::string into;
  std::vector<std::string> on;
  std::string when_matched = "replace";
};

Result<MergeSpec, QueryError> parse_merge(const Value& argument) {
  const Document* d = argument.as_document();
  if (!d) return fail(QueryError::invalid_stage("$merge requires document"));
  const Value* into = d->get("into");
  if (!into) return fail(QueryError::missing_field("$merge.into required"));
  MergeSpec spec;
  auto name = name_in(*into, "coll");
  if (!name || name->empty()) {
    return fail(QueryError::missing_field("$merge target collection required"));
  }
  spec.into = std::move(*name);
  const Value* on = d->get("on");
  if (on && on->is<std::string>()) {
    spec.on.push_back(on->as<std::string>());
  } else if (on && on->is<bson::Array>()) {
    for (const Value& field : on->as<bson::Array>()) {
      if (field.is<std::string>()) spec.on.push_back(field.as<std::string>());
    }
  } else {
    spec.on.push_back("_id");
  }
  if (spec.on.empty()) {
    return fail(QueryError::invalid_stage("$merge.on must name at least one field"));
  }
  if (const Value* w = d->get("whenMatched"); w && w->is<std::string>()) {
    spec.when_matched = w->as<std::string>();
  }
  return spec;
}

// The filter that finds a result's counterpart: the result's own top-level fields named by
// "on". Every one must be there, or the filter would match documents unrelated to the result.
Result<Document, QueryError> match_filter(const Document& result, const MergeSpec& spec) {
  Document filter;
  for (const std::string& field : spec.on) {
    const Value* v = result.get(field);
    if (!v) {
      return fail(
          QueryError::other("$merge: a result document lacks the \"on\" field '" + field + "'"));
    }
    filter.append(field, *v);
  }
  return filter;
}

// The first stored document that `filter` matches, as the open transaction sees it (earlier
// results of the same merge included). A filter on `_id` alone can match only the row under that
// `_id`'s key text, which is read directly.
Result<std::optional<Document>, EngineError> find_counterpart(Collection& target,
                                                              const Document& filter) {
  if (filter.size() == 1 && filter.at(0).key == "_id") {
    const std::string key = id_value_to_key_string(filter.at(0).value);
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
                                 const Database& database) {
  if (!argument.is<std::string>() && !argument.is<Document>()) {
    return fail(QueryError::invalid_stage("$out requires string or document"));
  }
  std::optional<std::string> name = name_in(argument, "coll");
  if (!name && argument.is<Document>()) name = name_in(argument, "db");
  if (!name || name->empty()) {
    return fail(QueryError::missing_field("$out target collection required"));
  }
  Collection target = NB_TRY(open_stage_collection(database, *name));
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
                                   const Database& database) {
  const MergeSpec spec = NB_TRY(parse_merge(argument));
  Collection target = NB_TRY(open_stage_collection(database, spec.into));
  std::vector<Document> filters;
  filters.reserve(results.size());
  for (const Document& result : results) filters.push_back(NB_TRY(match_filter(result, spec)));

  // A refusal of the stage itself ends the transaction like an engine error does, and is then
  // reported as it is.
  std::optional<QueryError> refusal;
  auto merged = run_all_or_nothing(target, [&](Collection& c) -> Status<EngineError> {
    for (size_t i = 0; i < results.size(); ++i) {
      std::optional<Document> stored = NB_TRY(find_counterpart(c, filters[i]));
      if (!stored) {
        NB_TRY(insert_one_inner(c, results[i], false));
        continue;
      }
      if (spec.when_matched == "fail") {
        refusal = QueryError::other("$merge: document matched whenMatched=fail");
        return fail(EngineError::other(refusal->text()));
      }
      if (spec.when_matched == "keepExisting") continue;
      Document fields;
      for (const auto& field : results[i]) {
        if (field.key != "_id") fields.append(field.key, field.value);
      }
      if (fields.empty()) continue;
      UpdateRequest update;
      update.filter = filters[i];
      update.update = Document{{"$set", Value(std::move(fields))}};
      NB_TRY(update_one_inner(c, update));
    }
    return {};
  });
  if (refusal) return fail(std::move(*refusal));
  if (!merged) return fail(engine_failure(merged.error()));
  return {};
}

}  // namespace nimbat::engine
