// Registry entries: Oplog hub, change streams and the synchronisation helpers.
//
// Each name keeps its exact Python surface (signature, docstring, argument binding) and raises
// NotImplementedError until its implementation lands: replace `not_available` in its entry by the
// body, or a class's placeholder getter by the class's own type getter.
#include "bindings/registry/registry.h"

namespace nimbat::py {
namespace {

// --- OplogHub ----------------------------------------------------------------------------
NB_DOC(kOplogHubDoc, "OplogHub",
       "OplogHub()\n--\n\n"
       "Instance-scoped listener registry for oplog change notifications.");
NB_DOC(kOplogHubRegisterDoc, "register", "register($self, listener)\n--\n\n");
NB_DOC(kOplogHubUnregisterDoc, "unregister", "unregister($self, listener)\n--\n\n");
NB_DOC(kOplogHubNotifyDoc, "notify", "notify($self, entry, source_ns=None)\n--\n\n");

PyMethodDef g_oplog_hub_methods[] = {
    NB_FASTCALL(kOplogHubRegisterDoc, not_available),
    NB_FASTCALL(kOplogHubUnregisterDoc, not_available),
    NB_FASTCALL(kOplogHubNotifyDoc, not_available),
    NB_METHODS_END,
};
PyGetSetDef g_oplog_hub_getset[] = {
    NB_PENDING_GETTER("_listeners", nullptr),
    NB_GETSET_END,
};
PyType_Slot g_oplog_hub_slots[] = {
    NB_PENDING_NEW(kOplogHubDoc),
    {Py_tp_methods, g_oplog_hub_methods},
    {Py_tp_getset, g_oplog_hub_getset},
    {0, nullptr},
};
LazyType g_oplog_hub_type({"nimbat._nimbat_core.OplogHub", kOplogHubDoc.text, sizeof(PyObject),
                           g_oplog_hub_slots, nullptr});
PyTypeObject* oplog_hub_type() { return g_oplog_hub_type.get(); }

// --- ChangeStream ------------------------------------------------------------------------
NB_DOC(kChangeStreamDoc, "ChangeStream",
       "ChangeStream(namespace=None, pipeline=None, hub=None)\n--\n\n"
       "Local change stream -- yields MongoDB-format change events from hub notifications.");
NB_DOC(kChangeStreamEnqueueDoc, "_enqueue", "_enqueue($self, oplog_entry)\n--\n\n");
NB_DOC(kChangeStreamEnterDoc, "__enter__", "__enter__($self)\n--\n\n");
NB_DOC(kChangeStreamExitDoc, "__exit__", "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n");
NB_DOC(kChangeStreamTryNextDoc, "try_next", "try_next($self)\n--\n\n");
NB_DOC(kChangeStreamCloseDoc, "close", "close($self)\n--\n\n");

PyMethodDef g_change_stream_methods[] = {
    NB_FASTCALL(kChangeStreamEnqueueDoc, not_available),
    NB_NOARGS(kChangeStreamEnterDoc, not_available),
    NB_FASTCALL(kChangeStreamExitDoc, not_available),
    NB_NOARGS(kChangeStreamTryNextDoc, not_available),
    NB_NOARGS(kChangeStreamCloseDoc, not_available),
    NB_METHODS_END,
};
PyGetSetDef g_change_stream_getset[] = {
    NB_PENDING_GETTER("namespace", nullptr),
    NB_PENDING_GETTER("_closed", nullptr),
    NB_PENDING_GETTER("_queue", nullptr),
    NB_GETSET_END,
};
PyType_Slot g_change_stream_slots[] = {
    NB_PENDING_NEW(kChangeStreamDoc),
    {Py_tp_methods, g_change_stream_methods},
    {Py_tp_getset, g_change_stream_getset},
    {0, nullptr},
};
LazyType g_change_stream_type({"nimbat._nimbat_core.ChangeStream", kChangeStreamDoc.text,
                               sizeof(PyObject), g_change_stream_slots, nullptr});
PyTypeObject* change_stream_type() { return g_change_stream_type.get(); }

// --- VectorClock -------------------------------------------------------------------------
NB_DOC(kVectorClockDoc, "VectorClock",
       "VectorClock(state=None)\n--\n\n"
       "Per-document vector clock for causal ordering across replicas.");
NB_DOC(kVectorClockTickDoc, "tick", "tick($self, node_id)\n--\n\n");
NB_DOC(kVectorClockMergeDoc, "merge", "merge($self, other)\n--\n\n");
NB_DOC(kVectorClockDominatesDoc, "dominates", "dominates($self, other)\n--\n\n");
NB_DOC(kVectorClockConcurrentWithDoc, "concurrent_with", "concurrent_with($self, other)\n--\n\n");
NB_DOC(kVectorClockToDictDoc, "to_dict", "to_dict($self)\n--\n\n");
NB_DOC(kVectorClockFromDictDoc, "from_dict", "from_dict($cls, d=None)\n--\n\n");

PyMethodDef g_vector_clock_methods[] = {
    NB_FASTCALL(kVectorClockTickDoc, not_available),
    NB_FASTCALL(kVectorClockMergeDoc, not_available),
    NB_FASTCALL(kVectorClockDominatesDoc, not_available),
    NB_FASTCALL(kVectorClockConcurrentWithDoc, not_available),
    NB_NOARGS(kVectorClockToDictDoc, not_available),
    NB_CLASS_FASTCALL(kVectorClockFromDictDoc, not_available),
    NB_METHODS_END,
};
PyType_Slot g_vector_clock_slots[] = {
    NB_PENDING_NEW(kVectorClockDoc),
    {Py_tp_methods, g_vector_clock_methods},
    {0, nullptr},
};
LazyType g_vector_clock_type({"nimbat._nimbat_core.VectorClock", kVectorClockDoc.text,
                              sizeof(PyObject), g_vector_clock_slots, nullptr});
PyTypeObject* vector_clock_type() { return g_vector_clock_type.get(); }

// --- TombstoneRegistry -------------------------------------------------------------------
NB_DOC(kTombstoneRegistryDoc, "TombstoneRegistry",
       "TombstoneRegistry(ttl_sec=None)\n--\n\n"
       "Track deleted document IDs with timestamps for tombstone expiry.");
NB_DOC(kTombstoneRegistryMarkDeletedDoc, "mark_deleted", "mark_deleted($self, doc_id)\n--\n\n");
NB_DOC(kTombstoneRegistryIsTombstonedDoc, "is_tombstoned", "is_tombstoned($self, doc_id)\n--\n\n");
NB_DOC(kTombstoneRegistryExpireDoc, "expire", "expire($self)\n--\n\n");
NB_DOC(kTombstoneRegistryToDictDoc, "to_dict", "to_dict($self)\n--\n\n");
NB_DOC(kTombstoneRegistryLoadDoc, "load", "load($self, data)\n--\n\n");

PyMethodDef g_tombstone_registry_methods[] = {
    NB_FASTCALL(kTombstoneRegistryMarkDeletedDoc, not_available),
    NB_FASTCALL(kTombstoneRegistryIsTombstonedDoc, not_available),
    NB_NOARGS(kTombstoneRegistryExpireDoc, not_available),
    NB_NOARGS(kTombstoneRegistryToDictDoc, not_available),
    NB_FASTCALL(kTombstoneRegistryLoadDoc, not_available),
    NB_METHODS_END,
};
PyType_Slot g_tombstone_registry_slots[] = {
    NB_PENDING_NEW(kTombstoneRegistryDoc),
    {Py_tp_methods, g_tombstone_registry_methods},
    {0, nullptr},
};
LazyType g_tombstone_registry_type({"nimbat._nimbat_core.TombstoneRegistry",
                                    kTombstoneRegistryDoc.text, sizeof(PyObject),
                                    g_tombstone_registry_slots, nullptr});
PyTypeObject* tombstone_registry_type() { return g_tombstone_registry_type.get(); }

// --- functions ---------------------------------------------------------------------------------
NB_DOC(kDocChecksumDoc, "doc_checksum",
       "doc_checksum(doc)\n--\n\n"
       "Stable SHA-256 truncated hash of a document for integrity verification.\n"
       "\n"
       "Returns None if the input is None.");
NB_DOC(kDiffFieldsDoc, "diff_fields",
       "diff_fields(local, remote)\n--\n\n"
       "Compute which fields actually differ between local and remote documents.");
NB_DOC(kLwwDoc, "lww",
       "lww(local, remote)\n--\n\n"
       "Last-write-wins: compare _lastModified timestamps.");
NB_DOC(kLocalWinsDoc, "local_wins",
       "local_wins(local, _remote)\n--\n\n"
       "Local-wins conflict resolution.");
NB_DOC(kRemoteWinsDoc, "remote_wins",
       "remote_wins(_local, remote)\n--\n\n"
       "Remote-wins conflict resolution.");
NB_DOC(kFieldMergeDoc, "field_merge",
       "field_merge(local, remote, local_changed=None, remote_changed=None)\n--\n\n"
       "Field-level merge strategy.");
NB_DOC(kCrdtCounterMergeDoc, "crdt_counter_merge",
       "crdt_counter_merge(local_val, remote_val)\n--\n\n"
       "Merge two counter values (grow-only counter / PNCounter).");
NB_DOC(kCrdtSetMergeDoc, "crdt_set_merge",
       "crdt_set_merge(local_val, remote_val)\n--\n\n"
       "Merge two sets (G-Set / OR-Set approximation): union of elements.");
NB_DOC(kCrdtMergeDocDoc, "crdt_merge_doc",
       "crdt_merge_doc(local_doc, remote_doc, crdt_fields=None)\n--\n\n"
       "Merge two documents using CRDT semantics for annotated fields.");
NB_DOC(kEjsonDefaultDoc, "ejson_default",
       "ejson_default(obj)\n--\n\n"
       "JSON encoder default that preserves ObjectId via $oid (Extended JSON).");
NB_DOC(kEjsonObjectHookDoc, "ejson_object_hook",
       "ejson_object_hook(d)\n--\n\n"
       "JSON decoder object hook that restores ObjectId from its Extended JSON form `{\"$oid\": "
       "...}`.");
NB_DOC(kSyncDiffDoc, "sync_diff",
       "sync_diff(local_doc, remote_doc)\n--\n\n"
       "Compute real-diff fields between two documents, excluding sync metadata.\n"
       "\n"
       "Returns (changed_fields, has_real_diff) -- used by _upsert_remote_doc.");

PyMethodDef g_functions[] = {
    NB_FASTCALL(kDocChecksumDoc, not_available),
    NB_FASTCALL(kDiffFieldsDoc, not_available),
    NB_FASTCALL(kLwwDoc, not_available),
    NB_FASTCALL(kLocalWinsDoc, not_available),
    NB_FASTCALL(kRemoteWinsDoc, not_available),
    NB_FASTCALL(kFieldMergeDoc, not_available),
    NB_FASTCALL(kCrdtCounterMergeDoc, not_available),
    NB_FASTCALL(kCrdtSetMergeDoc, not_available),
    NB_FASTCALL(kCrdtMergeDocDoc, not_available),
    NB_FASTCALL(kEjsonDefaultDoc, not_available),
    NB_FASTCALL(kEjsonObjectHookDoc, not_available),
    NB_FASTCALL(kSyncDiffDoc, not_available),
};

const ClassEntry g_classes[] = {
    {"OplogHub", oplog_hub_type},
    {"ChangeStream", change_stream_type},
    {"VectorClock", vector_clock_type},
    {"TombstoneRegistry", tombstone_registry_type},
};

}  // namespace

AreaTable sync_area() { return {g_functions, g_classes}; }

}  // namespace nimbat::py
