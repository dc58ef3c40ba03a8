// Collection and database commands: create, drop, dropDatabase, renameCollection, collMod,
// listCollections and listDatabases. The storage work is the client objects'; these handlers only
// read the request, call them and shape the reply.
//
// The five that change collections are refused inside a wire transaction: the client objects do
// that work in storage transactions of their own (committed at once, so an abort would not undo
// it) or not at all while a transaction is open (so a reply of success would be false).
//
// listDatabases names every database found in the file (database_collections).
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/cached.h"
#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_validation.h"
#include "bindings/values/convert.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/command_support.h"
#include "bindings/wire/commands/crud_support.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/request_checks.h"
#include "bindings/wire/sessions/context.h"
#include "engine/index/catalogue.h"
#include "engine/query/matcher.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::py {
namespace {

// The options a create or collMod request gives the collection's validation: `validator`
// (checked by check_validator; $jsonSchema unwrapped; an empty one removes it),
// `validationLevel` and `validationAction` (a value that is not a string is TypeMismatch, an
// unknown one BadValue).
Fallible<ValidationChange> requested_validation(PyObject* command, std::string_view command_name) {
  ValidationChange change;
  PyObject* validator = NB_TRY(command_field(command, "validator"));
  NB_CHECK(check_validator(validator, command_name));
  auto refused = NB_TRY(read_validation_words(NB_TRY(command_field(command, "validationLevel")),
                                              NB_TRY(command_field(command, "validationAction")),
                                              command_name, change));
  if (refused) {
    using Why = ValidationWordRefusal::Why;
    // A document that fails is refused whatever the action asked for: a request for another
    // action is refused rather than answered ok.
    return refuse(refused->why == Why::NOT_A_STRING  ? "TypeMismatch"
                  : refused->why == Why::NOT_APPLIED ? "InvalidOptions"
                                                     : "BadValue",
                  refused->text);
  }
  if (validator != nullptr) change.validator = NB_TRY(validator_from_py(validator));
  return change;
}

bool changes_anything(const ValidationChange& change) {
  return change.validator || change.level || change.action;
}

// Runs `step`; a failure is dropped (the steps of drop report nothing).
template <class Step>
auto quietly(Step step) -> decltype(step()) {
  auto result = step();
  if (!result) PyErr_Clear();
  return result;
}

// The name-based (SHA-1) UUID of "{db}.{coll}" in the DNS namespace, as BSON binary subtype 4.
Fallible<PyRef> collection_uuid(std::string_view db, std::string_view coll) {
  PyObject* uuid_module = cached_uuid_module();
  if (uuid_module == nullptr) return error_set();
  PyRef dns = NB_TRY(checked(PyObject_GetAttrString(uuid_module, "NAMESPACE_DNS")));
  PyRef text = NB_TRY(checked(new_str(std::string(db) + "." + std::string(coll))));
  PyRef uuid5 = NB_TRY(checked(PyObject_GetAttrString(uuid_module, "uuid5")));
  PyRef uuid =
      NB_TRY(checked(PyObject_CallFunctionObjArgs(uuid5.get(), dns.get(), text.get(), nullptr)));
  PyRef bytes = NB_TRY(checked(PyObject_GetAttrString(uuid.get(), "bytes")));
  PyObject* binary = cached_bson_binary();
  if (binary == nullptr) return error_set();
  PyRef subtype = NB_TRY(checked(new_int(4)));
  return checked(PyObject_CallFunctionObjArgs(binary, bytes.get(), subtype.get(), nullptr));
}

Fallible<PyRef> collection_entry(const DbData& db_data, std::string_view db, PyObject* name,
                                 bool name_only) {
  PyRef entry = NB_TRY(checked(PyDict_New()));
  if (!put(entry.get(), "name", Py_NewRef(name)) ||
      !put(entry.get(), "type", new_str("collection"))) {
    return error_set();
  }
  if (name_only) return entry;
  PyRef info = NB_TRY(checked(PyDict_New()));
  const std::string_view coll_name = NB_TRY(to_str(name));
  PyRef uuid = NB_TRY(collection_uuid(db, coll_name));
  PyRef options = NB_TRY(listed_collection_options(db_data, coll_name));
  if (!put(info.get(), "readOnly", new_bool(false)) || !put(info.get(), "uuid", uuid.release()) ||
      !put(entry.get(), "options", options.release()) ||
      !put(entry.get(), "info", info.release())) {
    return error_set();
  }
  return entry;
}

// A listing's `filter`, matched against its entries by the engine's matcher as a query filter is
// matched against documents: operators ($regex, $in ...) select entries as they select documents.
class ListingFilter {
 public:
  // Absent, None or an empty document select every entry; anything else must be a document, and
  // is checked as a query filter before any entry is listed.
  static Fallible<ListingFilter> read(PyObject* command, std::string_view command_name) {
    PyObject* filter = NB_TRY(command_field(command, "filter"));
    ListingFilter listing;
    if (filter == nullptr || filter == Py_None) return listing;
    if (!PyDict_Check(filter)) {
      return refuse("TypeMismatch", std::string(command_name) + ".filter must be an object, not " +
                                        wire_type_name(filter));
    }
    if (PyDict_GET_SIZE(filter) == 0) return listing;
    NB_CHECK(refuse_javascript_filter(filter));
    NB_CHECK(check_filter(filter));
    listing.filter_ = engine::CompiledFilter::compile(NB_TRY(py_dict_to_document(filter)));
    return listing;
  }

  Fallible<bool> selects(PyObject* entry) const {
    if (!filter_) return true;
    auto matched = filter_->matches(NB_TRY(py_dict_to_document(entry)));
    if (!matched) return refuse("BadValue", matched.error());
    return *matched;
  }

 private:
  std::optional<engine::CompiledFilter> filter_;
};

// The databases the file holds, each with the collections whose sizes it counts: a database
// exists through its tables (namespaces.h), which a write, `create` or `createIndexes` makes and a
// read never does, so one written by another connection or client is listed, and a name a
// connection only read through is not. A table an earlier build shared between database names
// counts for each database that keeps an oplog table of it. Empty when the file cannot be listed.
using DatabaseCollections = std::map<std::string, std::set<std::string>>;
Fallible<DatabaseCollections> database_collections(PyObject* ctx) {
  PyRef client = NB_TRY(context_tarn_client(ctx));
  std::shared_ptr<engine::Database> database;
  {
    SharedBorrow borrow(ClientObject::of(client.get())->borrow);
    if (!borrow) return error_set();
    database = ClientObject::of(client.get())->data.database;
  }
  DatabaseCollections found;
  if (!database) return found;
  auto tables = engine::TarnBackend(database->storage()).list_tables();
  if (!tables) return found;  // known only as far as the connection knows
  const std::vector<std::string> shared =
      database->shared_tables() ? database->shared_tables()->names() : std::vector<std::string>();
  for (const std::string& table : *tables) {
    if (auto split = engine::split_database_table(table)) {
      std::set<std::string>& collections = found[std::string(split->first)];
      if (!engine::is_reserved_collection_name(split->second)) {
        collections.emplace(split->second);
      }
    } else if (auto oplog = engine::split_namespace_oplog_table(table)) {
      if (std::binary_search(shared.begin(), shared.end(), oplog->second)) {
        found[std::string(oplog->first)].emplace(oplog->second);
      }
    }
  }
  return found;
}

// storageSize + dataSize of each database: the sum of its collections' statistics. A collection
// that cannot be read leaves its share out.
Fallible<std::map<std::string, int64_t>> database_sizes(PyObject* ctx,
                                                        const DatabaseCollections& databases) {
  std::map<std::string, int64_t> sizes;
  PyRef client = NB_TRY(context_tarn_client(ctx));
  for (const auto& [db_name, collections] : databases) {
    int64_t& size = sizes[db_name];
    for (const std::string& coll_name : collections) {
      auto stats = quietly([&]() -> Fallible<PyRef> {
        SharedBorrow borrow(ClientObject::of(client.get())->borrow);
        if (!borrow) return error_set();
        PyRef db = NB_TRY(checked(get_db_body(client.get(), db_name)));
        PyRef coll = NB_TRY(checked(open_collection_with_oplog(db.get(), coll_name)));
        return checked(storage_stats_body(coll.get()));
      });
      if (!stats || !PyDict_Check(stats->get())) continue;
      for (const char* key : {"storageSize", "dataSize"}) {
        auto value = stat_int(stats->get(), key);
        if (!value) {
          PyErr_Clear();
          continue;
        }
        size += value->value_or(0);
      }
    }
  }
  return sizes;
}

// The description whose `name` equals `name`, or an empty reference.
Fallible<PyRef> index_named(PyObject* descriptions, PyObject* name) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions); ++i) {
    PyObject* description = PyList_GET_ITEM(descriptions, i);
    if (!PyDict_Check(description)) continue;
    PyObject* listed = NB_TRY(command_field(description, "name"));
    if (listed == nullptr) continue;
    const int equal = PyObject_RichCompareBool(listed, name, Py_EQ);
    if (equal < 0) return error_set();
    if (equal == 1) return PyRef::borrow(description);
  }
  return PyRef();
}

// The first description whose key pattern, as a dict, equals `pattern` (Python equality).
Fallible<PyRef> index_with_pattern(PyObject* descriptions, PyObject* pattern) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions); ++i) {
    PyObject* description = PyList_GET_ITEM(descriptions, i);
    if (!PyDict_Check(description)) continue;
    PyObject* keys = NB_TRY(command_field(description, "keys"));
    if (keys == nullptr) continue;
    PyRef doc = NB_TRY(key_document(keys));
    const int equal = PyObject_RichCompareBool(doc.get(), pattern, Py_EQ);
    if (equal < 0) return error_set();
    if (equal == 1) return PyRef::borrow(description);
  }
  return PyRef();
}

// Gives an index a new expiry: the collection offers no way to change a stored index definition, so
// the index is dropped and built again from its description with the new value.
FallibleVoid set_index_expiry(PyObject* coll, PyObject* description, PyObject* seconds) {
  PyObject* name = NB_TRY(command_field(description, "name"));
  PyObject* keys = NB_TRY(command_field(description, "keys"));
  PyObject* options = NB_TRY(command_field(description, "options"));
  if (name == nullptr || keys == nullptr) return {};
  PyRef rebuilt = NB_TRY(
      checked(options != nullptr && PyDict_Check(options) ? PyDict_Copy(options) : PyDict_New()));
  if (PyDict_SetItemString(rebuilt.get(), "name", name) < 0 ||
      PyDict_SetItemString(rebuilt.get(), "expire_after_seconds", seconds) < 0) {
    return error_set();
  }
  NB_TRY(call_method(coll, "drop_index", name));
  PyRef method = NB_TRY(checked(new_str("create_index")));
  NB_TRY(checked(PyObject_CallMethodObjArgs(coll, method.get(), keys, rebuilt.get(), nullptr)));
  return {};
}

FallibleVoid apply_index_change(PyObject* coll, PyObject* index) {
  PyObject* name = NB_TRY(command_field(index, "name"));
  PyObject* pattern = NB_TRY(command_field(index, "keyPattern"));
  PyObject* seconds = NB_TRY(command_field(index, "expireAfterSeconds"));
  if (name == nullptr || !PyUnicode_Check(name)) name = nullptr;
  if ((name == nullptr && pattern == nullptr) || seconds == nullptr) return {};
  PyRef descriptions = NB_TRY(call_method(coll, "list_indexes"));
  if (!PyList_Check(descriptions.get())) return {};
  PyRef found = name != nullptr ? NB_TRY(index_named(descriptions.get(), name))
                                : NB_TRY(index_with_pattern(descriptions.get(), pattern));
  if (!found) return {};
  return set_index_expiry(coll, found.get(), seconds);
}

// collMod's index changes other than a new expiry (unique, prepareUnique, hidden): the stored
// index keeps its definition, so an ok would leave duplicates accepted or a hidden index in use.
FallibleVoid refuse_unapplied_index_change(PyObject* index) {
  for (const char* option : {"unique", "prepareUnique", "hidden"}) {
    if (NB_TRY(command_field(index, option)) != nullptr) {
      return refuse("InvalidOptions", std::string("collMod: the index option '") + option +
                                          "' is not supported; only expireAfterSeconds can be "
                                          "changed");
    }
  }
  return {};
}

// Options that ask for another kind of collection than this server keeps (a view, a capped, time
// series or clustered collection, one with its own collation or encrypted fields). Created as a
// plain collection and answered ok, the caller would go on relying on what it asked for: a view
// that counts nothing, a capped collection that never drops a document, strings compared without
// the collation.
constexpr const char* UNSUPPORTED_CREATE_OPTIONS[] = {
    "viewOn",    "pipeline",       "timeseries", "clusteredIndex", "expireAfterSeconds",
    "collation", "encryptedFields"};

FallibleVoid refuse_unsupported_create_options(PyObject* command) {
  for (const char* option : UNSUPPORTED_CREATE_OPTIONS) {
    if (NB_TRY(command_field(command, option)) != nullptr) {
      return refuse("InvalidOptions", std::string("create: the option '") + option +
                                          "' is not supported; this server keeps plain "
                                          "collections only");
    }
  }
  PyObject* capped = NB_TRY(command_field(command, "capped"));
  if (capped != nullptr) {
    const int truth = PyObject_IsTrue(capped);
    if (truth < 0) return error_set();
    if (truth) {
      return refuse("InvalidOptions",
                    "create: capped collections are not supported; this server keeps plain "
                    "collections only");
    }
  }
  return {};
}

Fallible<PyRef> create(PyObject* ctx, PyObject* command) {
  if (PyRef refused = NB_TRY(refusal_in_transaction(ctx, "create"))) return refused;
  const std::string db_name = NB_TRY(command_db(command));
  const std::string name = NB_TRY(required_field(command, "create"));
  // The names every other command refuses: made here, such a collection could only be dropped.
  if (!check_namespace_or_raise(db_name, name)) return error_set();
  NB_CHECK(refuse_unsupported_create_options(command));
  const ValidationChange change = NB_TRY(requested_validation(command, "create"));
  PyRef db = NB_TRY(context_get_db(ctx, db_name));
  SharedBorrow borrow(DbObject::of(db.get())->borrow);
  if (!borrow) return error_set();
  PyRef coll = NB_TRY(checked(open_collection_with_oplog(db.get(), name)));
  const CollectionData& data = CollectionObject::of(coll.get())->data;
  // The collection and the options asked for are made by one commit: a crash never leaves the
  // collection without the validator it was created with.
  if (changes_anything(change)) {
    NB_TRY(change_collection_validation(data, change, /*make_collection=*/true, "create"));
  } else {
    NB_CHECK(make_collection_tables(data));
  }
  return checked(ok_reply());
}

Fallible<PyRef> drop(PyObject* ctx, PyObject* command) {
  if (PyRef refused = NB_TRY(refusal_in_transaction(ctx, "drop"))) return refused;
  const std::string db_name = NB_TRY(command_db(command));
  const std::string name = NB_TRY(required_field(command, "drop"));
  PyRef db = NB_TRY(context_get_db(ctx, db_name));
  PyRef py_name = NB_TRY(checked(new_str(name)));
  PyRef coll = NB_TRY(call_method(db.get(), "collection", py_name.get()));
  PyRef indexes = NB_TRY(call_method(coll.get(), "list_indexes"));
  const int64_t index_count = PyList_Check(indexes.get()) ? PyList_GET_SIZE(indexes.get()) + 1 : 1;
  // The drop removes the collection with its indexes and oplog in one commit; its open change
  // streams end with a drop event and an invalidate one. A collection that is not there has
  // nothing to drop, and the steps above made none.
  PyRef names = NB_TRY(call_method(db.get(), "list_collection_names"));
  const int listed = PySequence_Contains(names.get(), py_name.get());
  if (listed < 0) return error_set();
  if (listed == 1) NB_TRY(call_method(db.get(), "drop_collection", py_name.get()));
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "ns", new_str(db_name + "." + name)) ||
      !put(reply.get(), "nIndexesWas", new_int(index_count)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

Fallible<PyRef> drop_database(PyObject* ctx, PyObject* command) {
  if (PyRef refused = NB_TRY(refusal_in_transaction(ctx, "dropDatabase"))) return refused;
  const std::string db_name = NB_TRY(command_db(command));
  PyRef client = NB_TRY(context_tarn_client(ctx));
  {
    SharedBorrow borrow(ClientObject::of(client.get())->borrow);
    if (!borrow) return error_set();
    NB_TRY(checked(drop_database_body(client.get(), db_name)));
  }
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "dropped", new_str(db_name)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

Fallible<PyRef> rename_collection(PyObject* ctx, PyObject* command) {
  if (PyRef refused = NB_TRY(refusal_in_transaction(ctx, "renameCollection"))) return refused;
  const std::string from = NB_TRY(required_field(command, "renameCollection"));
  const std::string to = NB_TRY(get_str_or_default(command, "to", ""));
  const bool drop_target = NB_TRY(get_bool_or_default(command, "dropTarget", false));
  const size_t from_dot = from.find('.');
  const size_t to_dot = to.find('.');
  if (from_dot == std::string::npos || to_dot == std::string::npos) {
    return checked(error_reply(wire::code::INVALID_NAMESPACE, "invalid namespace for rename"));
  }
  const std::string from_db = from.substr(0, from_dot);
  const std::string to_db = to.substr(0, to_dot);
  const std::string_view from_coll = std::string_view(from).substr(from_dot + 1);
  const std::string_view to_coll = std::string_view(to).substr(to_dot + 1);
  // The rules of create and of every command that reaches a collection: a target that breaks
  // them would hold the data under a name no command can name again.
  if (!check_namespace_or_raise(from_db, from_coll) || !check_namespace_or_raise(to_db, to_coll)) {
    return error_set();
  }
  PyRef db = NB_TRY(context_get_db(ctx, from_db));
  PyRef target_db = NB_TRY(context_get_db(ctx, to_db));
  bool renamed = false;
  {
    SharedBorrow borrow(DbObject::of(db.get())->borrow);
    SharedBorrow target_borrow(DbObject::of(target_db.get())->borrow);
    if (!borrow || !target_borrow) return error_set();
    renamed = rename_collection_body(db.get(), from_coll, target_db.get(), to_coll, drop_target) !=
              nullptr;
  }
  if (!renamed) {
    PyRef exc = take_pending_exception();
    PyRef text = NB_TRY(checked(PyObject_Str(exc.get())));
    // The client's refusals all come as one exception type: a source that is not there is told
    // from the others (a target that exists, a name the engine keeps) by looking for it, and is
    // what the refusal says whatever else is wrong.
    PyRef source = NB_TRY(checked(new_str(from_coll)));
    PyRef names = NB_TRY(call_method(db.get(), "list_collection_names"));
    const int listed = PySequence_Contains(names.get(), source.get());
    if (listed < 0) return error_set();
    if (listed == 0) {
      return checked(error_reply(wire::code::NAMESPACE_NOT_FOUND,
                                 "Source collection " + from + " does not exist"));
    }
    return checked(error_reply(wire::code::NAMESPACE_EXISTS, NB_TRY(to_str(text.get()))));
  }
  return checked(ok_reply());
}

Fallible<PyRef> coll_mod(PyObject* ctx, PyObject* command) {
  if (PyRef refused = NB_TRY(refusal_in_transaction(ctx, "collMod"))) return refused;
  const PyRef coll = NB_TRY(open_command_target(ctx, command, "collMod")).handle;
  const ValidationChange change = NB_TRY(requested_validation(command, "collMod"));
  PyObject* index = NB_TRY(command_field(command, "index"));
  if (index != nullptr && PyDict_Check(index)) NB_CHECK(refuse_unapplied_index_change(index));
  if (changes_anything(change)) {
    SharedBorrow borrow(CollectionObject::of(coll.get())->borrow);
    if (!borrow) return error_set();
    const CollectionData& data = CollectionObject::of(coll.get())->data;
    // A validator given to a collection that is not there would wait, stored, for a later
    // collection of the name.
    if (!NB_TRY(change_collection_validation(data, change, /*make_collection=*/false, "collMod"))) {
      return checked(error_reply(wire::code::NAMESPACE_NOT_FOUND,
                                 "ns does not exist: " + data.db_name + "." + data.name));
    }
  }
  if (index != nullptr && PyDict_Check(index)) NB_CHECK(apply_index_change(coll.get(), index));
  return checked(ok_reply());
}

Fallible<PyRef> list_collections(PyObject* ctx, PyObject* command) {
  const std::string db_name = NB_TRY(command_db(command));
  PyRef db = NB_TRY(context_get_db(ctx, db_name));
  PyRef names = NB_TRY(call_method(db.get(), "list_collection_names"));
  PyRef listed = NB_TRY(checked(PySequence_List(names.get())));
  const bool name_only = NB_TRY(get_bool_or_default(command, "nameOnly", false));
  const ListingFilter filter = NB_TRY(ListingFilter::read(command, "listCollections"));
  PyRef entries = NB_TRY(checked(PyList_New(0)));
  SharedBorrow borrow(DbObject::of(db.get())->borrow);
  if (!borrow) return error_set();
  const DbData& db_data = DbObject::of(db.get())->data;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
    PyRef entry =
        NB_TRY(collection_entry(db_data, db_name, PyList_GET_ITEM(listed.get(), i), name_only));
    if (!NB_TRY(filter.selects(entry.get()))) continue;
    if (PyList_Append(entries.get(), entry.get()) < 0) return error_set();
  }
  const int64_t batch_size = NB_TRY(cursor_batch_size(command));
  return list_cursor_reply(ctx, db_name + ".$cmd.listCollections", entries.get(), batch_size);
}

// With authorization enforced, a user that may not list every database (roles.h) is shown only
// those its roles name ("*" names every one).
void keep_authorized_databases(PyObject* ctx, std::set<std::string>& names) {
  if (!context_data(ctx).auth_required) return;
  const std::vector<wire::RoleGrant> grants = context_authenticated_roles(ctx);
  if (wire::may_run_server_wide(grants)) return;
  std::set<std::string> reached;
  for (const wire::RoleGrant& grant : grants) {
    if (grant.db == "*") return;
    reached.insert(grant.db);
  }
  std::erase_if(names, [&](const std::string& name) { return !reached.contains(name); });
}

// The databases the file holds: every database that has written a collection (a name only looked
// at through a connection is none). Their sizes come from one pass over the collections.
Fallible<PyRef> list_databases(PyObject* ctx, PyObject* command) {
  DatabaseCollections found = NB_TRY(database_collections(ctx));
  std::set<std::string> names;
  for (const auto& [name, collections] : found) names.insert(name);
  keep_authorized_databases(ctx, names);
  std::erase_if(found, [&](const auto& entry) { return !names.contains(entry.first); });
  const bool name_only = NB_TRY(get_bool_or_default(command, "nameOnly", false));
  const ListingFilter filter = NB_TRY(ListingFilter::read(command, "listDatabases"));
  std::map<std::string, int64_t> sizes;
  if (!name_only) sizes = NB_TRY(database_sizes(ctx, found));

  PyRef databases = NB_TRY(checked(PyList_New(0)));
  int64_t total = 0;
  for (const std::string& name : names) {
    PyRef entry = NB_TRY(checked(PyDict_New()));
    if (!put(entry.get(), "name", new_str(name))) return error_set();
    int64_t size = 0;
    if (!name_only) {
      auto found = sizes.find(name);
      size = found == sizes.end() ? 0 : found->second;
      if (!put(entry.get(), "sizeOnDisk", new_int(size)) ||
          !put(entry.get(), "empty", new_bool(size == 0))) {
        return error_set();
      }
    }
    if (!NB_TRY(filter.selects(entry.get()))) continue;
    total += size;
    if (PyList_Append(databases.get(), entry.get()) < 0) return error_set();
  }
  PyRef reply = NB_TRY(checked(PyDict_New()));
  if (!put(reply.get(), "databases", databases.release()) ||
      (!name_only && !put(reply.get(), "totalSize", new_int(total))) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return error_set();
  }
  return reply;
}

}  // namespace

NB_HANDLER(handle_create, create)
NB_HANDLER(handle_drop, drop)
NB_HANDLER(handle_drop_database, drop_database)
NB_HANDLER(handle_rename_collection, rename_collection)
NB_HANDLER(handle_coll_mod, coll_mod)
NB_HANDLER(handle_list_collections, list_collections)
NB_HANDLER(handle_list_databases, list_databases)

}  // namespace nimbat::py
