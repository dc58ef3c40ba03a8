// TarnLocalCollection's writes: insert, update, delete.
//
// On the engine path every call is one all-or-nothing engine transaction: one durable commit that
// holds the documents, their index rows and their oplog records, or nothing at all. Inside a wire
// transaction the same steps run on the transaction's backend and wait in its buffer. A write
// that does not take part in an open transaction waits for it to end (collection_access.h).
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_reads.h"
#include "bindings/client/collection_validation.h"
#include "bindings/client/collection_writes.h"
#include "bindings/results.h"
#include "bindings/values/convert.h"
#include "engine/collection/delete_path.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/update_path.h"

namespace nimbat::py {
namespace {

CollectionData& data_of(PyObject* coll) { return CollectionObject::of(coll)->data; }

// The documents of insert_many: every item a dict ("Expected dict" otherwise), converted, then
// checked against the collection's validator when one applies; nothing is written on any failure.
Fallible<std::vector<bson::Document>> batch_documents(PyObject* documents,
                                                      const engine::CollectionOptions* validation) {
  std::vector<bson::Document> docs;
  docs.reserve(static_cast<size_t>(PyList_GET_SIZE(documents)));
  // The size is read again on each pass, so a list that changes length while its items are being
  // converted is not indexed past its end.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(documents); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(documents, i));
    if (!PyDict_Check(item.get())) return raise(PyExc_RuntimeError, "Expected dict");
    docs.push_back(NB_TRY(dict_to_document(item.get())));
    // Checking happens before the batch reaches a route: if the third of five documents is
    // refused, the two already converted are dropped with the vector and the engine sees none of
    // them.
    NB_CHECK(check_written_document(validation, nullptr, docs.back()));
  }
  return docs;
}

// Builds the dict that update_body returns and update_with_result reads back by key. Any failed
// step returns null, and the PyRef frees the half-filled dict.
PyObject* update_result_dict(const engine::UpdateOutcome& outcome) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "matched_count", new_uint(outcome.matched_count)) ||
      !set_item(dict.get(), "modified_count", new_uint(outcome.modified_count))) {
    return nullptr;
  }
  // Without an upserted document the key is left out rather than set to None; update_with_result
  // relies on this, since its lookup then yields null.
  if (outcome.upserted_id &&
      !set_item(dict.get(), "upserted_id", bson_to_py(*outcome.upserted_id))) {
    return nullptr;
  }
  return dict.release();
}

// Reads an integer entry of a result dict: a missing key or a non-integer counts as 0.
int64_t count_entry(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemString(dict, key);
  if (value == nullptr || !PyLong_Check(value)) return 0;
  int64_t n = PyLong_AsLongLong(value);
  // PyLong_AsLongLong returns -1 both for a real -1 and for a failure, so the error flag decides.
  // A value of 2^63 overflows: the error is cleared, so it cannot surface in a later call, and the
  // count is 0. A genuine -1 is returned as it is.
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return n;
}

}  // namespace

// ---- bodies ----------------------------------------------------------------------------------

namespace {

// Inserts one document by the routing rule; returns its `_id`. No Python code runs while a wire
// transaction's slot is held.
Fallible<bson::Value> route_insert_one(const CollectionData& data, bson::Document doc,
                                       bool internal) {
  // The guard lives until the function returns, so the chosen route covers the insert, the
  // transaction note and the handling of a failure.
  RouteGuard route = NB_TRY(RouteGuard::enter(*data.txn_slot, Access::WRITE));
  Result<bson::Value, engine::EngineError> id;
  if (WireTransaction* txn = route.transaction()) {
    engine::Collection collection = NB_TRY(transaction_collection(*txn, data));
    // The lambda runs without the GIL, so it may touch no Python object; the document was
    // converted to BSON beforehand for this reason.
    id = without_gil([&] { return engine::insert_one(collection, std::move(doc), internal); });
    if (id) NB_CHECK(note_transaction_write(*txn, data));
  } else {
    engine::Collection collection = NB_TRY(collection_with_oplog(data, route));
    id = route.write_then_sync(
        [&] { return engine::insert_one(collection, std::move(doc), internal); });
  }
  // The engine error is carried out of the GIL-free section as a plain value and becomes a Python
  // exception here, where the GIL is held again.
  if (!id) return engine_failure(std::move(id).error(), "insert_one");
  return std::move(*id);
}

// Inserts a converted batch by the same routing rule and returns the ids in input order. In a
// transaction it inserts document by document and stops at the first failure; on the engine path
// it hands the whole batch to one engine call.
Fallible<std::vector<bson::Value>> route_insert_many(const CollectionData& data,
                                                     std::vector<bson::Document> docs,
                                                     bool internal) {
  RouteGuard route = NB_TRY(RouteGuard::enter(*data.txn_slot, Access::WRITE));
  if (WireTransaction* txn = route.transaction()) {
    engine::Collection collection = NB_TRY(transaction_collection(*txn, data));
    // Inside a transaction the documents before a failing one stay in its buffer.
    std::vector<bson::Value> ids;
    // The ids are collected outside the lambda, so they survive a failure part-way. If the third
    // of five inserts fails, ids holds two entries and the last two documents are not tried.
    auto inserted = without_gil([&]() -> Status<engine::EngineError> {
      for (bson::Document& doc : docs)
        ids.push_back(NB_TRY(engine::insert_one(collection, std::move(doc), internal)));
      return {};
    });
    // This comes before the failure check on purpose: documents inserted ahead of a failing one
    // are still in the transaction, so the write has to be noted even when the call ends in an
    // error.
    if (!ids.empty()) NB_CHECK(note_transaction_write(*txn, data));
    if (!inserted) return engine_failure(std::move(inserted).error(), "insert_many");
    return ids;
  }
  engine::Collection collection = NB_TRY(collection_with_oplog(data, route));
  auto inserted = route.write_then_sync(
      [&] { return engine::insert_many(collection, std::move(docs), internal); });
  if (!inserted) return engine_failure(std::move(inserted).error(), "insert_many");
  return std::move(*inserted);
}

// Does all the work that needs Python objects first (reading the validation, converting, checking)
// and only then takes a route, which keeps route_insert_one free of Python code while the slot is
// held.
Fallible<bson::Value> insert_one_checked(PyObject* coll, PyObject* document, bool internal) {
  const CollectionData& data = data_of(coll);
  const auto validation = NB_TRY(write_validation(data));
  bson::Document doc = NB_TRY(dict_to_document(document));
  NB_CHECK(check_written_document(validation.get(), nullptr, doc));
  return route_insert_one(data, std::move(doc), internal);
}

}  // namespace

PyObject* insert_one_body(PyObject* coll, PyObject* document, bool internal) {
  bson::Value id = NB_TRY_PY(insert_one_checked(coll, document, internal));
  return single_entry_dict("inserted_id", bson_to_py(id));
}

// Same path as insert_one_body for callers that need only success or failure: the id is discarded
// and no result dict is built.
FallibleVoid insert_one_document(PyObject* coll, PyObject* document, bool internal) {
  NB_TRY(insert_one_checked(coll, document, internal));
  return {};
}

PyObject* insert_many_body(PyObject* coll, PyObject* documents, bool internal) {
  const CollectionData& data = data_of(coll);
  const auto validation = NB_TRY_PY(write_validation(data));
  std::vector<bson::Document> docs = NB_TRY_PY(batch_documents(documents, validation.get()));
  std::vector<bson::Value> ids = NB_TRY_PY(route_insert_many(data, std::move(docs), internal));
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  // PyList_New leaves its slots null and PyList_SET_ITEM takes over each new reference, so id
  // needs no release. If a conversion fails, freeing the list copes with the slots still empty.
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = bson_to_py(ids[i]);
    if (id == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);
  }
  return single_entry_dict("inserted_ids", list.release());
}

// Runs one update statement on the route that applies. Both routes fill the same outcome, so
// failures are reported in one place under the name of the calling operation.
Fallible<engine::UpdateOutcome> run_update(const CollectionData& data,
                                           engine::UpdateRequest request, bool many) {
  const char* context = many ? "update_many" : "update_one";
  RouteGuard route = NB_TRY(RouteGuard::enter(*data.txn_slot, Access::WRITE));
  Result<engine::UpdateOutcome, engine::EngineError> outcome;
  if (WireTransaction* txn = route.transaction()) {
    // Refused before the collection is opened, so nothing has been written; the refusal depends on
    // the flag alone, even if the filter would match a document.
    if (request.upsert) {
      return raise(PyExc_RuntimeError, "upsert not supported in multi-document transaction (tarn)");
    }
    // One statement is one step of the transaction: a failure part-way takes back its writes.
    engine::Collection collection = NB_TRY(transaction_collection(*txn, data));
    outcome = without_gil([&] {
      return engine::run_all_or_nothing(collection, [&](engine::Collection& c) {
        return many ? engine::update_many_inner(c, request) : engine::update_one_inner(c, request);
      });
    });
    // Matching is not enough: an update that matches three documents and modifies none has written
    // nothing to note.
    if (outcome && outcome->modified_count > 0) NB_CHECK(note_transaction_write(*txn, data));
  } else {
    engine::Collection collection = NB_TRY(collection_with_oplog(data, route));
    outcome = route.write_then_sync([&] {
      if (!many) return engine::update(collection, request);
      // The many form changes documents one after another, so it is wrapped here to let a failure
      // on a later document undo the earlier ones.
      return engine::run_all_or_nothing(
          collection, [&](engine::Collection& c) { return engine::update_many_inner(c, request); });
    });
  }
  if (!outcome) return engine_failure(std::move(outcome).error(), context);
  return std::move(*outcome);
}

PyObject* update_body(PyObject* coll, PyObject* filter, PyObject* update, bool many, bool internal,
                      bool upsert) {
  engine::UpdateRequest request;
  // The filter is converted before the update, so when both are bad the caller sees the error
  // about the filter.
  request.filter = NB_TRY_PY(filter_to_document(filter, many ? "update_many" : "update_one"));
  request.update = NB_TRY_PY(update_to_document(update, many ? "update_many" : "update_one"));
  request.upsert = upsert;
  request.internal = internal;
  // Unlike the inserts, no document is checked here: the validation travels inside the request for
  // the engine to use.
  request.validation = NB_TRY_PY(write_validation(data_of(coll)));
  engine::UpdateOutcome outcome = NB_TRY_PY(run_update(data_of(coll), std::move(request), many));
  return update_result_dict(outcome);
}

Fallible<uint64_t> run_delete(const CollectionData& data, engine::DeleteRequest request,
                              bool many) {
  const char* context = many ? "delete_many" : "delete_one";
  RouteGuard route = NB_TRY(RouteGuard::enter(*data.txn_slot, Access::WRITE));
  Result<uint64_t, engine::EngineError> deleted;
  // Turns the engine's yes-or-no answer into a count of 1 or 0, so both delete forms share one
  // result type. It captures the request by reference and so must run before this function
  // returns.
  auto delete_one = [&](engine::Collection& c) -> Result<uint64_t, engine::EngineError> {
    bool removed = NB_TRY(engine::delete_one_inner(c, request));
    return removed ? 1 : 0;
  };
  if (WireTransaction* txn = route.transaction()) {
    engine::Collection collection = NB_TRY(transaction_collection(*txn, data));
    deleted = without_gil([&] {
      return engine::run_all_or_nothing(
          collection, [&](engine::Collection& c) -> Result<uint64_t, engine::EngineError> {
            return many ? engine::delete_many_inner(c, request) : delete_one(c);
          });
    });
    // A delete that matched nothing leaves the transaction unmarked by this statement.
    if (deleted && *deleted > 0) NB_CHECK(note_transaction_write(*txn, data));
  } else {
    engine::Collection collection = NB_TRY(collection_with_oplog(data, route));
    deleted = route.write_then_sync([&] {
      // Only the single delete is wrapped on this route, while the transaction route above wraps
      // both forms because it calls the inner functions directly.
      return many ? engine::delete_many(collection, request)
                  : engine::run_all_or_nothing(collection, delete_one);
    });
  }
  if (!deleted) return engine_failure(std::move(deleted).error(), context);
  return *deleted;
}

PyObject* delete_body(PyObject* coll, PyObject* filter, bool many, bool internal) {
  engine::DeleteRequest request;
  request.filter = NB_TRY_PY(filter_to_document(filter, many ? "delete_many" : "delete_one"));
  request.internal = internal;
  uint64_t deleted = NB_TRY_PY(run_delete(data_of(coll), std::move(request), many));
  return single_entry_dict("deleted_count", new_uint(deleted));
}

// Runs update_body with internal fixed to false, then repacks its dict as a result object.
PyObject* update_with_result(PyObject* coll, PyObject* filter, PyObject* update, bool many,
                             bool upsert) {
  NB_TRY_PY(expect_dict(update, "PyDict"));
  PyRef result = PyRef::steal(update_body(coll, filter, update, many, false, upsert));
  if (!result) return nullptr;
  // This is a borrowed reference, null when nothing was upserted. It stays valid because result
  // keeps the dict alive until the function returns.
  PyObject* upserted = PyDict_GetItemString(result.get(), "upserted_id");
  return make_update_result(count_entry(result.get(), "matched_count"),
                            count_entry(result.get(), "modified_count"), upserted);
}

PyObject* delete_with_result(PyObject* coll, PyObject* filter, bool many) {
  PyRef result = PyRef::steal(delete_body(coll, filter, many, false));
  if (!result) return nullptr;
  return make_delete_result(count_entry(result.get(), "deleted_count"));
}

// ---- entry points ----------------------------------------------------------------------------

PyObject* tarn_local_collection_insert_one(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* document = NB_TRY_PY(args.dict(0));
  bool internal = NB_TRY_PY(args.boolean(1, false));
  return insert_one_body(self, document, internal);
}

PyObject* tarn_local_collection_insert_many(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* documents = NB_TRY_PY(args.list(0));
  bool internal = NB_TRY_PY(args.boolean(1, false));
  return insert_many_body(self, documents, internal);
}

namespace {

// Shared by update_one and update_many. The flags are positional, internal at 2 and upsert at 3,
// and both default to false.
PyObject* update_entry(PyObject* self, Args& args, bool many) {
  NB_COLLECTION_ENTRY(self);
  PyObject* filter = NB_TRY_PY(args.dict(0));
  PyObject* update = NB_TRY_PY(args.dict(1));
  bool internal = NB_TRY_PY(args.boolean(2, false));
  bool upsert = NB_TRY_PY(args.boolean(3, false));
  return update_body(self, filter, update, many, internal, upsert);
}

// Deletes take no update document, so internal sits at position 1 here, not 2 as in update_entry.
PyObject* delete_entry(PyObject* self, Args& args, bool many) {
  NB_COLLECTION_ENTRY(self);
  PyObject* filter = NB_TRY_PY(args.dict(0));
  bool internal = NB_TRY_PY(args.boolean(1, false));
  return delete_body(self, filter, many, internal);
}

}  // namespace

PyObject* tarn_local_collection_update_one(PyObject* self, Args& args) {
  return update_entry(self, args, false);
}
PyObject* tarn_local_collection_update_many(PyObject* self, Args& args) {
  return update_entry(self, args, true);
}
PyObject* tarn_local_collection_delete_one(PyObject* self, Args& args) {
  return delete_entry(self, args, false);
}
PyObject* tarn_local_collection_delete_many(PyObject* self, Args& args) {
  return delete_entry(self, args, true);
}

}  // namespace nimbat::py
