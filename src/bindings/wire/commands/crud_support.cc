#include "bindings/wire/commands/crud_support.h"

#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/exceptions.h"
#include "bindings/pyquery/pyquery.h"
#include "bindings/values/convert.h"
#include "bindings/values/objectid.h"
#include "bindings/values/paths.h"
#include "bindings/wire/admission/transaction_gate.h"
#include "bindings/wire/auth/api.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/generic_args.h"
#include "bindings/wire/base/refusals.h"
#include "bindings/wire/base/request_fields.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/transactions.h"
#include "bson/codec.h"
#include "bson/value.h"
#include "engine/collection/update_path.h"
#include "engine/update/api.h"
#include "engine/values/upsert_seed.h"
#include "engine/values/value_order.h"

namespace nimbat::py {

Fallible<PyRef> write_batch(PyObject* command, PyObject* sequences, const char* name) {
  PyRef batch;
  if (sequences != nullptr && sequences != Py_None) {
    batch = NB_TRY(checked(PyObject_CallMethod(sequences, "get", "s", name)));
    if (batch.get() == Py_None) batch = nullptr;
  }
  if (!batch) batch = NB_TRY(optional_entry(command, name));
  if (!batch) return checked(PyList_New(0));
  NB_TRY(expect_list(batch.get()));
  return batch;
}

namespace {

// The key pattern of the index `name` of `coll` (the `_id` index included), or an empty PyRef.
Fallible<PyRef> index_key_pattern(PyObject* coll, std::string_view name) {
  if (name == "_id_") return checked(Py_BuildValue("{s:i}", "_id", 1));
  PyRef listed = NB_TRY(checked(PyObject_CallMethod(coll, "list_indexes", nullptr)));
  PyRef descriptions = NB_TRY(checked(PySequence_List(listed.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(descriptions.get()); ++i) {
    PyObject* description = PyList_GET_ITEM(descriptions.get(), i);
    if (!PyDict_Check(description)) continue;
    PyObject* listed_name = PyDict_GetItemString(description, "name");
    PyObject* keys = PyDict_GetItemString(description, "keys");
    if (listed_name == nullptr || keys == nullptr || !PyUnicode_Check(listed_name)) continue;
    if (NB_TRY(to_str(listed_name)) == name) return key_document(keys);
  }
  return PyRef();
}

// Adds keyPattern and keyValue to a duplicate-key write error, as drivers read them (the index
// the engine's message names; the document's values of its fields).
FallibleVoid add_duplicate_key_details(PyObject* entry, std::string_view message, PyObject* coll,
                                       PyObject* doc) {
  constexpr std::string_view MARK = "for index '";
  const size_t start = message.find(MARK);
  if (start == std::string_view::npos) return {};
  const size_t end = message.find('\'', start + MARK.size());
  if (end == std::string_view::npos) return {};
  PyRef pattern = NB_TRY(
      index_key_pattern(coll, message.substr(start + MARK.size(), end - start - MARK.size())));
  if (!pattern) return {};
  if (PyDict_SetItemString(entry, "keyPattern", pattern.get()) < 0) return error_set();
  if (doc == nullptr || !PyDict_Check(doc)) return {};
  PyRef value = NB_TRY(checked(PyDict_New()));
  PyObject* field = nullptr;
  PyObject* unused = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(pattern.get(), &pos, &field, &unused)) {
    PyRef held = PyRef::borrow(field);
    PyRef found = NB_TRY(checked(get_path(doc, NB_TRY(to_str(held.get())))));
    if (PyDict_SetItem(value.get(), held.get(), found.get()) < 0) return error_set();
  }
  if (PyDict_SetItemString(entry, "keyValue", value.get()) < 0) return error_set();
  return {};
}

}  // namespace

FallibleVoid take_write_error(int64_t index, PyObject* write_errors,
                              std::optional<std::string>& first_err, bool any_code_1,
                              PyObject* coll, PyObject* doc) {
  PyRef exc = take_pending_exception();
  PyObject* validation = exception_type(ExceptionKind::VALIDATION_ERROR);
  if (validation == nullptr) return error_set();
  WriteError error = NB_TRY(write_error_from_exception(exc.get(), validation));
  if (any_code_1) error.code = wire::code::INTERNAL_ERROR.code;
  // A statement refused before it ran keeps the refusal's code (BadValue, InvalidOptions ...).
  if (PyRef refusal = NB_TRY(refusal_reply(exc.get()))) {
    error.code = NB_TRY(to_i64(PyDict_GetItemString(refusal.get(), "code")));
  }
  PyRef entry = NB_TRY(write_error_entry(index, error));
  if (error.code == wire::code::DUPLICATE_KEY.code) {
    // The engine names the index and the refused values; older paths leave it to the statement.
    if (!NB_TRY(copy_duplicate_key_details(exc.get(), entry.get())) && coll != nullptr) {
      NB_CHECK(add_duplicate_key_details(entry.get(), error.errmsg, coll, doc));
    }
  }
  if (PyList_Append(write_errors, entry.get()) < 0) return error_set();
  if (!first_err) first_err = error.errmsg;
  return {};
}

Fallible<int64_t> int_attribute(PyObject* obj, const char* name) {
  PyRef value = NB_TRY(checked(PyObject_GetAttrString(obj, name)));
  return to_i64(value.get());
}

bool is_operator_update(PyObject* update) {
  if (!PyDict_Check(update)) return false;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(update, &pos, &key, &value)) {
    if (starts_with_dollar(key)) return true;
  }
  return false;
}

namespace {

// An equality value: anything but a dict holding an operator key.
bool is_equality_value(PyObject* value) {
  return !PyDict_Check(value) || !is_operator_update(value);
}

// The filter's `_id` equality value (borrowed), or nullptr.
PyObject* filter_id_equality(PyObject* filter) {
  if (!PyDict_Check(filter)) return nullptr;
  PyObject* value = PyDict_GetItemString(filter, "_id");
  if (value == nullptr || !is_equality_value(value)) return nullptr;
  return value;
}

Fallible<PyRef> new_object_id() {
  const bson::ObjectId oid = bson::ObjectId::generate();
  return checked(object_id_new(oid.bytes.data()));
}

// The filter's top-level equalities as a new document, made as the engine's upsert makes it.
Fallible<PyRef> equality_seed(PyObject* filter) {
  if (!PyDict_Check(filter)) return checked(PyDict_New());
  auto seed = engine::upsert_seed_document(NB_TRY(py_dict_to_document(filter)));
  if (!seed) {
    return raise(PyExc_RuntimeError, engine::EngineError::update(seed.error()).to_string());
  }
  return checked(document_to_py_dict(*seed));
}

// Refuses the positional paths of an operator update (the $rename targets included), as an update
// of a stored document does: applied to a new document they resolve to nothing, and the upsert
// would insert a document without the fields it was asked to write.
FallibleVoid check_plain_paths(PyObject* update) {
  auto check = [](PyObject* path) -> FallibleVoid {
    if (!PyUnicode_Check(path)) return {};
    auto plain = engine::check_plain_update_path(NB_TRY(to_str(path)));
    if (!plain) return raise(PyExc_RuntimeError, "Update error: " + plain.error());
    return {};
  };
  PyObject* op = nullptr;
  PyObject* pairs = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(update, &pos, &op, &pairs)) {
    if (!PyDict_Check(pairs)) continue;
    const bool rename = PyUnicode_Check(op) && PyUnicode_CompareWithASCIIString(op, "$rename") == 0;
    PyObject* path = nullptr;
    PyObject* operand = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(pairs, &at, &path, &operand)) {
      NB_TRY(check(path));
      if (rename) NB_TRY(check(operand));
    }
  }
  return {};
}

// `seed` with the operators of `update` applied by the engine, with $setOnInsert, as the engine's
// own upsert applies them: the statement gives the document it would give a stored one.
Fallible<PyRef> apply_operators_for_insert(PyObject* seed, PyObject* update) {
  bson::Document doc = NB_TRY(py_dict_to_document(seed));
  const bson::Document operators = NB_TRY(py_dict_to_document(update));
  if (auto applied = engine::apply_update_document(doc, operators, true); !applied) {
    engine::UpdateFailure failure = std::move(applied).error();
    // Refused as the engine refuses it for a stored document (the size limit's own text).
    const engine::EngineError error = failure.document_too_large
                                          ? engine::EngineError::other(std::move(failure.text))
                                          : engine::EngineError::update(std::move(failure.text));
    return raise(PyExc_RuntimeError, error.to_string());
  }
  return checked(document_to_py_dict(doc));
}

}  // namespace

Fallible<PyRef> upsert_document(PyObject* filter, PyObject* update) {
  PyRef doc;
  if (is_operator_update(update)) {
    NB_TRY(check_plain_paths(update));
    doc = NB_TRY(apply_operators_for_insert(NB_TRY(equality_seed(filter)).get(), update));
  } else if (PyList_Check(update)) {
    // A pipeline changes the filter's equalities as an operator update does; taken as a
    // replacement it would insert a document without any of the fields it computes.
    doc = NB_TRY(equality_seed(filter));
    NB_TRY(apply_update_operators(doc.get(), update, nullptr, nullptr));
  } else if (PyDict_Check(update)) {
    doc = NB_TRY(checked(PyDict_Copy(update)));
  } else {
    doc = NB_TRY(checked(PyDict_New()));
  }
  PyObject* pinned = filter_id_equality(filter);
  PyObject* id = PyDict_GetItemString(doc.get(), "_id");
  // A replacement's own null `_id` is the one it asked for (only an absent one is made up).
  const bool null_kept =
      id == Py_None && !is_operator_update(update) && !PyList_Check(update) && pinned == nullptr;
  if (id == nullptr || (id == Py_None && !null_kept)) {
    PyRef fresh = pinned != nullptr ? PyRef::borrow(pinned) : NB_TRY(new_object_id());
    if (PyDict_SetItemString(doc.get(), "_id", fresh.get()) < 0) return error_set();
  } else if (pinned != nullptr) {
    // Compared as the engine compares `_id` values, kinds included: Python's `True == 1` would
    // let the document be inserted under an `_id` its own filter does not select.
    const bson::Value kept = NB_TRY(py_to_bson(id));
    if (!engine::bson_equals(kept, NB_TRY(py_to_bson(pinned)))) {
      return raise(PyExc_RuntimeError, engine::IMMUTABLE_ID_TEXT);
    }
  }
  return doc;
}

std::pair<std::string, std::string> split_namespace(std::string_view ns,
                                                    std::string_view default_db) {
  const size_t dot = ns.find('.');
  if (dot == std::string_view::npos) return {std::string(default_db), std::string(ns)};
  return {std::string(ns.substr(0, dot)), std::string(ns.substr(dot + 1))};
}

Fallible<PyRef> context_profiler(PyObject* ctx) {
  SharedBorrow borrow(ContextObject::of(ctx)->borrow);
  if (!borrow) return error_set();
  return context_data(ctx).profiler;
}

Fallible<PyRef> document_id(PyObject* doc) {
  PyRef key = NB_TRY(checked(new_str("_id")));
  return checked(PyObject_GetItem(doc, key.get()));
}

Fallible<PyRef> id_filter(PyObject* id) {
  PyRef filter = NB_TRY(checked(PyDict_New()));
  if (PyDict_SetItemString(filter.get(), "_id", id) < 0) return error_set();
  return filter;
}

namespace {

// The BSON bytes a dict would be stored as.
Fallible<std::vector<uint8_t>> stored_bytes(PyObject* doc) {
  bson::Document converted = NB_TRY(py_dict_to_document(doc));
  auto bytes = bson::encode(converted);
  if (!bytes) return raise(PyExc_ValueError, bytes.error().what());
  return std::move(*bytes);
}

// `{_id: <id>, $expr: {$eq: ["$$ROOT", {$literal: <found>}]}}`: the document as it was read, and
// only so. The pipeline's result is computed from what was read, so the write must find the
// document unchanged; a write of another client in between makes it match nothing.
Fallible<PyRef> unchanged_filter(PyObject* id, PyObject* found) {
  PyRef filter = NB_TRY(id_filter(id));
  PyRef literal = NB_TRY(checked(Py_BuildValue("{s:O}", "$literal", found)));
  PyRef root = NB_TRY(checked(PyUnicode_FromString("$$ROOT")));
  PyRef operands = NB_TRY(checked(PyList_New(2)));
  PyList_SET_ITEM(operands.get(), 0, root.release());
  PyList_SET_ITEM(operands.get(), 1, literal.release());
  PyRef eq = NB_TRY(checked(Py_BuildValue("{s:O}", "$eq", operands.get())));
  if (PyDict_SetItemString(filter.get(), "$expr", eq.get()) < 0) return error_set();
  return filter;
}

// A document that keeps changing under the rewrite gives up after this many tries.
constexpr int kRewriteAttempts = 64;

FallibleVoid rewrite_conflict() {
  return raise(PyExc_RuntimeError,
               "WriteConflict: the document kept changing while the pipeline update ran; try "
               "again");
}

// `found`, stored under `id`, rewritten by `pipeline` and written back only if the document is
// still as `found` shows it; `*changed` when it was not (nothing written, the result None).
Fallible<PyRef> rewrite_once(PyObject* coll, PyObject* id, PyObject* found, PyObject* pipeline,
                             bool return_after, bool* modified, bool* changed) {
  *modified = false;
  *changed = false;
  const std::vector<uint8_t> before = NB_TRY(stored_bytes(found));
  // The pipeline changes `found` in place, its embedded documents and arrays too: the guard holds
  // a copy of its own, decoded from the bytes as read.
  PyRef as_read = NB_TRY(checked(decode_bson_document(before)));
  PyRef guard = NB_TRY(unchanged_filter(id, as_read.get()));
  PyRef document = PyRef::borrow(found);
  NB_TRY(apply_update_operators(document.get(), pipeline, nullptr, nullptr));
  // Answered as any document read from the collection is.
  if (NB_TRY(stored_bytes(document.get())) == before) {
    return checked(decode_bson_document(before));
  }
  PyRef image = NB_TRY(checked(
      find_one_and_replace_body(coll, guard.get(), document.get(), false, return_after, false)));
  *changed = image.get() == Py_None;
  *modified = !*changed;
  return image;
}

}  // namespace

Fallible<PyRef> read_for_rewrite(PyObject* coll, PyObject* filter, bool many) {
  return checked(many ? find_body(coll, filter, nullptr) : find_one_body(coll, filter, nullptr));
}

Fallible<PyRef> rewrite_current_with_pipeline(PyObject* coll, PyObject* filter, PyObject* found,
                                              PyObject* pipeline, bool return_after,
                                              bool* modified) {
  PyRef current = PyRef::borrow(found);
  for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
    bool changed = false;
    PyRef id = NB_TRY(document_id(current.get()));
    PyRef image = NB_TRY(
        rewrite_once(coll, id.get(), current.get(), pipeline, return_after, modified, &changed));
    if (!changed) return image;
    // Read it again, as long as it still matches what the caller selected it by.
    PyRef again = NB_TRY(
        checked(Py_BuildValue("{s:[O,O]}", "$and", filter, NB_TRY(id_filter(id.get())).get())));
    current = NB_TRY(read_for_rewrite(coll, again.get(), false));
    if (current.get() == Py_None) return current;
    NB_TRY(expect_dict(current.get()));
  }
  NB_TRY(rewrite_conflict());
  return PyRef();
}

FallibleVoid update_with_pipeline(PyObject* coll, PyObject* filter, PyObject* pipeline, bool many,
                                  PipelineCounts& counts) {
  PyRef matches;
  if (many) {
    matches = NB_TRY(read_for_rewrite(coll, filter, true));
    NB_TRY(expect_list(matches.get()));
  } else {
    PyRef found = NB_TRY(read_for_rewrite(coll, filter, false));
    matches = NB_TRY(checked(PyList_New(0)));
    if (found.get() != Py_None && PyList_Append(matches.get(), found.get()) < 0) {
      return error_set();
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(matches.get()); ++i) {
    PyRef found = PyRef::borrow(PyList_GET_ITEM(matches.get(), i));
    NB_TRY(expect_dict(found.get()));
    bool modified = false;
    PyRef image = NB_TRY(
        rewrite_current_with_pipeline(coll, filter, found.get(), pipeline, false, &modified));
    // Gone or no longer selected by the filter while it was rewritten: not matched.
    if (image.get() == Py_None) continue;
    ++counts.matched;
    if (modified) ++counts.modified;
  }
  return {};
}

Fallible<bool> runs_in_transaction(PyObject* ctx) {
  auto client = context_tarn_client(ctx);
  if (!client) {
    // A local client of another kind has no transaction slot, hence no transactions.
    PyErr_Clear();
    return false;
  }
  std::shared_ptr<WireTransactionSlot> slot = ClientObject::of(client->get())->data.txn_slot;
  return slot != nullptr && transaction_open(*slot);
}

Fallible<PyRef> refusal_in_transaction(PyObject* ctx, std::string_view command_name) {
  if (!NB_TRY(runs_in_transaction(ctx))) return PyRef();
  return checked(error_reply(
      wire::code::OPERATION_NOT_SUPPORTED_IN_TRANSACTION,
      "Cannot run '" + std::string(command_name) + "' in a multi-document transaction."));
}

Fallible<bool> requested_validation_bypass(PyObject* ctx, PyObject* command,
                                           std::string_view command_name, std::string_view db) {
  const bool bypass =
      NB_TRY(optional_flag(command, "bypassDocumentValidation", command_name, false));
  if (!bypass || !context_data(ctx).auth_required) return bypass;
  const std::vector<wire::RoleGrant> grants = context_authenticated_roles(ctx);
  if (wire::grants_allow(grants, wire::CommandRight::DB_ADMIN, db)) return true;
  return refuse("Unauthorized",
                "not authorized on " + std::string(db) + " to bypass document validation");
}

FallibleVoid abort_failed_transaction(PyObject* ctx, PyObject* command) {
  PyObject* lsid = NB_TRY(command_lsid(command));
  if (lsid == nullptr) return {};
  PyRef held = PyRef::borrow(lsid);
  PyRef record = NB_TRY(context_get_transaction(ctx, held.get()));
  if (!record) record = NB_TRY(gate_record_elsewhere(ctx, held.get()));
  if (!record) return {};
  return session_transaction_rollback(record.get());
}

PyObject* end_transaction_if_failed(PyObject* ctx, PyObject* command, bool in_transaction,
                                    PyRef reply) {
  const bool failed = !reply || (PyDict_Check(reply.get()) &&
                                 PyDict_GetItemString(reply.get(), "writeErrors") != nullptr);
  if (!in_transaction || !failed) return reply.release();
  PyRef failure = take_pending_exception();
  NB_TRY_PY(abort_failed_transaction(ctx, command));
  if (failure) {
    (void)restore_exception(std::move(failure));
    return nullptr;
  }
  return reply.release();
}

}  // namespace nimbat::py
