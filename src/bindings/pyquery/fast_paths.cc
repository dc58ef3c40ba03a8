// The storage-layer fast paths: the hot loops of the package's own document store (scan and
// filter a table, write a batch, update a batch) as single module calls.
//
// The store's objects are reached only through three calls: a scan cursor's next() (an int, 0
// while a record is current) and get_value() (the record's BSON bytes), and item assignment on a
// write target (str key, bytes value). Everything runs under the GIL, including those calls.
// Nothing is rolled back: records already written by a failing batch stay written.
#include "bindings/cached.h"
#include "bindings/kit/kit.h"
#include "bindings/pyquery/expr_internal.h"
#include "bindings/pyquery/functions.h"
#include "bindings/pyquery/pyquery.h"
#include "bindings/values/convert.h"

namespace nimbat::py {

namespace {

expr::Key k_next("next"), k_get_value("get_value"), k_id("_id");

std::unexpected<PyErrorSet> out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return error_set();
}

// cursor.next() as a signed 32-bit status.
Fallible<int32_t> advance(PyObject* cursor) {
  PyObject* name = k_next.get();
  if (name == nullptr) return error_set();
  PyRef status = NB_TRY(checked(PyObject_CallMethodNoArgs(cursor, name)));
  if (!PyLong_Check(status.get())) return not_instance_error(status.get(), "int");
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(status.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return error_set();
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) return out_of_range();
  return static_cast<int32_t>(v);
}

// The current record of the cursor, decoded.
Fallible<PyRef> current_document(PyObject* cursor) {
  PyObject* name = k_get_value.get();
  if (name == nullptr) return error_set();
  PyRef raw = NB_TRY(checked(PyObject_CallMethodNoArgs(cursor, name)));
  if (!PyBytes_Check(raw.get())) return not_instance_error(raw.get(), "bytes");
  return checked(
      decode_bson_document({reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(raw.get())),
                            static_cast<size_t>(PyBytes_GET_SIZE(raw.get()))}));
}

// The documents of the cursor's following records that match `query`, at most `limit` of them
// (0: no limit). An empty query matches without running the matcher.
PyObject* scan(PyObject* cursor, PyObject* query, uint64_t limit) {
  PyRef found = PyRef::steal(PyList_New(0));
  if (!found) return nullptr;
  const bool filtering = PyDict_GET_SIZE(query) > 0;
  while (NB_TRY_PY(advance(cursor)) == 0) {
    PyRef doc = NB_TRY_PY(current_document(cursor));
    if (filtering && !NB_TRY_PY(match_filter(doc.get(), query))) continue;
    if (PyList_Append(found.get(), doc.get()) < 0) return nullptr;
    if (limit != 0 && static_cast<uint64_t>(PyList_GET_SIZE(found.get())) >= limit) break;
  }
  return found.release();
}

// target[str(doc["_id"])] = BSON of doc.
FallibleVoid store(PyObject* target, PyObject* doc) {
  PyObject* id_key = k_id.get();
  if (id_key == nullptr) return error_set();
  PyRef id = PyRef::borrow(PyDict_GetItemWithError(doc, id_key));
  if (!id) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "document missing _id");
    return error_set();
  }
  PyRef key = NB_TRY(checked(PyObject_Str(id.get())));
  PyRef value = NB_TRY(checked(encode_bson_document(doc)));
  if (PyObject_SetItem(target, key.get(), value.get()) < 0) return error_set();
  return {};
}

// Runs `step` on each dict of `docs` in order, up to the list's length at the start; returns how
// many were processed.
template <class Step>
Fallible<Py_ssize_t> for_each_document(PyObject* docs, Step&& step) {
  const Py_ssize_t n = PyList_GET_SIZE(docs);
  Py_ssize_t i = 0;
  for (; i < n && i < PyList_GET_SIZE(docs); ++i) {
    PyRef doc = PyRef::borrow(PyList_GET_ITEM(docs, i));
    if (!PyDict_Check(doc.get())) return not_instance_error(doc.get(), "dict");
    NB_CHECK(step(doc.get()));
  }
  return i;
}

}  // namespace

PyObject* match_doc_body(PyObject*, Args& args) {
  PyObject* doc = NB_TRY_PY(args.dict(0));
  PyObject* query = NB_TRY_PY(args.dict(1));
  if (PyDict_GET_SIZE(query) == 0) Py_RETURN_TRUE;
  return PyBool_FromLong(NB_TRY_PY(match_filter(doc, query)));
}

PyObject* doc_to_bson_body(PyObject*, Args& args) {
  PyObject* doc = NB_TRY_PY(args.dict(0));
  return encode_bson_document(doc);
}

PyObject* cursor_get_doc_body(PyObject*, Args& args) {
  PyObject* raw = args[0];
  if (!PyBytes_Check(raw)) {
    not_instance_error(raw, "bytes");
    return nullptr;
  }
  return decode_bson_document({reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(raw)),
                               static_cast<size_t>(PyBytes_GET_SIZE(raw))});
}

PyObject* scan_and_filter_body(PyObject*, Args& args) {
  PyObject* query = NB_TRY_PY(args.dict(1));
  return scan(args[0], query, 0);
}

PyObject* scan_and_filter_batch_body(PyObject*, Args& args) {
  PyObject* query = NB_TRY_PY(args.dict(1));
  const uint64_t batch_size = NB_TRY_PY(args.u64(2, 100));
  if (batch_size == 0) return PyList_New(0);
  return scan(args[0], query, batch_size);
}

PyObject* batch_insert_body(PyObject*, Args& args) {
  PyObject* target = args[0];
  PyObject* docs = NB_TRY_PY(args.list(1));
  NB_TRY_PY(for_each_document(docs, [target](PyObject* doc) { return store(target, doc); }));
  Py_RETURN_NONE;
}

PyObject* batch_update_body(PyObject*, Args& args) {
  PyObject* target = args[0];
  PyObject* docs = NB_TRY_PY(args.list(1));
  PyObject* update_spec = args[2];
  const UpdateOptions options = NB_TRY_PY(update_options(args, 3, 4));
  const Py_ssize_t processed =
      NB_TRY_PY(for_each_document(docs, [&](PyObject* doc) -> FallibleVoid {
        NB_CHECK(apply_update_operators(doc, update_spec, options.array_filters, options.query));
        return store(target, doc);
      }));
  return PyLong_FromSsize_t(processed);
}

}  // namespace nimbat::py
