// How a TarnLocalCollection method reaches its collection: the routing between the engine path and
// the client's open wire transaction, and the error conversions of both.
//
// Engine path (no transaction open that the call takes part in): each call opens a fresh engine
// Collection with the collection's oplog settings (creating the collection table and its oplog
// table when missing) and runs its write in an all-or-nothing engine transaction of its own, so
// every write call is one durable commit with its oplog records and change events. Reads see the
// committed state.
//
// Transaction path: the slot stays locked for the whole call and the operation works on the
// collection table through the wire transaction's backend, so its writes collect in the
// transaction's buffer and become durable only when the transaction commits. Their oplog records
// collect there too and commit with them, one per write in the transaction's order; their change
// events are published once the transaction has committed, and an aborted one leaves neither.
//
// Which calls take part in an open transaction is the transaction's (client_objects.h): the
// application's own calls, never a wire command's, for one the application opened; only the wire
// session's commands for one a wire session opened. A call that does not take part never sees the
// transaction's writes nor adds to them: it reads the committed state, and it writes only once the
// transaction has ended (its own engine transaction could otherwise interleave with the open
// one's and be undone or overwritten by it). Such a write waits, without the GIL, at most the
// transaction's `others_wait` (a wire command's write its own bound, wire_command_wait), and then
// fails with TransactionError OTHER_SESSION_TRANSACTION_TEXT, which the wire server answers with
// WriteConflict (112) as the transaction gate answers a command it kept out as long.
//
// A call of a statement of a wire transaction (set_transaction_statement) that finds no
// transaction it takes part in fails with TransactionError TRANSACTION_ENDED_TEXT instead of
// taking the engine path: whatever of the statement is left must go into that transaction or
// nowhere.
//
// A call made while the calling thread runs a retryable write (RetryableWriteRecord of
// session_records.h) takes the engine path, but a write's engine transaction is left open for the
// record to commit together with the write's reply, and its route keeps the slot until then: no
// other write comes in between, and no transaction opens. The calls that follow on the same
// thread find the slot theirs; each first commits what the write holds back, so that it reads
// what the write did (a read) or starts from it (a write).
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "bindings/client/client_objects.h"
#include "bindings/client/session_records.h"
#include "bindings/engine_errors.h"

// The start of every TarnLocalCollection entry point: a shared borrow of the instance for the
// whole call, and the refusals of a forked child (require_opening_process) and of a handle whose
// client is closed (require_open_client).
#define NB_COLLECTION_ENTRY(self)                                      \
  ::nimbat::py::SharedBorrow nb_collection_borrow_(                    \
      ::nimbat::py::CollectionObject::of(self)->borrow);               \
  if (!nb_collection_borrow_) return nullptr;                          \
  NB_TRY_PY(::nimbat::py::require_opening_process(                     \
      ::nimbat::py::CollectionObject::of(self)->data.database.get())); \
  NB_TRY_PY(                                                           \
      ::nimbat::py::require_open_client(*::nimbat::py::CollectionObject::of(self)->data.txn_slot))

namespace nimbat::py {

enum class Access { READ, WRITE };

inline constexpr const char* OTHER_SESSION_TRANSACTION_TEXT =
    "WriteConflict: a transaction of another session holds the database; try again";

inline constexpr const char* TRANSACTION_ENDED_TEXT =
    "Transaction has ended while this statement of it was running";

// The route of one call, taken at its start. With a transaction open that the call takes part in,
// the route is that transaction and the slot stays locked until the guard goes. Otherwise the
// route is the engine path: a READ lets the slot go at once; a WRITE first waits for a
// transaction it does not take part in to end, then keeps the slot locked until the guard goes,
// so that no transaction opens while it writes.
class RouteGuard {
 public:
  static Fallible<RouteGuard> enter(WireTransactionSlot& slot, Access access);
  RouteGuard(RouteGuard&&) = default;
  RouteGuard& operator=(RouteGuard&&) = default;

  // The open transaction, or null for the engine path.
  WireTransaction* transaction() const { return transaction_; }
  // The retryable write whose record commits this write, or null.
  RetryableWriteRecord* record() const { return record_; }

  // Runs `work`, an engine-path write (a Result<T, engine::EngineError>), without the GIL, and
  // lets the slot go once its commits are written, before their sync: the client's next write
  // works while this one waits, and the writes that meet at a sync share it. Returns once every
  // commit of `work` is durable; a failed sync fails the write. The slot is let go afterwards,
  // whatever the outcome.
  template <class Work>
  auto write_then_sync(Work&& work) -> std::invoke_result_t<Work&> {
    GilRelease released;
    tarn::DeferredSync deferred;
    auto result = work();
    if (lock_.owns_lock()) lock_.unlock();
    if (auto synced = deferred.wait(); !synced && result) {
      return fail(engine::EngineError(engine::backend_error_from_storage_error(synced.error())));
    }
    return result;
  }

 private:
  RouteGuard() = default;
  std::unique_lock<std::mutex> lock_;
  WireTransaction* transaction_ = nullptr;
  RetryableWriteRecord* record_ = nullptr;
};

// The route of a change that commits at once whatever transaction is open (a collection's tables
// dropped or renamed, its options stored): an abort could not take it back, so inside a
// transaction the call takes part in it is refused (RuntimeError "{command} not supported during
// multi-document transaction"); outside, it waits for another thread's transaction to end rather
// than change the tables under the writes that transaction has buffered.
Fallible<RouteGuard> catalog_change_route(WireTransactionSlot& slot, const char* command);

// Waits as a write's route does, then lets the slot go at once: for a method that reads what it
// then writes, so that its read already comes after a transaction its write would wait for.
FallibleVoid wait_for_other_transactions(WireTransactionSlot& slot);

// Whether a transaction is open that the calling thread's calls take part in (the slot is locked
// only for the look). A transaction of a wire session looked at from outside it does not count.
bool transaction_open(WireTransactionSlot& slot);

inline constexpr const char* ENGINE_ACCESS_IN_TRANSACTION_TEXT =
    "invalid engine collection access while a multi-document transaction is active";

// Runs `work` (storage work that touches no Python object: reads that may wait on the file,
// commits that wait on its sync) with the GIL released, so other Python threads run meanwhile.
// The route taken before decides what it may touch: a write's route holds the slot throughout.
template <class Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work&> {
  GilRelease released;
  return work();
}

// Raises the converted error and returns the error value, for Fallible functions.
inline std::unexpected<PyErrorSet> engine_failure(engine::EngineError error, const char* context) {
  collection_error_to_pyerr(std::move(error), context);
  return error_set();
}
inline std::unexpected<PyErrorSet> database_failure(engine::DatabaseError error,
                                                    const char* context) {
  db_error_to_pyerr(std::move(error), context);
  return error_set();
}

// Raises NamespaceError for the empty name and (reserved_collection_name_text) for a name the
// engine keeps for its own tables: no collection of such a name is made, written or read.
FallibleVoid check_collection_name(std::string_view name);

// The engine Collection of one engine-path call, with the collection's oplog settings. Refuses a
// reserved name (check_collection_name), and with RuntimeError "invalid engine collection access
// while a multi-document transaction is active" when a transaction is open that the call takes
// part in (transaction_open); storage failures are raised with the context
// "collection_with_oplog".
Fallible<engine::Collection> collection_with_oplog(const CollectionData& coll);
// The same for a call whose route (held by the caller) chose the engine path: the slot is not
// looked at again. A write of a retryable write gets the record's backend, whose buffered
// transaction stays open when the engine's all-or-nothing write is done.
Fallible<engine::Collection> collection_with_oplog(const CollectionData& coll,
                                                   const RouteGuard& route);

// The engine-path Collection of `coll` over `given` (a fresh backend when none), its tables opened
// and not made, with the collection's oplog settings and `node_id` (the value of coll.node_id,
// read by the caller). Checks nothing and needs no GIL: for a caller that has checked the name
// and holds the route of an engine-path write itself.
engine::Collection engine_path_collection(const CollectionData& coll,
                                          std::optional<std::string> node_id,
                                          std::optional<engine::TarnBackend> given = std::nullopt);

// The collection table as seen from inside the open wire transaction. Nothing is made: a read
// finds a missing table empty, and the transaction's writes make it when it commits. A reserved
// name is refused as above, failures are raised with the context "collection".
Fallible<engine::CollectionTableRef> transaction_table_ref(const WireTransaction& txn,
                                                           const CollectionData& coll);
// The same as an engine Collection with the collection's oplog settings over the transaction's
// backend, for the engine's write steps (which then buffer into the transaction, with their oplog
// records, and keep every index kind).
Fallible<engine::Collection> transaction_collection(const WireTransaction& txn,
                                                    const CollectionData& coll);
// Records that a statement of the transaction changed the collection: its oplog table is made by
// the transaction's commit, so that the database name the table carries counts as one that wrote
// the collection (dropDatabase and listDatabases go by it).
FallibleVoid note_transaction_write(const WireTransaction& txn, const CollectionData& coll);

// Makes the collection's document table and its oplog table in one commit (none when both are
// there), for a namespace that comes to exist without a write: `create`. Failures are raised with
// the context "create".
FallibleVoid make_collection_tables(const CollectionData& coll);

// The validator check on a Python document (validate_document): nothing for a missing or falsy
// schema; ValidationError "schema must be a dict" for a truthy non-dict; otherwise the document
// is checked against the schema and a failure raises ValidationError "Validation failed at '{}':
// {}" or "Validation failed: {}".
FallibleVoid validate_py_document(PyObject* doc, PyObject* schema);

// A filter or other argument dict as a document (the _id text rule applies); conversion errors are
// raised unchanged.
Fallible<bson::Document> dict_to_document(PyObject* dict);

}  // namespace nimbat::py
