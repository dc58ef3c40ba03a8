// The write commands insert, update and delete, and the two reports on earlier work,
// getLastError and dataSize.
//
// A write command applies its statements one by one through the collection method bodies; each
// statement is one all-or-nothing write (the bodies see to that), so a failing statement leaves
// nothing half-written and becomes a write error {index, code, errmsg} instead of failing the
// command. An ordered batch stops at the first write error; an unordered one goes on. Inside a
// wire transaction the same bodies buffer their writes in it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/cached.h"
#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_validation.h"
#include "bindings/values/convert.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/commands/crud_support.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/commands/helpers.h"
#include "bindings/wire/commands/request_checks.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/services/opcounters.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {
namespace {

constexpr Py_ssize_t MAX_WRITE_BATCH = wire::MAX_WRITE_BATCH_SIZE;

// What every write command reads before its statements: the collection (borrowed for the whole
// command), `ordered` and the batch.
struct WriteCommand {
  PyRef coll;
  bool ordered = true;
  PyRef batch;
};

Fallible<WriteCommand> read_write_command(PyObject* ctx, PyObject* command, PyObject* sequences,
                                          const char* name, const char* batch_name) {
  WriteCommand write;
  write.coll = NB_TRY(open_command_target(ctx, command, name)).handle;
  write.ordered = NB_TRY(get_bool_or_default(command, "ordered", true));
  write.batch = NB_TRY(write_batch(command, sequences, batch_name));
  return write;
}

// The InvalidLength reply for a batch over the limit or without statements, or nullptr when it
// fits. A batch without statements asks for nothing: answering "n: 0" as a success would hide the
// client's mistake (a misspelt sequence or field name leaves the batch empty).
PyObject* batch_size_refusal(PyObject* batch) {
  const Py_ssize_t n = PyList_GET_SIZE(batch);
  if (n == 0) {
    return error_reply_for_code_name(
        "InvalidLength", "Write batch sizes must be between 1 and 100000. Got 0 operations.");
  }
  if (n <= MAX_WRITE_BATCH) return nullptr;
  return error_reply_for_code_name("InvalidLength",
                                   "batch size " + std::to_string(n) + " exceeds limit 100000");
}

// The refusal of a batch given both in the command and as a document sequence (the message
// decoder refuses such a message; Python callers of the dispatcher can still pass both), or
// nullptr. Taking either one would silently drop the other.
Fallible<PyObject*> batch_given_twice(PyObject* command, PyObject* sequences,
                                      const char* batch_name) {
  if (sequences == nullptr || sequences == Py_None || !PyDict_Check(sequences)) return nullptr;
  PyObject* sequence = PyDict_GetItemString(sequences, batch_name);
  if (sequence == nullptr || sequence == Py_None) return nullptr;
  PyRef in_body = NB_TRY(optional_entry(command, batch_name));
  if (!in_body) return nullptr;
  return error_reply(wire::code::BAD_VALUE,
                     std::string("field '") + batch_name +
                         "' is given both in the body and as a document sequence");
}

// Reply entries in order; `write_errors` and `upserted` only when not empty.
PyObject* finish_write(PyObject* ctx, std::string_view op, int64_t n,
                       std::optional<int64_t> n_modified, PyObject* upserted,
                       PyObject* write_errors, const std::optional<std::string>& first_err) {
  NB_TRY_PY(record_last_write(ctx, op, n, n_modified.value_or(0), first_err, write_errors));
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "n", new_int(n))) return nullptr;
  if (n_modified && !put(reply.get(), "nModified", new_int(*n_modified))) return nullptr;
  if (!put(reply.get(), "ok", PyFloat_FromDouble(1.0))) return nullptr;
  if (upserted != nullptr && PyList_GET_SIZE(upserted) > 0 &&
      !put(reply.get(), "upserted", Py_NewRef(upserted))) {
    return nullptr;
  }
  if (PyList_GET_SIZE(write_errors) > 0 &&
      !put(reply.get(), "writeErrors", Py_NewRef(write_errors))) {
    return nullptr;
  }
  return reply.release();
}

// A truth value whose test raises counts as false.
bool truth_or_false(PyObject* value) { return truth_value(value, false, false); }

// A statement's entry, borrowed; nullptr when absent.
PyObject* statement_entry(PyObject* statement, const char* key) {
  return PyDict_GetItemString(statement, key);
}

Fallible<PyObject*> statement_filter(PyObject* statement) {
  PyObject* q = statement_entry(statement, "q");
  if (q == nullptr) return nullptr;  // the caller uses {}
  NB_TRY(expect_dict(q));
  NB_TRY(refuse_javascript_filter(q));
  return q;
}

// Refuses, before the statement runs, what it asks for that would not be done: a collation, a
// filter or an update the engine would fail on whatever the documents, a hint that names no index.
// The refusal is the statement's write error.
FallibleVoid check_statement(PyObject* coll, PyObject* statement, bool is_update) {
  NB_CHECK(check_collation(statement, is_update ? "an update statement" : "a delete statement"));
  NB_CHECK(check_filter(statement_entry(statement, "q")));
  NB_CHECK(check_hint_names_index(coll, statement_entry(statement, "hint")));
  if (!is_update) return {};
  return check_update(statement_entry(statement, "u"));
}

// `sort` of an update statement picks which document an update or replacement of one document
// changes; this server takes the first match in storage order instead, so the field is refused for
// the whole command before any statement runs, as a server that does not take the field answers
// (drivers expect the command to fail, not a write error).
FallibleVoid refuse_statement_sorts(PyObject* batch) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch); ++i) {
    PyObject* statement = PyList_GET_ITEM(batch, i);
    if (!PyDict_Check(statement)) continue;
    if (PyObject* sort = statement_entry(statement, "sort"); sort != nullptr && sort != Py_None) {
      return refuse("InvalidOptions",
                    "sort is not supported in update statements: an update or replacement of one "
                    "document takes the first match in storage order");
    }
  }
  return {};
}

// Counts of one update statement.
struct UpdateCounts {
  int64_t matched = 0;
  int64_t modified = 0;
  PyRef upserted_id;  // set when the statement inserted a document
};

// Runs one update statement, setting `counts` to what it did: also when it fails, as a pipeline
// update keeps the documents it rewrote before the failure.
FallibleVoid apply_update_statement(PyObject* coll, PyObject* statement, UpdateCounts& counts) {
  NB_TRY(expect_dict(statement));
  NB_CHECK(check_statement(coll, statement, /*is_update=*/true));
  PyObject* q = NB_TRY(statement_filter(statement));
  PyRef filter = q != nullptr ? PyRef::borrow(q) : NB_TRY(checked(PyDict_New()));
  PyObject* u = statement_entry(statement, "u");
  PyRef update = u != nullptr ? PyRef::borrow(u) : NB_TRY(checked(PyDict_New()));
  const bool multi = truth_or_false(statement_entry(statement, "multi"));
  const bool upsert = truth_or_false(statement_entry(statement, "upsert"));

  if (PyList_Check(update.get())) {
    PipelineCounts done;
    auto rewritten = update_with_pipeline(coll, filter.get(), update.get(), multi, done);
    counts.matched = done.matched;
    counts.modified = done.modified;
    NB_TRY(rewritten);
  } else if (is_operator_update(update.get())) {
    PyRef result = NB_TRY(
        checked(update_with_result(coll, filter.get(), update.get(), multi, /*upsert=*/false)));
    counts.matched = NB_TRY(int_attribute(result.get(), "matched_count"));
    counts.modified = NB_TRY(int_attribute(result.get(), "modified_count"));
  } else {
    // A replacement touches at most one document, whatever `multi` says.
    PyRef found = NB_TRY(checked(find_one_body(coll, filter.get(), nullptr)));
    if (found.get() != Py_None) {
      NB_TRY(expect_dict(update.get()));
      PyRef id = NB_TRY(document_id(found.get()));
      PyRef by_id = NB_TRY(id_filter(id.get()));
      NB_TRY(
          checked(find_one_and_replace_body(coll, by_id.get(), update.get(), false, false, false)));
      counts.matched = counts.modified = 1;
    }
  }
  if (counts.matched == 0 && upsert) {
    PyRef doc = NB_TRY(upsert_document(filter.get(), update.get()));
    NB_TRY(checked(insert_one_body(coll, doc.get(), false)));
    counts.upserted_id = NB_TRY(document_id(doc.get()));
  }
  return {};
}

// How many documents a delete statement may remove: all unless `limit` is a number other than 0.
bool delete_many(PyObject* statement) {
  PyObject* limit = statement_entry(statement, "limit");
  if (limit == nullptr) return true;
  if (PyFloat_Check(limit)) return PyFloat_AS_DOUBLE(limit) == 0.0;
  auto value = to_i64(limit);
  if (!value) {
    PyErr_Clear();
    return true;
  }
  return *value == 0;
}

Fallible<int64_t> apply_delete_statement(PyObject* coll, PyObject* statement) {
  NB_TRY(expect_dict(statement));
  NB_CHECK(check_statement(coll, statement, /*is_update=*/false));
  PyObject* q = NB_TRY(statement_filter(statement));
  PyRef filter = q != nullptr ? PyRef::borrow(q) : NB_TRY(checked(PyDict_New()));
  PyRef result = NB_TRY(checked(delete_with_result(coll, filter.get(), delete_many(statement))));
  return int_attribute(result.get(), "deleted_count");
}

Fallible<PyRef> upserted_entry(int64_t index, PyObject* id) {
  PyRef entry = NB_TRY(checked(PyDict_New()));
  if (!put(entry.get(), "index", new_int(index)) || !put(entry.get(), "_id", Py_NewRef(id))) {
    return error_set();
  }
  return entry;
}

// How many dicts follow one another in `batch` from `start`.
Py_ssize_t dict_run(PyObject* batch, Py_ssize_t start) {
  Py_ssize_t end = start;
  while (end < PyList_GET_SIZE(batch) && PyDict_Check(PyList_GET_ITEM(batch, end))) ++end;
  return end - start;
}

// batch[start : start + count] inserted in one all-or-nothing commit.
FallibleVoid insert_run(PyObject* coll, PyObject* batch, Py_ssize_t start, Py_ssize_t count) {
  PyRef docs = NB_TRY(checked(PyList_GetSlice(batch, start, start + count)));
  NB_TRY(checked(insert_many_body(coll, docs.get(), false)));
  return {};
}

using StatementsFn = PyObject* (*)(PyObject* ctx, const WriteCommand& write);

// Reads the write command `name`, refuses a batch it cannot take and runs `statements` with the
// collection borrowed. Inside a wire transaction a statement that fails ends the transaction
// (abort_failed_transaction says why).
PyObject* run_write_command(PyObject* ctx, PyObject* command, PyObject* sequences, const char* name,
                            const char* batch_name, StatementsFn statements) {
  inc_opcounter(name);
  if (PyObject* refused = NB_TRY_PY(batch_given_twice(command, sequences, batch_name))) {
    return refused;
  }
  WriteCommand write = NB_TRY_PY(read_write_command(ctx, command, sequences, name, batch_name));
  if (PyObject* refused = batch_size_refusal(write.batch.get())) return refused;
  const std::string db = NB_TRY_PY(command_db(command));
  ValidationBypassMark bypassing(NB_TRY_PY(requested_validation_bypass(ctx, command, name, db)));
  const bool in_transaction = NB_TRY_PY(runs_in_transaction(ctx));
  PyRef reply;
  {
    SharedBorrow borrow(CollectionObject::of(write.coll.get())->borrow);
    if (!borrow) return nullptr;
    reply = PyRef::steal(statements(ctx, write));
  }
  return end_transaction_if_failed(ctx, command, in_transaction, std::move(reply));
}

PyObject* insert_statements(PyObject* ctx, const WriteCommand& write) {
  PyRef write_errors = NB_TRY_PY(checked(PyList_New(0)));
  std::optional<std::string> first_err;
  int64_t n = 0;
  // One commit for a run of documents when every one of them goes in; a failing run is taken
  // back whole and done again document by document, which finds the failing statement and
  // leaves the ones before it written, exactly as inserting one at a time would.
  const CollectionData& data = CollectionObject::of(write.coll.get())->data;
  Py_ssize_t single_until = 0;  // statements before this index go one at a time
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(write.batch.get()); ++i) {
    if (i >= single_until && !transaction_open(*data.txn_slot)) {
      const Py_ssize_t run = dict_run(write.batch.get(), i);
      if (run > 1) {
        if (insert_run(write.coll.get(), write.batch.get(), i, run)) {
          n += run;
          i += run - 1;
          continue;
        }
        PyErr_Clear();
        single_until = i + run;
      }
    }
    PyRef doc = PyRef::borrow(PyList_GET_ITEM(write.batch.get(), i));
    NB_TRY_PY(expect_dict(doc.get()));
    if (insert_one_document(write.coll.get(), doc.get(), false)) {
      ++n;
      continue;
    }
    NB_TRY_PY(
        take_write_error(i, write_errors.get(), first_err, false, write.coll.get(), doc.get()));
    if (write.ordered) break;
  }
  return finish_write(ctx, "insert", n, std::nullopt, nullptr, write_errors.get(), first_err);
}

PyObject* update_statements(PyObject* ctx, const WriteCommand& write) {
  NB_TRY_PY(refuse_statement_sorts(write.batch.get()));
  PyRef write_errors = NB_TRY_PY(checked(PyList_New(0)));
  PyRef upserted = NB_TRY_PY(checked(PyList_New(0)));
  std::optional<std::string> first_err;
  int64_t n = 0;
  int64_t n_modified = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(write.batch.get()); ++i) {
    PyRef statement = PyRef::borrow(PyList_GET_ITEM(write.batch.get(), i));
    UpdateCounts counts;
    auto applied = apply_update_statement(write.coll.get(), statement.get(), counts);
    if (!applied) {
      n += counts.matched;
      n_modified += counts.modified;
      PyObject* u = PyDict_Check(statement.get()) ? statement_entry(statement.get(), "u") : nullptr;
      PyObject* replacement = u != nullptr && !is_operator_update(u) ? u : nullptr;
      NB_TRY_PY(
          take_write_error(i, write_errors.get(), first_err, false, write.coll.get(), replacement));
      if (write.ordered) break;
      continue;
    }
    if (counts.upserted_id) {
      PyRef entry = NB_TRY_PY(upserted_entry(i, counts.upserted_id.get()));
      if (PyList_Append(upserted.get(), entry.get()) < 0) return nullptr;
      ++n;
    } else {
      n += counts.matched;
      n_modified += counts.modified;
    }
  }
  return finish_write(ctx, "update", n, n_modified, upserted.get(), write_errors.get(), first_err);
}

PyObject* delete_statements(PyObject* ctx, const WriteCommand& write) {
  PyRef write_errors = NB_TRY_PY(checked(PyList_New(0)));
  std::optional<std::string> first_err;
  int64_t n = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(write.batch.get()); ++i) {
    PyRef statement = PyRef::borrow(PyList_GET_ITEM(write.batch.get(), i));
    auto deleted = apply_delete_statement(write.coll.get(), statement.get());
    if (deleted) {
      n += *deleted;
      continue;
    }
    NB_TRY_PY(take_write_error(i, write_errors.get(), first_err, /*any_code_1=*/true));
    if (write.ordered) break;
  }
  return finish_write(ctx, "delete", n, std::nullopt, nullptr, write_errors.get(), first_err);
}

}  // namespace

PyObject* handle_insert(PyObject* ctx, PyObject* command, PyObject* sequences) {
  return run_write_command(ctx, command, sequences, "insert", "documents", insert_statements);
}

PyObject* handle_update(PyObject* ctx, PyObject* command, PyObject* sequences) {
  return run_write_command(ctx, command, sequences, "update", "updates", update_statements);
}

PyObject* handle_delete(PyObject* ctx, PyObject* command, PyObject* sequences) {
  return run_write_command(ctx, command, sequences, "delete", "deletes", delete_statements);
}

// ---- getLastError -----------------------------------------------------------------------------

PyObject* handle_get_last_error(PyObject* ctx, PyObject* /*command*/, PyObject* /*sequences*/) {
  PyRef last = NB_TRY_PY(context_last_write(ctx));
  int64_t connection_id = 0;
  {
    SharedBorrow borrow(ContextObject::of(ctx)->borrow);
    if (!borrow) return nullptr;
    connection_id = context_data(ctx).connection_id;
  }
  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "ok", PyFloat_FromDouble(1.0))) return nullptr;
  if (!last || last.get() == Py_None) {
    if (!put(reply.get(), "err", none()) || !put(reply.get(), "n", new_int(0))) return nullptr;
    return reply.release();
  }
  if (!put(reply.get(), "err", PyObject_GetAttrString(last.get(), "err")) ||
      !put(reply.get(), "n", PyObject_GetAttrString(last.get(), "n")) ||
      !put(reply.get(), "nModified", PyObject_GetAttrString(last.get(), "n_modified")) ||
      !put(reply.get(), "connectionId", new_int(connection_id))) {
    return nullptr;
  }
  PyRef upserted = NB_TRY_PY(checked(PyObject_GetAttrString(last.get(), "upserted_id")));
  if (upserted.get() != Py_None && !put(reply.get(), "upserted", upserted.release())) {
    return nullptr;
  }
  PyRef errors = NB_TRY_PY(checked(PyObject_GetAttrString(last.get(), "write_errors")));
  const int any = PyObject_IsTrue(errors.get());
  if (any < 0) return nullptr;
  if (any == 1 && !put(reply.get(), "writeErrors", errors.release())) return nullptr;
  return reply.release();
}

// ---- dataSize ---------------------------------------------------------------------------------

namespace {

// The bound of `key` in `bounds` (a new reference), or nullptr when it cannot be read.
PyRef bound_value(PyObject* bounds, PyObject* key) {
  if (!truth_or_false(bounds)) return nullptr;
  PyRef value = PyRef::steal(PyObject_GetItem(bounds, key));
  if (!value) PyErr_Clear();
  return value;
}

// {key: {$gte: min[key], $lt: max[key]}} over the key pattern's fields.
Fallible<PyRef> key_range_filter(PyObject* key_pattern, PyObject* min, PyObject* max) {
  PyRef filter = NB_TRY(checked(PyDict_New()));
  PyRef keys = NB_TRY(checked(PyObject_GetIter(key_pattern)));
  while (PyRef key = PyRef::steal(PyIter_Next(keys.get()))) {
    NB_TRY(to_str(key.get()));
    PyRef condition = NB_TRY(checked(PyDict_New()));
    if (PyRef low = bound_value(min, key.get())) {
      if (PyDict_SetItemString(condition.get(), "$gte", low.get()) < 0) return error_set();
    }
    if (PyRef high = bound_value(max, key.get())) {
      if (PyDict_SetItemString(condition.get(), "$lt", high.get()) < 0) return error_set();
    }
    if (PyDict_GET_SIZE(condition.get()) > 0 &&
        PyDict_SetItem(filter.get(), key.get(), condition.get()) < 0) {
      return error_set();
    }
  }
  if (PyErr_Occurred()) return error_set();
  return filter;
}

struct Measure {
  int64_t size = 0;
  int64_t count = 0;
};

Fallible<Measure> measure_range(PyObject* coll, PyObject* filter) {
  PyObject* effective = PyDict_GET_SIZE(filter) > 0 ? filter : nullptr;
  PyRef iter = NB_TRY(checked(find_iter_body(coll, effective)));
  Measure measure;
  std::vector<uint8_t> scratch;
  while (PyRef doc = PyRef::steal(PyIter_Next(iter.get()))) {
    NB_TRY(expect_dict(doc.get()));
    scratch.clear();
    if (!encode_py_document(doc.get(), scratch)) return error_set();
    measure.size += static_cast<int64_t>(scratch.size());
    ++measure.count;
  }
  if (PyErr_Occurred()) return error_set();
  return measure;
}

}  // namespace

PyObject* handle_data_size(PyObject* ctx, PyObject* command, PyObject* /*sequences*/) {
  PyRef key_pattern = NB_TRY_PY(optional_entry(command, "keyPattern"));
  PyRef min = NB_TRY_PY(optional_entry(command, "min"));
  PyRef max = NB_TRY_PY(optional_entry(command, "max"));
  const std::string ns = NB_TRY_PY(get_str_or_default(command, "dataSize", ""));
  const std::string db = NB_TRY_PY(command_db(command));
  auto [db_name, coll_name] = split_namespace(ns, db);
  if (coll_name.empty()) {
    return error_reply_for_code_name("InvalidNamespace", "dataSize requires a valid namespace");
  }
  PyRef coll = NB_TRY_PY(context_get_collection(ctx, db_name, coll_name));
  SharedBorrow borrow(CollectionObject::of(coll.get())->borrow);
  if (!borrow) return nullptr;

  const auto started = std::chrono::steady_clock::now();
  Measure measure;
  if (truth_or_false(key_pattern.get()) && (min || max)) {
    PyRef filter = NB_TRY_PY(key_range_filter(key_pattern.get(), min.get(), max.get()));
    measure = NB_TRY_PY(measure_range(coll.get(), filter.get()));
  } else {
    measure.size = static_cast<int64_t>(NB_TRY_PY(find_all_as_bson(coll.get())));
    measure.count = static_cast<int64_t>(NB_TRY_PY(count_all_documents(coll.get())));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

  PyRef reply = NB_TRY_PY(checked(PyDict_New()));
  if (!put(reply.get(), "size", new_int(measure.size)) ||
      !put(reply.get(), "numObjects", new_int(measure.count)) ||
      !put(reply.get(), "millis", new_int(millis)) ||
      !put(reply.get(), "estimate", new_bool(false)) ||
      !put(reply.get(), "ok", PyFloat_FromDouble(1.0))) {
    return nullptr;
  }
  return reply.release();
}

}  // namespace nimbat::py
