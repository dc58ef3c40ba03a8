// Where each database's tables live in the one storage file.
//
// A database name owns its collections: the tables of database `db` are exactly those whose names
// begin with its prefix, so two database names never share a table and a database is dropped by
// dropping its prefix's tables. Table names:
//
//   "__db.{db}.{collection}"        the documents of collection {collection} of database {db}
//   "{table}.indexes_metadata"      the index catalogue, key tables ("{table}.idx_{index}",
//   "{table}.idx_{index}" ...       "{table}.pfx_{index}", "{table}.ftx_{index}") and stored
//   "{table}.options_metadata"      options of the collection whose documents are in {table}
//   "__oplog_.{db}.{collection}"    the oplog of namespace {db}.{collection}
//
// Database names are never empty and hold no "." and no NUL (database_name_fits_tables), so in
// both forms {db} ends at the first "." after the marker: a name can be read only one way.
//
// Files written by earlier builds have collection tables named by the collection name alone,
// which every database name of the file saw, and oplog tables "__oplog_{db}_{collection}", whose
// names can be read several ways ("__oplog_my_app_users" is the oplog of "my_app.users" and of
// "my.app_users"). The first open moves each collection table that exactly one database name
// wrote under that database (namespace_form.h); the others stay shared: SharedCollectionTables
// lists them, and every database name finds them under their own name until they are dropped.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nimbat::engine {

inline constexpr std::string_view DATABASE_TABLE_MARKER = "__db.";
inline constexpr std::string_view NAMESPACE_OPLOG_MARKER = "__oplog_.";

// Whether `db` can name a database: not empty, no "." and no NUL.
bool database_name_fits_tables(std::string_view db);
// The refusal of a name that cannot: "invalid database name: {}" with the name quoted.
std::string invalid_database_name_text(std::string_view db);

// "__db.{db}.": the beginning of every table of database `db`.
std::string database_table_prefix(std::string_view db);
// "__oplog_.{db}.{collection}" and its database's beginning "__oplog_.{db}.".
std::string namespace_oplog_table_name(std::string_view db, std::string_view collection);
std::string namespace_oplog_prefix(std::string_view db);

// (db, rest) of a table of a database ("__db.{db}.{rest}"), or of an oplog table
// ("__oplog_.{db}.{rest}"); none for any other name. Views into `table`.
std::optional<std::pair<std::string_view, std::string_view>> split_database_table(
    std::string_view table);
std::optional<std::pair<std::string_view, std::string_view>> split_namespace_oplog_table(
    std::string_view table);

// The ways the name of an earlier build's oplog table "__oplog_{db}_{collection}" reads with
// `collection` one of `collections` and `db` not empty, each as (db, collection) viewing `table`
// and `collections`; none for any other table. The cost grows with the name's length only.
using CollectionNameSet = std::unordered_set<std::string_view>;
std::vector<std::pair<std::string_view, std::string_view>> earlier_oplog_table_readings(
    std::string_view table, const CollectionNameSet& collections);

// The collection tables of an earlier build that every database name of the file sees. Made at
// open; a name only ever leaves (its table is dropped or renamed), since nothing makes such a
// table any more. Thread-safe.
class SharedCollectionTables {
 public:
  SharedCollectionTables() = default;
  explicit SharedCollectionTables(std::set<std::string, std::less<>> names);

  bool contains(std::string_view name) const;
  void forget(std::string_view name);
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> names_;  // guarded by mutex_
  // Whether names_ holds any: most files have none, and then no lookup takes the mutex.
  std::atomic<bool> any_{false};
};

}  // namespace nimbat::engine
