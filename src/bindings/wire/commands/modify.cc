// findAndModify (one document chosen by filter and sort, then removed, updated or replaced, or
// inserted by an upsert, as one step: find_and_modify.h) and bulkWrite (insert, update and delete
// operations addressed to several namespaces in one command).
#include <optional>
#include <string>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_validation.h"
#include "bindings/client/find_and_modify.h"
#include "bindings/pyquery/pyquery.h"
#include "bindings/values/convert.h"
#include "bindings/values/normalize.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/crud_support.h"
#include "bindings/wire/commands/find_sort.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/request_checks.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/sessions/context.h"
#include "bson/codec.h"

namespace nimbat::py {
namespace {

struct FindAndModify {
  PyRef coll;
  PyRef query;
  PyRef sort;  // only when present and true
  bool remove = false;
  PyRef update;  // absent or None: nullptr
  bool return_new = false;
  bool upsert = false;
  PyRef fields;  // only when present and true
};

Fallible<FindAndModify> read_find_and_modify(PyObject* ctx, PyObject* command) {
  FindAndModify fam;
  PyRef name = NB_TRY(optional_entry(command, "findAndModify"));
  if (!name) name = NB_TRY(optional_entry(command, "findandmodify"));
  if (!name) return raise(PyExc_ValueError, "missing required field 'findandmodify'");
  const std::string coll_name(NB_TRY(to_str(name.get())));
  const std::string db = NB_TRY(command_db(command));
  fam.coll = NB_TRY(context_get_collection(ctx, db, coll_name));
  fam.query = NB_TRY(optional_entry(command, "query"));
  if (!fam.query) fam.query = NB_TRY(checked(PyDict_New()));
  NB_TRY(expect_dict(fam.query.get()));
  NB_TRY(refuse_javascript_filter(fam.query.get()));
  fam.sort = NB_TRY(optional_entry(command, "sort"));
  if (fam.sort && !truth_value(fam.sort.get(), false, false)) fam.sort = nullptr;
  fam.remove = NB_TRY(get_bool_or_default(command, "remove", false));
  fam.update = NB_TRY(optional_entry(command, "update"));
  if (fam.update.get() == Py_None) fam.update = nullptr;
  fam.return_new = NB_TRY(get_bool_or_default(command, "new", false));
  fam.upsert = NB_TRY(get_bool_or_default(command, "upsert", false));
  fam.fields = NB_TRY(optional_entry(command, "fields"));
  if (fam.fields && !truth_value(fam.fields.get(), false, false)) fam.fields = nullptr;
  NB_CHECK(check_filter(fam.query.get()));
  NB_CHECK(check_update(fam.update.get()));
  NB_CHECK(check_projection(fam.fields.get()));
  NB_CHECK(check_hint_names_index(fam.coll.get(), NB_TRY(command_field(command, "hint"))));
  return fam;
}

using Kind = Modification::Kind;

// The stored bytes a dict stands for.
Fallible<std::vector<uint8_t>> document_bytes(PyObject* doc) {
  auto bytes = bson::encode(NB_TRY(py_dict_to_document(doc)));
  if (!bytes) return raise(PyExc_ValueError, bytes.error().what());
  return std::move(*bytes);
}

// What the command does to the document find_and_modify chose (find_and_modify.h): removes it,
// applies update operators, replaces it, or rewrites it with a pipeline; with upsert and no match,
// inserts the document the upsert makes. Replacements and inserts are checked against the
// collection's validator.
class CommandChange final : public DocumentChange {
 public:
  CommandChange(const FindAndModify& fam, const CollectionData& coll) : fam_(fam), coll_(coll) {}

  Fallible<Modification> decide(const std::optional<bson::Document>& chosen) override {
    if (!chosen) {
      if (fam_.remove || !fam_.upsert) return Modification{};
      PyRef doc = NB_TRY(upsert_document(fam_.query.get(), fam_.update.get()));
      bson::Document inserted = NB_TRY(py_dict_to_document(doc.get()));
      const auto validation = NB_TRY(write_validation(coll_));
      NB_CHECK(check_written_document(validation.get(), nullptr, inserted));
      return Modification{Kind::INSERT, std::move(inserted)};
    }
    if (fam_.remove) return Modification{Kind::REMOVE, {}};
    if (chosen->get("_id") == nullptr) return raise(PyExc_RuntimeError, "missing _id");
    if (PyList_Check(fam_.update.get())) return rewrite(*chosen);
    if (is_operator_update(fam_.update.get())) {
      return Modification{Kind::UPDATE, NB_TRY(py_dict_to_document(fam_.update.get()))};
    }
    NB_TRY(expect_dict(fam_.update.get()));
    return replace(fam_.update.get(), *chosen);
  }

 private:
  // The chosen document run through the pipeline: kept when it comes out as it was, else
  // replaced by what came out (under the same `_id`).
  Fallible<Modification> rewrite(const bson::Document& chosen) {
    // Read in the command's wire values mode, so that an Int64 the pipeline leaves alone is
    // written back as one.
    PyRef doc = NB_TRY(checked(document_to_py_dict(chosen)));
    const std::vector<uint8_t> before = NB_TRY(document_bytes(doc.get()));
    NB_TRY(apply_update_operators(doc.get(), fam_.update.get(), nullptr, nullptr));
    if (NB_TRY(document_bytes(doc.get())) == before) return Modification{Kind::KEEP, {}};
    return replace(doc.get(), chosen);
  }

  Fallible<Modification> replace(PyObject* replacement, const bson::Document& chosen) {
    Replacement prepared = NB_TRY(prepare_replacement(coll_, replacement));
    return Modification{Kind::REPLACE, NB_TRY(replacement_for(prepared, chosen))};
  }

  const FindAndModify& fam_;
  const CollectionData& coll_;
};

// The document the reply returns, or None: the chosen one as it was, or with `new` as the write
// left it (an upsert's insert only with `new`).
PyObject* returned_document(const FindAndModifyDone& done, bool return_new) {
  const bool after = return_new && (done.kind == Kind::UPDATE || done.kind == Kind::REPLACE ||
                                    done.kind == Kind::INSERT);
  if (after) return document_to_py_dict(*done.written);
  if (done.kind == Kind::NONE || done.kind == Kind::INSERT) return none();
  return document_to_py_dict(*done.chosen);
}

}  // namespace

namespace {

PyObject* find_and_modify_command(PyObject* ctx, PyObject* command) {
  FindAndModify fam = NB_TRY_PY(read_find_and_modify(ctx, command));
  if (!fam.remove && !fam.update) {
    return error_reply_for_code_name("InvalidOptions",
                                     "findAndModify requires 'remove' or 'update'");
  }
  ValidationBypassMark bypassing(NB_TRY_PY(
      requested_validation_bypass(ctx, command, "findAndModify", NB_TRY_PY(command_db(command)))));
  SharedBorrow borrow(CollectionObject::of(fam.coll.get())->borrow);
  if (!borrow) return nullptr;
  const CollectionData& coll = CollectionObject::of(fam.coll.get())->data;
  const bson::Document filter = NB_TRY_PY(py_dict_to_document(fam.query.get()));
  std::optional<bson::Document> sort;
  if (fam.sort) sort = NB_TRY_PY(sort_document(fam.sort.get()));
  CommandChange change(fam, coll);
  const FindAndModifyDone done = NB_TRY_PY(
      find_and_modify(coll, filter, sort ? &*sort : nullptr, change, false, "find_and_modify"));

  PyRef value = NB_TRY_PY(checked(returned_document(done, fam.return_new)));
  if (value.get() != Py_None) {
    value = NB_TRY_PY(checked(normalize_outbound_reply_doc(value.get())));
    if (fam.fields) value = NB_TRY_PY(checked(project_for_reply(value.get(), fam.fields.get())));
  }
  // n counts the document acted on (also an upsert whose new document is not returned);
  // updatedExisting says whether that document was a stored one.
  PyRef last_error = NB_TRY_PY(checked(PyDict_New()));
  const bool existing = done.kind != Kind::NONE && done.kind != Kind::INSERT;
  const bool acted = done.kind != Kind::NONE;
  if (!put(last_error.get(), "n", new_int(acted ? 1 : 0)) ||
      !put(last_error.get(), "updatedExisting", new_bool(existing))) {
    return nullptr;
  }
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "ok", PyFloat_FromDouble(1.0)) ||
      !put(reply.get(), "value", value.release()) ||
      !put(reply.get(), "lastErrorObject", last_error.release())) {
    return nullptr;
  }
  return reply.release();
}

}  // namespace

// Inside a wire transaction a failed findAndModify or bulkWrite ends the transaction, as the
// other write commands do (abort_failed_transaction says why).
PyObject* handle_find_and_modify(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  const bool in_transaction = NB_TRY_PY(runs_in_transaction(ctx));
  return end_transaction_if_failed(ctx, command, in_transaction,
                                   PyRef::steal(find_and_modify_command(ctx, command)));
}

// ---- bulkWrite --------------------------------------------------------------------------------

namespace {

struct BulkCounts {
  int64_t inserted = 0;
  int64_t matched = 0;
  int64_t modified = 0;
  int64_t deleted = 0;
  int64_t upserted = 0;
};

enum class BulkKind { INSERT, UPDATE, DELETE };

// The operation's kind and namespace index object (borrowed); nullopt for an operation with none
// of the three keys.
std::optional<std::pair<BulkKind, PyObject*>> bulk_kind(PyObject* op) {
  if (PyObject* index = PyDict_GetItemString(op, "insert")) return {{BulkKind::INSERT, index}};
  if (PyObject* index = PyDict_GetItemString(op, "update")) return {{BulkKind::UPDATE, index}};
  if (PyObject* index = PyDict_GetItemString(op, "delete")) return {{BulkKind::DELETE, index}};
  return std::nullopt;
}

// The refusal (BadValue) of a command one of whose operations names no entry of nsInfo, or an
// empty reference. Every operation is checked before any runs: a namespace nsInfo does not hold
// was never authorised by the gate, nor chosen by the client.
Fallible<PyRef> bulk_namespace_refusal(PyObject* ops, PyObject* ns_info) {
  const Py_ssize_t namespaces = PyList_GET_SIZE(ns_info);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ops); ++i) {
    PyObject* op = PyList_GET_ITEM(ops, i);
    if (!PyDict_Check(op)) continue;  // refused when its turn comes
    auto kind = bulk_kind(op);
    if (!kind) continue;
    PyRef index_obj = PyRef::borrow(kind->second);
    const int64_t index = NB_TRY(to_i64(index_obj.get()));
    if (index < 0 || index >= namespaces) {
      return checked(
          error_reply(wire::code::BAD_VALUE, "BulkWrite ops entry " + std::to_string(i) +
                                                 " names nsInfo entry " + std::to_string(index) +
                                                 ", but nsInfo has " + std::to_string(namespaces)));
    }
  }
  return PyRef();
}

Fallible<PyRef> bulk_collection(PyObject* ctx, PyObject* index_obj, PyObject* ns_info,
                                const std::string& db) {
  const int64_t index = NB_TRY(to_i64(index_obj));
  PyRef entry = PyRef::borrow(PyList_GET_ITEM(ns_info, static_cast<Py_ssize_t>(index)));
  PyRef key = NB_TRY(checked(new_str("ns")));
  PyRef ns = NB_TRY(checked(PyObject_GetItem(entry.get(), key.get())));
  auto [db_name, coll_name] = split_namespace(NB_TRY(to_str(ns.get())), db);
  return context_get_collection(ctx, db_name, coll_name);
}

// The operation's dict entry, or a new empty dict when absent; must be a dict.
Fallible<PyRef> dict_entry(PyObject* op, const char* key) {
  PyObject* value = PyDict_GetItemString(op, key);
  if (value == nullptr) return checked(PyDict_New());
  NB_TRY(expect_dict(value));
  return PyRef::borrow(value);
}

// Refuses, before the operation runs, what it asks for that would not be done (as crud.cc's
// check_statement does): the refusal is the operation's write error.
FallibleVoid check_bulk_op(PyObject* op, PyObject* coll) {
  if (!PyDict_Check(op)) return {};
  NB_CHECK(check_collation(op, "a bulkWrite operation"));
  NB_CHECK(check_filter(PyDict_GetItemString(op, "filter")));
  if (PyDict_GetItemString(op, "update") == nullptr) return {};
  NB_CHECK(check_hint_names_index(coll, PyDict_GetItemString(op, "hint")));
  return check_update(PyDict_GetItemString(op, "updateMods"));
}

// `sort` of an update operation picks which document it changes; this server takes the first
// match in storage order instead, so the field is refused for the whole command before any
// operation runs (as crud.cc refuses it in update statements).
FallibleVoid refuse_bulk_sorts(PyObject* ops) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ops); ++i) {
    PyObject* op = PyList_GET_ITEM(ops, i);
    if (!PyDict_Check(op) || PyDict_GetItemString(op, "update") == nullptr) continue;
    if (PyObject* sort = PyDict_GetItemString(op, "sort"); sort != nullptr && sort != Py_None) {
      return refuse("InvalidOptions",
                    "sort is not supported in bulkWrite updates: an update or replacement of one "
                    "document takes the first match in storage order");
    }
  }
  return {};
}

FallibleVoid apply_bulk_op(PyObject* ctx, PyObject* op, BulkKind kind, PyObject* index,
                           PyObject* ns_info, const std::string& db, BulkCounts& counts) {
  PyRef coll = NB_TRY(bulk_collection(ctx, index, ns_info, db));
  NB_CHECK(check_bulk_op(op, coll.get()));
  SharedBorrow borrow(CollectionObject::of(coll.get())->borrow);
  if (!borrow) return error_set();
  switch (kind) {
    case BulkKind::INSERT: {
      PyRef doc = NB_TRY(dict_entry(op, "document"));
      NB_TRY(checked(insert_one_body(coll.get(), doc.get(), false)));
      ++counts.inserted;
      return {};
    }
    case BulkKind::UPDATE: {
      PyRef filter = NB_TRY(dict_entry(op, "filter"));
      NB_TRY(refuse_javascript_filter(filter.get()));
      PyObject* mods = PyDict_GetItemString(op, "updateMods");
      PyRef update = mods != nullptr ? PyRef::borrow(mods) : NB_TRY(checked(PyDict_New()));
      const bool multi = truth_value(PyDict_GetItemString(op, "multi"), false, false);
      const bool upsert = truth_value(PyDict_GetItemString(op, "upsert"), false, false);
      if (PyList_Check(update.get())) {
        PipelineCounts done;
        auto rewritten = update_with_pipeline(coll.get(), filter.get(), update.get(), multi, done);
        // The documents rewritten before a failure stay so, and are counted.
        counts.matched += done.matched;
        counts.modified += done.modified;
        NB_TRY(rewritten);
        if (done.matched == 0 && upsert) {
          PyRef doc = NB_TRY(upsert_document(filter.get(), update.get()));
          NB_TRY(checked(insert_one_body(coll.get(), doc.get(), false)));
          ++counts.upserted;
        }
        return {};
      }
      PyRef result = NB_TRY(
          checked(update_with_result(coll.get(), filter.get(), update.get(), multi, upsert)));
      PyRef upserted_id = NB_TRY(checked(PyObject_GetAttrString(result.get(), "upserted_id")));
      if (upserted_id.get() != Py_None) {
        ++counts.upserted;
      } else {
        counts.matched += NB_TRY(int_attribute(result.get(), "matched_count"));
        counts.modified += NB_TRY(int_attribute(result.get(), "modified_count"));
      }
      return {};
    }
    case BulkKind::DELETE: {
      PyRef filter = NB_TRY(dict_entry(op, "filter"));
      NB_TRY(refuse_javascript_filter(filter.get()));
      // Without `multi` a delete operation removes one document.
      const bool multi = truth_value(PyDict_GetItemString(op, "multi"), false, false);
      PyRef result = NB_TRY(checked(delete_with_result(coll.get(), filter.get(), multi)));
      counts.deleted += NB_TRY(int_attribute(result.get(), "deleted_count"));
      return {};
    }
  }
  return {};
}

PyObject* bulk_write(PyObject* ctx, PyObject* command, PyObject* sequences) {
  const std::string db = NB_TRY_PY(command_db(command));
  const bool ordered = NB_TRY_PY(get_bool_or_default(command, "ordered", true));
  // Drivers send the operations and namespaces as document sequences.
  PyRef ops = NB_TRY_PY(write_batch(command, sequences, "ops"));
  PyRef ns_info = NB_TRY_PY(write_batch(command, sequences, "nsInfo"));
  if (PyRef refused = NB_TRY_PY(bulk_namespace_refusal(ops.get(), ns_info.get()))) {
    return refused.release();
  }
  NB_TRY_PY(refuse_bulk_sorts(ops.get()));
  ValidationBypassMark bypassing(
      NB_TRY_PY(requested_validation_bypass(ctx, command, "bulkWrite", db)));

  BulkCounts counts;
  PyRef write_errors = NB_TRY_PY(checked(PyList_New(0)));
  std::optional<std::string> first_err;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ops.get()); ++i) {
    PyRef op = PyRef::borrow(PyList_GET_ITEM(ops.get(), i));
    NB_TRY_PY(expect_dict(op.get()));
    auto kind = bulk_kind(op.get());
    if (!kind) continue;
    PyRef index = PyRef::borrow(kind->second);
    if (apply_bulk_op(ctx, op.get(), kind->first, index.get(), ns_info.get(), db, counts)) {
      continue;
    }
    PyRef failure = take_pending_exception();
    PyObject* doc =
        kind->first == BulkKind::INSERT ? PyDict_GetItemString(op.get(), "document") : nullptr;
    PyRef coll =
        doc != nullptr ? NB_TRY_PY(bulk_collection(ctx, index.get(), ns_info.get(), db)) : PyRef();
    restore_exception(std::move(failure));
    NB_TRY_PY(take_write_error(i, write_errors.get(), first_err, false, coll.get(), doc));
    if (ordered) break;
  }
  const int64_t n = counts.modified + counts.inserted + counts.deleted;
  NB_TRY_PY(record_last_write(ctx, "bulkWrite", n, counts.modified, first_err, write_errors.get()));

  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "ok", PyFloat_FromDouble(1.0)) ||
      !put(reply.get(), "nInserted", new_int(counts.inserted)) ||
      !put(reply.get(), "nMatched", new_int(counts.matched)) ||
      !put(reply.get(), "nModified", new_int(counts.modified)) ||
      !put(reply.get(), "nDeleted", new_int(counts.deleted)) ||
      !put(reply.get(), "nUpserted", new_int(counts.upserted))) {
    return nullptr;
  }
  if (PyList_GET_SIZE(write_errors.get()) > 0 &&
      !put(reply.get(), "writeErrors", write_errors.release())) {
    return nullptr;
  }
  return reply.release();
}

}  // namespace

PyObject* handle_bulk_write(PyObject* ctx, PyObject* command, PyObject* sequences) {
  // Counted as a command here too, beside the dispatcher's count of every command.
  inc_opcounter("command");
  const bool in_transaction = NB_TRY_PY(runs_in_transaction(ctx));
  return end_transaction_if_failed(ctx, command, in_transaction,
                                   PyRef::steal(bulk_write(ctx, command, sequences)));
}

}  // namespace nimbat::py
