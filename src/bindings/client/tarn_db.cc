// TarnLocalDB: collection handles (one per name, cached), and creating, dropping, renaming and
// listing collections.
//
// The tables of a collection are its document table (the database's prefix followed by the
// name), the tables its catalogue makes its own (the catalogue "{name}.indexes_metadata" and the
// key tables of the indexes it lists, engine::catalogue_owned_tables), and its oplog table
// "__oplog_{db}_{name}". Dropping or renaming a collection touches exactly these, found through
// its catalogue, never by a name pattern: another collection whose name merely starts with
// "{name}." is left alone. Names the engine keeps for its own tables are refused as collection
// names (NamespaceError) when a collection would be made or renamed to one.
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

// Whether `name` is a collection of the database's listing. A name the engine reserves can still
// be a collection made before such names were refused, or another collection's catalogue or key
// table, which is not a collection at all and must not be dropped or moved as one.
Result<bool, engine::DatabaseError> listed_collection(const DbData& data, std::string_view name) {
  std::vector<std::string> names = NB_TRY(engine::collection_names(*data.database));
  return std::find(names.begin(), names.end(), name) != names.end();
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

PyObject* create_collection_body(PyObject* db, std::string_view name, PyObject* kwargs) {
  NB_TRY_PY(check_collection_name(name));
  PyRef handle = PyRef::steal(open_collection_with_oplog(db, name));
  if (!handle) return nullptr;
  // Any failure to make the table is left to the first operation that needs it.
  (void)db_data(db).database->collection(name);
  if (kwargs != nullptr) {
    PyRef key = PyRef::steal(new_str("validator"));
    if (!key) return nullptr;
    PyObject* given = PyDict_GetItemWithError(kwargs, key.get());
    if (given == nullptr && PyErr_Occurred()) return nullptr;
    if (given != nullptr) {
      PyRef schema = PyRef::borrow(given);
      if (PyDict_Check(given)) {
        PyRef wrapper_key = PyRef::steal(new_str("$jsonSchema"));
        if (!wrapper_key) return nullptr;
        PyObject* inner = PyDict_GetItemWithError(given, wrapper_key.get());
        if (inner == nullptr && PyErr_Occurred()) return nullptr;
        if (inner != nullptr) schema = PyRef::borrow(inner);
      }
      CollectionData& coll = CollectionObject::of(handle.get())->data;
      coll.validator = schema.get() == Py_None ? PyRef() : std::move(schema);
    }
  }
  return handle.release();
}

PyObject* drop_collection_body(PyObject* db, std::string_view name) {
  DbData& data = db_data(db);
  evict(data, name);
  bump_table_epoch();
  engine::TarnBackend backend(data.database->storage());
  auto tables = backend.list_tables();
  if (!tables) return storage_error("drop_collection", std::move(tables).error());
  const std::string table = data.database->table_name_for(name);
  bool found = std::find(tables->begin(), tables->end(), table) != tables->end();
  if (found && engine::is_reserved_collection_name(name)) {
    auto listed = listed_collection(data, name);
    if (!listed) return runtime_error("drop_collection: " + listed.error().to_string());
    found = *listed;
  }
  if (!found) {
    return runtime_error(
        "drop_collection: " +
        engine::DatabaseError::collection_not_found(std::string(name)).to_string());
  }
  auto doomed = owned_tables(backend, name, *tables);
  if (!doomed) return engine_error("drop_collection", std::move(doomed).error());
  // The document table goes last, so a failure part-way leaves the collection itself in place.
  for (const std::string& derived : *doomed) (void)backend.drop_table(derived);
  if (auto dropped = backend.drop_table(table); !dropped) {
    return storage_error("drop_collection", std::move(dropped).error());
  }
  (void)backend.drop_table(oplog_table_name(data.name, name));
  return none();
}

PyObject* rename_collection_body(PyObject* db, std::string_view from, std::string_view to,
                                 bool drop_target) {
  DbData& data = db_data(db);
  NB_TRY_PY(check_collection_name(to));
  if (from == to) {
    return runtime_error("rename_collection: cannot rename collection " + std::string(from) +
                         " onto itself");
  }
  auto names = engine::collection_names(*data.database);
  if (!names) return runtime_error("list_collection_names: " + names.error().to_string());
  if (std::find(names->begin(), names->end(), to) != names->end()) {
    if (!drop_target) {
      return runtime_error("target collection " + std::string(to) + " already exists");
    }
    PyRef dropped = PyRef::steal(drop_collection_body(db, to));
    if (!dropped) return nullptr;
  }
  const std::string source = data.database->table_name_for(from);
  const std::string target = data.database->table_name_for(to);
  engine::TarnBackend backend(data.database->storage());
  auto tables = backend.list_tables();
  if (!tables) return storage_error("rename_collection", std::move(tables).error());
  auto listed = [&](std::string_view t) {
    return std::find(tables->begin(), tables->end(), t) != tables->end();
  };
  bool found = listed(source);
  if (found && engine::is_reserved_collection_name(from)) {
    found = std::find(names->begin(), names->end(), from) != names->end();
  }
  if (!found) {
    return runtime_error(
        "rename_collection: " +
        engine::DatabaseError::collection_not_found(std::string(from)).to_string());
  }
  auto moved = owned_tables(backend, from, *tables);
  if (!moved) return engine_error("rename_collection", std::move(moved).error());
  // "{from}.rest" becomes "{to}.rest". A table already under a new name (a collection of that
  // name made before such names were refused) would have its rows mixed in: refuse instead.
  auto renamed_to = [&](const std::string& table) {
    return std::string(to) + table.substr(from.size());
  };
  for (const std::string& table : *moved) {
    if (listed(renamed_to(table))) {
      return runtime_error("rename_collection: table " + renamed_to(table) + " already exists");
    }
  }
  bump_table_epoch();
  if (auto renamed = backend.rename_table(source, target); !renamed) {
    return storage_error("rename_collection", std::move(renamed).error());
  }
  for (const std::string& table : *moved) (void)backend.rename_table(table, renamed_to(table));
  const std::string old_oplog = oplog_table_name(data.name, from);
  if (listed(old_oplog)) (void)backend.rename_table(old_oplog, oplog_table_name(data.name, to));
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
  std::string_view name = NB_TRY_PY(args.str(0));
  return open_collection_with_oplog(self, name);
}

PyObject* tarn_local_db_create_collection(PyObject* self, Args& args) {
  SharedBorrow borrow(DbObject::of(self)->borrow);
  if (!borrow) return nullptr;
  std::string_view name = NB_TRY_PY(args.str(0));
  return create_collection_body(self, name, args.var_keywords());
}

PyObject* tarn_local_db_drop_collection(PyObject* self, Args& args) {
  SharedBorrow borrow(DbObject::of(self)->borrow);
  if (!borrow) return nullptr;
  std::string_view name = NB_TRY_PY(args.str(0));
  return drop_collection_body(self, name);
}

PyObject* tarn_local_db_rename_collection(PyObject* self, Args& args) {
  SharedBorrow borrow(DbObject::of(self)->borrow);
  if (!borrow) return nullptr;
  std::string_view from = NB_TRY_PY(args.str(0));
  std::string_view to = NB_TRY_PY(args.str(1));
  bool drop_target = NB_TRY_PY(args.boolean(2));
  return rename_collection_body(self, from, to, drop_target);
}

PyObject* tarn_local_db_list_collection_names(PyObject* self, Args&) {
  SharedBorrow borrow(DbObject::of(self)->borrow);
  if (!borrow) return nullptr;
  return list_collection_names_body(self);
}

PyObject* tarn_local_db_get_name(PyObject* self, void*) {
  SharedBorrow borrow(DbObject::of(self)->borrow);
  if (!borrow) return nullptr;
  return new_str(db_data(self).name);
}

}  // namespace nimbat::py
