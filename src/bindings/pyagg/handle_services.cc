/*
 * Lets a pipeline read from and write to an engine database. Reads go through a resolver that
 * opens a collection by name and runs a find on it. Writes are chosen by the first key of a stage
 * document, which leads to the $out or the $merge path; both check their argument and open the
 * target first, then make their changes inside one run_all_or_nothing call. Engine failures are
 * turned into QueryError values carrying the engine's text, so callers handle one error type.
 */
#include "bindings/pyagg/handle_services.h"

#include <string>
#include <utility>

#include "engine/collection/delete_path.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/update_path.h"
#include "engine/planner/find.h"

namespace nimbat::py::agg {

namespace {

using bson::Document;
using bson::Value;
using engine::Collection;
using engine::EngineError;
using engine::QueryError;

class DatabaseResolver final : public engine::CollectionResolver {
 public:
  explicit DatabaseResolver(const engine::Database& database) : database_(database) {}

  Result<std::vector<Document>, QueryError> resolve(std::string_view name,
                                                    const Document* filter) override {
    // The collection is looked up by name on each call; the resolver keeps nothing between calls
    // but the database reference.
    auto collection = database_.collection(name);
    if (!collection) return fail(QueryError::other(collection.error().to_string()));
    // A null filter becomes an empty document, which matches every document of the collection.
    auto found = engine::find_matching_documents(*collection, filter ? *filter : Document{});
    if (!found) return fail(QueryError::other(found.error().to_string()));
    return std::move(*found);
  }

 private:
  const engine::Database& database_;
};

Result<Collection, QueryError> open_target(const engine::Database& database,
                                           const std::string& name) {
  auto target = database.collection(name);
  if (!target) return fail(QueryError::other(target.error().to_string()));
  return std::move(*target);
}

// A string, or the string field `key` of a document.
std::optional<std::string> name_in(const Value& value, std::string_view key) {
  if (const auto* text = value.as_string()) return *text;
  if (const auto* doc = value.as_document()) {
    if (const Value* field = doc->get(key); field && field->is<std::string>()) {
      return field->as<std::string>();
    }
  }
  // Reached for any other type, for a document without the key and for a key whose value is not a
  // string. An empty string is returned as found, so callers test for it themselves.
  return std::nullopt;
}

Status<QueryError> run_out(const Value& argument, const std::vector<Document>& results,
                           const engine::Database& database) {
  if (!argument.is<std::string>() && !argument.is<Document>()) {
    return fail(QueryError::invalid_stage("$out requires string or document"));
  }
  std::optional<std::string> name = name_in(argument, "coll");
  if (!name && argument.is<Document>()) name = name_in(argument, "db");
  if (!name || name->empty()) {
    return fail(QueryError::missing_field("$out target collection required"));
  }
  Collection target = NB_TRY(open_target(database, *name));
  // Emptying and refilling commit together: a failing insert leaves the old documents in place.
  auto replaced = engine::run_all_or_nothing(target, [&](Collection& c) -> Status<EngineError> {
    NB_TRY(engine::delete_many_inner(c, engine::DeleteRequest{}));
    // With no results the insert is left out, and the commit leaves the target empty.
    if (!results.empty()) NB_TRY(engine::insert_many(c, results, false));
    return {};
  });
  if (!replaced) return fail(QueryError::other(replaced.error().to_string()));
  return {};
}

// The checked form of a $merge argument: once parse_merge succeeds, `into` is not empty and `on`
// holds at least one field name.
struct MergeSpec {
  std::string into;
  std::vector<std::string> on;
  std::string when_matched = "replace";
};

Result<MergeSpec, QueryError> parse_merge(const Value& argument) {
  const Document* spec = argument.as_document();
  if (!spec) return fail(QueryError::invalid_stage("$merge requires document"));
  const Value* into = spec->get("into");
  if (!into) return fail(QueryError::missing_field("$merge.into required"));
  MergeSpec out;
  auto name = name_in(*into, "coll");
  if (!name || name->empty()) {
    return fail(QueryError::missing_field("$merge target collection required"));
  }
  out.into = std::move(*name);
  // A string gives one field, an array gives its string items, and an absent value or any other
  // type falls back to "_id". So ["a", 5] yields just "a", while [] and [5] yield nothing and are
  // refused below.
  const Value* on = spec->get("on");
  if (on && on->is<std::string>()) {
    out.on.push_back(on->as<std::string>());
  } else if (on && on->is<bson::Array>()) {
    for (const Value& field : on->as<bson::Array>()) {
      if (field.is<std::string>()) out.on.push_back(field.as<std::string>());
    }
  } else {
    out.on.push_back("_id");
  }
  // Without a field to match on, the filter would match an arbitrary stored document.
  if (out.on.empty()) {
    return fail(QueryError::invalid_stage("$merge.on must name at least one field"));
  }
  if (const Value* when = spec->get("whenMatched"); when && when->is<std::string>()) {
    out.when_matched = when->as<std::string>();
  }
  return out;
}

// The result's own top-level "on" fields; every one must be there.
Result<Document, QueryError> merge_filter(const Document& result, const MergeSpec& spec) {
  // With "on" fields a and b, the result {a: 1, b: 2, c: 3} gives the filter {a: 1, b: 2}, so a
  // stored document has to agree on both fields.
  Document filter;
  for (const std::string& field : spec.on) {
    const Value* value = result.get(field);
    if (!value) {
      return fail(
          QueryError::other("$merge: a result document lacks the \"on\" field '" + field + "'"));
    }
    filter.append(field, *value);
  }
  return filter;
}

Status<QueryError> run_merge(const Value& argument, const std::vector<Document>& results,
                             const engine::Database& database) {
  const MergeSpec spec = NB_TRY(parse_merge(argument));
  std::vector<Document> filters;
  filters.reserve(results.size());
  // All filters are built before the target is opened, so a result lacking a field ends the stage
  // with no transaction begun. filters[i] belongs to results[i].
  for (const Document& result : results) filters.push_back(NB_TRY(merge_filter(result, spec)));
  Collection target = NB_TRY(open_target(database, spec.into));

  // The callback can return just an EngineError, so the QueryError for whenMatched "fail" is kept
  // here and returned in its place after the rollback.
  std::optional<QueryError> refusal;
  auto merged = engine::run_all_or_nothing(target, [&](Collection& c) -> Status<EngineError> {
    for (size_t i = 0; i < results.size(); ++i) {
      // Seen through the open transaction, so earlier results of this merge count too.
      const engine::CollectionTableRef ref{c.table_name(), c.name(), c.backend()};
      std::optional<Document> stored = NB_TRY(engine::table_find_one(ref, filters[i]));
      if (!stored) {
        NB_TRY(engine::insert_one_inner(c, results[i], false));
        continue;
      }
      if (spec.when_matched == "fail") {
        refusal = QueryError::other("$merge: document matched whenMatched=fail");
        // Returning a failure, not merely recording the refusal, is what makes the transaction
        // undo the results merged before this one.
        return fail(EngineError::other(refusal->text()));
      }
      if (spec.when_matched == "keepExisting") continue;
      // Setting fields leaves stored fields that the result lacks untouched: {_id: 1, a: 5} merged
      // onto {_id: 1, a: 2, b: 3} gives {_id: 1, a: 5, b: 3}.
      Document fields;
      for (const auto& field : results[i]) {
        if (field.key != "_id") fields.append(field.key, field.value);
      }
      // A result holding nothing but `_id` has nothing to set, so the stored document stays as it
      // is.
      if (fields.empty()) continue;
      engine::UpdateRequest update;
      update.filter = filters[i];
      update.update = Document{{"$set", Value(std::move(fields))}};
      NB_TRY(engine::update_one_inner(c, update));
    }
    return {};
  });
  // Tested before `merged`, which has failed too in this case but carries the refusal only as
  // engine error text.
  if (refusal) return fail(std::move(*refusal));
  if (!merged) return fail(QueryError::other(merged.error().to_string()));
  return {};
}

}  // namespace

std::unique_ptr<engine::CollectionResolver> database_resolver(const engine::Database& database) {
  return std::make_unique<DatabaseResolver>(database);
}

bool is_write_stage(const bson::Document& stage) {
  // The emptiness test has to come first, since at(0) needs an element.
  return !stage.empty() && (stage.at(0).key == "$out" || stage.at(0).key == "$merge");
}

Status<QueryError> run_write_stage(const bson::Document& stage,
                                   const std::vector<bson::Document>& results,
                                   const engine::Database& database) {
  // Callers check is_write_stage first: the stage must not be empty, and any key other than "$out"
  // is run as a merge.
  const bson::Element& write = stage.at(0);
  return write.key == "$out" ? run_out(write.value, results, database)
                             : run_merge(write.value, results, database);
}

}  // namespace nimbat::py::agg
