// findAndModify (one document chosen by filter and sort, then removed, updated or replaced, or
// inserted by an upsert) and bulkWrite (insert, update and delete operations addressed to
// several namespaces in one command).
#include <optional>
#include <string>

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/pyquery/pyquery.h"
#include "bindings/values/normalize.h"
#include "bindings/wire/commands/crud_support.h"
#include "bindings/wire/commands/find_sort.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/context.h"
#include "bindings/wire/error_reply.h"
#include "bindings/wire/service_support.h"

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
  return fam;
}

// The document the command acts on: the first of the sorted matches with a sort, else the first
// match; None when nothing matches. A pipeline rewrites it whole, so it is then read as
// read_for_rewrite reads.
Fallible<PyRef> chosen_document(const FindAndModify& fam) {
  const bool rewrite = fam.update && PyList_Check(fam.update.get());
  if (!fam.sort) {
    if (rewrite) return read_for_rewrite(fam.coll.get(), fam.query.get(), false);
    return checked(find_one_body(fam.coll.get(), fam.query.get(), nullptr));
  }
  PyRef matches = rewrite ? NB_TRY(read_for_rewrite(fam.coll.get(), fam.query.get(), true))
                          : NB_TRY(checked(find_body(fam.coll.get(), fam.query.get(), nullptr)));
  PyRef sorted = NB_TRY(sort_documents_by_spec(matches.get(), fam.sort.get()));
  if (PyList_GET_SIZE(sorted.get()) == 0) return PyRef::borrow(Py_None);
  return PyRef::borrow(PyList_GET_ITEM(sorted.get(), 0));
}

// What the command did: the returned document (or None) and whether it acted on a stored one.
struct Outcome {
  PyRef value;
  bool existing = false;  // a stored document was removed, updated or replaced
  bool inserted = false;  // an upsert inserted a document
};

Fallible<Outcome> run_remove(const FindAndModify& fam) {
  Outcome outcome;
  PyRef filter = fam.query;
  if (fam.sort) {
    PyRef chosen = NB_TRY(chosen_document(fam));
    if (chosen.get() == Py_None) {
      outcome.value = chosen;
      return outcome;
    }
    filter = NB_TRY(id_filter(NB_TRY(document_id(chosen.get())).get()));
  }
  outcome.value = NB_TRY(checked(find_one_and_delete_body(fam.coll.get(), filter.get(), false)));
  outcome.existing = outcome.value.get() != Py_None;
  return outcome;
}

Fallible<Outcome> run_modify(const FindAndModify& fam) {
  Outcome outcome;
  PyRef chosen = NB_TRY(chosen_document(fam));
  if (chosen.get() != Py_None) {
    PyRef filter = NB_TRY(id_filter(NB_TRY(document_id(chosen.get())).get()));
    if (PyList_Check(fam.update.get())) {
      bool modified = false;
      PyRef query = fam.query ? fam.query : NB_TRY(checked(PyDict_New()));
      outcome.value = NB_TRY(rewrite_current_with_pipeline(
          fam.coll.get(), query.get(), chosen.get(), fam.update.get(), fam.return_new, &modified));
      // Deleted, or changed so that the query no longer selects it, while it was rewritten.
      if (outcome.value.get() == Py_None) return outcome;
    } else if (is_operator_update(fam.update.get())) {
      outcome.value = NB_TRY(checked(find_one_and_update_body(
          fam.coll.get(), filter.get(), fam.update.get(), fam.return_new, false)));
    } else {
      NB_TRY(expect_dict(fam.update.get()));
      outcome.value = NB_TRY(checked(find_one_and_replace_body(
          fam.coll.get(), filter.get(), fam.update.get(), false, fam.return_new, false)));
    }
    outcome.existing = true;
    return outcome;
  }
  if (!fam.upsert) {
    outcome.value = PyRef::borrow(Py_None);
    return outcome;
  }
  PyRef doc = NB_TRY(upsert_document(fam.query.get(), fam.update.get()));
  NB_TRY(checked(insert_one_body(fam.coll.get(), doc.get(), false)));
  outcome.inserted = true;
  outcome.value = fam.return_new ? doc : PyRef::borrow(Py_None);
  return outcome;
}

}  // namespace

namespace {

PyObject* find_and_modify(PyObject* ctx, PyObject* command) {
  FindAndModify fam = NB_TRY_PY(read_find_and_modify(ctx, command));
  if (!fam.remove && !fam.update) {
    return error_reply_for_code_name("InvalidOptions",
                                     "findAndModify requires 'remove' or 'update'");
  }
  SharedBorrow borrow(CollectionObject::of(fam.coll.get())->borrow);
  if (!borrow) return nullptr;
  Outcome outcome = fam.remove ? NB_TRY_PY(run_remove(fam)) : NB_TRY_PY(run_modify(fam));

  PyRef value = std::move(outcome.value);
  if (value.get() != Py_None) {
    value = NB_TRY_PY(checked(normalize_outbound_reply_doc(value.get())));
    if (fam.fields) value = NB_TRY_PY(checked(project_document(value.get(), fam.fields.get())));
  }
  // n counts the document acted on (also an upsert whose new document is not returned);
  // updatedExisting says whether that document was a stored one.
  PyRef last_error = NB_TRY_PY(checked(PyDict_New()));
  const bool acted = outcome.existing || outcome.inserted;
  if (!put(last_error.get(), "n", new_int(acted ? 1 : 0)) ||
      !put(last_error.get(), "updatedExisting", new_bool(outcome.existing))) {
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
                                   PyRef::steal(find_and_modify(ctx, command)));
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
      return checked(error_reply(2, "BadValue",
                                 "BulkWrite ops entry " + std::to_string(i) +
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

FallibleVoid apply_bulk_op(PyObject* ctx, PyObject* op, BulkKind kind, PyObject* index,
                           PyObject* ns_info, const std::string& db, BulkCounts& counts) {
  PyRef coll = NB_TRY(bulk_collection(ctx, index, ns_info, db));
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
    NB_TRY_PY(take_write_error(i, write_errors.get(), first_err));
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
  const bool in_transaction = NB_TRY_PY(runs_in_transaction(ctx));
  return end_transaction_if_failed(ctx, command, in_transaction,
                                   PyRef::steal(bulk_write(ctx, command, sequences)));
}

}  // namespace nimbat::py
