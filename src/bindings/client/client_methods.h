// The client classes' method bodies: the Python entry points the registration table
// (registry/client.cc) points at, and the bodies behind them that the wire command handlers call.
//
// Entry points (`PyObject* f(PyObject* self, Args&)`) receive an instance of their class, take a
// shared borrow of it for the whole call (exclusive for close, __exit__ and setters), convert the
// arguments and call the body. Bodies assume the caller holds the GIL and, where they take an
// instance, a borrow of it; they return a new reference, or nullptr with a Python exception set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/client/result_budget.h"
#include "bindings/kit/kit.h"
#include "engine/error/query_error.h"
#include "engine/oplog/change_events.h"
#include "kvstore/tarn.h"

namespace nimbat::engine {
class Database;
}

namespace nimbat::engine {
class Database;
}

namespace nimbat::py {

// ---- TarnLocalClient --------------------------------------------------------------------------
PyObject* tarn_local_client_new(PyTypeObject* type, Args& args);
PyObject* tarn_local_client_close(PyObject* self, Args& args);
PyObject* tarn_local_client_enter(PyObject* self, Args& args);
PyObject* tarn_local_client_exit(PyObject* self, Args& args);
PyObject* tarn_local_client_connection_stats(PyObject* self, Args& args);
PyObject* tarn_local_client_get_db(PyObject* self, Args& args);
PyObject* tarn_local_client_drop_database(PyObject* self, Args& args);
PyObject* tarn_local_client_wire_txn_begin(PyObject* self, Args& args);
PyObject* tarn_local_client_wire_txn_commit(PyObject* self, Args& args);
PyObject* tarn_local_client_wire_txn_abort(PyObject* self, Args& args);

// {"uri": "tarn:", "engine": "nimbat-engine/tarn"}.
PyObject* engine_info_dict();
// A new TarnLocalDB of `client`; RuntimeError "client closed" after close, NamespaceError for a
// name that cannot name a database (engine::database_name_fits_tables).
PyObject* get_db_body(PyObject* client, std::string_view name);
// The engine Database of that name, with the same refusals.
Fallible<std::shared_ptr<engine::Database>> database_named(PyObject* client, std::string_view name);
// Drops every table of database `name` in one commit. None.
PyObject* drop_database_body(PyObject* client, std::string_view name);
PyObject* wire_txn_begin_body(PyObject* client);
PyObject* wire_txn_commit_body(PyObject* client);
PyObject* wire_txn_abort_body(PyObject* client);

// The synchronisation key-value tables (sync_tables.cc); RuntimeError "client closed" after close.
PyObject* tarn_local_client_sync_kv_get(PyObject* self, Args& args);
PyObject* tarn_local_client_sync_kv_put(PyObject* self, Args& args);
PyObject* tarn_local_client_sync_kv_remove(PyObject* self, Args& args);
PyObject* tarn_local_client_sync_kv_scan(PyObject* self, Args& args);
PyObject* tarn_local_client_sync_atomic_checkpoint_truncate(PyObject* self, Args& args);
// The value as a str, or None.
PyObject* sync_kv_get_body(PyObject* client, std::string_view table_uri, std::string_view key);
PyObject* sync_kv_put_body(PyObject* client, std::string_view table_uri, std::string_view key,
                           std::string_view value);
PyObject* sync_kv_remove_body(PyObject* client, std::string_view table_uri, std::string_view key);
// [(key, value)] in key byte order.
PyObject* sync_kv_scan_body(PyObject* client, std::string_view table_uri);
PyObject* sync_atomic_checkpoint_truncate_body(
    PyObject* client, std::string_view checkpoint_table_uri, std::string_view checkpoint_key,
    std::string_view checkpoint_val, std::string_view oplog_uri, std::string_view safe_key);

// ---- TarnLocalDB ------------------------------------------------------------------------------
PyObject* tarn_local_db_collection(PyObject* self, Args& args);  // also the two aliases
PyObject* tarn_local_db_create_collection(PyObject* self, Args& args);
PyObject* tarn_local_db_drop_collection(PyObject* self, Args& args);
PyObject* tarn_local_db_rename_collection(PyObject* self, Args& args);
PyObject* tarn_local_db_list_collection_names(PyObject* self, Args& args);
PyObject* tarn_local_db_get_name(PyObject* self, void* closure);

// The cached TarnLocalCollection of `name` (made on first request; touches no storage).
PyObject* open_collection_with_oplog(PyObject* db, std::string_view name);
// Makes the collection when missing. `kwargs` may be null; its "validator" ($jsonSchema unwrapped),
// "validationLevel" and "validationAction" become the collection's stored options
// (collection_validation.h), in the commit that makes it; other keywords change nothing.
PyObject* create_collection_body(PyObject* db, std::string_view name, PyObject* kwargs);
PyObject* drop_collection_body(PyObject* db, std::string_view name);
// Renames collection `from` of TarnLocalDB `db` to `to` of TarnLocalDB `to_db` (the same or another
// database of the same client), dropping an existing target when `drop_target`. None.
PyObject* rename_collection_body(PyObject* db, std::string_view from, PyObject* to_db,
                                 std::string_view to, bool drop_target);
PyObject* list_collection_names_body(PyObject* db);

// ---- TarnLocalCollection: attributes ----------------------------------------------------------
PyObject* tarn_local_collection_get_name(PyObject* self, void* closure);
PyObject* tarn_local_collection_get_validator(PyObject* self, void* closure);
int tarn_local_collection_set_validator(PyObject* self, PyObject* value, void* closure);
// A schema given as a collection's validator, when it is a dict, must hold schema keywords only:
// one holding anything else (a query-style validator, {qty: {$gte: 0}}) would check nothing it
// asks for, and is refused with ValueError. (A value that is no dict fails every insert.)
FallibleVoid check_validator_schema(PyObject* schema);

// ---- TarnLocalCollection: writes (`coll` is a TarnLocalCollection; dicts are dicts) ------------
PyObject* tarn_local_collection_insert_one(PyObject* self, Args& args);
PyObject* tarn_local_collection_insert_many(PyObject* self, Args& args);
PyObject* tarn_local_collection_update_one(PyObject* self, Args& args);
PyObject* tarn_local_collection_update_many(PyObject* self, Args& args);
PyObject* tarn_local_collection_delete_one(PyObject* self, Args& args);
PyObject* tarn_local_collection_delete_many(PyObject* self, Args& args);
PyObject* tarn_local_collection_find_one_and_update(PyObject* self, Args& args);
PyObject* tarn_local_collection_find_one_and_delete(PyObject* self, Args& args);
PyObject* tarn_local_collection_find_one_and_replace(PyObject* self, Args& args);

// {"inserted_id": id}.
PyObject* insert_one_body(PyObject* coll, PyObject* document, bool internal);
// Inserts as insert_one_body does, without making its answer: for a caller that only needs to know
// that the document went in (the wire's insert command, which answers with a count).
FallibleVoid insert_one_document(PyObject* coll, PyObject* document, bool internal);
// {"inserted_ids": [ids]}; `documents` is a list.
PyObject* insert_many_body(PyObject* coll, PyObject* documents, bool internal);
// {"matched_count", "modified_count"[, "upserted_id"]}.
PyObject* update_body(PyObject* coll, PyObject* filter, PyObject* update, bool many, bool internal,
                      bool upsert);
// {"deleted_count": n}.
PyObject* delete_body(PyObject* coll, PyObject* filter, bool many, bool internal);
// The wire handlers' forms: an UpdateResult / DeleteResult object.
PyObject* update_with_result(PyObject* coll, PyObject* filter, PyObject* update, bool many,
                             bool upsert);
PyObject* delete_with_result(PyObject* coll, PyObject* filter, bool many);
// `return_after`: the after-image ("after") instead of the before-image.
PyObject* find_one_and_update_body(PyObject* coll, PyObject* filter, PyObject* update,
                                   bool return_after, bool internal);
PyObject* find_one_and_delete_body(PyObject* coll, PyObject* filter, bool internal);
PyObject* find_one_and_replace_body(PyObject* coll, PyObject* filter, PyObject* replacement,
                                    bool upsert, bool return_after, bool internal);

// ---- TarnLocalCollection: reads ---------------------------------------------------------------
PyObject* tarn_local_collection_find(PyObject* self, Args& args);
PyObject* tarn_local_collection_find_one(PyObject* self, Args& args);
PyObject* tarn_local_collection_get_all(PyObject* self, Args& args);
PyObject* tarn_local_collection_get_by_id(PyObject* self, Args& args);
PyObject* tarn_local_collection_find_iter(PyObject* self, Args& args);
PyObject* tarn_local_collection_count_documents(PyObject* self, Args& args);
PyObject* tarn_local_collection_explain(PyObject* self, Args& args);

// Ends the change streams of collection `name` of database `db_name` (whose tables `database`
// names), which the commit just made dropped (`renamed_to` null) or renamed to the namespace
// `*renamed_to`: each hands out a "drop" or "rename" event after every event before it, then an
// "invalidate" event, and nothing more (engine/oplog/change_events.h). A failure to read where the
// collection's history ends leaves the streams to end at their next read of it.
void end_change_streams(const std::shared_ptr<engine::ChangeListenerRegistry>& listeners,
                        const engine::Database& database, const std::string& db_name,
                        std::string_view name, const std::string* renamed_to);

// `projection` may be null (none).
PyObject* find_body(PyObject* coll, PyObject* filter, PyObject* projection);
PyObject* find_one_body(PyObject* coll, PyObject* filter, PyObject* projection);
// `filter` may be null or None (every document); any other non-dict is a TypeError. With
// `natural`, the documents come in the collection's natural order (`_id` key-text order, or its
// reverse), from a collection scan whatever the indexes.
PyObject* find_iter_body(PyObject* coll, PyObject* filter,
                         std::optional<tarn::Direction> natural = std::nullopt);
// The BSON bytes a FindIterator keeps from when it was opened (its plan ran in full); 0 for a
// streamed plan and for any other object.
size_t find_iterator_held_bytes(PyObject* iter);
// Makes a FindIterator or StreamIterator hand out the documents it has not yet handed out as
// RawDocuments (convert.h); false, changing nothing, for any other iterator.
bool hand_out_raw_documents(PyObject* iter);
// Lets the engine cursor a FindIterator, or a StreamIterator over a pipeline of streaming stages,
// reads drop its storage snapshot until its next document is asked for, from where it goes on in
// the last commit (FindCursor::park); nothing for any other object. Needs the GIL; raises
// nothing.
void park_cursor_source(PyObject* iter);
// The number of documents matching `filter` (a dict): a full scan, no index.
Fallible<uint64_t> count_with_filter(PyObject* coll, PyObject* filter);
Fallible<uint64_t> count_all_documents(PyObject* coll);
// The total encoded size of every document (the wire dataSize command).
Fallible<uint64_t> find_all_as_bson(PyObject* coll);
PyObject* explain_body(PyObject* coll, PyObject* filter);
// The one-line summary of the plan a find of `filter` (a dict, or None for every document) would
// run, made without running it: "IDHACK" for an `_id` lookup, "COLLSCAN", or the stage and its
// index ("IXSCAN { a_1 }"); "COLLSCAN" inside an open transaction, which reads by scanning.
Fallible<std::string> plan_summary(PyObject* coll, PyObject* filter);

// ---- TarnLocalCollection: engine aggregation (collection_aggregate.cc) -------------------------
PyObject* tarn_local_collection_aggregate_engine(PyObject* self, Args& args);
// The plan of the pipeline over the collection, as a new dict {"find": the explain (explain_body)
// of the find its leading $match stages become, "stages": the stages run after that find}. Runs
// the find, not the stages.
PyObject* explain_aggregate_body(PyObject* coll, PyObject* pipeline);
// The result documents as a new list of dicts; `filter` may be null or None.
PyObject* aggregate_engine_body(PyObject* coll, PyObject* pipeline, PyObject* filter,
                                std::optional<uint64_t> memory_limit_bytes, bool allow_disk_use);
// A wire cursor's source for the pipeline over the collection (no filter; the blocking stages
// bounded by `memory_limit_bytes`, $sort and $group spilling past it under `allow_disk_use`): a
// pipeline of streaming stages only gives a lazy StreamIterator (stream_iterator.h) that reads the
// collection as it is pulled; any other runs to its end now (writing its $out or $merge) and gives
// an iterator over its results kept as BSON, whose size is `held_bytes`. Errors as
// aggregate_engine's, except that a stage past the memory limit leaves no exception but its
// engine error in `over_memory_limit` (and no iterator), for the caller to answer as it must.
// Results computed whole are counted in `budget` (none: not counted) as they are computed; once
// it refuses them nothing more is computed, written or kept, and the source has no iterator (the
// budget says why).
struct AggregateSource {
  PyRef iter;
  size_t held_bytes = 0;
  std::optional<engine::QueryError> over_memory_limit;
};
Fallible<AggregateSource> open_aggregate_source(PyObject* coll, PyObject* pipeline,
                                                uint64_t memory_limit_bytes, bool allow_disk_use,
                                                ResultBudget* budget = nullptr);

// ---- FindIterator -----------------------------------------------------------------------------
PyObject* find_iterator_iter(PyObject* self);
PyObject* find_iterator_next(PyObject* self);

// ---- TarnLocalCollection: indexes and TTL -----------------------------------------------------
PyObject* tarn_local_collection_create_index(PyObject* self, Args& args);
PyObject* tarn_local_collection_drop_index(PyObject* self, Args& args);
PyObject* tarn_local_collection_list_indexes(PyObject* self, Args& args);
PyObject* tarn_local_collection_rebuild_all_indexes(PyObject* self, Args& args);
PyObject* tarn_local_collection_reap_expired(PyObject* self, Args& args);

// `options` and `kwargs` may be null; returns the index name as a str.
PyObject* create_index_body(PyObject* coll, PyObject* keys, PyObject* options, PyObject* kwargs);
PyObject* drop_index_body(PyObject* coll, std::string_view name);
PyObject* list_indexes_body(PyObject* coll);
PyObject* rebuild_all_indexes_body(PyObject* coll);
PyObject* reap_expired_body(PyObject* coll);
// reap_expired over every collection of `client` (a TarnLocalClient) that has a TTL index, in
// name order, until `stop` is raised; the number of documents deleted. A closed client, or one
// with a transaction open, is passed over (0). The GIL is held, and let go for the storage work.
Fallible<uint64_t> reap_expired_everywhere(PyObject* client, const std::atomic<bool>& stop);

// ---- TarnLocalCollection: oplog and change streams (oplog_bridges.cc, tarn_change_stream.cc) ---
PyObject* tarn_local_collection_get_oplog_reader(PyObject* self, Args& args);
PyObject* tarn_local_collection_get_oplog(PyObject* self, Args& args);
PyObject* tarn_local_collection_compact_oplog(PyObject* self, Args& args);
PyObject* tarn_local_collection_watch(PyObject* self, Args& args);
PyObject* tarn_local_collection_get_oplog_w(PyObject* self, void* closure);

// A new TarnOplogReaderBridge of the collection.
PyObject* get_oplog_reader_body(PyObject* coll);
// Every entry of the oplog table as a dict, internal ones included, in key order.
PyObject* get_oplog_body(PyObject* coll);
// Removes the oldest rows so that at most `keep` remain (in one commit); returns how many went.
// ValueError for a negative `keep`.
PyObject* compact_oplog_body(PyObject* coll, int64_t keep);
// A new TarnChangeStream on the collection's namespace.
PyObject* watch_body(PyObject* coll);
// A new TarnChangeStream that first hands out the events stored in the collection's oplog after
// `position` (a row key, or a 20-digit time prefix when `position_is_row` is false), then the live
// ones. nullptr with `*refused` set (no Python error) when the oplog cannot serve that position.
PyObject* watch_after_body(PyObject* coll, std::string position, bool position_is_row,
                           std::optional<engine::ChangeStreamEnded>* refused);
// The listener of a TarnChangeStream (null when `obj` is none), for callers that wait for events
// with the GIL released (ChangeListener::pop_wait) and hand them out with change_event_to_dict.
std::shared_ptr<engine::ChangeListener> change_stream_listener(PyObject* obj);
// {operationType, ns: {db, coll}, documentKey, _ts[, fullDocument]}, as try_next gives it.
PyObject* change_event_to_dict(const engine::EngineChangeEvent& event);
// The collection's TarnOplogWriterBridge (the same object on every call).
PyObject* oplog_writer_of(PyObject* coll);

// ---- TarnLocalCollection: maintenance (collection_maintenance.cc) ------------------------------
PyObject* tarn_local_collection_storage_stats(PyObject* self, Args& args);
PyObject* tarn_local_collection_verify(PyObject* self, Args& args);
PyObject* tarn_local_collection_compact(PyObject* self, Args& args);

// {count, dataSize, storageSize, nindexes, totalIndexSize, indexSizes, storageEngine}.
PyObject* storage_stats_body(PyObject* coll);
// {nrecords, nIndexes, valid, errors, warnings}: what a check of the stored collection found.
PyObject* verify_body(PyObject* coll);

}  // namespace nimbat::py
