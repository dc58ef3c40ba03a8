// TarnLocalDB: collection handles (one per name, cached), and creating, dropping, renaming and
// listing collections; dropping a whole database.
//
// The tables of a collection are its document table (Database::table_name_for: under its
// database's prefix, or a table an earlier build shared between database names), the tables that
// derive from it (engine::catalogue_owned_tables: the catalogue and the key tables of the indexes
// it lists, and its options) and its oplog table (oplog_table_name). Dropping or renaming a
// collection touches exactly these, found through its catalogue, never by a name pattern: another
// collection whose name merely starts with "{name}." is left alone. A database is dropped by its
// prefixes (namespaces.h), which no other database's tables begin with. Each drop or rename (with
// a rename's drop of its target) is planned from the tables there are and applied in one storage
// write transaction that holds the writer slot from the listing to the commit: a crash or an I/O
// failure leaves the collection wholly as it was or wholly changed, never documents whose index
// tables went elsewhere, and a collection another writer makes meanwhile is either seen whole or
// not touched. Any failure is raised. Names the engine keeps for its own tables are refused as
// collection names (NamespaceError) when a collection would be made or renamed to one, and are
// never listed or found as collections.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_validation.h"
#include "engine/error/error.h"
#include "engine/index/catalogue.h"
#include "engine/oplog/oplog_trim.h"

namespace nimbat::py {
namespace {

PyObject* runtime_error(std::string message) {
  raise(PyExc_RuntimeError, message);
  return nullptr;
}

PyObject* storage_error(const char* context, engine::BackendError error) {
  return runtime_error(std::string(context) + ": " +
                       engine::DatabaseError(std::move(error)).to_string());
}

using TableSet = std::set<std::string_view>;

// Whether `name` is a collection of `database`: its document table is listed and the name is not
// one the engine keeps for itself (such a table is a catalogue, a key table or an internal table,
// never to be dropped or moved as a collection).
bool is_collection(const engine::Database& database, const TableSet& tables,
                   std::string_view name) {
  return !engine::is_reserved_collection_name(name) &&
         tables.contains(database.table_name_for(name));
}

// The listed tables that derive from the collection whose documents are in `table`.
Result<std::vector<std::string>, engine::BackendError> owned_tables(
    const engine::TarnBackend& backend, std::string_view table, const TableSet& tables) {
  auto owned = engine::catalogue_owned_tables(backend, table);
  if (!owned) {
    const engine::BackendError* cause = owned.error().backend();
    return fail(cause != nullptr ? *cause : engine::BackendError::other(owned.error().to_string()));
  }
  std::erase_if(*owned, [&](const std::string& derived) { return !tables.contains(derived); });
  return std::move(*owned);
}

// The oplog tables of collection `name` in every database: a shared table's documents are every
// database name's, and so are the oplog tables those names keep of it.
std::vector<std::string> every_oplog_of(const TableSet& tables, std::string_view name) {
  std::vector<std::string> oplogs;
  for (std::string_view table : tables) {
    auto split = engine::split_namespace_oplog_table(table);
    if (split && split->second == name) oplogs.emplace_back(table);
  }
  return oplogs;
}

// Appends the changes that drop collection `name` of database `db_name` (`database`) with every
// table it owns.
Status<engine::BackendError> add_drop_changes(const engine::TarnBackend& backend,
                                              const engine::Database& database,
                                              std::string_view db_name, const TableSet& tables,
                                              std::string_view name,
                                              std::vector<engine::TableChange>& changes) {
  const std::string table = database.table_name_for(name);
  for (std::string& owned : NB_TRY(owned_tables(backend, table, tables))) {
    changes.push_back(engine::TableChange::drop(std::move(owned)));
  }
  changes.push_back(engine::TableChange::drop(table));
  std::vector<std::string> oplogs;
  if (database.is_shared_collection(name)) {
    oplogs = every_oplog_of(tables, name);
  } else if (std::string own = oplog_table_name(db_name, name); tables.contains(own)) {
    oplogs.push_back(std::move(own));
  }
  for (std::string& oplog : oplogs) changes.push_back(engine::TableChange::drop(std::move(oplog)));
  return {};
}

// A refusal found while planning: the plan fails with it and the caller raises its text.
struct PlanRefusal {
  std::optional<std::string> text;

  std::unexpected<engine::BackendError> operator()(std::string message) {
    text = std::move(message);
    return std::unexpected(engine::BackendError::other(*text));
  }
};

// Applies the planned table changes (carrying the trim points of renamed oplog tables), and has
// the client's cache of stored options follow the options tables that went or moved with them; a
// refusal or a failure is raised with `context`.
FallibleVoid apply_planned(const engine::TarnBackend& backend, const char* context,
                           const engine::TarnBackend::TablePlan& plan, PlanRefusal& refusal,
                           CollectionOptionsCache& options) {
  auto changing = lock_gil_safe(options.change_mutex());
  auto applied = without_gil(
      [&] { return backend.change_tables_planned(plan, engine::carry_oplog_trim_points); });
  if (applied) options.follow(*applied);
  // Let go before any Python runs: code it runs (a finaliser) may change options itself.
  changing.unlock();
  if (applied) return {};
  if (refusal.text) return raise(PyExc_RuntimeError, *refusal.text);
  storage_error(context, std::move(applied).error());
  return error_set();
}

// The value of keyword `name` in `kwargs` (borrowed; null when absent or without kwargs).
PyObject* keyword(PyObject* kwargs, const char* name) {
  return kwargs == nullptr ? nullptr : PyDict_GetItemString(kwargs, name);
}

// The options create_collection's keyword arguments give the collection: `validator`
// (validator_from_py), `validationLevel` and `validationAction`. Other keywords change nothing.
Fallible<ValidationChange> validation_change_of(PyObject* kwargs) {
  ValidationChange change;
  if (PyObject* validator = keyword(kwargs, "validator")) {
    change.validator = NB_TRY(validator_from_py(validator));
  }
  auto refused = NB_TRY(read_validation_words(keyword(kwargs, "validationLevel"),
                                              keyword(kwargs, "validationAction"), "", change));
  if (refused) {
    const bool wrong_type = refused->why == ValidationWordRefusal::Why::NOT_A_STRING;
    return raise(wrong_type ? PyExc_TypeError : PyExc_ValueError, refused->text);
  }
  return change;
}

void evict(DbData& db, std::string_view name) {
  auto lock = lock_gil_safe(db.cache_mutex);
  if (auto it = db.collection_cache.find(name); it != db.collection_cache.end()) {
    // The reference is released after the lock: freeing a handle must not run under it.
    PyRef released = std::move(it->second);
    db.collection_cache.erase(it);
    lock.unlock();
  }
}

DbData& db_data(PyObject* db) { return DbObject::of(db)->data; }

}  // namespace

PyObject* open_collection_with_oplog(PyObject* db, std::string_view name) {
  DbData& data = db_data(db);
  {
    auto lock = lock_gil_safe(data.cache_mutex);
    if (auto it = data.collection_cache.find(name); it != data.collection_cache.end()) {
      return it->second.new_ref();
    }
  }
  // Made without the cache lock held: making Python objects may run arbitrary code.
  PyTypeObject* type = tarn_local_collection_type();
  if (type == nullptr) return nullptr;
  PyRef made = PyRef::steal(new_instance<CollectionData>(
      type, data.name, std::string(name), data.database, data.listeners, data.txn_slot,
      std::make_shared<NodeIdCell>(), data.options));
  if (!made) return nullptr;
  auto lock = lock_gil_safe(data.cache_mutex);
  auto [it, inserted] = data.collection_cache.try_emplace(std::string(name), made);
  return it->second.new_ref();
}

PyObject* create_collection_body(PyObject* db, std::string_view name, PyObject* kwargs) {
  NB_TRY_PY(check_collection_name(name));
  const ValidationChange change = NB_TRY_PY(validation_change_of(kwargs));
  PyRef handle = PyRef::steal(open_collection_with_oplog(db, name));
  if (!handle) return nullptr;
  const CollectionData& coll = CollectionObject::of(handle.get())->data;
  // With its oplog table, which names the database that made it; the options given are stored by
  // the same commit.
  if (change.validator || change.level || change.action) {
    NB_TRY_PY(change_collection_validation(coll, change, /*make_collection=*/true, "create"));
  } else {
    NB_TRY_PY(make_collection_tables(coll));
  }
  return handle.release();
}

PyObject* drop_collection_body(PyObject* db, std::string_view name) {
  DbData& data = db_data(db);
  RouteGuard route = NB_TRY_PY(catalog_change_route(*data.txn_slot, "drop"));
  evict(data, name);
  const engine::TarnBackend backend(data.database->storage());
  PlanRefusal refuse;
  NB_TRY_PY(apply_planned(
      backend, "drop_collection",
      [&](const std::vector<std::string>& listed)
          -> Result<std::vector<engine::TableChange>, engine::BackendError> {
        const TableSet tables(listed.begin(), listed.end());
        if (!is_collection(*data.database, tables, name)) {
          return refuse("drop_collection: " +
                        engine::DatabaseError::collection_not_found(std::string(name)).to_string());
        }
        std::vector<engine::TableChange> changes;
        NB_CHECK(add_drop_changes(backend, *data.database, data.name, tables, name, changes));
        return changes;
      },
      refuse, *data.options));
  if (data.database->shared_tables()) data.database->shared_tables()->forget(name);
  end_change_streams(data.listeners, *data.database, data.name, name, nullptr);
  return none();
}

PyObject* rename_collection_body(PyObject* db, std::string_view from, PyObject* to_db,
                                 std::string_view to, bool drop_target) {
  DbData& source = db_data(db);
  DbData& target = db_data(to_db);
  NB_TRY_PY(check_collection_name(to));
  RouteGuard route = NB_TRY_PY(catalog_change_route(*source.txn_slot, "renameCollection"));
  if (from == to && source.name == target.name) {
    return runtime_error("rename_collection: cannot rename collection " + std::string(from) +
                         " onto itself");
  }
  const engine::Database& from_database = *source.database;
  const engine::Database& to_database = *target.database;
  const engine::TarnBackend backend(from_database.storage());
  PlanRefusal refuse;
  bool target_existed = false;
  NB_TRY_PY(apply_planned(
      backend, "rename_collection",
      [&](const std::vector<std::string>& listed)
          -> Result<std::vector<engine::TableChange>, engine::BackendError> {
        const TableSet tables(listed.begin(), listed.end());
        // The target is dropped by the same commit that moves the source in.
        std::vector<engine::TableChange> changes;
        target_existed = is_collection(to_database, tables, to);
        if (target_existed) {
          if (!drop_target)
            return refuse("target collection " + std::string(to) + " already exists");
          NB_CHECK(add_drop_changes(backend, to_database, target.name, tables, to, changes));
        }
        if (!is_collection(from_database, tables, from)) {
          return refuse("rename_collection: " +
                        engine::DatabaseError::collection_not_found(std::string(from)).to_string());
        }
        // Renamed, the collection is the target database's own, whatever table it had.
        const std::string from_table = from_database.table_name_for(from);
        const std::string to_table = *to_database.prefix() + std::string(to);
        // A table already under a new name that the target's drop does not remove (one left by
        // an older release) would have its rows mixed in: refuse instead.
        auto dropped = [&](std::string_view table) {
          return std::any_of(changes.begin(), changes.end(),
                             [&](const engine::TableChange& c) { return c.name == table; });
        };
        auto move = [&](const std::string& old_name,
                        std::string new_name) -> Status<engine::BackendError> {
          if (tables.contains(new_name) && !dropped(new_name)) {
            return refuse("rename_collection: table " + new_name + " already exists");
          }
          changes.push_back(engine::TableChange::rename(old_name, std::move(new_name)));
          return {};
        };
        NB_CHECK(move(from_table, to_table));
        // "{from_table}.rest" becomes "{to_table}.rest".
        for (const std::string& owned : NB_TRY(owned_tables(backend, from_table, tables))) {
          NB_CHECK(move(owned, to_table + owned.substr(from_table.size())));
        }
        const std::string from_oplog = oplog_table_name(source.name, from);
        if (tables.contains(from_oplog))
          NB_CHECK(move(from_oplog, oplog_table_name(target.name, to)));
        if (from_database.is_shared_collection(from)) {
          // What the other database names kept of a shared collection goes with it.
          for (std::string& oplog : every_oplog_of(tables, from)) {
            if (oplog != from_oplog) changes.push_back(engine::TableChange::drop(std::move(oplog)));
          }
        }
        return changes;
      },
      refuse, *source.options));
  for (const engine::Database* database : {&from_database, &to_database}) {
    if (database->shared_tables()) {
      database->shared_tables()->forget(database == &from_database ? from : to);
    }
  }
  if (target_existed) {
    end_change_streams(target.listeners, to_database, target.name, to, nullptr);
  }
  const std::string to_namespace = target.name + "." + std::string(to);
  end_change_streams(source.listeners, from_database, source.name, from, &to_namespace);
  evict(source, from);
  evict(target, to);
  return none();
}

PyObject* drop_database_body(PyObject* client, std::string_view name) {
  std::shared_ptr<engine::Database> database = NB_TRY_PY(database_named(client, name));
  ClientData& data = ClientObject::of(client)->data;
  RouteGuard route = NB_TRY_PY(catalog_change_route(*data.txn_slot, "dropDatabase"));
  // Its prefixes reach every table of the database, and no table of another: the shared tables
  // of an earlier build stay (only this database's oplog tables of them go).
  const std::string tables_prefix = engine::database_table_prefix(name);
  const std::string oplogs_prefix = engine::namespace_oplog_prefix(name);
  std::vector<std::string> collections;
  PlanRefusal refuse;
  NB_TRY_PY(apply_planned(
      engine::TarnBackend(database->storage()), "drop_database",
      [&](const std::vector<std::string>& listed)
          -> Result<std::vector<engine::TableChange>, engine::BackendError> {
        std::vector<engine::TableChange> changes;
        collections.clear();
        for (const std::string& table : listed) {
          if (table.starts_with(tables_prefix) || table.starts_with(oplogs_prefix)) {
            changes.push_back(engine::TableChange::drop(table));
          }
          auto split = engine::split_database_table(table);
          if (split && table.starts_with(tables_prefix) &&
              !engine::is_reserved_collection_name(split->second)) {
            collections.emplace_back(split->second);
          }
        }
        return changes;
      },
      refuse, *data.options));
  // The streams on its collections end as a drop of each ends them.
  const std::string db_name(name);
  for (const std::string& collection : collections) {
    end_change_streams(data.listeners, *database, db_name, collection, nullptr);
  }
  return none();
}

PyObject* list_collection_names_body(PyObject* db) {
  auto names = engine::collection_names(*db_data(db).database);
  if (!names) return runtime_error("list_collection_names: " + names.error().to_string());
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& name : *names) {
    PyRef text = PyRef::steal(new_str(name));
    if (!text || PyList_Append(list.get(), text.get()) != 0) return nullptr;
  }
  return list.release();
}

// ---- Python entry points ---------------------------------------------------------------------

PyObject* tarn_local_db_collection(PyObject* self, Args& args) {
  SharedBorrow borrow(DbObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_open_client(*DbObject::of(self)->data.txn_slot));
  std::string_view name = NB_TRY_PY(args.str(0));
  // No collection has the empty name; a handle of a reserved one touches no storage and fails at
  // its first call.
  if (name.empty()) NB_TRY_PY(check_collection_name(name));
  return open_collection_with_oplog(self, name);
}

PyObject* tarn_local_db_create_collection(PyObject* self, Args& args) {
  SharedBorrow borrow(DbObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_open_client(*DbObject::of(self)->data.txn_slot));
  std::string_view name = NB_TRY_PY(args.str(0));
  return create_collection_body(self, name, args.var_keywords());
}

PyObject* tarn_local_db_drop_collection(PyObject* self, Args& args) {
  SharedBorrow borrow(DbObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_open_client(*DbObject::of(self)->data.txn_slot));
  std::string_view name = NB_TRY_PY(args.str(0));
  return drop_collection_body(self, name);
}

PyObject* tarn_local_db_rename_collection(PyObject* self, Args& args) {
  SharedBorrow borrow(DbObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_open_client(*DbObject::of(self)->data.txn_slot));
  std::string_view from = NB_TRY_PY(args.str(0));
  std::string_view to = NB_TRY_PY(args.str(1));
  bool drop_target = NB_TRY_PY(args.boolean(2));
  return rename_collection_body(self, from, self, to, drop_target);
}

PyObject* tarn_local_db_list_collection_names(PyObject* self, Args&) {
  SharedBorrow borrow(DbObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_open_client(*DbObject::of(self)->data.txn_slot));
  return list_collection_names_body(self);
}

PyObject* tarn_local_db_get_name(PyObject* self, void*) {
  SharedBorrow borrow(DbObject::of(self)->borrow);
  if (!borrow) return nullptr;
  return new_str(db_data(self).name);
}

}  // namespace nimbat::py
