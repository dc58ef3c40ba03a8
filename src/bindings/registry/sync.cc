// Registry entries: Oplog hub, change streams and the synchronisation helpers (bodies in
// bindings/sync/).
#include "bindings/registry/registry.h"
#include "bindings/sync/sync_methods.h"
#include "bindings/sync/sync_objects.h"

namespace nimbat::py {
namespace {

// --- OplogHub ----------------------------------------------------------------------------
NB_DOC(kOplogHubDoc, "OplogHub",
       "OplogHub()\n--\n\n"
       "Instance-scoped listener registry for oplog change notifications.");
NB_DOC(kOplogHubRegisterDoc, "register", "register($self, listener)\n--\n\n");
NB_DOC(kOplogHubUnregisterDoc, "unregister", "unregister($self, listener)\n--\n\n");
// source_ns is optional, so a listener source can notify with the entry alone; renaming either
// parameter changes the keyword calls Python code may make.
NB_DOC(kOplogHubNotifyDoc, "notify", "notify($self, entry, source_ns=None)\n--\n\n");

// Unlike g_functions, this table reaches CPython as a bare pointer through Py_tp_methods, without
// a length. CPython reads entries until it meets a null name, so NB_METHODS_END must stay last; a
// method placed after it would not be found.
PyMethodDef g_oplog_hub_methods[] = {
    NB_FASTCALL(kOplogHubRegisterDoc, oplog_hub_register),
    NB_FASTCALL(kOplogHubUnregisterDoc, oplog_hub_unregister),
    NB_FASTCALL(kOplogHubNotifyDoc, oplog_hub_notify),
    NB_METHODS_END,
};
// The entry names a getter and no setter, so assigning to _listeners from Python raises
// AttributeError.
PyGetSetDef g_oplog_hub_getset[] = {
    NB_GETTER("_listeners", oplog_hub_get_listeners, nullptr),
    NB_GETSET_END,
};
// new_entry binds the constructor arguments against the signature in kOplogHubDoc before
// oplog_hub_new runs, so the doc text and the constructor have to change together. The slot with
// id 0 ends the array. Deallocation is not listed here because it is handed to LazyType
// separately.
PyType_Slot g_oplog_hub_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kOplogHubDoc, oplog_hub_new>)},
    {Py_tp_methods, g_oplog_hub_methods},
    {Py_tp_getset, g_oplog_hub_getset},
    {0, nullptr},
};
// CPython splits the dotted name at its last dot: __module__ becomes nimbat._nimbat_core and
// __name__ becomes OplogHub. The size and the dealloc template argument must describe the same
// instance layout, since one decides how much memory is allocated and the other what is destroyed
// in it.
LazyType g_oplog_hub_type({"nimbat._nimbat_core.OplogHub", kOplogHubDoc.text, sizeof(HubObject),
                           g_oplog_hub_slots, instance_dealloc<HubData>});

// --- ChangeStream ------------------------------------------------------------------------
NB_DOC(kChangeStreamDoc, "ChangeStream",
       "ChangeStream(namespace=None, pipeline=None, hub=None)\n--\n\n"
       "Local change stream -- yields MongoDB-format change events from hub notifications.");
NB_DOC(kChangeStreamEnqueueDoc, "_enqueue", "_enqueue($self, oplog_entry)\n--\n\n");
NB_DOC(kChangeStreamEnterDoc, "__enter__", "__enter__($self)\n--\n\n");
// A with statement passes three positional arguments, all None when the block ends normally. A
// true return value would suppress the exception raised in the block.
NB_DOC(kChangeStreamExitDoc, "__exit__", "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n");
NB_DOC(kChangeStreamTryNextDoc, "try_next", "try_next($self)\n--\n\n");
NB_DOC(kChangeStreamCloseDoc, "close", "close($self)\n--\n\n");

PyMethodDef g_change_stream_methods[] = {
    NB_FASTCALL(kChangeStreamEnqueueDoc, change_stream_enqueue),
    NB_NOARGS(kChangeStreamEnterDoc, change_stream_enter),
    NB_FASTCALL(kChangeStreamExitDoc, change_stream_exit),
    NB_NOARGS(kChangeStreamTryNextDoc, change_stream_try_next),
    NB_NOARGS(kChangeStreamCloseDoc, change_stream_close),
    NB_METHODS_END,
};
PyGetSetDef g_change_stream_getset[] = {
    NB_GETTER("namespace", change_stream_get_namespace, nullptr),
    NB_GETTER("_closed", change_stream_get_closed, nullptr),
    NB_GETTER("_queue", change_stream_get_queue, nullptr),
    NB_GETSET_END,
};
// Having both tp_iter and tp_iternext lets a stream be used directly in a for loop and with
// next(). By the iterator protocol, tp_iternext ends the loop by returning nullptr with no
// exception set or with StopIteration; any other exception reaches the caller.
PyType_Slot g_change_stream_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kChangeStreamDoc, change_stream_new>)},
    {Py_tp_iter, reinterpret_cast<void*>(&change_stream_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&change_stream_next)},
    {Py_tp_methods, g_change_stream_methods},
    {Py_tp_getset, g_change_stream_getset},
    {0, nullptr},
};
LazyType g_change_stream_type({"nimbat._nimbat_core.ChangeStream", kChangeStreamDoc.text,
                               sizeof(StreamObject), g_change_stream_slots,
                               instance_dealloc<StreamData>});

// --- VectorClock -------------------------------------------------------------------------
NB_DOC(kVectorClockDoc, "VectorClock",
       "VectorClock(state=None)\n--\n\n"
       "Per-document vector clock for causal ordering across replicas.");
NB_DOC(kVectorClockTickDoc, "tick", "tick($self, node_id)\n--\n\n");
NB_DOC(kVectorClockMergeDoc, "merge", "merge($self, other)\n--\n\n");
NB_DOC(kVectorClockDominatesDoc, "dominates", "dominates($self, other)\n--\n\n");
// In vector-clock terms, two clocks are concurrent when each is ahead on some node: {a: 2, b: 1}
// and {a: 1, b: 2} are, while {a: 2, b: 1} against {a: 1, b: 1} is a case of dominance.
NB_DOC(kVectorClockConcurrentWithDoc, "concurrent_with", "concurrent_with($self, other)\n--\n\n");
NB_DOC(kVectorClockToDictDoc, "to_dict", "to_dict($self)\n--\n\n");
// Registered as a class method, hence $cls: it is called as VectorClock.from_dict(d) and receives
// the type, not an instance, as its first argument.
NB_DOC(kVectorClockFromDictDoc, "from_dict", "from_dict($cls, d=None)\n--\n\n");

PyMethodDef g_vector_clock_methods[] = {
    NB_FASTCALL(kVectorClockTickDoc, vector_clock_tick),
    NB_FASTCALL(kVectorClockMergeDoc, vector_clock_merge),
    NB_FASTCALL(kVectorClockDominatesDoc, vector_clock_dominates),
    NB_FASTCALL(kVectorClockConcurrentWithDoc, vector_clock_concurrent_with),
    NB_NOARGS(kVectorClockToDictDoc, vector_clock_to_dict),
    NB_CLASS_FASTCALL(kVectorClockFromDictDoc, vector_clock_from_dict),
    NB_METHODS_END,
};
// There is no getset slot, so Python reads the state through to_dict(). There is no rich-compare
// slot either, so causal order has to be asked for through dominates() and concurrent_with(), not
// through < or >.
PyType_Slot g_vector_clock_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kVectorClockDoc, vector_clock_new>)},
    {Py_tp_methods, g_vector_clock_methods},
    {0, nullptr},
};
LazyType g_vector_clock_type({"nimbat._nimbat_core.VectorClock", kVectorClockDoc.text,
                              sizeof(VectorClockObject), g_vector_clock_slots,
                              instance_dealloc<VectorClockData>});

// --- TombstoneRegistry -------------------------------------------------------------------
NB_DOC(kTombstoneRegistryDoc, "TombstoneRegistry",
       "TombstoneRegistry(ttl_sec=None)\n--\n\n"
       "Track deleted document IDs with timestamps for tombstone expiry.");
NB_DOC(kTombstoneRegistryMarkDeletedDoc, "mark_deleted", "mark_deleted($self, doc_id)\n--\n\n");
NB_DOC(kTombstoneRegistryIsTombstonedDoc, "is_tombstoned", "is_tombstoned($self, doc_id)\n--\n\n");
// Takes no cutoff argument; the only TTL in this class's signatures is the constructor's ttl_sec.
NB_DOC(kTombstoneRegistryExpireDoc, "expire", "expire($self)\n--\n\n");
NB_DOC(kTombstoneRegistryToDictDoc, "to_dict", "to_dict($self)\n--\n\n");
// An instance method, unlike VectorClock.from_dict: the caller constructs the registry first,
// choosing ttl_sec there, and then loads data into it.
NB_DOC(kTombstoneRegistryLoadDoc, "load", "load($self, data)\n--\n\n");

PyMethodDef g_tombstone_registry_methods[] = {
    NB_FASTCALL(kTombstoneRegistryMarkDeletedDoc, tombstone_registry_mark_deleted),
    NB_FASTCALL(kTombstoneRegistryIsTombstonedDoc, tombstone_registry_is_tombstoned),
    NB_NOARGS(kTombstoneRegistryExpireDoc, tombstone_registry_expire),
    NB_NOARGS(kTombstoneRegistryToDictDoc, tombstone_registry_to_dict),
    NB_FASTCALL(kTombstoneRegistryLoadDoc, tombstone_registry_load),
    NB_METHODS_END,
};
PyType_Slot g_tombstone_registry_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kTombstoneRegistryDoc, tombstone_registry_new>)},
    {Py_tp_methods, g_tombstone_registry_methods},
    {0, nullptr},
};
LazyType g_tombstone_registry_type({"nimbat._nimbat_core.TombstoneRegistry",
                                    kTombstoneRegistryDoc.text, sizeof(TombstoneObject),
                                    g_tombstone_registry_slots, instance_dealloc<TombstoneData>});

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
// lww, local_wins, remote_wins and field_merge can all be called with two positional arguments,
// local then remote, which lets a caller swap one for another. Keyword calls are not
// interchangeable: the second parameter is _remote here, and the first is _local in remote_wins.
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
// A union cannot express removal: merging {1, 2} with {2, 3} gives 1, 2 and 3, and an element
// dropped on one side returns as long as the other still holds it.
NB_DOC(kCrdtSetMergeDoc, "crdt_set_merge",
       "crdt_set_merge(local_val, remote_val)\n--\n\n"
       "Merge two sets (G-Set / OR-Set approximation): union of elements.");
NB_DOC(kCrdtMergeDocDoc, "crdt_merge_doc",
       "crdt_merge_doc(local_doc, remote_doc, crdt_fields=None)\n--\n\n"
       "Merge two documents using CRDT semantics for annotated fields.");
// Meant for the default argument of json.dumps, which calls it only for objects the encoder cannot
// serialise itself.
NB_DOC(kEjsonDefaultDoc, "ejson_default",
       "ejson_default(obj)\n--\n\n"
       "JSON encoder default that preserves ObjectId via $oid (Extended JSON).");
// json.loads calls an object hook for every decoded JSON object, inner ones first, and puts the
// return value in its place. A hook therefore has to hand back the dicts it does not convert, or
// they are lost from the result.
NB_DOC(kEjsonObjectHookDoc, "ejson_object_hook",
       "ejson_object_hook(d)\n--\n\n"
       "JSON decoder object hook that restores ObjectId from its Extended JSON form `{\"$oid\": "
       "...}`.");
// The result is a pair, so callers must unpack it; testing the tuple itself is always true, even
// when has_real_diff is false.
NB_DOC(kSyncDiffDoc, "sync_diff",
       "sync_diff(local_doc, remote_doc)\n--\n\n"
       "Compute real-diff fields between two documents, excluding sync metadata.\n"
       "\n"
       "Returns (changed_fields, has_real_diff) -- used by _upsert_remote_doc.");

PyMethodDef g_functions[] = {
    NB_FASTCALL(kDocChecksumDoc, doc_checksum_body),
    NB_FASTCALL(kDiffFieldsDoc, diff_fields_body),
    NB_FASTCALL(kLwwDoc, lww_body),
    NB_FASTCALL(kLocalWinsDoc, local_wins_body),
    NB_FASTCALL(kRemoteWinsDoc, remote_wins_body),
    NB_FASTCALL(kFieldMergeDoc, field_merge_body),
    NB_FASTCALL(kCrdtCounterMergeDoc, crdt_counter_merge_body),
    NB_FASTCALL(kCrdtSetMergeDoc, crdt_set_merge_body),
    NB_FASTCALL(kCrdtMergeDocDoc, crdt_merge_doc_body),
    NB_FASTCALL(kEjsonDefaultDoc, ejson_default_body),
    NB_FASTCALL(kEjsonObjectHookDoc, ejson_object_hook_body),
    NB_FASTCALL(kSyncDiffDoc, sync_diff_body),
};

// Holds the getters themselves, not their results, so no Python type is built while the library's
// static data is initialised.
const ClassEntry g_classes[] = {
    {"OplogHub", oplog_hub_type},
    {"ChangeStream", change_stream_type},
    {"VectorClock", vector_clock_type},
    {"TombstoneRegistry", tombstone_registry_type},
};

}  // namespace

// These getters sit outside the unnamed namespace so that other source files can link to them,
// while the LazyType objects stay private here. get() builds the type on first use and returns a
// borrowed pointer, which callers must not release; on failure it is nullptr with an exception
// set.
PyTypeObject* oplog_hub_type() { return g_oplog_hub_type.get(); }
PyTypeObject* change_stream_type() { return g_change_stream_type.get(); }
PyTypeObject* vector_clock_type() { return g_vector_clock_type.get(); }
PyTypeObject* tombstone_registry_type() { return g_tombstone_registry_type.get(); }

AreaTable sync_area() { return {g_functions, g_classes}; }

}  // namespace nimbat::py
