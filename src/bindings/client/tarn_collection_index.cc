// TarnLocalCollection's index methods (create_index, drop_index, list_indexes,
// rebuild_all_indexes) and TTL reaping. None of them runs inside a wire transaction.
//
// Creating an index makes its key table, stores its catalogue row, builds its key rows from the
// stored documents and records the "index_create" oplog entry in one engine transaction: the index
// exists completely or not at all. Dropping one removes its catalogue row and its key tables and
// records "index_drop" in one transaction too. Rebuilding replaces one index's rows in one
// transaction, so a reader never meets a half-built index. Reaping removes every expired document
// (its index rows and its row) in one transaction.
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/values/convert.h"
#include "engine/index/catalogue.h"
#include "engine/index/index_build.h"
#include "engine/index/index_upkeep.h"
#include "engine/index/key_spec.h"
#include "engine/oplog/oplog_writer.h"
#include "engine/values/clock.h"
#include "engine/values/document_paths.h"

namespace nimbat::py {
namespace {

using engine::EngineError;

CollectionData& data_of(PyObject* coll) { return CollectionObject::of(coll)->data; }

// The engine-path route of an index method, or RuntimeError `message` when the call would run in
// an open transaction. A method that writes (`access`) first waits for a transaction it does not
// take part in to end, and keeps the slot until it is done: an index built or dropped while such
// a transaction is open would miss the rows of the documents that transaction writes.
Fallible<RouteGuard> engine_route(const CollectionData& data, Access access, const char* message) {
  RouteGuard route = NB_TRY(RouteGuard::enter(*data.txn_slot, access));
  if (route.transaction() != nullptr) return raise(PyExc_RuntimeError, message);
  return route;
}

// The key pattern: a dict, a list of (field, value) tuples, or one field name.
Fallible<bson::Document> key_pattern_document(PyObject* keys) {
  if (PyDict_Check(keys)) return dict_to_document(keys);
  if (PyUnicode_Check(keys)) {
    std::string_view field = NB_TRY(to_str(keys));
    bson::Document spec;
    spec.append(std::string(field), bson::Value(int32_t{1}));
    return spec;
  }
  if (!PyList_Check(keys)) {
    return raise(
        PyExc_RuntimeError,
        "create_index keys must be a dict, list of (field, direction) tuples, or a string");
  }
  bson::Document spec;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(keys, i));
    if (!PyTuple_Check(item.get())) {
      return raise(PyExc_RuntimeError, "index key list items must be (field, direction) tuples");
    }
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      return raise(PyExc_RuntimeError, "index key tuples must have exactly 2 elements");
    }
    std::string_view field = NB_TRY(to_str(PyTuple_GET_ITEM(item.get(), 0)));
    bson::Value value = NB_TRY(py_to_bson(PyTuple_GET_ITEM(item.get(), 1)));
    spec.append(std::string(field), std::move(value));
  }
  return spec;
}

// Moves an API-spelled option to the stored spelling, after the existing fields.
void move_option(bson::Document& options, std::string_view from, std::string to) {
  std::optional<bson::Value> value = options.remove(from);
  if (!value) return;
  options.remove(to);
  options.append(std::move(to), std::move(*value));
}

// `options` (a dict or null) with every keyword argument written over it, read as IndexOptions.
Fallible<engine::IndexOptions> index_options(PyObject* options, PyObject* kwargs) {
  bson::Document doc;
  if (options != nullptr && options != Py_None) doc = NB_TRY(dict_to_document(options));
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string_view name = NB_TRY(to_str(key));
      doc.set(name, NB_TRY(py_to_bson(value)));
    }
  }
  if (doc.empty()) return engine::IndexOptions{};
  for (const char* flag : {"unique", "sparse", "background"}) {
    if (!doc.contains(flag)) doc.append(flag, false);
  }
  move_option(doc, "expireAfterSeconds", "expire_after_seconds");
  move_option(doc, "partialFilterExpression", "partial_filter_expression");
  auto read = engine::IndexOptions::deserialize(bson::Value(std::move(doc)));
  if (!read) return raise(PyExc_RuntimeError, "Invalid index options: " + read.error());
  return std::move(*read);
}

// The option's name with surrounding white space (Python's notion) removed.
Fallible<std::string> stripped(const std::string& name) {
  PyRef text = PyRef::steal(new_str(name));
  if (!text) return error_set();
  return take_py_string(PyObject_CallMethod(text.get(), "strip", nullptr));
}

// An existing index of the same name is the same index when it has the same fields with equal
// values, in any order.
bool same_keys(const bson::Document& existing, const bson::Document& wanted) {
  if (existing.size() != wanted.size()) return false;
  for (const bson::Element& field : existing) {
    const bson::Value* other = wanted.get(field.key);
    if (other == nullptr || !(*other == field.value)) return false;
  }
  return true;
}

// Whether an existing index over the same keys does what `options` ask of one over `keys`: the
// same constraints, the same documents and the same kind. Its name, the build flag and the options
// that change nothing the index does are not compared.
bool same_behaviour(const engine::IndexSpec& existing, const bson::Document& keys,
                    const engine::IndexOptions& options) {
  const engine::IndexOptions& had = existing.options;
  return had.unique == options.unique && had.sparse == options.sparse &&
         had.expire_after_seconds == options.expire_after_seconds &&
         had.partial_filter_expression == options.partial_filter_expression &&
         engine::effective_index_type(existing.keys, had.index_type) ==
             engine::effective_index_type(keys, options.index_type) &&
         had.vector_options == options.vector_options &&
         had.prefix_options == options.prefix_options;
}

// A numeric direction (Int32, Int64 or Double, as callers and drivers send them) is stored as
// Int32 1 or -1 by its sign, so every reader of the stored key pattern (key encoding, default
// name, planner) sees the direction the caller meant. Zero, NaN and other values stay as given.
void store_directions_by_sign(bson::Document& keys) {
  for (bson::Element& field : keys) {
    double number = 0;
    if (const auto* i = field.value.get_if<int32_t>()) {
      number = *i;
    } else if (const auto* l = field.value.get_if<int64_t>()) {
      number = static_cast<double>(*l);
    } else if (const auto* d = field.value.get_if<double>()) {
      number = *d;
    }
    if (number > 0) field.value = bson::Value(int32_t{1});
    if (number < 0) field.value = bson::Value(int32_t{-1});
  }
}

// Builds the index in one engine transaction; returns the name, or the name of the existing
// identical index.
Result<std::string, EngineError> create_index_in(engine::Collection& collection,
                                                 bson::Document keys, engine::IndexOptions options,
                                                 std::optional<std::string> given_name) {
  if (keys.empty()) return fail(EngineError::invalid_index_spec("Index keys cannot be empty"));
  if (auto refused = engine::key_pattern_error(keys, options.index_type)) {
    return fail(EngineError::invalid_index_spec(std::move(*refused)));
  }
  store_directions_by_sign(keys);
  std::string name;
  if (given_name) {
    if (auto valid = engine::validate_index_name(*given_name); !valid) {
      return fail(EngineError::invalid_index_spec(valid.error()));
    }
    name = *given_name;
  } else {
    name = engine::default_index_name(keys);
  }
  if (engine::is_single_geo_key(keys) && options.unique) {
    return fail(EngineError::invalid_index_spec("unique 2dsphere indexes are not supported"));
  }
  engine::IndexSpecList specs = NB_TRY(engine::load_index_specs(collection));
  for (const engine::IndexSpec& existing : *specs) {
    if (existing.name == name) {
      if (!same_keys(existing.keys, keys)) return fail(EngineError::index_exists(name));
      // Answering the name of an index that does not do what was asked (a plain one asked to be
      // unique) would leave the caller relying on a constraint nobody enforces.
      if (!same_behaviour(existing, keys, options)) {
        return fail(EngineError::invalid_index_spec("an index named '" + name +
                                                    "' already exists with other options"));
      }
      return name;
    }
    if (same_keys(existing.keys, keys) && same_behaviour(existing, keys, options)) {
      return fail(EngineError::invalid_index_spec("the same index already exists under the name '" +
                                                  existing.name + "'"));
    }
  }
  engine::IndexSpec spec{name, std::move(keys), std::move(options)};
  NB_CHECK(
      engine::run_all_or_nothing(collection, [&](engine::Collection& c) -> Status<EngineError> {
        // An index made on a new name makes the collection, whether or not it holds documents.
        if (auto made = c.backend().create_table_at_commit(c.table_name()); !made) {
          return fail(EngineError(std::move(made).error()));
        }
        NB_CHECK(engine::store_index_spec(c, spec));
        NB_CHECK(engine::build_index(c, spec.name, spec.keys, spec.options));
        std::optional<bson::Document> payload;
        if (auto doc = spec.to_document()) payload = std::move(*doc);
        NB_CHECK(engine::append_oplog_record(c, "index_create", bson::Value(spec.name), payload,
                                             false, std::nullopt));
        return {};
      }));
  return name;
}

// Refuses a drop of the `_id` index and of a name no index has ("*" drops every other index).
Status<EngineError> refused_drop(engine::Collection& collection, std::string_view name) {
  if (name == "_id_") return fail(EngineError::other("cannot drop _id index"));
  if (name == "*") return {};
  engine::IndexSpecList specs = NB_TRY(engine::load_index_specs(collection));
  for (const engine::IndexSpec& spec : *specs) {
    if (spec.name == name) return {};
  }
  return fail(EngineError::other("index not found with name [" + std::string(name) + "]"));
}

// Steps a cursor; false at the end of its table. Only absence ends the walk.
Result<bool, EngineError> step(engine::TarnCursor& cursor) {
  if (auto moved = cursor.next(); !moved) {
    if (moved.error().is_not_found()) return false;
    return fail(EngineError(std::move(moved).error()));
  }
  return true;
}

// Replaces every row of one index by rows built from the stored documents, as one write.
Status<EngineError> rebuild_index(engine::Collection& collection, const engine::IndexSpec& spec) {
  return engine::run_all_or_nothing(collection, [&](engine::Collection& c) -> Status<EngineError> {
    engine::TarnCursor cursor =
        c.backend().open_cursor(engine::key_table_name_for(c.table_name(), spec));
    while (NB_TRY(step(cursor))) NB_CHECK(cursor.remove());
    NB_CHECK(engine::build_index(c, spec.name, spec.keys, spec.options));
    return {};
  });
}

// Whether a TTL-indexed value has expired: a date at or before the cutoff, or an array whose
// earliest date is.
bool expired(const bson::Value* value, int64_t cutoff) {
  if (value == nullptr) return false;
  if (const auto* date = value->get_if<bson::DateTime>()) return date->millis <= cutoff;
  if (const auto* array = value->as_array()) {
    std::optional<int64_t> earliest;
    for (const bson::Value& element : *array) {
      if (const auto* date = element.get_if<bson::DateTime>()) {
        earliest = earliest ? std::min(*earliest, date->millis) : date->millis;
      }
    }
    return earliest && *earliest <= cutoff;
  }
  return false;
}

int64_t ttl_cutoff(uint64_t expire_after_seconds) {
  const int64_t now = static_cast<int64_t>(engine::now_millis());
  const uint64_t window = expire_after_seconds > static_cast<uint64_t>(INT64_MAX / 1000)
                              ? static_cast<uint64_t>(INT64_MAX)
                              : expire_after_seconds * 1000;
  __int128 cutoff = static_cast<__int128>(now) - static_cast<__int128>(window);
  return cutoff < INT64_MIN ? INT64_MIN : static_cast<int64_t>(cutoff);
}

// The keys of the documents the TTL index `spec` marks as expired, in index order, added to
// `found` (documents already there are not looked at again).
Status<EngineError> collect_expired(const engine::Collection& collection,
                                    const engine::IndexSpec& spec, std::vector<std::string>& order,
                                    std::set<std::string, std::less<>>& found) {
  NB_INVARIANT(spec.options.expire_after_seconds.has_value(), "only TTL indexes expire documents");
  const int64_t cutoff = ttl_cutoff(*spec.options.expire_after_seconds);
  const std::string& field = spec.keys.at(0).key;
  engine::TarnCursor cursor =
      collection.backend().open_cursor(engine::key_table_name_for(collection.table_name(), spec));
  while (NB_TRY(step(cursor))) {
    std::string key = NB_TRY(cursor.get_value_str());
    if (found.contains(key)) continue;
    std::optional<bson::Document> doc = NB_TRY(collection.get_document(key));
    if (!doc || !expired(engine::get_path_value(*doc, field), cutoff)) continue;
    found.insert(key);
    order.push_back(std::move(key));
  }
  return {};
}

Result<uint64_t, EngineError> reap(engine::Collection& collection) {
  engine::IndexSpecList specs = NB_TRY(engine::load_index_specs(collection));
  std::vector<std::string> doomed;
  std::set<std::string, std::less<>> seen;
  for (const engine::IndexSpec& spec : *specs) {
    if (!spec.options.expire_after_seconds || spec.keys.size() != 1) continue;
    NB_CHECK(collect_expired(collection, spec, doomed, seen));
  }
  if (doomed.empty()) return 0;
  return engine::run_all_or_nothing(
      collection, [&](engine::Collection& c) -> Result<uint64_t, EngineError> {
        uint64_t removed = 0;
        for (const std::string& key : doomed) {
          std::optional<bson::Document> doc = NB_TRY(c.get_document(key));
          if (!doc) continue;
          NB_CHECK(engine::remove_index_keys(c, *doc));
          NB_CHECK(c.backend().apply(c.table_name(),
                                     engine::TxnOp::remove(engine::Bytes(key.begin(), key.end()))));
          ++removed;
        }
        return removed;
      });
}

}  // namespace

PyObject* create_index_body(PyObject* coll, PyObject* keys, PyObject* options, PyObject* kwargs) {
  const CollectionData& data = data_of(coll);
  constexpr const char* refusal = "createIndex not supported during multi-document transaction";
  if (transaction_open(*data.txn_slot)) {
    raise(PyExc_RuntimeError, refusal);
    return nullptr;
  }
  bson::Document key_spec = NB_TRY_PY(key_pattern_document(keys));
  engine::IndexOptions index_options_read = NB_TRY_PY(index_options(options, kwargs));
  std::optional<std::string> given_name;
  if (index_options_read.name) {
    std::string trimmed = NB_TRY_PY(stripped(*index_options_read.name));
    if (!trimmed.empty()) given_name = trimmed;
    index_options_read.name = given_name;
  }
  // Taken once the arguments (which may run Python code) are read: the route holds the slot.
  RouteGuard route = NB_TRY_PY(engine_route(data, Access::WRITE, refusal));
  engine::Collection collection = NB_TRY_PY(collection_with_oplog(data, route));
  auto name = create_index_in(collection, std::move(key_spec), std::move(index_options_read),
                              std::move(given_name));
  if (!name) return collection_error_to_pyerr(std::move(name).error(), "create_index");
  return new_str(*name);
}

PyObject* drop_index_body(PyObject* coll, std::string_view name) {
  const CollectionData& data = data_of(coll);
  RouteGuard route = NB_TRY_PY(engine_route(
      data, Access::WRITE, "dropIndex not supported during multi-document transaction"));
  engine::Collection collection = NB_TRY_PY(collection_with_oplog(data, route));
  // Answered ok, a drop of an index that is not there (or of the `_id` index, which stays) would
  // tell the caller that something it relies on changed.
  if (auto refused = refused_drop(collection, name); !refused) {
    return collection_error_to_pyerr(std::move(refused).error(), "drop_index");
  }
  if (auto dropped = engine::drop_index(collection, name); !dropped) {
    return collection_error_to_pyerr(std::move(dropped).error(), "drop_index");
  }
  return none();
}

PyObject* list_indexes_body(PyObject* coll) {
  const CollectionData& data = data_of(coll);
  RouteGuard route = NB_TRY_PY(engine_route(
      data, Access::READ, "listIndexes not supported during multi-document transaction"));
  engine::Collection collection = NB_TRY_PY(collection_with_oplog(data, route));
  auto specs = engine::load_index_specs(collection);
  if (!specs) return collection_error_to_pyerr(std::move(specs).error(), "list_indexes");
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const engine::IndexSpec& spec : **specs) {
    auto doc = spec.to_document();
    if (!doc) {
      raise(PyExc_RuntimeError, "serialize index: " + doc.error());
      return nullptr;
    }
    PyRef item = PyRef::steal(document_to_py_dict(*doc));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* rebuild_all_indexes_body(PyObject* coll) {
  const CollectionData& data = data_of(coll);
  RouteGuard route = NB_TRY_PY(
      engine_route(data, Access::WRITE, "reIndex not supported during multi-document transaction"));
  engine::Collection collection = NB_TRY_PY(collection_with_oplog(data, route));
  auto specs = engine::load_index_specs(collection);
  if (!specs) return collection_error_to_pyerr(std::move(specs).error(), "rebuild_all_indexes");
  engine::IndexSpecList held = *specs;
  uint64_t rebuilt = 0;
  for (const engine::IndexSpec& spec : *held) {
    if (spec.name == "_id_") continue;
    if (auto done = rebuild_index(collection, spec); !done) {
      return collection_error_to_pyerr(std::move(done).error(), "rebuild_all_indexes");
    }
    ++rebuilt;
  }
  return new_uint(rebuilt);
}

PyObject* reap_expired_body(PyObject* coll) {
  const CollectionData& data = data_of(coll);
  RouteGuard route = NB_TRY_PY(engine_route(
      data, Access::WRITE, "reap_expired not supported during multi-document transaction"));
  engine::Collection collection = NB_TRY_PY(collection_with_oplog(data, route));
  // The route holds the slot, so no transaction opens while the documents go.
  auto reaped = without_gil([&] { return reap(collection); });
  if (!reaped) return collection_error_to_pyerr(std::move(reaped).error(), "reap_expired");
  return new_uint(*reaped);
}

namespace {

constexpr std::string_view CATALOGUE_SUFFIX = ".indexes_metadata";

// Whether `table` holds a collection's documents: a table of a database, or one an earlier build
// shared between database names.
bool is_collection_table(std::string_view table) {
  if (auto split = engine::split_database_table(table)) {
    return !engine::is_reserved_collection_name(split->second);
  }
  return !engine::is_reserved_collection_name(table);
}

// The tables of collections of every database that have a TTL index (by their catalogues), in
// name order.
Result<std::vector<std::string>, EngineError> collection_tables_with_ttl(
    const engine::TarnBackend& backend, const std::vector<std::string>& tables) {
  std::vector<std::string> found;
  for (const std::string& catalogue : tables) {
    if (!catalogue.ends_with(CATALOGUE_SUFFIX)) continue;
    std::string table = catalogue.substr(0, catalogue.size() - CATALOGUE_SUFFIX.size());
    if (!is_collection_table(table) || !std::binary_search(tables.begin(), tables.end(), table)) {
      continue;
    }
    engine::Collection collection = engine::Collection::open_existing(backend, table, table);
    engine::IndexSpecList specs = NB_TRY(engine::load_index_specs(collection));
    if (std::any_of(specs->begin(), specs->end(), [](const engine::IndexSpec& spec) {
          return spec.options.expire_after_seconds && spec.keys.size() == 1;
        })) {
      found.push_back(std::move(table));
    }
  }
  return found;
}

}  // namespace

Fallible<uint64_t> reap_expired_everywhere(PyObject* client, const std::atomic<bool>& stop) {
  // Copies: the client may be closed while the pass lets the GIL go.
  const std::shared_ptr<engine::Database> database = ClientObject::of(client)->data.database;
  const std::shared_ptr<WireTransactionSlot> slot = ClientObject::of(client)->data.txn_slot;
  // A closed client is left alone; so is one with a transaction open (the pass comes again).
  if (!database || slot->has_open.load()) return 0;
  engine::TarnBackend backend(database->storage());
  auto found = without_gil([&]() -> Result<std::vector<std::string>, EngineError> {
    std::vector<std::string> tables = NB_TRY(backend.list_tables());
    return collection_tables_with_ttl(backend, tables);
  });
  if (!found) return engine_failure(std::move(found).error(), "reap_expired");
  uint64_t reaped = 0;
  for (const std::string& table : *found) {
    if (stop.load() || slot->has_open.load()) break;
    RouteGuard route = NB_TRY(RouteGuard::enter(*slot, Access::WRITE));
    if (route.transaction() != nullptr) break;
    engine::Collection collection =
        engine::Collection::open_existing(engine::TarnBackend(database->storage()), table, table);
    auto removed = without_gil([&] { return reap(collection); });
    if (!removed) return engine_failure(std::move(removed).error(), "reap_expired");
    reaped += *removed;
  }
  return reaped;
}

// ---- entry points ----------------------------------------------------------------------------

PyObject* tarn_local_collection_create_index(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* options = NB_TRY_PY(args.optional_dict(1));
  return create_index_body(self, args[0], options, args.var_keywords());
}

PyObject* tarn_local_collection_drop_index(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  std::string_view name = NB_TRY_PY(args.str(0));
  return drop_index_body(self, name);
}

PyObject* tarn_local_collection_list_indexes(PyObject* self, Args&) {
  NB_COLLECTION_ENTRY(self);
  return list_indexes_body(self);
}

PyObject* tarn_local_collection_rebuild_all_indexes(PyObject* self, Args&) {
  NB_COLLECTION_ENTRY(self);
  return rebuild_all_indexes_body(self);
}

PyObject* tarn_local_collection_reap_expired(PyObject* self, Args&) {
  NB_COLLECTION_ENTRY(self);
  return reap_expired_body(self);
}

}  // namespace nimbat::py
