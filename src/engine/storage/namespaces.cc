/*
 * Builds and parses the table names that tie a collection or an oplog to its database, and keeps
 * the set of collection names shared by all databases. The builders write marker, database name
 * and a dot, and split_after undoes that by cutting at the first dot after the marker. This round
 * trip needs a name that database_name_fits_tables accepts, which the builders do not check.
 * Earlier oplog names have no unique cut, so they are matched against known collections instead.
 */
#include "engine/storage/namespaces.h"

#include "bson/debug.h"

namespace nimbat::engine {
namespace {

// (db, rest) of "{marker}{db}.{rest}" with a fitting db.
std::optional<std::pair<std::string_view, std::string_view>> split_after(std::string_view table,
                                                                         std::string_view marker) {
  if (!table.starts_with(marker)) return std::nullopt;
  const std::string_view rest = table.substr(marker.size());
  // Later dots belong to the rest: "__db.shop.a.b" splits into "shop" and "a.b". The rest may be
  // empty, as in "__db.shop.".
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::pair(rest.substr(0, dot), rest.substr(dot + 1));
}

}  // namespace

bool database_name_fits_tables(std::string_view db) {
  // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the view
  // would stop before it and hold just the dot.
  return !db.empty() && db.find_first_of(std::string_view(".\0", 2)) == std::string_view::npos;
}

std::string invalid_database_name_text(std::string_view db) {
  return "invalid database name: " + bson::quote_text(db);
}

std::string database_table_prefix(std::string_view db) {
  std::string prefix(DATABASE_TABLE_MARKER);
  prefix.append(db);
  prefix.push_back('.');
  return prefix;
}

std::string namespace_oplog_prefix(std::string_view db) {
  std::string prefix(NAMESPACE_OPLOG_MARKER);
  prefix.append(db);
  prefix.push_back('.');
  return prefix;
}

std::string namespace_oplog_table_name(std::string_view db, std::string_view collection) {
  std::string name = namespace_oplog_prefix(db);
  name.append(collection);
  return name;
}

std::optional<std::pair<std::string_view, std::string_view>> split_database_table(
    std::string_view table) {
  return split_after(table, DATABASE_TABLE_MARKER);
}

std::optional<std::pair<std::string_view, std::string_view>> split_namespace_oplog_table(
    std::string_view table) {
  return split_after(table, NAMESPACE_OPLOG_MARKER);
}

std::vector<std::pair<std::string_view, std::string_view>> earlier_oplog_table_readings(
    std::string_view table, const CollectionNameSet& collections) {
  constexpr std::string_view marker = "__oplog_";
  std::vector<std::pair<std::string_view, std::string_view>> readings;
  // The current marker also begins with "__oplog_", so its tables pass the first test and have to
  // be excluded by the second.
  if (!table.starts_with(marker) || table.starts_with(NAMESPACE_OPLOG_MARKER)) return readings;
  const std::string_view rest = table.substr(marker.size());
  // Each "_" after the first byte may end the database name.
  for (size_t at = rest.find('_', 1); at != std::string_view::npos; at = rest.find('_', at + 1)) {
    // For "my_app_users" the cuts are at 2 and 6. With "app_users" and "users" both known, the
    // readings are ("my", "app_users") and ("my_app", "users").
    auto found = collections.find(rest.substr(at + 1));
    if (found != collections.end()) readings.emplace_back(rest.substr(0, at), *found);
  }
  return readings;
}

SharedCollectionTables::SharedCollectionTables(std::set<std::string, std::less<>> names)
    : names_(std::move(names)), any_(!names_.empty()) {}

bool SharedCollectionTables::contains(std::string_view name) const {
  // The acquire load pairs with the release store in forget. Names are never added after
  // construction, so false is final; true may be outdated, which is why the set is still searched
  // under the mutex.
  if (!any_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mutex_);
  return names_.contains(name);
}

void SharedCollectionTables::forget(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = names_.find(name); it != names_.end()) names_.erase(it);
  // Stored while the mutex is held, so that concurrent calls update the flag in the same order as
  // the set.
  any_.store(!names_.empty(), std::memory_order_release);
}

std::vector<std::string> SharedCollectionTables::names() const {
  if (!any_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mutex_);
  return {names_.begin(), names_.end()};
}

}  // namespace nimbat::engine
