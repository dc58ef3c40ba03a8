// Registry entries: The database client classes (TarnLocalClient, TarnLocalDB, TarnLocalCollection,
// FindIterator).
//
// Each name keeps its exact Python surface (signature, docstring, argument binding) and raises
// NotImplementedError until its implementation lands: replace `not_available` in its entry by the
// body, or a class's placeholder getter by the class's own type getter.
#include "bindings/client/client_methods.h"
#include "bindings/client/client_objects.h"
#include "bindings/registry/registry.h"

namespace nimbat::py {
namespace {

// --- TarnLocalClient ---------------------------------------------------------------------
NB_DOC(kTarnLocalClientDoc, "TarnLocalClient",
       "TarnLocalClient(db_path, oplog_size_mb=1024)\n--\n\n"
       "Tarn-backed client owning a nimbat-engine Database<TarnBackend>.");
// `$self` marks the bound receiver in CPython's signature notation: inspect.signature leaves it
// out for a method looked up on an instance. The text after the `--` line becomes `__doc__`.
NB_DOC(kTarnLocalClientConnectionStatsDoc, "connection_stats",
       "connection_stats($self)\n--\n\n"
       "Used by `serverStatus` / diagnostics (embedded engine metadata).");
NB_DOC(kTarnLocalClientWireTxnBeginDoc, "wire_txn_begin",
       "wire_txn_begin($self)\n--\n\n"
       "Begin a multi-collection transaction (wire / `TransactionSession`).");
// Neither commit nor abort takes a transaction argument, so a caller cannot name which transaction
// to end; the receiver is all that these calls pass.
NB_DOC(kTarnLocalClientWireTxnCommitDoc, "wire_txn_commit", "wire_txn_commit($self)\n--\n\n");
NB_DOC(kTarnLocalClientWireTxnAbortDoc, "wire_txn_abort", "wire_txn_abort($self)\n--\n\n");
NB_DOC(kTarnLocalClientGetDbDoc, "get_db", "get_db($self, name)\n--\n\n");
NB_DOC(
    kTarnLocalClientDropDatabaseDoc, "drop_database",
    "drop_database($self, name)\n--\n\nDrop every collection of the database, with its indexes and "
    "oplog, in one commit.");
NB_DOC(kTarnLocalClientSyncKvGetDoc, "sync_kv_get",
       "sync_kv_get($self, table_uri, key)\n--\n\n"
       "Sync: read UTF-8 checkpoint / DLQ value (`table:` prefix stripped for tarn).");
// The sync_kv entries address a value by `table_uri` and `key`, both required; sync_kv_scan takes
// the table alone.
NB_DOC(kTarnLocalClientSyncKvPutDoc, "sync_kv_put",
       "sync_kv_put($self, table_uri, key, value)\n--\n\n");
NB_DOC(kTarnLocalClientSyncKvRemoveDoc, "sync_kv_remove",
       "sync_kv_remove($self, table_uri, key)\n--\n\n");
NB_DOC(kTarnLocalClientSyncKvScanDoc, "sync_kv_scan", "sync_kv_scan($self, table_uri)\n--\n\n");
// The first three arguments describe the checkpoint to store and the last two the oplog
// truncation. They travel in one call because a sync_kv_put followed by a separate truncation
// could be interrupted between the two, leaving one done without the other. None has a default.
NB_DOC(kTarnLocalClientSyncAtomicCheckpointTruncateDoc, "sync_atomic_checkpoint_truncate",
       "sync_atomic_checkpoint_truncate($self, checkpoint_table_uri, checkpoint_key, "
       "checkpoint_val, oplog_uri, safe_key)\n--\n\n"
       "Atomic checkpoint + oplog truncation (sync checkpoint + oplog tail in one step).");
NB_DOC(kTarnLocalClientCloseDoc, "close", "close($self)\n--\n\n");
NB_DOC(kTarnLocalClientEnterDoc, "__enter__", "__enter__($self)\n--\n\n");
// The `with` statement passes three positional values here, all None when the block ends without
// an exception, so the signature must keep exactly three parameters after `$self`. Python looks up
// `__enter__` and `__exit__` on the type, which is why both belong in the method table.
NB_DOC(kTarnLocalClientExitDoc, "__exit__",
       "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n");

// The entry macro follows the signature: NB_NOARGS for methods that take nothing but `$self`,
// NB_FASTCALL for those with named parameters, and NB_KWARGS, in the tables further down, for
// signatures ending in `**kwargs`. Adding a first parameter to a method therefore means changing
// its macro too. CPython reads a type's method table until it meets a null name, so NB_METHODS_END
// has to stay last.
PyMethodDef g_tarn_local_client_methods[] = {
    NB_NOARGS(kTarnLocalClientConnectionStatsDoc, tarn_local_client_connection_stats),
    NB_NOARGS(kTarnLocalClientWireTxnBeginDoc, tarn_local_client_wire_txn_begin),
    NB_NOARGS(kTarnLocalClientWireTxnCommitDoc, tarn_local_client_wire_txn_commit),
    NB_NOARGS(kTarnLocalClientWireTxnAbortDoc, tarn_local_client_wire_txn_abort),
    NB_FASTCALL(kTarnLocalClientGetDbDoc, tarn_local_client_get_db),
    NB_FASTCALL(kTarnLocalClientDropDatabaseDoc, tarn_local_client_drop_database),
    NB_FASTCALL(kTarnLocalClientSyncKvGetDoc, tarn_local_client_sync_kv_get),
    NB_FASTCALL(kTarnLocalClientSyncKvPutDoc, tarn_local_client_sync_kv_put),
    NB_FASTCALL(kTarnLocalClientSyncKvRemoveDoc, tarn_local_client_sync_kv_remove),
    NB_FASTCALL(kTarnLocalClientSyncKvScanDoc, tarn_local_client_sync_kv_scan),
    NB_FASTCALL(kTarnLocalClientSyncAtomicCheckpointTruncateDoc,
                tarn_local_client_sync_atomic_checkpoint_truncate),
    NB_NOARGS(kTarnLocalClientCloseDoc, tarn_local_client_close),
    NB_NOARGS(kTarnLocalClientEnterDoc, tarn_local_client_enter),
    NB_FASTCALL(kTarnLocalClientExitDoc, tarn_local_client_exit),
    NB_METHODS_END,
};
// Of the four classes here, this one alone has a Py_tp_new slot and a docstring that opens with a
// call signature. new_entry receives that docstring constant as a template argument next to the
// constructor body, so the two are tied together at compile time. The zero slot ends the array for
// CPython.
PyType_Slot g_tarn_local_client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kTarnLocalClientDoc, tarn_local_client_new>)},
    {Py_tp_methods, g_tarn_local_client_methods},
    {0, nullptr},
};
// The instance size, the slots and the deallocator must describe the same class: the size
// determines how much memory an instance gets, and instance_dealloc is instantiated for the data
// type that goes with ClientObject. A mismatched pair could still compile and then corrupt memory.
// CPython takes `__module__` from the part of the name before the last dot and `__name__` from the
// part after it, so Python sees `TarnLocalClient` in `builtins`.
LazyType g_tarn_local_client_type({"builtins.TarnLocalClient", kTarnLocalClientDoc.text,
                                   sizeof(ClientObject), g_tarn_local_client_slots,
                                   instance_dealloc<ClientData>});

// --- TarnLocalDB -------------------------------------------------------------------------
NB_DOC(kTarnLocalDBDoc, "TarnLocalDB", "Database handle for a specific database name.");
NB_DOC(kTarnLocalDBGetCollectionDoc, "get_collection",
       "get_collection($self, name)\n--\n\n"
       "PyMongo-style alias for :meth:`collection`.");
NB_DOC(kTarnLocalDBCollectionDoc, "collection", "collection($self, name)\n--\n\n");
NB_DOC(kTarnLocalDBGetCollectionTypedDoc, "get_collection_typed",
       "get_collection_typed($self, name)\n--\n\n");
// The open `**kwargs` is the reason this method is registered with NB_KWARGS, where its neighbours
// use NB_FASTCALL or NB_NOARGS.
NB_DOC(kTarnLocalDBCreateCollectionDoc, "create_collection",
       "create_collection($self, name, **kwargs)\n--\n\n"
       "Create (or return) a collection; compatible with the package's `TarnDB.create_collection`\n"
       "used by the wire command handlers. The collection is made when missing. A `validator`\n"
       "keyword argument (its `$jsonSchema`, or the raw dict), `validationLevel` and\n"
       "`validationAction` are stored with the collection and enforced on every write.");
NB_DOC(kTarnLocalDBListCollectionNamesDoc, "list_collection_names",
       "list_collection_names($self)\n--\n\n");
// `from` is a reserved word in Python, so a caller cannot write it as an ordinary keyword argument
// and passes it by position. `drop_target` has no default: the caller has to decide what happens
// to an existing target.
NB_DOC(kTarnLocalDBRenameCollectionDoc, "rename_collection",
       "rename_collection($self, from, to, drop_target)\n--\n\n"
       "Atomically rename a collection (single tarn write transaction).\n"
       "\n"
       "Also renames the oplog table and evicts stale cached handles.");
NB_DOC(kTarnLocalDBDropCollectionDoc, "drop_collection",
       "drop_collection($self, name)\n--\n\n"
       "Drop the collection table, best-effort drop of its oplog table, and evict cached handles.");

// get_collection, collection and get_collection_typed share one body, so a change to
// tarn_local_db_collection reaches all three names. They keep separate docstring constants because
// each text must open with the name it is registered under.
PyMethodDef g_tarn_local_d_b_methods[] = {
    NB_FASTCALL(kTarnLocalDBGetCollectionDoc, tarn_local_db_collection),
    NB_FASTCALL(kTarnLocalDBCollectionDoc, tarn_local_db_collection),
    NB_FASTCALL(kTarnLocalDBGetCollectionTypedDoc, tarn_local_db_collection),
    NB_KWARGS(kTarnLocalDBCreateCollectionDoc, tarn_local_db_create_collection),
    NB_NOARGS(kTarnLocalDBListCollectionNamesDoc, tarn_local_db_list_collection_names),
    NB_FASTCALL(kTarnLocalDBRenameCollectionDoc, tarn_local_db_rename_collection),
    NB_FASTCALL(kTarnLocalDBDropCollectionDoc, tarn_local_db_drop_collection),
    NB_METHODS_END,
};
// The last argument is the attribute's docstring, absent here. With no setter, CPython raises
// AttributeError when Python code assigns to `name`.
PyGetSetDef g_tarn_local_d_b_getset[] = {
    NB_GETTER("name", tarn_local_db_get_name, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_tarn_local_d_b_slots[] = {
    {Py_tp_methods, g_tarn_local_d_b_methods},
    {Py_tp_getset, g_tarn_local_d_b_getset},
    {0, nullptr},
};
// DbObject and DbData belong together here as ClientObject and ClientData do above. The docstring
// has no signature line, so CPython uses the whole text as `__doc__`.
LazyType g_tarn_local_d_b_type({"builtins.TarnLocalDB", kTarnLocalDBDoc.text, sizeof(DbObject),
                                g_tarn_local_d_b_slots, instance_dealloc<DbData>});

// --- TarnLocalCollection -----------------------------------------------------------------
NB_DOC(kTarnLocalCollectionDoc, "TarnLocalCollection",
       "Collection handle with engine oplog enabled.");
// This is a plain string, not an NB_DOC, because an attribute has no call signature: CPython
// returns a getset docstring whole, without looking for a `--` line.
constexpr const char* kTarnLocalCollectionValidatorAttrDoc =
    "JSON schema validator of the collection (the schema itself), or None.\n"
    "Stored with the collection and enforced on every write; assigning stores it, None removes it.";
NB_DOC(kTarnLocalCollectionGetOplogReaderDoc, "get_oplog_reader",
       "get_oplog_reader($self)\n--\n\n");
NB_DOC(kTarnLocalCollectionGetOplogDoc, "get_oplog",
       "get_oplog($self)\n--\n\n"
       "Return all oplog entries as a list of dicts (including internal ops).");
NB_DOC(kTarnLocalCollectionCompactOplogDoc, "compact_oplog",
       "compact_oplog($self, keep)\n--\n\n"
       "Drop oldest oplog rows so at most *keep* entries remain (matches Python "
       ":meth:`OplogWriter.truncate_count`).");
NB_DOC(kTarnLocalCollectionGetByIdDoc, "get_by_id", "get_by_id($self, doc_id)\n--\n\n");
// `internal` is keyword-only and defaults to False. The insert, update, delete and find_one_and_*
// signatures all carry it, so a new document write in this family should offer it in the same
// form.
NB_DOC(kTarnLocalCollectionInsertOneDoc, "insert_one",
       "insert_one($self, document, *, internal=False)\n--\n\n");
NB_DOC(kTarnLocalCollectionInsertManyDoc, "insert_many",
       "insert_many($self, documents, *, internal=False)\n--\n\n");
// `filter` has no default in find_one and find, so a caller passes it even to select everything;
// find_iter below lets it be left out, but takes no projection.
NB_DOC(kTarnLocalCollectionFindOneDoc, "find_one",
       "find_one($self, filter, projection=None)\n--\n\n");
NB_DOC(kTarnLocalCollectionFindDoc, "find", "find($self, filter, projection=None)\n--\n\n");
NB_DOC(kTarnLocalCollectionGetAllDoc, "get_all", "get_all($self)\n--\n\n");
NB_DOC(kTarnLocalCollectionFindIterDoc, "find_iter",
       "find_iter($self, filter=None)\n--\n\n"
       "Return a lazy :class:`FindIterator` that yields documents one at a time.\n"
       "\n"
       "Unlike :meth:`find`, this does **not** materialise the full result set\n"
       "up front.  The engine's query planner still selects the optimal index\n"
       "strategy (PK lookup, index seek/scan, or collection scan).");
// The signature accepts a separate `filter` next to the pipeline, so a selection can arrive by two
// routes: this argument and the leading `$match` stages. `memory_limit_bytes` defaults to None
// here, while the module function aggregate_pipeline spells out a number.
NB_DOC(kTarnLocalCollectionAggregateEngineDoc, "aggregate_engine",
       "aggregate_engine($self, pipeline, *, filter=None, memory_limit_bytes=None, "
       "allow_disk_use=False)\n--\n\n"
       "Run a whole aggregation pipeline in the native engine.\n"
       "\n"
       "Uses `DatabaseContext` for cross-collection resolution, vector search, geo\n"
       "queries and write stages, with no round trips into Python.\n"
       "\n"
       "Leading `$match` stages are taken out and pushed into the storage-layer\n"
       "`find()`, so that the planner can use indexes instead of scanning the whole\n"
       "collection.");
// The inner quotes are escaped so that the default shows in Python as the string "before". This
// signature has no `upsert`, whereas find_one_and_replace, update_one and update_many do.
NB_DOC(kTarnLocalCollectionFindOneAndUpdateDoc, "find_one_and_update",
       "find_one_and_update($self, filter, update, *, return_document=\"before\", "
       "internal=False)\n--\n\n");
NB_DOC(kTarnLocalCollectionFindOneAndDeleteDoc, "find_one_and_delete",
       "find_one_and_delete($self, filter, *, internal=False)\n--\n\n");
NB_DOC(kTarnLocalCollectionFindOneAndReplaceDoc, "find_one_and_replace",
       "find_one_and_replace($self, filter, replacement, *, upsert=False, "
       "return_document=\"before\", internal=False)\n--\n\n");
NB_DOC(kTarnLocalCollectionCountDocumentsDoc, "count_documents",
       "count_documents($self, filter)\n--\n\n");
NB_DOC(kTarnLocalCollectionExplainDoc, "explain",
       "explain($self, filter, *, execute=False)\n--\n\n");
NB_DOC(kTarnLocalCollectionUpdateOneDoc, "update_one",
       "update_one($self, filter, update, *, internal=False, upsert=False)\n--\n\n");
NB_DOC(kTarnLocalCollectionUpdateManyDoc, "update_many",
       "update_many($self, filter, update, *, internal=False, upsert=False)\n--\n\n");
NB_DOC(kTarnLocalCollectionDeleteOneDoc, "delete_one",
       "delete_one($self, filter, *, internal=False)\n--\n\n");
NB_DOC(kTarnLocalCollectionDeleteManyDoc, "delete_many",
       "delete_many($self, filter, *, internal=False)\n--\n\n");
// Index options can come as one `options` object or as free keywords; the free keywords are what
// make this the one NB_KWARGS entry of the collection's table.
NB_DOC(kTarnLocalCollectionCreateIndexDoc, "create_index",
       "create_index($self, keys, options=None, **kwargs)\n--\n\n");
NB_DOC(kTarnLocalCollectionDropIndexDoc, "drop_index", "drop_index($self, name)\n--\n\n");
NB_DOC(kTarnLocalCollectionListIndexesDoc, "list_indexes", "list_indexes($self)\n--\n\n");
NB_DOC(kTarnLocalCollectionRebuildAllIndexesDoc, "rebuild_all_indexes",
       "rebuild_all_indexes($self)\n--\n\n");
NB_DOC(kTarnLocalCollectionReapExpiredDoc, "reap_expired",
       "reap_expired($self)\n--\n\n"
       "Delete documents expired per TTL indexes (engine `reap_expired`; caller-driven, no "
       "background thread).");
NB_DOC(kTarnLocalCollectionStorageStatsDoc, "storage_stats", "storage_stats($self)\n--\n\n");
NB_DOC(kTarnLocalCollectionWatchDoc, "watch",
       "watch($self, _pipeline)\n--\n\n"
       "Subscribe to local oplog via engine ChangeStream (optional pipeline unused).");
NB_DOC(kTarnLocalCollectionVerifyDoc, "verify",
       "verify($self)\n--\n\n"
       "Integrity check matching Python ``TarnCollection.verify()``.");
NB_DOC(kTarnLocalCollectionCompactDoc, "compact",
       "compact($self)\n--\n\n"
       "No-op: tarn auto-compacts on commit.");

// These entries become attributes of the type by name, so their order does not affect lookup. Two
// entries with the same name would leave just one reachable, which is why each docstring constant
// appears once. The same macro rule as in the client's table applies: the NB_NOARGS entries are
// those whose signature is `$self` alone.
PyMethodDef g_tarn_local_collection_methods[] = {
    NB_NOARGS(kTarnLocalCollectionGetOplogReaderDoc, tarn_local_collection_get_oplog_reader),
    NB_NOARGS(kTarnLocalCollectionGetOplogDoc, tarn_local_collection_get_oplog),
    NB_FASTCALL(kTarnLocalCollectionCompactOplogDoc, tarn_local_collection_compact_oplog),
    NB_FASTCALL(kTarnLocalCollectionGetByIdDoc, tarn_local_collection_get_by_id),
    NB_FASTCALL(kTarnLocalCollectionInsertOneDoc, tarn_local_collection_insert_one),
    NB_FASTCALL(kTarnLocalCollectionInsertManyDoc, tarn_local_collection_insert_many),
    NB_FASTCALL(kTarnLocalCollectionFindOneDoc, tarn_local_collection_find_one),
    NB_FASTCALL(kTarnLocalCollectionFindDoc, tarn_local_collection_find),
    NB_NOARGS(kTarnLocalCollectionGetAllDoc, tarn_local_collection_get_all),
    NB_FASTCALL(kTarnLocalCollectionFindIterDoc, tarn_local_collection_find_iter),
    NB_FASTCALL(kTarnLocalCollectionAggregateEngineDoc, tarn_local_collection_aggregate_engine),
    NB_FASTCALL(kTarnLocalCollectionFindOneAndUpdateDoc, tarn_local_collection_find_one_and_update),
    NB_FASTCALL(kTarnLocalCollectionFindOneAndDeleteDoc, tarn_local_collection_find_one_and_delete),
    NB_FASTCALL(kTarnLocalCollectionFindOneAndReplaceDoc,
                tarn_local_collection_find_one_and_replace),
    NB_FASTCALL(kTarnLocalCollectionCountDocumentsDoc, tarn_local_collection_count_documents),
    NB_FASTCALL(kTarnLocalCollectionExplainDoc, tarn_local_collection_explain),
    NB_FASTCALL(kTarnLocalCollectionUpdateOneDoc, tarn_local_collection_update_one),
    NB_FASTCALL(kTarnLocalCollectionUpdateManyDoc, tarn_local_collection_update_many),
    NB_FASTCALL(kTarnLocalCollectionDeleteOneDoc, tarn_local_collection_delete_one),
    NB_FASTCALL(kTarnLocalCollectionDeleteManyDoc, tarn_local_collection_delete_many),
    NB_KWARGS(kTarnLocalCollectionCreateIndexDoc, tarn_local_collection_create_index),
    NB_FASTCALL(kTarnLocalCollectionDropIndexDoc, tarn_local_collection_drop_index),
    NB_NOARGS(kTarnLocalCollectionListIndexesDoc, tarn_local_collection_list_indexes),
    NB_NOARGS(kTarnLocalCollectionRebuildAllIndexesDoc, tarn_local_collection_rebuild_all_indexes),
    NB_NOARGS(kTarnLocalCollectionReapExpiredDoc, tarn_local_collection_reap_expired),
    NB_NOARGS(kTarnLocalCollectionStorageStatsDoc, tarn_local_collection_storage_stats),
    NB_FASTCALL(kTarnLocalCollectionWatchDoc, tarn_local_collection_watch),
    NB_NOARGS(kTarnLocalCollectionVerifyDoc, tarn_local_collection_verify),
    NB_NOARGS(kTarnLocalCollectionCompactDoc, tarn_local_collection_compact),
    NB_METHODS_END,
};
// `validator` is the one attribute here with a setter; `_oplog_w` and `name` are read-only from
// Python. CPython also calls the setter for `del collection.validator`, with a null pointer as the
// value, which is distinct from assigning None.
PyGetSetDef g_tarn_local_collection_getset[] = {
    NB_GETSET("validator", tarn_local_collection_get_validator, tarn_local_collection_set_validator,
              kTarnLocalCollectionValidatorAttrDoc),
    NB_GETTER("_oplog_w", tarn_local_collection_get_oplog_w, nullptr),
    NB_GETTER("name", tarn_local_collection_get_name, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_tarn_local_collection_slots[] = {
    {Py_tp_methods, g_tarn_local_collection_methods},
    {Py_tp_getset, g_tarn_local_collection_getset},
    {0, nullptr},
};
// CollectionObject gives the instance size and CollectionData the type that the deallocator
// handles, so replacing either struct means changing both arguments together.
LazyType g_tarn_local_collection_type({"builtins.TarnLocalCollection", kTarnLocalCollectionDoc.text,
                                       sizeof(CollectionObject), g_tarn_local_collection_slots,
                                       instance_dealloc<CollectionData>});

// --- FindIterator ------------------------------------------------------------------------
NB_DOC(kFindIteratorDoc, "FindIterator",
       "Lazy Python iterator backed by the engine's streaming `FindCursor`.\n"
       "\n"
       "Documents are decoded one-at-a-time as Python calls `__next__`, avoiding\n"
       "materialisation of the entire result set.  The iterator owns the engine\n"
       "`Collection` so the storage session stays alive for the whole traversal.");

// These two slots are the whole iterator protocol: CPython derives `__iter__` and `__next__` from
// them, so the class needs no method table. A next function ends the loop by returning null with
// no exception set or with StopIteration; null with another exception raises that exception in the
// loop.
PyType_Slot g_find_iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&find_iterator_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&find_iterator_next)},
    {0, nullptr},
};
// An iterator dropped halfway through a loop is cleaned up through this deallocator just as an
// exhausted one is, since CPython calls it when the last reference goes, wherever the traversal
// stands.
LazyType g_find_iterator_type({"builtins.FindIterator", kFindIteratorDoc.text,
                               sizeof(FindIteratorObject), g_find_iterator_slots,
                               instance_dealloc<FindIteratorData>});

// The entries hold the getter functions themselves, without calling them, so filling this table
// creates no Python type. The getters are defined further down, outside the unnamed namespace, and
// are visible here through their header declarations.
const ClassEntry g_classes[] = {
    {"TarnLocalClient", tarn_local_client_type},
    {"TarnLocalDB", tarn_local_db_type},
    {"TarnLocalCollection", tarn_local_collection_type},
    {"FindIterator", find_iterator_type},
};

}  // namespace

// These getters are the link between the file-local type objects and other source files: the
// LazyType variables have internal linkage, so code elsewhere reaches a class through its getter.
PyTypeObject* tarn_local_client_type() { return g_tarn_local_client_type.get(); }
PyTypeObject* tarn_local_db_type() { return g_tarn_local_d_b_type.get(); }
PyTypeObject* tarn_local_collection_type() { return g_tarn_local_collection_type.get(); }
PyTypeObject* find_iterator_type() { return g_find_iterator_type.get(); }

// The mirror image of aggregation_area: no module-level functions, just the class table. A class
// missing from g_classes would still have a working getter but would not be handed to the registry
// by this area.
AreaTable client_area() { return {{}, g_classes}; }

}  // namespace nimbat::py
