// A collection's oplog from Python: the reader and writer bridges the synchronisation layer uses,
// get_oplog and compact_oplog.
//
// The oplog table "__oplog_{db}_{collection}" holds one row per recorded write: the key is the
// 20-digit nanosecond time, "-" and a random UUID (so key order is write order), the value the
// stored entry (engine/oplog/oplog_entry.h). Reads see committed rows only, through a backend of
// their own: writes waiting in the client's wire transaction are not seen.
#include <string>
#include <utility>
#include <vector>

#include "bindings/client/client_methods.h"
#include "bindings/client/collection_access.h"
#include "bindings/values/convert.h"
#include "engine/oplog/json_bridge.h"
#include "engine/oplog/oplog_entry.h"
#include "engine/oplog/oplog_trim.h"

namespace nimbat::py {
namespace {

struct ReaderData {
  std::string db_name;
  std::string name;
  std::shared_ptr<engine::Database> database;
};
using ReaderObject = Instance<ReaderData>;

struct WriterData {
  std::string oplog_uri;  // "table:__oplog_{db}_{collection}"
  std::shared_ptr<NodeIdCell> node_id;
};
using WriterObject = Instance<WriterData>;

NB_DOC(kReadFromDoc, "read_from",
       "read_from($self, checkpoint_key=None, *, skip_internal=True)\n--\n\n");
PyObject* reader_read_from(PyObject* self, Args& args);

PyMethodDef g_reader_methods[] = {
    NB_FASTCALL(kReadFromDoc, reader_read_from),
    NB_METHODS_END,
};
PyType_Slot g_reader_slots[] = {
    {Py_tp_methods, g_reader_methods},
    {0, nullptr},
};
LazyType g_reader_type({"builtins.TarnOplogReaderBridge", nullptr, sizeof(ReaderObject),
                        g_reader_slots, instance_dealloc<ReaderData>});

PyObject* writer_get_oplog_uri(PyObject* self, void*);
PyObject* writer_get_node_id(PyObject* self, void*);
int writer_set_node_id(PyObject* self, PyObject* value, void*);

PyGetSetDef g_writer_getset[] = {
    NB_GETTER("oplog_uri", writer_get_oplog_uri, nullptr),
    NB_GETSET("node_id", writer_get_node_id, writer_set_node_id, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_writer_slots[] = {
    {Py_tp_getset, g_writer_getset},
    {0, nullptr},
};
LazyType g_writer_type({"builtins.TarnOplogWriterBridge",
                        "Exposes `oplog_uri` and `node_id` for SyncManager (`_stamp_node_id`).",
                        sizeof(WriterObject), g_writer_slots, instance_dealloc<WriterData>});

CollectionData& data_of(PyObject* coll) { return CollectionObject::of(coll)->data; }

std::unexpected<PyErrorSet> oplog_failure(const engine::OplogError& error) {
  return raise(PyExc_RuntimeError, error.to_string());
}

// The entries of the oplog table after `checkpoint` (all of them without one), in key order.
Fallible<std::vector<std::pair<std::string, engine::OplogEntry>>> read_entries(
    const engine::Database& database, const std::string& table,
    std::optional<std::string_view> checkpoint, bool skip_internal) {
  std::vector<std::pair<std::string, engine::OplogEntry>> entries;
  engine::TarnBackend backend(database.storage());
  engine::TarnCursor cursor = backend.open_cursor(table);
  // Only "absent" ends the walk (an empty or missing table, the end of the rows); every other
  // failure is an error.
  auto end_or_failure = [&](engine::BackendError error) -> FallibleVoid {
    if (error.is_not_found()) return {};
    return oplog_failure(engine::OplogError(std::move(error)));
  };
  Status<engine::BackendError> step;
  if (!checkpoint) {
    cursor.reset();
    step = cursor.next();
  } else {
    cursor.set_key(*checkpoint);
    auto near = cursor.search_near();
    if (!near) {
      NB_CHECK(end_or_failure(std::move(near).error()));
      return entries;
    }
    // Positioned on the checkpoint itself, or on the last key before it: the entries start after.
    if (*near != 1) step = cursor.next();
  }
  while (step) {
    auto key = cursor.get_key_str();
    if (!key) return oplog_failure(engine::OplogError(std::move(key).error()));
    std::optional<engine::ByteView> value = cursor.value_view();
    if (!value) {
      return oplog_failure(
          engine::OplogError(engine::BackendError::other("positioned row has no value")));
    }
    auto entry = engine::decode_oplog_entry(*value);
    if (!entry) return oplog_failure(entry.error());
    if (!(skip_internal && entry->internal)) entries.emplace_back(std::move(*key), *entry);
    step = cursor.next();
  }
  NB_CHECK(end_or_failure(std::move(step).error()));
  return entries;
}

// The dict of one entry: ts, ns, op, doc_id[, payload][, v][, checksum], internal
// [, changed_fields][, node_id]. doc_id and payload come back from their JSON form to the values
// they stand for (an {"$oid": ...} object to an ObjectId).
PyObject* entry_to_dict(const engine::OplogEntry& entry) {
  bson::Document doc;
  doc.append("ts", bson::Value(entry.ts));
  doc.append("ns", bson::Value(entry.ns));
  doc.append("op", bson::Value(entry.op));
  doc.append("doc_id", engine::json_to_bson(entry.doc_id));
  if (entry.payload) doc.append("payload", engine::json_to_bson(*entry.payload));
  if (entry.v) doc.append("v", bson::Value(*entry.v));
  if (entry.checksum) doc.append("checksum", bson::Value(*entry.checksum));
  doc.append("internal", bson::Value(entry.internal));
  if (entry.changed_fields) {
    bson::Array fields;
    for (const std::string& field : *entry.changed_fields) fields.push_back(bson::Value(field));
    doc.append("changed_fields", bson::Value(std::move(fields)));
  }
  if (entry.node_id) doc.append("node_id", bson::Value(*entry.node_id));
  return document_to_py_dict(doc);
}

PyObject* reader_read_from(PyObject* self, Args& args) {
  SharedBorrow borrow(ReaderObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NB_TRY_PY(require_opening_process(ReaderObject::of(self)->data.database.get()));
  std::optional<std::string_view> checkpoint = NB_TRY_PY(args.optional_str(0));
  bool skip_internal = NB_TRY_PY(args.boolean(1, true));
  const ReaderData& reader = ReaderObject::of(self)->data;
  auto entries = NB_TRY_PY(read_entries(
      *reader.database, oplog_table_name(reader.db_name, reader.name), checkpoint, skip_internal));
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [key, entry] : entries) {
    PyRef pair = PyRef::steal(Py_BuildValue("(NN)", new_str(key), entry_to_dict(entry)));
    if (!pair || PyList_Append(list.get(), pair.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* writer_get_oplog_uri(PyObject* self, void*) {
  SharedBorrow borrow(WriterObject::of(self)->borrow);
  if (!borrow) return nullptr;
  return new_str(WriterObject::of(self)->data.oplog_uri);
}

PyObject* writer_get_node_id(PyObject* self, void*) {
  SharedBorrow borrow(WriterObject::of(self)->borrow);
  if (!borrow) return nullptr;
  NodeIdCell& cell = *WriterObject::of(self)->data.node_id;
  std::optional<std::string> value;
  {
    auto lock = lock_gil_safe(cell.mutex);
    value = cell.value;
  }
  return value ? new_str(*value) : none();
}

int writer_set_node_id(PyObject* self, PyObject* value, void*) {
  ExclusiveBorrow borrow(WriterObject::of(self)->borrow);
  if (!borrow) return -1;
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  std::optional<std::string> node_id;
  if (value != Py_None) {
    if (!PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError, "argument 'value': '%s' object is not an instance of 'str'",
                   _PyType_Name(Py_TYPE(value)));
      return -1;
    }
    auto text = to_str(value);
    if (!text) return -1;
    node_id.emplace(*text);
  }
  NodeIdCell& cell = *WriterObject::of(self)->data.node_id;
  auto lock = lock_gil_safe(cell.mutex);
  cell.value = std::move(node_id);
  return 0;
}

}  // namespace

PyObject* get_oplog_reader_body(PyObject* coll) {
  PyTypeObject* type = g_reader_type.get();
  if (type == nullptr) return nullptr;
  const CollectionData& data = data_of(coll);
  return new_instance<ReaderData>(type, data.db_name, data.name, data.database);
}

PyObject* get_oplog_body(PyObject* coll) {
  const CollectionData& data = data_of(coll);
  auto entries = NB_TRY_PY(
      read_entries(*data.database, oplog_table_name(data.db_name, data.name), std::nullopt, false));
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& entry : entries) {
    PyRef dict = PyRef::steal(entry_to_dict(entry.second));
    if (!dict || PyList_Append(list.get(), dict.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* compact_oplog_body(PyObject* coll, int64_t keep) {
  if (keep < 0) {
    raise(PyExc_ValueError, "compact_oplog: keep must not be negative");
    return nullptr;
  }
  const CollectionData& data = data_of(coll);
  if (transaction_open(*data.txn_slot)) {
    raise(PyExc_RuntimeError,
          "compact_oplog is not allowed during an active multi-document transaction");
    return nullptr;
  }
  const std::string table = oplog_table_name(data.db_name, data.name);
  // The oldest rows go in one commit that records the cut (so a change stream resumed from before
  // it is refused): all of them or, on a failure, none (which is raised).
  auto removed = without_gil([&] {
    return engine::remove_oldest_oplog_rows(
        *data.database->storage(), table, [keep](std::string_view, uint64_t index, uint64_t rows) {
          return index + static_cast<uint64_t>(keep) < rows;
        });
  });
  if (!removed) {
    oplog_failure(engine::OplogError(std::move(removed).error()));
    return nullptr;
  }
  return new_uint(*removed);
}

PyObject* oplog_writer_of(PyObject* coll) {
  CollectionData& data = data_of(coll);
  if (!data.oplog_writer) {
    PyTypeObject* type = g_writer_type.get();
    if (type == nullptr) return nullptr;
    PyRef made = PyRef::steal(new_instance<WriterData>(
        type, "table:" + oplog_table_name(data.db_name, data.name), data.node_id));
    if (!made) return nullptr;
    if (!data.oplog_writer) data.oplog_writer = std::move(made);
  }
  return data.oplog_writer.new_ref();
}

// ---- entry points ----------------------------------------------------------------------------

PyObject* tarn_local_collection_get_oplog_reader(PyObject* self, Args&) {
  NB_COLLECTION_ENTRY(self);
  return get_oplog_reader_body(self);
}

PyObject* tarn_local_collection_get_oplog(PyObject* self, Args&) {
  NB_COLLECTION_ENTRY(self);
  return get_oplog_body(self);
}

PyObject* tarn_local_collection_compact_oplog(PyObject* self, Args& args) {
  NB_COLLECTION_ENTRY(self);
  int64_t keep = NB_TRY_PY(args.i64(0));
  return compact_oplog_body(self, keep);
}

PyObject* tarn_local_collection_get_oplog_w(PyObject* self, void*) {
  NB_COLLECTION_ENTRY(self);
  return oplog_writer_of(self);
}

}  // namespace nimbat::py
