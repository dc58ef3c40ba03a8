// The synchronisation area's bodies: the entry points the registration table (registry/sync.cc)
// points at. Each binds and converts its arguments through `args`, takes the borrow its instance
// needs and returns a new reference, or nullptr with a Python exception set. All run with the GIL
// held; only ChangeStream's __next__ gives it up, while it waits.
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

// ---- OplogHub -----------------------------------------------------------------------------------
PyObject* oplog_hub_new(PyTypeObject* type, Args& args);
PyObject* oplog_hub_register(PyObject* self, Args& args);
PyObject* oplog_hub_unregister(PyObject* self, Args& args);
PyObject* oplog_hub_notify(PyObject* self, Args& args);
PyObject* oplog_hub_get_listeners(PyObject* self, void* closure);

// ---- ChangeStream -------------------------------------------------------------------------------
PyObject* change_stream_new(PyTypeObject* type, Args& args);
PyObject* change_stream_enqueue(PyObject* self, Args& args);
PyObject* change_stream_enter(PyObject* self, Args& args);
PyObject* change_stream_exit(PyObject* self, Args& args);
PyObject* change_stream_try_next(PyObject* self, Args& args);
PyObject* change_stream_close(PyObject* self, Args& args);
PyObject* change_stream_iter(PyObject* self);
PyObject* change_stream_next(PyObject* self);
PyObject* change_stream_get_namespace(PyObject* self, void* closure);
PyObject* change_stream_get_closed(PyObject* self, void* closure);
PyObject* change_stream_get_queue(PyObject* self, void* closure);

// ---- VectorClock --------------------------------------------------------------------------------
PyObject* vector_clock_new(PyTypeObject* type, Args& args);
PyObject* vector_clock_tick(PyObject* self, Args& args);
PyObject* vector_clock_merge(PyObject* self, Args& args);
PyObject* vector_clock_dominates(PyObject* self, Args& args);
PyObject* vector_clock_concurrent_with(PyObject* self, Args& args);
PyObject* vector_clock_to_dict(PyObject* self, Args& args);
PyObject* vector_clock_from_dict(PyObject* cls, Args& args);

// ---- TombstoneRegistry --------------------------------------------------------------------------
PyObject* tombstone_registry_new(PyTypeObject* type, Args& args);
PyObject* tombstone_registry_mark_deleted(PyObject* self, Args& args);
PyObject* tombstone_registry_is_tombstoned(PyObject* self, Args& args);
PyObject* tombstone_registry_expire(PyObject* self, Args& args);
PyObject* tombstone_registry_to_dict(PyObject* self, Args& args);
PyObject* tombstone_registry_load(PyObject* self, Args& args);

// ---- conflict rules and diffs (module functions) ------------------------------------------------
PyObject* lww_body(PyObject* module, Args& args);
PyObject* local_wins_body(PyObject* module, Args& args);
PyObject* remote_wins_body(PyObject* module, Args& args);
PyObject* diff_fields_body(PyObject* module, Args& args);
PyObject* sync_diff_body(PyObject* module, Args& args);
PyObject* field_merge_body(PyObject* module, Args& args);

// ---- CRDT merges --------------------------------------------------------------------------------
PyObject* crdt_set_merge_body(PyObject* module, Args& args);
PyObject* crdt_counter_merge_body(PyObject* module, Args& args);
PyObject* crdt_merge_doc_body(PyObject* module, Args& args);

// ---- checksums and Extended JSON hooks ----------------------------------------------------------
PyObject* doc_checksum_body(PyObject* module, Args& args);
PyObject* ejson_default_body(PyObject* module, Args& args);
PyObject* ejson_object_hook_body(PyObject* module, Args& args);

}  // namespace nimbat::py
