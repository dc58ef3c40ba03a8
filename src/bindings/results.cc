/*
 * Defines three small Python classes that carry the outcome of a write as plain fields. Each
 * follows one pattern: a data struct, a constructor that fills it from the Python arguments,
 * getters that go through read_field, and a LazyType joining them. Instances come from Python
 * through the constructor or, for updates and deletes, from native code through the make_
 * functions; both ways end in new_instance with values in field order. No code here changes a
 * field after construction.
 */
#include "bindings/results.h"

namespace nimbat::py {
namespace {

struct InsertResultData {
  // Any Python object is accepted and held by reference, so a list passed in stays shared with the
  // caller and later changes to it show through.
  PyRef inserted_ids;
};
// new_instance receives its values in this order. The two counts have the same type, so swapping
// them would compile and silently exchange the results.
struct UpdateResultData {
  int64_t matched_count;
  int64_t modified_count;
  // Holds Py_None, not an empty reference, when nothing was upserted, because the getter takes a
  // new reference without checking.
  PyRef upserted_id;
};
struct DeleteResultData {
  int64_t deleted_count;
};

// Attribute readers: shared access to the instance, then a new reference to the field.
template <class Data, class Read>
PyObject* read_field(PyObject* self, Read read) {
  auto* inst = Instance<Data>::of(self);
  SharedBorrow borrow(inst->borrow);
  // A refused borrow ends the read before the data is touched; the nullptr tells Python that the
  // getter failed.
  if (!borrow) return nullptr;
  // Runs while the borrow is still held. The result is a reference of its own, so it stays valid
  // once the borrow ends.
  return read(inst->data);
}

// --- InsertResult ------------------------------------------------------------------------------
NB_DOC(kInsertResultDoc, "InsertResult",
       "InsertResult(inserted_ids)\n--\n\n"
       "Result of an insert_one or insert_many operation.");

PyObject* new_insert_result(PyTypeObject* type, Args& args) {
  return new_instance<InsertResultData>(type, PyRef::borrow(args[0]));
}

PyObject* get_inserted_ids(PyObject* self, void*) {
  return read_field<InsertResultData>(self,
                                      [](InsertResultData& d) { return d.inserted_ids.new_ref(); });
}

// With no setter behind a getter, CPython answers an assignment with AttributeError. The end
// marker is required, as CPython walks the array until it meets it.
PyGetSetDef g_insert_getset[] = {
    NB_GETTER("inserted_ids", get_inserted_ids, nullptr),
    NB_GETSET_END,
};
// PyType_Slot stores void pointers, hence the cast of the constructor. The zero slot ends the
// list.
PyType_Slot g_insert_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kInsertResultDoc, new_insert_result>)},
    {Py_tp_getset, g_insert_getset},
    {0, nullptr},
};
// The size, the slots and the dealloc must all name the same data struct: the size covers the
// whole Instance wrapper, and the dealloc has to release the PyRef inside it.
LazyType g_insert_type({"nimbat._nimbat_core.InsertResult", kInsertResultDoc.text,
                        sizeof(Instance<InsertResultData>), g_insert_slots,
                        instance_dealloc<InsertResultData>});

// --- UpdateResult ------------------------------------------------------------------------------
NB_DOC(kUpdateResultDoc, "UpdateResult",
       "UpdateResult(matched_count, modified_count, upserted_id=None)\n--\n\n"
       "Result of an update_one, update_many, or replace operation.");

// Both counts are converted before anything is allocated, so a bad argument returns early with no
// half-built object. UpdateResult(3, 2) stores 3 and 2, and or_none(2) supplies None for the
// missing id. The counts are not compared with each other.
PyObject* new_update_result(PyTypeObject* type, Args& args) {
  int64_t matched = NB_TRY_PY(args.i64(0));
  int64_t modified = NB_TRY_PY(args.i64(1));
  return new_instance<UpdateResultData>(type, matched, modified, PyRef::borrow(args.or_none(2)));
}

PyObject* get_matched_count(PyObject* self, void*) {
  return read_field<UpdateResultData>(self,
                                      [](UpdateResultData& d) { return new_int(d.matched_count); });
}
PyObject* get_modified_count(PyObject* self, void*) {
  return read_field<UpdateResultData>(
      self, [](UpdateResultData& d) { return new_int(d.modified_count); });
}
PyObject* get_upserted_id(PyObject* self, void*) {
  return read_field<UpdateResultData>(self,
                                      [](UpdateResultData& d) { return d.upserted_id.new_ref(); });
}

PyGetSetDef g_update_getset[] = {
    NB_GETTER("matched_count", get_matched_count, nullptr),
    NB_GETTER("modified_count", get_modified_count, nullptr),
    NB_GETTER("upserted_id", get_upserted_id, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_update_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kUpdateResultDoc, new_update_result>)},
    {Py_tp_getset, g_update_getset},
    {0, nullptr},
};
LazyType g_update_type({"nimbat._nimbat_core.UpdateResult", kUpdateResultDoc.text,
                        sizeof(Instance<UpdateResultData>), g_update_slots,
                        instance_dealloc<UpdateResultData>});

// --- DeleteResult ------------------------------------------------------------------------------
NB_DOC(kDeleteResultDoc, "DeleteResult",
       "DeleteResult(deleted_count)\n--\n\n"
       "Result of a delete_one or delete_many operation.");

// The count is copied into the instance as a native integer, so unlike the other two classes this
// one keeps no reference to a Python object.
PyObject* new_delete_result(PyTypeObject* type, Args& args) {
  int64_t deleted = NB_TRY_PY(args.i64(0));
  return new_instance<DeleteResultData>(type, deleted);
}

PyObject* get_deleted_count(PyObject* self, void*) {
  return read_field<DeleteResultData>(self,
                                      [](DeleteResultData& d) { return new_int(d.deleted_count); });
}

PyGetSetDef g_delete_getset[] = {
    NB_GETTER("deleted_count", get_deleted_count, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_delete_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kDeleteResultDoc, new_delete_result>)},
    {Py_tp_getset, g_delete_getset},
    {0, nullptr},
};
LazyType g_delete_type({"nimbat._nimbat_core.DeleteResult", kDeleteResultDoc.text,
                        sizeof(Instance<DeleteResultData>), g_delete_slots,
                        instance_dealloc<DeleteResultData>});

}  // namespace

// These getters can return nullptr when the type is unavailable, so callers must test the result
// before using it.
PyTypeObject* insert_result_type() { return g_insert_type.get(); }
PyTypeObject* update_result_type() { return g_update_type.get(); }
PyTypeObject* delete_result_type() { return g_delete_type.get(); }

// Skips Python argument parsing: make_update_result(1, 0, nullptr) gives the same fields as
// UpdateResult(1, 0) in Python.
PyObject* make_update_result(int64_t matched_count, int64_t modified_count, PyObject* upserted_id) {
  PyTypeObject* type = update_result_type();
  if (type == nullptr) return nullptr;
  // None is substituted before the reference is taken, which keeps the field non-empty for
  // get_upserted_id.
  return new_instance<UpdateResultData>(type, matched_count, modified_count,
                                        PyRef::borrow(upserted_id ? upserted_id : Py_None));
}

PyObject* make_delete_result(int64_t deleted_count) {
  PyTypeObject* type = delete_result_type();
  // Stops before new_instance, which needs a real type to allocate from.
  if (type == nullptr) return nullptr;
  return new_instance<DeleteResultData>(type, deleted_count);
}

}  // namespace nimbat::py
