// TarnLocalCollection's find-and-modify methods.
//
// Each finds its document with find_one and then changes exactly that document, addressed by its
// stored `_id` value (never re-converted from Python, so an `_id` of any kind is addressed as it
// is stored) together with the caller's filter: the write takes the document only if the filter
// still selects it then. Another client may change or take the document between the find and
// the write (two workers claiming the same queued job); the loser finds again instead of
// changing or returning a document the filter no longer selects.
//   - find_one_and_update updates the found document and returns its before- or after-image;
//   - find_one_and_delete deletes it and returns it;
//   - find_one_and_replace refuses a replacement that names another `_id` (the immutable-field
//     error), checks the replacement against the validator, then deletes the found document and
//     inserts the replacement under the same `_id` in one engine transaction
//     (inside a wire transaction: as one step of it), so a failing insert (a unique index,
//     storage) leaves the found document in place.
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_reads.h"
#include "bindings/client/collection_writes.h"
#include "bindings/values/convert.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/update_path.h"
#include "engine/values/value_compare.h"

namespace nimbat::py {
namespace {

CollectionData& data_of(PyObject* coll) { return CollectionObject::of(coll)->data; }

Fallible<bson::Value> stored_id(const bson::Document& doc) {
  const bson::Value* id = doc.get("_id");
  if (id == nullptr) return raise(PyExc_RuntimeError, "missing _id");
  return *id;
}

bson::Document id_filter(const bson::Value& id) {
  bson::Document filter;
  filter.append("_id", id);
  return filter;
}

// The found document as long as `filter` still selects it. The `_id` stands at the top, where
// the write finds the document by a point lookup instead of walking the filter's matches again.
bson::Document still_selected(const bson::Document& filter, const bson::Value& id) {
  bson::Document guarded = id_filter(id);
  bson::Array rest;
  rest.emplace_back(filter);
  guarded.append("$and", bson::Value(std::move(rest)));
  return guarded;
}

// A document that keeps being changed under the method gives up after this many finds.
constexpr int kFindAttempts = 64;

PyObject* kept_changing(const char* method) {
  PyErr_Format(PyExc_RuntimeError,
               "WriteConflict: the document %s found kept changing under it; try again", method);
  return nullptr;
}

// Deletes the document stored under `id` and inserts `replacement` (which carries the same `_id`)
// as one write: both or neither. False, and nothing written, when `filter` no longer selects it.
Fallible<bool> replace_by_id(const CollectionData& data, const bson::Document& filter,
                             const bson::Value& id, bson::Document replacement, bool internal) {
  engine::DeleteRequest request{still_selected(filter, id), internal};
  bool taken = false;
  // Which step failed decides the error's context.
  const char* context = "delete_one";
  auto steps = [&](engine::Collection& c) -> Status<engine::EngineError> {
    context = "delete_one";
    taken = NB_TRY(engine::delete_one_inner(c, request));
    if (!taken) return {};
    context = "insert_one";
    NB_TRY(engine::insert_one_inner(c, std::move(replacement), internal));
    return {};
  };
  RouteGuard route = NB_TRY(RouteGuard::enter(*data.txn_slot, Access::WRITE));
  Status<engine::EngineError> done;
  if (WireTransaction* txn = route.transaction()) {
    // Inside the wire transaction the wrapper rolls a failed insert back together with the delete
    // before it, so the transaction keeps the found document.
    engine::Collection collection = NB_TRY(transaction_collection(*txn, data));
    done = without_gil([&] { return engine::run_all_or_nothing(collection, steps); });
  } else {
    engine::Collection collection = NB_TRY(collection_with_oplog(data, route));
    done = without_gil([&] { return engine::run_all_or_nothing(collection, steps); });
  }
  if (!done) return engine_failure(std::move(done).error(), context);
  return taken;
}

}  // namespace

PyObject* find_one_and_update_body(PyObject* coll, PyObject* filter, PyObject* update,
                                   bool return_after, bool internal) {
  const CollectionData& data = data_of(coll);
  NB_TRY_PY(wait_for_other_transactions(*data.txn_slot));
  bson::Document filter_doc = NB_TRY_PY(dict_to_document(filter));
  bson::Document update_doc = NB_TRY_PY(dict_to_document(update));
  const std::optional<bson::Document> schema = NB_TRY_PY(validator_schema(data.validator.get()));
  for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
    std::optional<bson::Document> found =
        NB_TRY_PY(routed_find_one(data, filter_doc, nullptr, "find_one"));
    if (!found) return none();
    bson::Value id = NB_TRY_PY(stored_id(*found));
    // The image to return is made before the write: a value Python cannot take fails the call
    // with the document unchanged, never after the change has been committed.
    PyRef before;
    if (!return_after) {
      before = PyRef::steal(document_to_py_dict(*found));
      if (!before) return nullptr;
    }
    engine::UpdateRequest request;
    request.filter = still_selected(filter_doc, id);
    request.update = update_doc;
    request.internal = internal;
    request.schema = schema;
    engine::UpdateOutcome done = NB_TRY_PY(run_update(data, std::move(request), false));
    if (done.matched_count == 0) continue;
    if (!return_after) return before.release();
    std::optional<bson::Document> after =
        NB_TRY_PY(routed_find_one(data, id_filter(id), nullptr, "find_one"));
    return document_to_py_dict(after ? *after : *found);
  }
  return kept_changing("find_one_and_update");
}

PyObject* find_one_and_delete_body(PyObject* coll, PyObject* filter, bool internal) {
  const CollectionData& data = data_of(coll);
  NB_TRY_PY(wait_for_other_transactions(*data.txn_slot));
  bson::Document filter_doc = NB_TRY_PY(dict_to_document(filter));
  for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
    std::optional<bson::Document> found =
        NB_TRY_PY(routed_find_one(data, filter_doc, nullptr, "find_one"));
    if (!found) return none();
    bson::Value id = NB_TRY_PY(stored_id(*found));
    // Made before the delete, so that a value Python cannot take fails the call with the document
    // still stored rather than after it is gone.
    PyRef taken = PyRef::steal(document_to_py_dict(*found));
    if (!taken) return nullptr;
    const uint64_t deleted = NB_TRY_PY(
        run_delete(data, engine::DeleteRequest{still_selected(filter_doc, id), internal}, false));
    if (deleted != 0) return taken.release();
  }
  return kept_changing("find_one_and_delete");
}

PyObject* find_one_and_replace_body(PyObject* coll, PyObject* filter, PyObject* replacement,
                                    bool upsert, bool return_after, bool internal) {
  const CollectionData& data = data_of(coll);
  // An update document passed by mistake would become the stored document, every field of the
  // found one gone: refused, as a driver refuses it.
  {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (PyDict_Next(replacement, &pos, &key, &value) && starts_with_dollar(key)) {
      const char* name = PyUnicode_AsUTF8(key);
      if (name == nullptr) return nullptr;
      engine_failure(engine::EngineError::update(
                         "replacement can not include $ operators, found: " + std::string(name)),
                     "find_one_and_replace");
      return nullptr;
    }
  }
  NB_TRY_PY(wait_for_other_transactions(*data.txn_slot));
  bson::Document filter_doc = NB_TRY_PY(dict_to_document(filter));
  for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
    std::optional<bson::Document> found =
        NB_TRY_PY(routed_find_one(data, filter_doc, nullptr, "find_one"));
    if (!found) {
      if (!upsert) return none();
      PyRef copy = PyRef::steal(copy_py_dict(replacement));
      if (!copy) return nullptr;
      PyRef inserted = PyRef::steal(insert_one_body(coll, copy.get(), internal));
      if (!inserted) return nullptr;
      return return_after ? copy.release() : none();
    }
    bson::Value id = NB_TRY_PY(stored_id(*found));
    PyRef before = PyRef::steal(document_to_py_dict(*found));
    if (!before) return nullptr;

    // A replacement that names another `_id` is refused: the document stays stored under the one
    // it has, so the write would not be the one asked for.
    // Converted as the document it would be stored as, so that a hex text names an ObjectId.
    if (PyDict_GetItemString(replacement, "_id") != nullptr) {
      bson::Document as_stored = NB_TRY_PY(dict_to_document(replacement));
      const bson::Value* given_id = as_stored.get("_id");
      if (given_id != nullptr && !engine::query_values_equal(*given_id, id)) {
        engine_failure(engine::EngineError::update(std::string(engine::IMMUTABLE_ID_TEXT)),
                       "find_one_and_replace");
        return nullptr;
      }
    }
    // The replacement as the caller will see it: a copy whose "_id" is the found document's.
    PyRef replaced = PyRef::steal(copy_py_dict(replacement));
    PyRef py_id = PyRef::steal(bson_to_py(id));
    if (!replaced || !py_id || PyDict_SetItemString(replaced.get(), "_id", py_id.get()) != 0) {
      return nullptr;
    }
    if (data.validator) NB_TRY_PY(validate_py_document(replaced.get(), data.validator.get()));
    bson::Document doc = NB_TRY_PY(dict_to_document(replaced.get()));
    doc.set("_id", id);  // exactly the stored value, whatever its kind
    if (!NB_TRY_PY(replace_by_id(data, filter_doc, id, std::move(doc), internal))) continue;
    return return_after ? replaced.release() : before.release();
  }
  return kept_changing("find_one_and_replace");
}

// ---- entry points ----------------------------------------------------------------------------

namespace {

Fallible<bool> return_document_after(Args& args, size_t index) {
  if (!args.given(index)) return false;
  std::string_view text = NB_TRY(args.str(index));
  return text == "after";
}

}  // namespace

PyObject* tarn_local_collection_find_one_and_update(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* filter = NB_TRY_PY(args.dict(0));
  PyObject* update = NB_TRY_PY(args.dict(1));
  bool after = NB_TRY_PY(return_document_after(args, 2));
  bool internal = NB_TRY_PY(args.boolean(3, false));
  return find_one_and_update_body(self, filter, update, after, internal);
}

PyObject* tarn_local_collection_find_one_and_delete(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* filter = NB_TRY_PY(args.dict(0));
  bool internal = NB_TRY_PY(args.boolean(1, false));
  return find_one_and_delete_body(self, filter, internal);
}

PyObject* tarn_local_collection_find_one_and_replace(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* filter = NB_TRY_PY(args.dict(0));
  PyObject* replacement = NB_TRY_PY(args.dict(1));
  bool upsert = NB_TRY_PY(args.boolean(2, false));
  bool after = NB_TRY_PY(return_document_after(args, 3));
  bool internal = NB_TRY_PY(args.boolean(4, false));
  return find_one_and_replace_body(self, filter, replacement, upsert, after, internal);
}

}  // namespace nimbat::py
