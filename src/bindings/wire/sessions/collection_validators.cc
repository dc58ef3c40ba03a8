#include "bindings/wire/sessions/collection_validators.h"

#include <map>
#include <string>
#include <utility>

#include "bindings/client/client_objects.h"

namespace nimbat::py {
namespace {

// The validators of one open database, by collection name; a None entry records that the
// collection has none (set off by collMod), which a handle made earlier must take too.
struct DatabaseValidators {
  std::weak_ptr<engine::Database> database;
  std::map<std::string, PyRef, std::less<>> by_collection;
};

// By database address. An entry whose database is gone is dropped when met (a later database may
// reuse the address).
std::map<const engine::Database*, DatabaseValidators>& table() {
  static auto* validators = new std::map<const engine::Database*, DatabaseValidators>();
  return *validators;
}

// The validators of `database`, made when `create` and absent; null when absent otherwise.
DatabaseValidators* validators_of(const std::shared_ptr<engine::Database>& database, bool create) {
  auto& all = table();
  auto it = all.find(database.get());
  if (it != all.end() && it->second.database.expired()) {
    all.erase(it);
    it = all.end();
  }
  if (it == all.end()) {
    if (!create) return nullptr;
    it = all.emplace(database.get(), DatabaseValidators{database, {}}).first;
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
  validators->by_collection.insert_or_assign(data.name, std::move(validator));
}

FallibleVoid adopt_collection_validator(PyObject* coll) {
  const CollectionData& data = CollectionObject::of(coll)->data;
  DatabaseValidators* validators = validators_of(data.database, false);
  if (validators == nullptr) return {};
  auto it = validators->by_collection.find(data.name);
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
  PyRef gone = std::exchange(validators->by_collection[std::string(name)], PyRef::borrow(Py_None));
}

void move_collection_validator(const std::shared_ptr<engine::Database>& database,
                               std::string_view from, std::string_view to) {
  DatabaseValidators* validators = validators_of(database, true);
  PyRef moved = PyRef::borrow(Py_None);
  if (auto it = validators->by_collection.find(from); it != validators->by_collection.end()) {
    moved = std::exchange(it->second, PyRef::borrow(Py_None));
  }
  forget_collection_validator(database, from);
  PyRef replaced = std::exchange(validators->by_collection[std::string(to)], std::move(moved));
}

}  // namespace nimbat::py
