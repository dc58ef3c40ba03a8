// TarnLocalCollection's find-and-modify methods, and find_and_modify, which they share with the
// wire findAndModify command (find_and_modify.h says what it promises).
//   - find_one_and_update updates the chosen document and returns its before- or after-image;
//   - find_one_and_delete deletes it and returns it;
//   - find_one_and_replace refuses a replacement with operator keys (before anything) or one that
//     names another `_id` (the immutable-field error), checks the replacement against the
//     validator, then deletes the chosen document and inserts the replacement under the same `_id`
//     in the same transaction, so a failing insert (a unique index, storage) leaves the chosen
//     document in place. With upsert and no match it inserts a copy of the replacement.
// An image to return is made while the write is decided, before it: a value Python cannot take
// fails the call with the document unchanged, never after the change has been committed.
#include <utility>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_reads.h"
#include "bindings/client/collection_validation.h"
#include "bindings/client/find_and_modify.h"
#include "bindings/values/convert.h"
#include "engine/collection/delete_path.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/update_path.h"
#include "engine/expr/sort_spec.h"
#include "engine/planner/find.h"
#include "engine/values/document_bytes.h"
#include "engine/values/document_keys.h"
#include "engine/values/document_paths.h"
#include "engine/values/value_compare.h"
#include "engine/values/value_order.h"

namespace nimbat::py {

bson::Document still_selected(const bson::Document& filter, const bson::Value& id) {
  bson::Document guarded;
  guarded.append("_id", id);
  bson::Array rest;
  rest.emplace_back(filter);
  guarded.append("$and", bson::Value(std::move(rest)));
  return guarded;
}

Result<std::optional<bson::Document>, engine::EngineError> read_back(engine::Collection& c,
                                                                     const bson::Value& id) {
  const std::string key = engine::id_value_to_key_string(id);
  auto bytes = c.backend().get_visible(c.table_name(), engine::as_bytes(key));
  if (!bytes) return fail(engine::EngineError(std::move(bytes).error()));
  if (!*bytes) return std::optional<bson::Document>();
  return std::optional(NB_TRY(engine::document_from_bytes(**bytes)));
}

namespace {

using Kind = Modification::Kind;

CollectionData& data_of(PyObject* coll) { return CollectionObject::of(coll)->data; }

// The value a sort key reads: null sorts as a missing value does.
const bson::Value* sort_value(const bson::Document& doc, const std::string& path) {
  const bson::Value* value = engine::read_path_value(doc, path);
  return value != nullptr && value->kind() == bson::Kind::Null ? nullptr : value;
}

// The position of the first of `docs` in the order of `keys`; the earliest of equal ones.
size_t first_in_order(const std::vector<bson::Document>& docs, const engine::SortKeyList& keys) {
  auto before = [&](const bson::Document& a, const bson::Document& b) {
    for (const engine::SortKey& key : keys) {
      int c = engine::cmp_bson_values(sort_value(a, key.path), sort_value(b, key.path));
      if (key.descending()) c = -c;
      if (c != 0) return c < 0;
    }
    return false;
  };
  size_t first = 0;
  for (size_t i = 1; i < docs.size(); ++i) {
    if (before(docs[i], docs[first])) first = i;
  }
  return first;
}

// The documents the call chooses among: every match with a sort, else the first. Inside a wire
// transaction the collection is read as the transaction sees it, without an index.
Result<std::vector<bson::Document>, engine::EngineError> candidates(engine::Collection& c,
                                                                    const bson::Document& filter,
                                                                    bool every,
                                                                    bool in_transaction) {
  if (every) {
    if (in_transaction) return transaction_matches(c, filter);
    return engine::find_matching_documents(c, filter);
  }
  std::optional<bson::Document> first;
  if (in_transaction) {
    first = NB_TRY(engine::table_find_one({c.table_name(), c.name(), c.backend()}, filter));
  } else {
    first = NB_TRY(engine::find_one_document(c, filter));
  }
  std::vector<bson::Document> found;
  if (first) found.push_back(std::move(*first));
  return found;
}

// One find-and-modify call, and where it is: the step that failed names the error's context.
struct Call {
  const bson::Document& filter;
  std::optional<engine::SortKeyList> keys;
  DocumentChange& change;
  bool internal = false;
  // The collection's validator, which every new version an update makes must satisfy (null: none
  // applies).
  std::shared_ptr<const engine::CollectionOptions> validation;
  bool in_transaction = false;
  const char* step = nullptr;
  bool decision_raised = false;  // the Python error is pending on the thread
};

struct Attempt {
  FindAndModifyDone done;
  bool lost = false;  // the filter no longer selected the chosen document: nothing was written
};

// Writes what was decided for the chosen document; no GIL.
Status<engine::EngineError> apply(engine::Collection& c, Call& call, Modification& decided,
                                  Attempt& attempt) {
  FindAndModifyDone& done = attempt.done;
  if (decided.kind == Kind::INSERT) {
    call.step = "insert_one";
    const bson::Value id =
        NB_TRY(engine::insert_one_inner(c, std::move(decided.document), call.internal));
    done.written = NB_TRY(read_back(c, id));
    return {};
  }
  const bson::Value* id = done.chosen->get("_id");
  if (id == nullptr) return fail(engine::EngineError::missing_id());
  const bson::Document guard = still_selected(call.filter, *id);
  switch (decided.kind) {
    case Kind::REMOVE:
      call.step = "delete_one";
      attempt.lost = !NB_TRY(engine::delete_one_inner(c, {guard, call.internal}));
      return {};
    case Kind::UPDATE: {
      call.step = "update_one";
      engine::UpdateRequest request{guard, std::move(decided.document), false, call.internal,
                                    call.validation};
      attempt.lost = NB_TRY(engine::update_one_inner(c, request)).matched_count == 0;
      break;
    }
    case Kind::REPLACE:
      call.step = "delete_one";
      attempt.lost = !NB_TRY(engine::delete_one_inner(c, {guard, call.internal}));
      if (attempt.lost) return {};
      call.step = "insert_one";
      NB_TRY(engine::insert_one_inner(c, std::move(decided.document), call.internal));
      break;
    default:
      return {};
  }
  if (!attempt.lost) done.written = NB_TRY(read_back(c, *id));
  return {};
}

// Chooses, has the change decide with the GIL taken back, and writes; all inside the engine
// transaction the caller runs it in.
Result<Attempt, engine::EngineError> choose_and_change(engine::Collection& c, Call& call,
                                                       GilRelease& released) {
  Attempt attempt;
  call.step = nullptr;
  std::vector<bson::Document> found =
      NB_TRY(candidates(c, call.filter, call.keys.has_value(), call.in_transaction));
  if (!found.empty()) {
    attempt.done.chosen = std::move(found[call.keys ? first_in_order(found, *call.keys) : 0]);
  }
  std::optional<Modification> decided;
  {
    GilRetake held(released);
    auto decision = call.change.decide(attempt.done.chosen);
    if (decision) decided = std::move(*decision);
  }
  if (!decided) {
    call.decision_raised = true;
    return fail(engine::EngineError::other("the change was not decided"));
  }
  attempt.done.kind = decided->kind;
  if (decided->kind == Kind::NONE || decided->kind == Kind::KEEP) return attempt;
  NB_CHECK(apply(c, call, *decided, attempt));
  return attempt;
}

PyObject* kept_changing(const char* method) {
  PyErr_Format(PyExc_RuntimeError,
               "WriteConflict: the document %s found kept changing under it; try again", method);
  return nullptr;
}

}  // namespace

Fallible<FindAndModifyDone> find_and_modify(const CollectionData& coll,
                                            const bson::Document& filter,
                                            const bson::Document* sort, DocumentChange& change,
                                            bool internal, const char* context) {
  Call call{filter, std::nullopt, change, internal, nullptr};
  if (sort != nullptr) call.keys = engine::sort_key_list(*sort);
  call.validation = NB_TRY(write_validation(coll));
  for (int attempt = 0; attempt < FIND_ATTEMPTS; ++attempt) {
    RouteGuard route = NB_TRY(RouteGuard::enter(*coll.txn_slot, Access::WRITE));
    WireTransaction* txn = route.transaction();
    call.in_transaction = txn != nullptr;
    engine::Collection collection = txn ? NB_TRY(transaction_collection(*txn, coll))
                                        : NB_TRY(collection_with_oplog(coll, route));
    Result<Attempt, engine::EngineError> done;
    {
      GilRelease released;
      done = engine::run_all_or_nothing(
          collection, [&](engine::Collection& c) { return choose_and_change(c, call, released); });
    }
    if (call.decision_raised) return error_set();
    if (!done) return engine_failure(std::move(done).error(), call.step ? call.step : context);
    if (done->lost) continue;
    if (txn && done->done.written) NB_CHECK(note_transaction_write(*txn, coll));
    return std::move(done->done);
  }
  kept_changing(context);
  return error_set();
}

Fallible<Replacement> prepare_replacement(const CollectionData& coll, PyObject* replacement) {
  Replacement prepared;
  prepared.as_returned = NB_TRY(checked(copy_py_dict(replacement)));
  // Converted as the document it would be stored as, so that a hex text names an ObjectId.
  prepared.document = NB_TRY(dict_to_document(replacement));
  prepared.validation = NB_TRY(write_validation(coll));
  return prepared;
}

Fallible<bson::Document> replacement_for(Replacement& replacement, const bson::Document& stored) {
  const bson::Value* stored_id = stored.get("_id");
  if (stored_id == nullptr) return raise(PyExc_RuntimeError, "missing _id");
  const bson::Value& id = *stored_id;
  // A replacement that names another `_id` is refused: the document stays stored under the one
  // it has, so the write would not be the one asked for.
  const bson::Value* given_id = replacement.document.get("_id");
  if (given_id != nullptr && !engine::query_values_equal(*given_id, id)) {
    return engine_failure(engine::EngineError::update(std::string(engine::IMMUTABLE_ID_TEXT)),
                          "find_one_and_replace");
  }
  PyRef py_id = NB_TRY(checked(bson_to_py(id)));
  if (PyDict_SetItemString(replacement.as_returned.get(), "_id", py_id.get()) != 0) {
    return error_set();
  }
  bson::Document doc = replacement.document;
  doc.set("_id", id);  // exactly the stored value, whatever its kind
  NB_CHECK(check_written_document(replacement.validation.get(), &stored, doc));
  return doc;
}

namespace {

// The change of find_one_and_update: the operators, and the image asked for.
class UpdateChange final : public DocumentChange {
 public:
  UpdateChange(bson::Document update, bool return_after)
      : update_(std::move(update)), return_after_(return_after) {}

  Fallible<Modification> decide(const std::optional<bson::Document>& chosen) override {
    if (!chosen) return Modification{};
    if (!return_after_) before = NB_TRY(checked(document_to_py_dict(*chosen)));
    return Modification{Kind::UPDATE, update_};
  }

  PyRef before;

 private:
  bson::Document update_;
  bool return_after_;
};

class DeleteChange final : public DocumentChange {
 public:
  Fallible<Modification> decide(const std::optional<bson::Document>& chosen) override {
    if (!chosen) return Modification{};
    taken = NB_TRY(checked(document_to_py_dict(*chosen)));
    return Modification{Kind::REMOVE, {}};
  }

  PyRef taken;
};

class ReplaceChange final : public DocumentChange {
 public:
  ReplaceChange(Replacement replacement, bool upsert)
      : replacement(std::move(replacement)), upsert_(upsert) {}

  Fallible<Modification> decide(const std::optional<bson::Document>& chosen) override {
    if (!chosen) {
      if (!upsert_) return Modification{};
      // Inserted as given (the insert gives it an `_id` when it has none), validated as any insert.
      NB_CHECK(check_written_document(replacement.validation.get(), nullptr, replacement.document));
      return Modification{Kind::INSERT, replacement.document};
    }
    before = NB_TRY(checked(document_to_py_dict(*chosen)));
    return Modification{Kind::REPLACE, NB_TRY(replacement_for(replacement, *chosen))};
  }

  Replacement replacement;
  PyRef before;

 private:
  bool upsert_;
};

}  // namespace

PyObject* find_one_and_update_body(PyObject* coll, PyObject* filter, PyObject* update,
                                   bool return_after, bool internal) {
  bson::Document filter_doc = NB_TRY_PY(filter_to_document(filter, "find_one_and_update"));
  UpdateChange change(NB_TRY_PY(update_to_document(update, "find_one_and_update")), return_after);
  FindAndModifyDone done = NB_TRY_PY(
      find_and_modify(data_of(coll), filter_doc, nullptr, change, internal, "find_one_and_update"));
  if (done.kind == Kind::NONE) return none();
  if (!return_after) return change.before.release();
  return document_to_py_dict(done.written ? *done.written : *done.chosen);
}

PyObject* find_one_and_delete_body(PyObject* coll, PyObject* filter, bool internal) {
  bson::Document filter_doc = NB_TRY_PY(filter_to_document(filter, "find_one_and_delete"));
  DeleteChange change;
  FindAndModifyDone done = NB_TRY_PY(
      find_and_modify(data_of(coll), filter_doc, nullptr, change, internal, "find_one_and_delete"));
  if (done.kind == Kind::NONE) return none();
  return change.taken.release();
}

PyObject* find_one_and_replace_body(PyObject* coll, PyObject* filter, PyObject* replacement,
                                    bool upsert, bool return_after, bool internal) {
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
  bson::Document filter_doc = NB_TRY_PY(filter_to_document(filter, "find_one_and_replace"));
  ReplaceChange change(NB_TRY_PY(prepare_replacement(data_of(coll), replacement)), upsert);
  FindAndModifyDone done = NB_TRY_PY(find_and_modify(data_of(coll), filter_doc, nullptr, change,
                                                     internal, "find_one_and_replace"));
  if (done.kind == Kind::NONE) return none();
  if (return_after) return change.replacement.as_returned.release();
  return done.kind == Kind::INSERT ? none() : change.before.release();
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
