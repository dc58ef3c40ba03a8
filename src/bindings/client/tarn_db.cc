// TarnLocalDB: collection handles (one per name, cached), and creating, dropping, renaming and
// listing collections.
//
// The tables of a collection are its document table (the database's prefix followed by the
// name), its catalogue "{name}.indexes_metadata", the key tables of its indexes
// "{name}.idx_{index}", "{name}.pfx_{index}" and "{name}.ftx_{index}" (index names never hold a
// "."), and its oplog table "__oplog_{db}_{name}". Dropping or renaming a collection touches
// exactly these, never another collection whose name merely starts with "{name}.".
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "engine/error/error.h"

namespace nimbat::py {
namespace {

// The part of a derived table's name after "{collection}.", when `table` is one of the
// collection's own catalogue or key tables.
std::optional<std::string_view> own_table_suffix(std::string_view table,
                                                 std::string_view collection) {
  if (table.size() <= collection.size() + 1 || !table.starts_with(collection) ||
      table[collection.size()] != '.') {
    return std::nullopt;
  }
  std::string_view rest = table.substr(collection.size() + 1);
  if (rest == "indexes_metadata") return rest;
  for (std::string_view kind : {"idx_", "pfx_", "ftx_"}) {
    if (rest.starts_with(kind) && rest.size() > kind.size() &&
        rest.find('.') == std::string_view::npos) {
      return rest;
    }
  }
  return std::nullopt;
}

PyObject* runtime_error(std::string message) {
  raise(PyExc_RuntimeError, message);
  return nullptr;
}

PyObject* storage_error(const char* context, engine::BackendError error) {
  return runtime_error(std::string(context) + ": " +
                       engine::DatabaseError(std::move(error)).to_string());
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
  if (std::find(tables->begin(), tables->end(), table) == tables->end()) {
    return runtime_error(
        "drop_collection: " +
        engine::DatabaseError::collection_not_found(std::string(name)).to_string());
  }
  std::vector<std::string> doomed;
  for (const std::string& listed : *tables) {
    if (own_table_suffix(listed, name)) doomed.push_back(listed);
  }
  // The document table goes last, so a failure part-way leaves the collection itself in place.
  for (const std::string& derived : doomed) (void)backend.drop_table(derived);
  if (auto dropped = backend.drop_table(table); !dropped) {
    return storage_error("drop_collection", std::move(dropped).error());
  }
  (void)backend.drop_table(oplog_table_name(data.name, name));
  return none();
}

PyObject* rename_collection_body(PyObject* db, std::string_view from, std::string_view to,
                                 bool drop_target) {
  DbData& data = db_data(db);
  if (from == to) {
    return runtime_error("rename_collection: cannot rename collection " + std::string(from) +
                         " onto itself");
  }
  auto names = data.database->collection_names();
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
  if (!listed(source)) {
    return runtime_error(
        "rename_collection: " +
        engine::DatabaseError::collection_not_found(std::string(from)).to_string());
  }
  bump_table_epoch();
  if (auto renamed = backend.rename_table(source, target); !renamed) {
    return storage_error("rename_collection", std::move(renamed).error());
  }
  for (const std::string& table : *tables) {
    if (auto suffix = own_table_suffix(table, from)) {
      (void)backend.rename_table(table, std::string(to) + "." + std::string(*suffix));
    }
  }
  const std::string old_oplog = oplog_table_name(data.name, from);
  if (listed(old_oplog)) (void)backend.rename_table(old_oplog, oplog_table_name(data.name, to));
  evict(data, from);
  evict(data, to);
  return none();
}

PyObject* list_collection_names_body(PyObject* db) {
  auto names = db_data(db).database->collection_names();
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
