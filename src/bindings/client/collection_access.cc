#include "bindings/client/collection_access.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/exceptions.h"
#include "bindings/values/convert.h"
#include "engine/collection/schema_validation.h"

namespace nimbat::py {

namespace {

// Whether calls of the calling thread take part in `txn` (client_objects.h): the wire commands
// in a wire session's (but for those that only read outside every transaction), the
// application's own threads in one the application opened. No GIL needed.
bool takes_part_in(const WireTransaction& txn) {
  if (reading_outside_transactions()) return false;
  return txn.for_wire_session == on_wire_command_thread();
}

// The calling thread's retryable write when it keeps `slot`, else null.
RetryableWriteRecord* held_by_this_thread(const WireTransactionSlot& slot) {
  RetryableWriteRecord* record = RetryableWriteRecord::of_this_thread();
  return record != nullptr && record->holds(slot) ? record : nullptr;
}

std::unexpected<PyErrorSet> record_failure(engine::BackendError error) {
  return database_failure(engine::DatabaseError(std::move(error)), "retryable write");
}

}  // namespace

Fallible<RouteGuard> RouteGuard::enter(WireTransactionSlot& slot, Access access) {
  RouteGuard route;
  if (RetryableWriteRecord* record = held_by_this_thread(slot)) {
    if (record->failure()) return record_failure(*record->failure());
    if (auto committed = record->commit_held(); !committed) {
      return record_failure(std::move(committed).error());
    }
    if (access == Access::WRITE) route.record_ = record;
    return route;
  }
  // A wire command's write waits for the application's transaction as long as the command would
  // have waited for it at the transaction gate. That bound is read from the server's parameters,
  // which runs Python: never with the slot held, so the slot is let go for it and taken again.
  std::optional<std::chrono::milliseconds> own_wait;
  for (;;) {
    route.lock_ = lock_gil_safe(slot.mutex);
    const bool waits = access == Access::WRITE && slot.open && !takes_part_in(*slot.open);
    if (!waits || !on_wire_command_thread() || own_wait) break;
    route.lock_.unlock();
    own_wait = wire_command_wait();
  }
  if (slot.open && !takes_part_in(*slot.open) && access == Access::WRITE) {
    const auto deadline =
        std::chrono::steady_clock::now() + own_wait.value_or(slot.open->others_wait);
    bool free = false;
    {
      // The slot stays locked but for the sleep itself, and the GIL is taken back with it held,
      // as lock_gil_safe does: so the write gets the slot the moment the transaction leaves it,
      // before a new one can open.
      GilRelease released;
      free = slot.ended.wait_until(route.lock_, deadline,
                                   [&] { return !slot.open || takes_part_in(*slot.open); });
    }
    if (!free) {
      route.lock_.unlock();
      raise_exception(ExceptionKind::TRANSACTION_ERROR, OTHER_SESSION_TRANSACTION_TEXT);
      return error_set();
    }
  }
  if (slot.open && takes_part_in(*slot.open)) {
    route.transaction_ = &*slot.open;
  } else if (in_transaction_statement()) {
    route.lock_.unlock();
    raise_exception(ExceptionKind::TRANSACTION_ERROR, TRANSACTION_ENDED_TEXT);
    return error_set();
  } else if (access == Access::READ) {
    route.lock_.unlock();
  } else if (RetryableWriteRecord* record = RetryableWriteRecord::of_this_thread()) {
    record->hold(slot, std::move(route.lock_));
    route.record_ = record;
  }
  return route;
}

Fallible<RouteGuard> catalog_change_route(WireTransactionSlot& slot, const char* command) {
  RouteGuard route = NB_TRY(RouteGuard::enter(slot, Access::WRITE));
  if (route.transaction() != nullptr) {
    return raise(PyExc_RuntimeError,
                 std::string(command) + " not supported during multi-document transaction");
  }
  return route;
}

FallibleVoid wait_for_other_transactions(WireTransactionSlot& slot) {
  NB_TRY(RouteGuard::enter(slot, Access::WRITE));
  return {};
}

bool transaction_open(WireTransactionSlot& slot) {
  if (RetryableWriteRecord* record = held_by_this_thread(slot)) {
    // The write keeps the slot: no transaction is open. What it holds back goes to the file first,
    // for the reads that follow; a failure stays with the record and fails the write.
    (void)record->commit_held();
    return false;
  }
  // No transaction at all is the common answer, and it needs no lock: `has_open` changes only
  // together with `open`, under the mutex. Taking the mutex for it would queue the look behind
  // the other connections' writes, which hold the slot while they write, and retake the GIL with
  // the slot held, which keeps their next write waiting for this thread's GIL.
  if (!slot.has_open.load()) return false;
  auto lock = lock_gil_safe(slot.mutex);
  return slot.open && takes_part_in(*slot.open);
}

namespace {

void set_oplog_of(engine::Collection& collection, const CollectionData& coll,
                  std::string oplog_table, std::optional<std::string> node_id) {
  std::string ns = coll.db_name;
  ns.push_back('.');
  ns.append(coll.name);
  collection.set_oplog(engine::OplogSettings{std::move(oplog_table), std::move(ns),
                                             std::move(node_id), coll.listeners});
}

}  // namespace

FallibleVoid check_collection_name(std::string_view name) {
  if (name.empty()) {
    raise_exception(ExceptionKind::NAMESPACE_ERROR, "collection name must not be empty");
    return error_set();
  }
  if (!engine::is_reserved_collection_name(name)) return {};
  raise_exception(ExceptionKind::NAMESPACE_ERROR, engine::reserved_collection_name_text(name));
  return error_set();
}

namespace {

// The collection over `backend`, a fresh one when none is given.
Fallible<engine::Collection> open_engine_collection(
    const CollectionData& coll, std::optional<engine::TarnBackend> given = std::nullopt) {
  NB_CHECK(check_collection_name(coll.name));
  std::optional<std::string> node_id;
  {
    auto lock = lock_gil_safe(coll.node_id->mutex);
    node_id = coll.node_id->value;
  }
  return engine_path_collection(coll, std::move(node_id), std::move(given));
}

}  // namespace

engine::Collection engine_path_collection(const CollectionData& coll,
                                          std::optional<std::string> node_id,
                                          std::optional<engine::TarnBackend> given) {
  // Opened without making its tables: a read finds a missing table empty, and a write makes the
  // tables it writes to (the documents' and the oplog's) in the commit that holds its rows. So a
  // read never brings a collection, its oplog table or the database name that table carries into
  // being.
  engine::Collection collection = engine::Collection::open_existing(
      given ? std::move(*given) : engine::TarnBackend(coll.database->storage()), coll.name,
      coll.database->table_name_for(coll.name));
  set_oplog_of(collection, coll, oplog_table_name(coll.db_name, coll.name), std::move(node_id));
  return collection;
}

Fallible<engine::Collection> collection_with_oplog(const CollectionData& coll) {
  NB_CHECK(check_collection_name(coll.name));
  if (transaction_open(*coll.txn_slot)) {
    return raise(PyExc_RuntimeError, ENGINE_ACCESS_IN_TRANSACTION_TEXT);
  }
  return open_engine_collection(coll);
}

Fallible<engine::Collection> collection_with_oplog(const CollectionData& coll,
                                                   const RouteGuard& route) {
  if (RetryableWriteRecord* record = route.record()) {
    NB_CHECK(check_collection_name(coll.name));
    auto backend = record->writing_backend(coll.database->storage());
    if (!backend) return record_failure(std::move(backend).error());
    return open_engine_collection(coll, std::move(*backend));
  }
  return open_engine_collection(coll);
}

Fallible<engine::CollectionTableRef> transaction_table_ref(const WireTransaction& txn,
                                                           const CollectionData& coll) {
  NB_CHECK(check_collection_name(coll.name));
  auto ref = engine::collection_table_ref(*coll.database, txn.backend, coll.name);
  if (!ref) return database_failure(engine::DatabaseError(std::move(ref).error()), "collection");
  return std::move(*ref);
}

Fallible<engine::Collection> transaction_collection(const WireTransaction& txn,
                                                    const CollectionData& coll) {
  engine::CollectionTableRef ref = NB_TRY(transaction_table_ref(txn, coll));
  std::optional<std::string> node_id;
  {
    auto lock = lock_gil_safe(coll.node_id->mutex);
    node_id = coll.node_id->value;
  }
  engine::Collection collection = engine::Collection::open_existing(
      std::move(ref.backend), std::move(ref.name), std::move(ref.table_name));
  // Its oplog records join the transaction's buffer: they commit with its writes, and their change
  // events are published once it has committed (none when it aborts).
  set_oplog_of(collection, coll, oplog_table_name(coll.db_name, coll.name), std::move(node_id));
  return collection;
}

FallibleVoid note_transaction_write(const WireTransaction& txn, const CollectionData& coll) {
  const std::string oplog_table = oplog_table_name(coll.db_name, coll.name);
  auto exists = txn.backend.table_exists(oplog_table);
  if (!exists) {
    return database_failure(engine::DatabaseError(std::move(exists).error()), "collection");
  }
  if (*exists) return {};
  if (auto staged = txn.backend.create_table_at_commit(oplog_table); !staged) {
    return database_failure(engine::DatabaseError(std::move(staged).error()), "collection");
  }
  return {};
}

FallibleVoid make_collection_tables(const CollectionData& coll) {
  NB_CHECK(check_collection_name(coll.name));
  engine::TarnBackend backend(coll.database->storage());
  std::vector<engine::TableChange> missing;
  for (std::string table :
       {coll.database->table_name_for(coll.name), oplog_table_name(coll.db_name, coll.name)}) {
    auto exists = backend.table_exists(table);
    if (!exists) {
      return database_failure(engine::DatabaseError(std::move(exists).error()), "create");
    }
    if (!*exists) missing.push_back(engine::TableChange::create(std::move(table)));
  }
  if (missing.empty()) return {};
  if (auto made = backend.change_tables(missing); !made) {
    return database_failure(engine::DatabaseError(std::move(made).error()), "create");
  }
  return {};
}

FallibleVoid validate_py_document(PyObject* doc, PyObject* schema) {
  if (schema == nullptr || schema == Py_None) return {};
  const int truth = PyObject_IsTrue(schema);
  if (truth < 0) return error_set();
  if (truth == 0) return {};
  if (!PyDict_Check(schema)) {
    raise_exception(ExceptionKind::VALIDATION_ERROR, "schema must be a dict");
    return error_set();
  }
  const bson::Document rules = NB_TRY(py_dict_to_document(schema));
  std::optional<engine::SchemaViolation> violation =
      engine::validate_schema(NB_TRY(py_dict_to_document(doc)), rules);
  if (!violation) return {};
  raise_exception(ExceptionKind::VALIDATION_ERROR, violation->to_string());
  return error_set();
}

Fallible<bson::Document> dict_to_document(PyObject* dict) { return py_dict_to_document(dict); }

}  // namespace nimbat::py
