// TarnLocalDB: collection handles (one per name, cached), and creating, dropping, renaming and
// listing collections.
//
// The tables of a collection are its document table (the database's prefix followed by the
// name), the tables its catalogue makes its own (the catalogue "{name}.indexes_metadata" and the
// key tables of the indexes it lists, engine::catalogue_owned_tables), and its oplog table
// "__oplog_{db}_{name}". Dropping or renaming a collection touches exactly these, found through
// its catalogue, never by a name pattern: another collection whose name merely starts with
// "{name}." is left alone. All of a drop's or a rename's table changes (with a rename's drop of
// its target) commit in one storage write transaction: a crash or an I/O failure leaves the
// collection wholly as it was or wholly changed, never documents whose index tables went
// elsewhere, and any failure is raised. Names the engine keeps for its own tables are refused as
// collection names (NamespaceError) when a collection would be made or renamed to one, and are
// never listed or found as collections.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "engine/error/error.h"
#include "engine/index/catalogue.h"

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

PyObject* engine_error(const char* context, engine::EngineError error) {
  return runtime_error(std::string(context) + ": " +
                       engine::DatabaseError(std::move(error)).to_string());
}

// The tables of `tables` that the catalogue of collection `name` makes its own.
Result<std::vector<std::string>, engine::EngineError> owned_tables(
    const engine::TarnBackend& backend, std::string_view name,
    const std::vector<std::string>& tables) {
  std::vector<std::string> owned = NB_TRY(engine::catalogue_owned_tables(backend, name));
  std::erase_if(owned, [&](const std::string& table) {
    return std::find(tables.begin(), tables.end(), table) == tables.end();
  });
  return owned;
}

bool listed(const std::vector<std::string>& tables, std::string_view table) {
  return std::find(tables.begin(), tables.end(), table) != tables.end();
}

// Whether `name` is a collection: its document table is listed and the name is not one the
// engine keeps for itself (such a table is a catalogue, a key table or an internal table, never
// to be dropped or moved as a collection).
bool is_collection(const DbData& data, const std::vector<std::string>& tables,
                   std::string_view name) {
  return !engine::is_reserved_collection_name(name) &&
         listed(tables, data.database->table_name_for(name));
}

// The collections among `tables`, as views of its names.
CollectionNames collections_among(const DbData& data, const std::vector<std::string>& tables) {
  const std::optional<std::string>& prefix = data.database->prefix();
  CollectionNames names;
  for (const std::string& table : tables) {
    std::string_view name = table;
    if (prefix) {
      if (!name.starts_with(*prefix)) continue;
      name.remove_prefix(prefix->size());
    }
    if (!engine::is_reserved_collection_name(name)) names.insert(name);
  }
  return names;
}

// The changes that drop collection `name` with every table it owns, appended to `changes`.
Status<engine::EngineError> add_drop_changes(const DbData& data, const engine::TarnBackend& backend,
                                             const std::vector<std::string>& tables,
                                             std::string_view name,
                                             std::vector<engine::TableChange>& changes) {
  for (std::string& owned : NB_TRY(owned_tables(backend, name, tables))) {
    changes.push_back(engine::TableChange::drop(std::move(owned)));
  }
  changes.push_back(engine::TableChange::drop(data.database->table_name_for(name)));
  // The collection's documents are gone for every database name, and so are the oplog tables of
  // the other names that wrote it: left behind, they would list those databases again once the
  // name is reused. A table whose name also reads as another collection's oplog stays.
  const std::string own_oplog = oplog_table_name(data.name, name);
  const CollectionNames collections = collections_among(data, tables);
  for (const std::string& table : tables) {
    auto readings = oplog_table_readings(table, collections);
    const bool only_this = readings.size() == 1 && readings.front().second == name;
    if (table == own_oplog || only_this) changes.push_back(engine::TableChange::drop(table));
  }
  return {};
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
  PyRef made = PyRef::steal(
      new_instance<CollectionData>(type, data.name, std::string(name), data.database,
                                   data.listeners, data.txn_slot, std::make_shared<NodeIdCell>()));
  if (!made) return nullptr;
  auto lock = lock_gil_safe(data.cache_mutex);
  auto [it, inserted] = data.collection_cache.try_emplace(std::string(name), made);
  return it->second.new_ref();
}

namespace {

// The route of a drop or a rename. Neither is a step of a transaction: the tables go at once and
// an abort could not bring them back, so inside one it is refused (as createIndex is); outside, it
// waits for another thread's transaction to end rather than take the tables from under the writes
// that transaction has buffered.
Fallible<RouteGuard> catalog_route(DbData& data, const char* command) {
  RouteGuard route = NB_TRY(RouteGuard::enter(*data.txn_slot, Access::WRITE));
  if (route.transaction() != nullptr) {
    return raise(PyExc_RuntimeError,
                 std::string(command) + " not supported during multi-document transaction");
  }
  return route;
}

}  // namespace

namespace {

// The schema the `validator` keyword of create_collection asks for ($jsonSchema unwrapped): none
// when it is absent, an empty reference for None (no validator); a validator that would check
// something else than it says is refused.
Fallible<std::optional<PyRef>> validator_argument(PyObject* kwargs) {
  if (kwargs == nullptr) return std::nullopt;
  PyRef key = NB_TRY(checked(new_str("validator")));
  PyObject* given = PyDict_GetItemWithError(kwargs, key.get());
  if (given == nullptr && PyErr_Occurred()) return error_set();
  if (given == nullptr) return std::nullopt;
  if (given == Py_None) return PyRef();
  PyRef schema = PyRef::borrow(given);
  if (PyDict_Check(given)) {
    PyRef wrapper_key = NB_TRY(checked(new_str("$jsonSchema")));
    PyObject* inner = PyDict_GetItemWithError(given, wrapper_key.get());
    if (inner == nullptr && PyErr_Occurred()) return error_set();
    if (inner != nullptr && PyDict_GET_SIZE(given) != 1) {
      return raise(PyExc_ValueError,
                   "a validator may hold only $jsonSchema: query expressions beside it would not "
                   "be checked");
    }
    if (inner != nullptr) schema = PyRef::borrow(inner);
  }
  NB_CHECK(check_validator_schema(schema.get()));
  return schema;
}

}  // namespace

PyObject* create_collection_body(PyObject* db, std::string_view name, PyObject* kwargs) {
  NB_TRY_PY(check_collection_name(name));
  std::optional<PyRef> schema = NB_TRY_PY(validator_argument(kwargs));
  PyRef handle = PyRef::steal(open_collection_with_oplog(db, name));
  if (!handle) return nullptr;
  // With its oplog table, which names the database that made it.
  NB_TRY_PY(make_collection_tables(CollectionObject::of(handle.get())->data));
  if (schema) CollectionObject::of(handle.get())->data.validator = std::move(*schema);
  return handle.release();
}

PyObject* drop_collection_body(PyObject* db, std::string_view name) {
  DbData& data = db_data(db);
  RouteGuard route = NB_TRY_PY(catalog_route(data, "drop"));
  evict(data, name);
  engine::TarnBackend backend(data.database->storage());
  auto tables = backend.list_tables();
  if (!tables) return storage_error("drop_collection", std::move(tables).error());
  if (!is_collection(data, *tables, name)) {
    return runtime_error(
        "drop_collection: " +
        engine::DatabaseError::collection_not_found(std::string(name)).to_string());
  }
  std::vector<engine::TableChange> changes;
  if (auto added = add_drop_changes(data, backend, *tables, name, changes); !added) {
    return engine_error("drop_collection", std::move(added).error());
  }
  if (auto dropped = backend.change_tables(changes); !dropped) {
    return storage_error("drop_collection", std::move(dropped).error());
  }
  return none();
}

PyObject* drop_collection_log_body(PyObject* db, std::string_view name) {
  DbData& data = db_data(db);
  RouteGuard route = NB_TRY_PY(catalog_route(data, "dropDatabase"));
  engine::TarnBackend backend(data.database->storage());
  const engine::TableChange change = engine::TableChange::drop(oplog_table_name(data.name, name));
  if (auto dropped = backend.change_tables({&change, 1}); !dropped) {
    return storage_error("drop_collection_log", std::move(dropped).error());
  }
  return none();
}

PyObject* rename_collection_body(PyObject* db, std::string_view from, std::string_view to,
                                 bool drop_target) {
  DbData& data = db_data(db);
  NB_TRY_PY(check_collection_name(to));
  RouteGuard route = NB_TRY_PY(catalog_route(data, "renameCollection"));
  if (from == to) {
    return runtime_error("rename_collection: cannot rename collection " + std::string(from) +
                         " onto itself");
  }
  auto names = engine::collection_names(*data.database);
  if (!names) return runtime_error("list_collection_names: " + names.error().to_string());
  const bool target_exists = listed(*names, to);
  if (target_exists && !drop_target) {
    return runtime_error("target collection " + std::string(to) + " already exists");
  }
  engine::TarnBackend backend(data.database->storage());
  auto tables = backend.list_tables();
  if (!tables) return storage_error("rename_collection", std::move(tables).error());
  // The target is dropped by the same commit that moves the source in.
  std::vector<engine::TableChange> changes;
  if (target_exists) {
    if (auto added = add_drop_changes(data, backend, *tables, to, changes); !added) {
      return engine_error("drop_collection", std::move(added).error());
    }
  }
  if (!is_collection(data, *tables, from)) {
    return runtime_error(
        "rename_collection: " +
        engine::DatabaseError::collection_not_found(std::string(from)).to_string());
  }
  auto moved = owned_tables(backend, from, *tables);
  if (!moved) return engine_error("rename_collection", std::move(moved).error());
  // A table already under a new name that the target's drop does not remove (one left by an
  // older release) would have its rows mixed in: refuse instead.
  auto dropped = [&](std::string_view table) {
    return std::any_of(changes.begin(), changes.end(),
                       [&](const engine::TableChange& change) { return change.name == table; });
  };
  std::vector<engine::TableChange> renames;
  renames.push_back(engine::TableChange::rename(data.database->table_name_for(from),
                                                data.database->table_name_for(to)));
  // "{from}.rest" becomes "{to}.rest".
  for (const std::string& table : *moved) {
    std::string renamed = std::string(to) + table.substr(from.size());
    if (listed(*tables, renamed) && !dropped(renamed)) {
      return runtime_error("rename_collection: table " + renamed + " already exists");
    }
    renames.push_back(engine::TableChange::rename(table, std::move(renamed)));
  }
  const std::string old_oplog = oplog_table_name(data.name, from);
  if (listed(*tables, old_oplog)) {
    renames.push_back(engine::TableChange::rename(old_oplog, oplog_table_name(data.name, to)));
  }
  changes.insert(changes.end(), std::make_move_iterator(renames.begin()),
                 std::make_move_iterator(renames.end()));
  if (auto renamed = backend.change_tables(changes); !renamed) {
    return storage_error("rename_collection", std::move(renamed).error());
  }
  evict(data, from);
  evict(data, to);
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
  return rename_collection_body(self, from, to, drop_target);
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
