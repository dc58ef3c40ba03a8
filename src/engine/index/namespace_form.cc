/*
 * Plans and commits the table renames that put an earlier collection under the one database that
 * wrote it, and reports the collections that stay shared. plan_namespaces changes nothing itself:
 * it gathers the writers of each collection from the oplog table names, then decides collection by
 * collection, so the first pass over the oplog names must be complete before the second starts.
 * The entry point plans once to see whether there is work, and again inside the backend's table
 * change, whose plan is the one that counts.
 */
#include "engine/index/namespace_form.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/catalogue.h"
#include "engine/oplog/oplog_trim.h"

namespace nimbat::engine {
namespace {

bool is_earlier_collection_table(const std::string& table) {
  return !table.starts_with("__") && !is_reserved_collection_name(table);
}

// The changes that bring `tables` to the current form, and the collection tables left shared.
struct NamespacePlan {
  std::vector<TableChange> changes;
  std::set<std::string, std::less<>> shared;
};

Result<NamespacePlan, BackendError> plan_namespaces(const TarnBackend& backend,
                                                    const std::vector<std::string>& tables) {
  NamespacePlan plan;
  const std::set<std::string_view> present(tables.begin(), tables.end());
  CollectionNameSet earlier;
  for (const std::string& table : tables) {
    if (is_earlier_collection_table(table)) earlier.insert(table);
  }
  std::map<std::string_view, std::set<std::string_view>> writers;
  for (const std::string& table : tables) {
    const auto readings = earlier_oplog_table_readings(table, earlier);
    // Recorded before the ambiguity test below, so that each possible writer counts. If
    // __oplog_a_b_c reads both as a with b_c and as a_b with c, then b_c gains the writer a and c
    // the writer a_b, though the oplog table itself is not renamed.
    for (const auto& [db, collection] : readings) writers[collection].insert(db);
    // A name with no reading stops here too, which keeps front() off an empty list.
    if (readings.size() != 1 || !database_name_fits_tables(readings.front().first)) continue;
    std::string renamed =
        namespace_oplog_table_name(readings.front().first, readings.front().second);
    if (!present.contains(renamed)) plan.changes.push_back(TableChange::rename(table, renamed));
  }
  for (std::string_view collection : earlier) {
    auto written = writers.find(collection);
    const bool one_writer = written != writers.end() && written->second.size() == 1 &&
                            database_name_fits_tables(*written->second.begin());
    const std::string prefix =
        one_writer ? database_table_prefix(*written->second.begin()) : std::string();
    // A table already standing under the new name also leaves the collection shared, so this
    // rename never lands on it. Without a single writer the prefix is empty, but the first test
    // then settles the condition.
    if (!one_writer || present.contains(prefix + std::string(collection))) {
      plan.shared.emplace(collection);
      continue;
    }
    plan.changes.push_back(
        TableChange::rename(std::string(collection), prefix + std::string(collection)));
    auto owned = catalogue_owned_tables(backend, collection);
    // The planning callback has to fail with a BackendError, so a backend cause is passed on as it
    // is and any other error is kept as its text.
    if (!owned) {
      const BackendError* cause = owned.error().backend();
      return fail(cause != nullptr ? *cause : BackendError::other(owned.error().to_string()));
    }
    for (const std::string& table : *owned) {
      if (present.contains(table))
        plan.changes.push_back(TableChange::rename(table, prefix + table));
    }
  }
  return plan;
}

}  // namespace

Result<std::shared_ptr<SharedCollectionTables>, EngineError> bring_namespaces_to_current_form(
    const Database& root) {
  const TarnBackend backend(root.storage());
  auto tables = backend.list_tables();
  if (!tables) return fail(EngineError(std::move(tables).error()));
  auto looked = plan_namespaces(backend, *tables);
  if (!looked) return fail(EngineError(std::move(looked).error()));
  if (looked->changes.empty()) {
    return std::make_shared<SharedCollectionTables>(std::move(looked->shared));
  }
  // Planned again under the writer slot, from the tables there are then.
  NamespacePlan plan;
  auto moved = backend.change_tables_planned(
      [&](const std::vector<std::string>& now) -> Result<std::vector<TableChange>, BackendError> {
        // Assigned to the outer variable because the shared set returned at the end must come from
        // the same plan as the committed changes. Returning plan.changes copies the list and
        // leaves the plan whole.
        plan = NB_TRY(plan_namespaces(backend, now));
        return plan.changes;
      },
      carry_oplog_trim_points);
  if (!moved) return fail(EngineError(std::move(moved).error()));
  return std::make_shared<SharedCollectionTables>(std::move(plan.shared));
}

}  // namespace nimbat::engine
