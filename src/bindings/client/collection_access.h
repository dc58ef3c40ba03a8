// How a TarnLocalCollection method reaches its collection: the routing between the engine path and
// the client's open wire transaction, and the error conversions of both.
//
// Engine path (no wire transaction open): each call opens a fresh engine Collection with the
// collection's oplog settings (creating the collection table and its oplog table when missing) and
// runs its write in an all-or-nothing engine transaction of its own, so every write call is one
// durable commit with its oplog records and change events.
//
// Transaction path: the slot stays locked for the whole call and the operation works on the
// collection table through the wire transaction's backend, so its writes collect in the
// transaction's buffer and become durable only when the transaction commits; no oplog record and
// no change event are made there.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "bindings/client/client_objects.h"
#include "bindings/engine_errors.h"

// The start of every TarnLocalCollection entry point: a shared borrow of the instance for the
// whole call, and the refusal of a forked child (require_opening_process).
#define NB_COLLECTION_ENTRY(self)                        \
  ::nimbat::py::SharedBorrow nb_collection_borrow_(      \
      ::nimbat::py::CollectionObject::of(self)->borrow); \
  if (!nb_collection_borrow_) return nullptr;            \
  NB_TRY_PY(::nimbat::py::require_opening_process(       \
      ::nimbat::py::CollectionObject::of(self)->data.database.get()))

namespace nimbat::py {

// Looks at the slot. With a transaction open it keeps the slot locked until the guard goes;
// otherwise it lets go at once. An engine-path call that gives the GIL up re-checks the slot
// (without_gil) so that no transaction opens while it is inside the engine.
class RouteGuard {
 public:
  explicit RouteGuard(WireTransactionSlot& slot);
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

  // The open transaction, or null for the engine path.
  WireTransaction* transaction() const { return transaction_; }

 private:
  std::unique_lock<std::mutex> lock_;
  WireTransaction* transaction_ = nullptr;
};

// Whether a wire transaction is open (the slot is locked only for the look).
bool transaction_open(WireTransactionSlot& slot);

inline constexpr const char* ENGINE_ACCESS_IN_TRANSACTION_TEXT =
    "invalid engine collection access while a multi-document transaction is active";

// Runs `work` (storage work that touches no Python object: reads that may wait on the file,
// commits that wait on its sync) with the GIL released, so other Python threads run meanwhile.
// Inside a wire transaction (`route` holds the slot) it just runs. On the engine path the slot is
// locked while the work runs, without the GIL, so that no wire transaction opens in the middle of
// it; should one have opened since the route was chosen, the work does not run and the call fails
// with RuntimeError ENGINE_ACCESS_IN_TRANSACTION_TEXT, as an engine access under a transaction
// does.
template <class Work>
auto without_gil(bool in_transaction, WireTransactionSlot& slot, Work&& work)
    -> Fallible<std::invoke_result_t<Work&>> {
  std::optional<std::invoke_result_t<Work&>> result;
  {
    GilRelease released;
    if (in_transaction) {
      result.emplace(work());
    } else {
      std::lock_guard<std::mutex> lock(slot.mutex);
      if (!slot.open) result.emplace(work());
    }
  }
  if (!result) return raise(PyExc_RuntimeError, ENGINE_ACCESS_IN_TRANSACTION_TEXT);
  return std::move(*result);
}
template <class Work>
auto without_gil(const RouteGuard& route, WireTransactionSlot& slot, Work&& work) {
  return without_gil(route.transaction() != nullptr, slot, std::forward<Work>(work));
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

// A process-wide count of collection-table removals. Every path that drops or renames a
// collection's document or oplog table bumps it, so a handle that saw its tables under the current
// epoch knows they still exist and need not look again.
uint64_t table_epoch();
void bump_table_epoch();

// Raises NamespaceError (reserved_collection_name_text) for a name the engine keeps for its own
// tables: no collection of such a name is made, written or read.
FallibleVoid check_collection_name(std::string_view name);

// The engine Collection of one engine-path call, with the collection's oplog settings. Refuses a
// reserved name (check_collection_name), and with RuntimeError "invalid engine collection access
// while a multi-document transaction is active" when a wire transaction is open; storage
// failures are raised with the context "collection_with_oplog".
Fallible<engine::Collection> collection_with_oplog(const CollectionData& coll);

// The collection table as seen from inside the open wire transaction (created at once when
// missing); a reserved name is refused as above, failures are raised with the context
// "collection".
Fallible<engine::CollectionTableRef> transaction_table_ref(const WireTransaction& txn,
                                                           const CollectionData& coll);
// The same as an engine Collection without oplog settings over the transaction's backend, for the
// engine's write steps (which then buffer into the transaction and keep every index kind).
Fallible<engine::Collection> transaction_collection(const WireTransaction& txn,
                                                    const CollectionData& coll);

// The collection's validator check on a Python document: nothing for a missing or falsy
// validator; ValidationError "schema must be a dict" for a truthy non-dict; otherwise the
// document is checked against the schema and a failure raises ValidationError "Validation failed
// at '{}': {}" or "Validation failed: {}".
FallibleVoid validate_py_document(PyObject* doc, PyObject* schema);

// A filter or other argument dict as a document (the _id text rule applies); conversion errors are
// raised unchanged.
Fallible<bson::Document> dict_to_document(PyObject* dict);

}  // namespace nimbat::py
