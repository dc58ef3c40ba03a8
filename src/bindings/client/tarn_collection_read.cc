// TarnLocalCollection's document-returning reads and counting: find, find_one, get_all,
// get_by_id, find_iter, count_documents and the total size used by dataSize.
//
// Engine path: the planner chooses how to find the documents (a top-level `_id` equality reads its
// few candidate rows). A filter that is exactly an `_id` equality is answered straight from the
// rows' bytes; the result is the one the planner's path would give.
// Storage work (reads that may wait on the file, commits) runs with the GIL released; Python
// objects are made only once it is back.
// Transaction path: the collection table is scanned in key order through the transaction's
// backend, so the transaction's own writes are seen; no index is used and projections are refused.
// A call that does not take part in the open transaction reads on the engine path, and so never
// sees writes that transaction may still take back.
#include <utility>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_reads.h"
#include "bindings/client/collection_validation.h"
#include "bindings/values/convert.h"
#include "bson/codec.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/schema_validation.h"
#include "engine/planner/executor.h"
#include "engine/planner/find.h"
#include "engine/planner/id_lookup.h"
#include "engine/planner/table_reads.h"
#include "engine/query/matcher.h"
#include "engine/update/update_operators.h"
#include "engine/values/document_bytes.h"

namespace nimbat::py {
namespace {

constexpr const char* kProjectionInTransaction =
    "projection not supported in multi-document transaction (tarn)";

CollectionData& data_of(PyObject* coll) { return CollectionObject::of(coll)->data; }

// A projection dict as a document, or none when it is absent or empty.
Fallible<std::optional<bson::Document>> projection_document(PyObject* projection) {
  if (projection == nullptr || projection == Py_None) return std::nullopt;
  bson::Document doc = NB_TRY(dict_to_document(projection));
  if (doc.empty()) return std::nullopt;
  return std::optional<bson::Document>(std::move(doc));
}

Fallible<std::vector<bson::Document>> engine_find(const CollectionData& coll,
                                                  const RouteGuard& route, bson::Document filter,
                                                  PyObject* projection) {
  engine::Collection collection = NB_TRY(collection_with_oplog(coll, route));
  std::optional<bson::Document> projected = NB_TRY(projection_document(projection));
  auto found = without_gil([&] {
    if (!projected) return engine::find_matching_documents(collection, std::move(filter));
    engine::FindOptions options;
    options.projection = std::move(projected);
    return engine::find_with_options(collection, std::move(filter), options);
  });
  if (!found) return engine_failure(std::move(found).error(), "find");
  return std::move(*found);
}

Fallible<std::vector<bson::Document>> transaction_find(const WireTransaction& txn,
                                                       const CollectionData& coll,
                                                       const bson::Document& filter) {
  engine::Collection collection = NB_TRY(transaction_collection(txn, coll));
  auto found = without_gil([&] { return transaction_matches(collection, filter); });
  if (!found) return engine_failure(std::move(found).error(), "find");
  return std::move(*found);
}

Fallible<std::vector<bson::Document>> routed_find(const CollectionData& coll,
                                                  bson::Document filter_doc, PyObject* projection) {
  RouteGuard route = NB_TRY(RouteGuard::enter(*coll.txn_slot, Access::READ));
  if (WireTransaction* txn = route.transaction()) {
    if (projection != nullptr && projection != Py_None) {
      return raise(PyExc_RuntimeError, kProjectionInTransaction);
    }
    return transaction_find(*txn, coll, filter_doc);
  }
  return engine_find(coll, route, std::move(filter_doc), projection);
}

// Stored documents as dicts, converted straight from their bytes; none when one does not decode
// (the general path then reports it).
std::optional<Fallible<std::vector<PyRef>>> rows_to_dicts(const std::vector<engine::Bytes>& rows) {
  std::vector<PyRef> dicts;
  dicts.reserve(rows.size());
  for (const engine::Bytes& row : rows) {
    PyRef dict = PyRef::steal(decode_bson_document(row));
    if (!dict) {
      PyErr_Clear();
      return std::nullopt;
    }
    dicts.push_back(std::move(dict));
  }
  return Fallible<std::vector<PyRef>>(std::move(dicts));
}

// The commonest read, a filter that is exactly an `_id` equality on the engine path: the candidate
// rows are read without the GIL and converted straight from their bytes to dicts. Gives none when
// the shortcut does not apply (a wire transaction is open, another filter, a row that does not
// decode: the general path then reports it); else the
// dicts of the matching documents in key order, or the error.
std::optional<Fallible<std::vector<PyRef>>> read_by_id(const CollectionData& coll,
                                                       const bson::Document& filter,
                                                       const char* context) {
  if (filter.size() != 1) return std::nullopt;
  const bson::Value* id = engine::id_equality_operand(filter);
  if (id == nullptr || transaction_open(*coll.txn_slot)) return std::nullopt;
  if (!check_collection_name(coll.name)) return Fallible<std::vector<PyRef>>(error_set());
  engine::TarnBackend backend(coll.database->storage());
  const std::string table = coll.database->table_name_for(coll.name);
  auto found = without_gil([&] { return engine::read_id_rows(backend, table, *id); });
  if (!found) {
    collection_error_to_pyerr(std::move(found).error(), context);
    return Fallible<std::vector<PyRef>>(error_set());
  }
  if (found->undecided) return std::nullopt;
  return rows_to_dicts(found->rows);
}

// A filter an index's rows answer exactly, on the engine path: the documents are read without
// the GIL and without testing them, and converted straight from their bytes. Gives none when
// the shortcut does not apply (as read_by_id), else at most `limit` dicts in the plan's order,
// or the error.
std::optional<Fallible<std::vector<PyRef>>> read_by_index(const CollectionData& coll,
                                                          const bson::Document& filter,
                                                          std::optional<size_t> limit,
                                                          const char* context) {
  if (filter.size() != 1 || transaction_open(*coll.txn_slot)) return std::nullopt;
  auto collection = collection_with_oplog(coll);
  if (!collection) return Fallible<std::vector<PyRef>>(error_set());
  auto found =
      without_gil([&] { return engine::find_exact_documents(*collection, filter, limit); });
  if (!found) {
    collection_error_to_pyerr(std::move(found).error(), context);
    return Fallible<std::vector<PyRef>>(error_set());
  }
  if (!*found) return std::nullopt;
  return rows_to_dicts(**found);
}

// The first shortcut that applies to a filter with no projection.
std::optional<Fallible<std::vector<PyRef>>> read_shortcut(const CollectionData& coll,
                                                          const bson::Document& filter,
                                                          std::optional<size_t> limit,
                                                          const char* context) {
  if (auto found = read_by_id(coll, filter, context)) return found;
  return read_by_index(coll, filter, limit, context);
}

PyObject* optional_document_to_py(const std::optional<bson::Document>& doc) {
  if (!doc) return none();
  return document_to_py_dict(*doc);
}

}  // namespace

// ---- shared reads ----------------------------------------------------------------------------

Fallible<bson::Document> filter_to_document(PyObject* filter, const char* context) {
  bson::Document document = NB_TRY(dict_to_document(filter));
  if (auto error = engine::filter_error(document)) {
    return engine_failure(engine::EngineError::query(std::move(*error)), context);
  }
  return document;
}

Fallible<bson::Document> update_to_document(PyObject* update, const char* context) {
  bson::Document document = NB_TRY(dict_to_document(update));
  if (document.empty() || !document.at(0).key.starts_with('$')) return document;
  // Applied to an empty document the operators meet every check of their names, paths and
  // operands, and none of the stored values that only some documents hold.
  bson::Document scratch;
  if (auto applied = engine::apply_update_document(scratch, document, true); !applied) {
    return engine_failure(engine::EngineError::update(std::move(applied).error().text), context);
  }
  return document;
}

Result<std::vector<bson::Document>, engine::EngineError> transaction_matches(
    const engine::Collection& collection, const bson::Document& filter) {
  if (auto ranges = engine::id_lookup_ranges(filter)) {
    auto stream = engine::id_lookup_stream(collection.backend(), collection.table_name(),
                                           std::move(*ranges), filter);
    return engine::collect_matches(*stream);
  }
  return engine::scan_collection(collection, filter);
}

Fallible<std::optional<bson::Document>> routed_find_one(const CollectionData& coll,
                                                        const bson::Document& filter,
                                                        PyObject* projection, const char* context) {
  RouteGuard route = NB_TRY(RouteGuard::enter(*coll.txn_slot, Access::READ));
  if (WireTransaction* txn = route.transaction()) {
    if (projection != nullptr && projection != Py_None) {
      return raise(PyExc_RuntimeError, kProjectionInTransaction);
    }
    engine::CollectionTableRef ref = NB_TRY(transaction_table_ref(*txn, coll));
    auto found = without_gil([&] { return engine::table_find_one(ref, filter); });
    if (!found) return engine_failure(std::move(found).error(), context);
    return std::move(*found);
  }
  engine::Collection collection = NB_TRY(collection_with_oplog(coll, route));
  std::optional<bson::Document> projected = NB_TRY(projection_document(projection));
  auto found = without_gil([&]() -> Result<std::optional<bson::Document>, engine::EngineError> {
    if (!projected) return engine::find_one_document(collection, filter);
    engine::FindOptions options;
    options.limit = 1;
    options.projection = std::move(projected);
    auto listed = NB_TRY(engine::find_with_options(collection, filter, options));
    if (listed.empty()) return std::nullopt;
    return std::optional<bson::Document>(std::move(listed.front()));
  });
  if (!found) return engine_failure(std::move(found).error(), context);
  return std::move(*found);
}

// ---- bodies ----------------------------------------------------------------------------------

PyObject* find_body(PyObject* coll, PyObject* filter, PyObject* projection) {
  bson::Document filter_doc = NB_TRY_PY(filter_to_document(filter, "find"));
  if (projection == nullptr || projection == Py_None) {
    if (auto shortcut = read_shortcut(data_of(coll), filter_doc, std::nullopt, "find")) {
      std::vector<PyRef> found = NB_TRY_PY(std::move(*shortcut));
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return nullptr;
      for (const PyRef& dict : found) {
        if (PyList_Append(list.get(), dict.get()) != 0) return nullptr;
      }
      return list.release();
    }
  }
  std::vector<bson::Document> docs =
      NB_TRY_PY(routed_find(data_of(coll), std::move(filter_doc), projection));
  return documents_to_py_list(docs);
}

PyObject* find_one_body(PyObject* coll, PyObject* filter, PyObject* projection) {
  bson::Document filter_doc = NB_TRY_PY(filter_to_document(filter, "find_one"));
  if (projection == nullptr || projection == Py_None) {
    if (auto shortcut = read_shortcut(data_of(coll), filter_doc, 1, "find_one")) {
      std::vector<PyRef> found = NB_TRY_PY(std::move(*shortcut));
      return found.empty() ? none() : found.front().new_ref();
    }
  }
  auto found = NB_TRY_PY(routed_find_one(data_of(coll), filter_doc, projection, "find_one"));
  return optional_document_to_py(found);
}

PyObject* find_iter_body(PyObject* coll, PyObject* filter, std::optional<tarn::Direction> natural) {
  bson::Document filter_doc;
  if (filter != nullptr && filter != Py_None) {
    NB_TRY_PY(expect_dict(filter, "PyDict"));
    filter_doc = NB_TRY_PY(filter_to_document(filter, "find_iter"));
  }
  const CollectionData& data = data_of(coll);
  engine::Collection collection = NB_TRY_PY(collection_with_oplog(data));
  PyTypeObject* type = find_iterator_type();
  if (type == nullptr) return nullptr;
  auto cursor = without_gil([&] {
    if (natural) {
      return engine::open_natural_find_iterator(std::move(collection), std::move(filter_doc),
                                                *natural);
    }
    return engine::open_find_iterator(std::move(collection), std::move(filter_doc));
  });
  if (!cursor) return collection_error_to_pyerr(std::move(cursor).error(), "find_iter");
  return new_instance<FindIteratorData>(type, std::move(*cursor));
}

Fallible<uint64_t> count_with_filter(PyObject* coll, PyObject* filter) {
  const CollectionData& data = data_of(coll);
  bson::Document filter_doc = NB_TRY(filter_to_document(filter, "count_documents"));
  RouteGuard route = NB_TRY(RouteGuard::enter(*data.txn_slot, Access::READ));
  Result<uint64_t, engine::EngineError> counted;
  if (WireTransaction* txn = route.transaction()) {
    engine::CollectionTableRef ref = NB_TRY(transaction_table_ref(*txn, data));
    counted = without_gil(
        [&] { return engine::count_matching_documents(ref.backend, ref.table_name, filter_doc); });
  } else {
    engine::Collection collection = NB_TRY(collection_with_oplog(data, route));
    counted = without_gil([&] { return engine::count_matching(collection, filter_doc); });
  }
  if (!counted) return engine_failure(std::move(counted).error(), "count_documents");
  return *counted;
}

Fallible<uint64_t> find_all_as_bson(PyObject* coll) {
  const CollectionData& data = data_of(coll);
  RouteGuard route = NB_TRY(RouteGuard::enter(*data.txn_slot, Access::READ));
  Result<uint64_t, engine::EngineError> total;
  if (WireTransaction* txn = route.transaction()) {
    engine::CollectionTableRef ref = NB_TRY(transaction_table_ref(*txn, data));
    total = without_gil([&] { return engine::total_document_size(ref.backend, ref.table_name); });
  } else {
    engine::Collection collection = NB_TRY(collection_with_oplog(data, route));
    total = without_gil(
        [&] { return engine::total_document_size(collection.backend(), collection.table_name()); });
  }
  if (!total) return engine_failure(std::move(total).error(), "find");
  return *total;
}

Fallible<uint64_t> count_all_documents(PyObject* coll) {
  PyRef empty = PyRef::steal(PyDict_New());
  if (!empty) return error_set();
  return count_with_filter(coll, empty.get());
}

// ---- entry points ----------------------------------------------------------------------------

PyObject* tarn_local_collection_find(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* filter = NB_TRY_PY(args.dict(0));
  PyObject* projection = NB_TRY_PY(args.optional_dict(1));
  return find_body(self, filter, projection);
}

PyObject* tarn_local_collection_find_one(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* filter = NB_TRY_PY(args.dict(0));
  PyObject* projection = NB_TRY_PY(args.optional_dict(1));
  return find_one_body(self, filter, projection);
}

PyObject* tarn_local_collection_get_all(PyObject* self, Args&) {
  NB_COLLECTION_ENTRY(self);
  PyRef empty = PyRef::steal(PyDict_New());
  if (!empty) return nullptr;
  return find_body(self, empty.get(), nullptr);
}

PyObject* tarn_local_collection_get_by_id(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  // A single value: a str of 24 hex digits stays a string here.
  bson::Value id = NB_TRY_PY(py_to_bson(args[0]));
  // A regex on its own in a filter matches strings; an id is looked up by equality.
  if (id.is<bson::Regex>()) id = bson::Value(bson::Document{{"$eq", std::move(id)}});
  bson::Document filter;
  filter.append("_id", std::move(id));
  auto found = NB_TRY_PY(routed_find_one(data_of(self), filter, nullptr, "find_one"));
  return optional_document_to_py(found);
}

PyObject* tarn_local_collection_find_iter(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* filter = NB_TRY_PY(args.optional_dict(0));
  return find_iter_body(self, filter);
}

PyObject* tarn_local_collection_count_documents(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  PyObject* filter = NB_TRY_PY(args.dict(0));
  uint64_t count = NB_TRY_PY(count_with_filter(self, filter));
  return new_uint(count);
}

PyObject* tarn_local_collection_get_name(PyObject* self, void*) {
  NB_COLLECTION_ENTRY(self);
  return new_str(data_of(self).name);
}

PyObject* tarn_local_collection_get_validator(PyObject* self, void*) {
  NB_COLLECTION_ENTRY(self);
  return NB_TRY_PY(stored_validator(data_of(self))).release();
}

// Stores the validator with the collection (making the collection when missing), for every handle
// of the client and every later open of the file; its level and action stay as they are.
int tarn_local_collection_set_validator(PyObject* self, PyObject* value, void*) {
  ExclusiveBorrow borrow(CollectionObject::of(self)->borrow);
  if (!borrow) return -1;
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  if (!require_opening_process(data_of(self).database.get())) return -1;
  auto validator = validator_from_py(value);
  if (!validator) return -1;
  ValidationChange change;
  change.validator = std::move(*validator);
  if (!change_collection_validation(data_of(self), change, /*make_collection=*/true, "collMod")) {
    return -1;
  }
  return 0;
}

}  // namespace nimbat::py
