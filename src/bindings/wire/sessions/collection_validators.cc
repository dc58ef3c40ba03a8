#include "bindings/wire/sessions/collection_validators.h"

#include <map>
#include <string>
#include <utility>

#include "bindings/client/client_objects.h"

namespace nimbat::py {
namespace {

// The validators of one open file, by the table of the collection's documents; a None entry
// records that the collection has none (set off by collMod), which a handle made earlier must
// take too.
struct DatabaseValidators {
  std::weak_ptr<tarn::Database> storage;
  std::map<std::string, PyRef, std::less<>> by_collection;
};

// By storage address. An entry whose file is closed is dropped when met (a later file may reuse
// the address).
std::map<const tarn::Database*, DatabaseValidators>& table() {
  static auto* validators = new std::map<const tarn::Database*, DatabaseValidators>();
  return *validators;
}

// The validators of `database`'s file, made when `create` and absent; null when absent otherwise.
DatabaseValidators* validators_of(const std::shared_ptr<engine::Database>& database, bool create) {
  auto& all = table();
  const std::shared_ptr<tarn::Database>& storage = database->storage();
  auto it = all.find(storage.get());
  if (it != all.end() && it->second.storage.expired()) {
    all.erase(it);
    it = all.end();
  }
  if (it == all.end()) {
    if (!create) return nullptr;
    it = all.emplace(storage.get(), DatabaseValidators{storage, {}}).first;
  }
  return &it->second;
}

}  // namespace

void record_collection_validator(PyObject* coll) {
  const CollectionData& data = CollectionObject::of(coll)->data;
  PyRef validator = PyRef::steal(PyObject_GetAttrString(coll, "validator"));
  if (!validator) {
    PyErr_Clear();
    validator = PyRef::borrow(Py_None);
  }
  DatabaseValidators* validators = validators_of(data.database, true);
  validators->by_collection.insert_or_assign(data.database->table_name_for(data.name),
                                             std::move(validator));
}

FallibleVoid adopt_collection_validator(PyObject* coll) {
  const CollectionData& data = CollectionObject::of(coll)->data;
  DatabaseValidators* validators = validators_of(data.database, false);
  if (validators == nullptr) return {};
  auto it = validators->by_collection.find(data.database->table_name_for(data.name));
  if (it == validators->by_collection.end()) return {};
  PyRef validator = it->second;  // held: setting the attribute may run Python code
  if (PyObject_SetAttrString(coll, "validator", validator.get()) < 0) return error_set();
  return {};
}

void forget_collection_validator(const std::shared_ptr<engine::Database>& database,
                                 std::string_view name) {
  // Recorded as none rather than erased: other connections may still hold a handle of the
  // dropped collection that carries its validator.
  DatabaseValidators* validators = validators_of(database, true);
  PyRef gone = std::exchange(validators->by_collection[database->table_name_for(name)],
                             PyRef::borrow(Py_None));
}

void forget_database_validators(const std::shared_ptr<engine::Database>& database) {
  DatabaseValidators* validators = validators_of(database, false);
  if (validators == nullptr || !database->prefix()) return;
  const std::string& prefix = *database->prefix();
  for (auto& [table, validator] : validators->by_collection) {
    if (table.starts_with(prefix)) PyRef gone = std::exchange(validator, PyRef::borrow(Py_None));
  }
}

void move_collection_validator(const std::shared_ptr<engine::Database>& from_database,
                               std::string_view from,
                               const std::shared_ptr<engine::Database>& to_database,
                               std::string_view to) {
  DatabaseValidators* validators = validators_of(from_database, true);
  PyRef moved = PyRef::borrow(Py_None);
  if (auto it = validators->by_collection.find(from_database->table_name_for(from));
      it != validators->by_collection.end()) {
    moved = std::exchange(it->second, PyRef::borrow(Py_None));
  }
  forget_collection_validator(from_database, from);
  PyRef replaced =
      std::exchange(validators->by_collection[to_database->table_name_for(to)], std::move(moved));
}

}  // namespace nimbat::py
