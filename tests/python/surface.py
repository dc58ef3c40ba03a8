"""The Python-visible surface of nimbat._nimbat_core, written out by hand.

Every registered name in registration order, with the text signature and the docstring that
Python shows for it, and every class member. The surface tests compare the built module with
this table, so a change to a name, a parameter, a default or a docstring shows up as a failure.

Signatures are written as `inspect.signature()` prints them (without `self`); a docstring of
None means the object has no documentation text.
"""

M = "nimbat._nimbat_core"

# ---------------------------------------------------------------------------------------------
# Module functions: name -> (signature, docstring)
# ---------------------------------------------------------------------------------------------
FUNCTIONS = {
    # values
    "get_value": (
        "(doc, key)",
        "Traverse a document using a dot-notation path.\n\n"
        "Returns `None` when any segment is missing, the value is `None`,\n"
        "or the intermediate type is neither `dict` nor `list`.",
    ),
    "field_exists": (
        "(doc, key)",
        "Check whether a dot-notation path exists in a document.\n\n"
        "Unlike `get_value`, this distinguishes \"field present with value None/null\"\n"
        "from \"field missing entirely\", matching MongoDB `$exists` semantics.",
    ),
    "set_value": ("(doc, key, value)", "Set a value in a document using dot-notation, creating intermediate dicts."),
    "unset_value": ("(doc, key)", "Remove a field from a document using dot-notation."),
    "to_bson": (
        "(doc)",
        "Encode a Python dict to BSON bytes.\n\n"
        "Single-pass encoder: writes `ObjectId`, `datetime`, `_id` hex strings and all\n"
        "standard Python types straight to BSON bytes, with no intermediate document.",
    ),
    "from_bson": (
        "(raw)",
        "Decode BSON bytes to a Python dict.\n\n"
        "Single-pass decoder straight into engine-ready dicts (`ObjectId`, Python\n"
        "`datetime`, `float` for Decimal128, regex dicts), with no intermediate document.",
    ),
    # query, expressions, projection, update
    "compile_query": ("(query)", None),
    "resolve_expr": ("(doc, expr)", None),
    "apply_projection": ("(doc, fields)", "Python-callable entry point for the projection engine."),
    "apply_update": ("(doc, update, *, array_filters=None, query=None)", None),
    # index keys, schema, text
    "sortable_encode": ("(value)", None),
    "invert_encoded": ("(s)", None),
    "encode_index_key": ("(field_values, doc_id, directions)", None),
    "encode_index_key_prefix": ("(field_values, directions)", None),
    "validate_document": ("(doc, schema)", None),
    # storage-layer fast paths
    "scan_and_filter": (
        "(cursor, query)",
        "Open a storage cursor, iterate it with `next()`, decode each value and match it\n"
        "against the compiled query predicate natively, collecting the matching documents.\n\n"
        "This replaces the Python `_iter_collection_scan` hot loop.",
    ),
    "scan_and_filter_batch": (
        "(py_cursor, query, batch_size=100)",
        "Like `scan_and_filter` but collects at most `batch_size` matching docs.",
    ),
    "batch_insert": ("(cursor, docs)", None),
    "batch_update": ("(cursor, docs, update_spec, *, array_filters=None, query=None)", None),
    "cursor_get_doc": ("(raw_value)", "Decode raw BSON bytes (from `cursor.get_value()`) into a Python dict."),
    "doc_to_bson": ("(doc)", "Encode a Python dict to BSON bytes for engine storage."),
    "match_doc": ("(doc, query)", "Match a single document against a query dict. Returns true if the doc matches."),
    "rs_tokenize": ("(text)", "NFKD-normalise + regex-split into lowercase tokens (mirrors `_tokenize`)."),
    "rs_hash_value": ("(value)", "MD5-hash a Python value for hashed indexes."),
    "rs_flatten_doc": ("(doc)", "Recursively flatten a dict into `(dotted_path, value)` pairs."),
    # aggregation stages
    "group_stage": ("(docs, spec, *, allow_disk_use=False)", None),
    "sort_stage": ("(docs, spec, *, allow_disk_use=False)", None),
    "unwind_stage": ("(docs, spec)", None),
    "project_stage": ("(docs, spec)", None),
    "add_fields_stage": ("(docs, spec)", None),
    "match_stage": ("(docs, spec)", None),
    "limit_stage": ("(docs, spec)", None),
    "skip_stage": ("(docs, spec)", None),
    "count_stage": ("(docs, spec)", None),
    "sample_stage": ("(docs, spec)", None),
    "replace_root_stage": ("(docs, spec)", None),
    "unset_stage": ("(docs, spec)", None),
    "redact_stage": ("(docs, spec)", None),
    "sort_by_count_stage": ("(docs, spec)", None),
    "bucket_stage": ("(docs, spec)", None),
    "bucket_auto_stage": ("(docs, spec)", None),
    "set_window_fields_stage": ("(docs, spec)", None),
    "aggregate_pipeline": (
        "(docs, pipeline, *, collection_getter=None, db_handle=None, max_pipeline_docs=100000, "
        "allow_disk_use=False, memory_limit_bytes=104857600)",
        None,
    ),
    "lookup_stage": ("(docs, spec, collection_getter)", None),
    "graph_lookup_stage": ("(docs, spec, collection_getter)", None),
    "facet_stage": ("(docs, spec, collection_getter=None, *, max_pipeline_docs=100000)", None),
    "pipeline_lookup_stage": ("(docs, spec, collection_getter=None, *, max_pipeline_docs=100000)", None),
    # synchronisation
    "doc_checksum": (
        "(doc)",
        "Stable SHA-256 truncated hash of a document for integrity verification.\n\n"
        "Returns None if the input is None.",
    ),
    "diff_fields": ("(local, remote)", "Compute which fields actually differ between local and remote documents."),
    "lww": ("(local, remote)", "Last-write-wins: compare _lastModified timestamps."),
    "local_wins": ("(local, _remote)", "Local-wins conflict resolution."),
    "remote_wins": ("(_local, remote)", "Remote-wins conflict resolution."),
    "field_merge": ("(local, remote, local_changed=None, remote_changed=None)", "Field-level merge strategy."),
    "crdt_counter_merge": ("(local_val, remote_val)", "Merge two counter values (grow-only counter / PNCounter)."),
    "crdt_set_merge": (
        "(local_val, remote_val)",
        "Merge two sets (G-Set / OR-Set approximation): union of elements.",
    ),
    "crdt_merge_doc": (
        "(local_doc, remote_doc, crdt_fields=None)",
        "Merge two documents using CRDT semantics for annotated fields.",
    ),
    "ejson_default": ("(obj)", "JSON encoder default that preserves ObjectId via $oid (Extended JSON)."),
    "ejson_object_hook": (
        "(d)",
        "JSON decoder object hook that restores ObjectId from its Extended JSON form `{\"$oid\": ...}`.",
    ),
    "to_pymongo": (
        "(value)",
        "Recursively convert engine ObjectId to bson.ObjectId (or str) for PyMongo.\n\n"
        "Called on every document and sub-document during push.\n"
        "The recursive walk runs natively, avoiding per-element Python overhead.",
    ),
    "from_pymongo": (
        "(value)",
        "Recursively convert bson.ObjectId to engine ObjectId after PyMongo read.\n\n"
        "Called on every document during pull.",
    ),
    "sync_diff": (
        "(local_doc, remote_doc)",
        "Compute real-diff fields between two documents, excluding sync metadata.\n\n"
        "Returns (changed_fields, has_real_diff) -- used by _upsert_remote_doc.",
    ),
    # wire protocol
    "decode_header": ("(data)", None),
    "decode_msg": ("(data)", None),
    "encode_msg": ("(request_id, response_to, doc, include_checksum=False)", None),
    "decode_query": ("(data)", None),
    "encode_reply": ("(request_id, response_to, docs, cursor_id=0, starting_from=0, response_flags=0)", None),
    "decode_compressed": ("(data)", None),
    "encode_compressed": ("(data, compressor_id)", None),
    "available_compressors": ("()", None),
    "normalize_inbound": ("(doc)", None),
    "normalize_outbound": ("(doc)", None),
    "normalize_outbound_docs": ("(docs)", None),
    "error_response": ("(code, code_name, message)", None),
    "make_error": ("(name, message)", None),
    "commit_active_transaction": ("(_local_client, txn)", None),
    "abort_active_transaction": ("(txn)", None),
    "validate_namespace": ("(db_name, coll_name)", None),
    "inc_counter": ("(name)", None),
    "get_opcounters": ("()", None),
    "next_timestamp": ("()", None),
    "rs_dispatch": (
        "(ctx, handlers, command_doc, doc_sequences, make_error_fn, error_response_fn, exception_types, audit_mod)",
        "Route a command document to the appropriate handler, with full\n"
        "timing, opcounter and exception-mapping infrastructure.\n\n"
        "`handlers` is the Python `_HANDLERS` dict mapping command names to callables.\n"
        "`error_response_fn` and `make_error_fn` are the wire error helpers.\n\n"
        "**Warning:** `command_doc` is mutated in-place (e.g. `$db` injected if\n"
        "absent).  Callers must not assume the dict is unchanged after return.",
    ),
    "native_handler_names": (
        "()",
        "Return the set of command names handled by the native command handlers.\n\n"
        "Lets callers check that the native registry and the Python handler table agree\n"
        "without parsing source text.",
    ),
    # module information
    "get_active_txn_session": ("()", None),
    "__build_version__": ("()", None),
}

# ---------------------------------------------------------------------------------------------
# Classes: name -> dict(module, signature (None: no constructor), doc, members)
# Members: (name, kind, signature, doc); kind is "method", "static", "classmethod",
# "getter" (read-only attribute) or "getset" (read-write attribute).
# ---------------------------------------------------------------------------------------------
VALIDATOR_DOC = (
    "JSON schema validator of the collection (the schema itself), or None.\n"
    "Stored with the collection and enforced on every write; assigning stores it, None removes it."
)


def _m(name, sig="()", doc=None):
    return (name, "method", sig, doc)


def _ro(name, doc=None):
    return (name, "getter", None, doc)


def _rw(name, doc=None):
    return (name, "getset", None, doc)


CLASSES = {
    "ObjectId": dict(
        module=M,
        signature="(oid=None)",
        doc="MongoDB-compatible ObjectId exposed to Python.\n\n"
        "Stores both the raw 12 bytes (for fast native access) and a Python ``bytes``\n"
        "object, so that ``obj._bytes`` returns the same Python object each time,\n"
        "preserving the identity semantics of the earlier pure-Python implementation.",
        members=[
            _ro("_bytes"),
            _ro("generation_time"),
            _ro("binary"),
            _m("__reduce__"),
            _m("__deepcopy__", "(_memo)"),
            _m("__copy__"),
            ("is_valid", "static", "(oid)", None),
        ],
    ),
    "CompiledQuery": dict(
        module=M,
        signature=None,
        doc="A compiled MongoDB query predicate backed by Native evaluation logic.\n"
        "Created by `compile_query`; callable as `predicate(doc) -> bool`.",
        members=[],
    ),
    "ReadWriteLock": dict(
        module=M,
        signature="()",
        doc="Python-visible read-write lock.\n\n"
        "Shares the same underlying state as the lock used by the native collection type,\n"
        "so Python callers (such as the legacy `StreamingCursor`) and native callers\n"
        "coordinate correctly.",
        members=[_m("acquire_read"), _m("release_read"), _m("acquire_write"), _m("release_write")],
    ),
    "InsertResult": dict(
        module=M,
        signature="(inserted_ids)",
        doc="Result of an insert_one or insert_many operation.",
        members=[_ro("inserted_ids")],
    ),
    "UpdateResult": dict(
        module=M,
        signature="(matched_count, modified_count, upserted_id=None)",
        doc="Result of an update_one, update_many, or replace operation.",
        members=[_ro("matched_count"), _ro("modified_count"), _ro("upserted_id")],
    ),
    "DeleteResult": dict(
        module=M,
        signature="(deleted_count)",
        doc="Result of a delete_one or delete_many operation.",
        members=[_ro("deleted_count")],
    ),
    "TarnLocalClient": dict(
        module="builtins",
        signature="(db_path, oplog_size_mb=1024)",
        doc="Tarn-backed client owning a nimbat-engine Database<TarnBackend>.",
        members=[
            _m("connection_stats", "()", "Used by `serverStatus` / diagnostics (embedded engine metadata)."),
            _m("wire_txn_begin", "()", "Begin a multi-collection transaction (wire / `TransactionSession`)."),
            _m("wire_txn_commit"),
            _m("wire_txn_abort"),
            _m("get_db", "(name)"),
            _m(
                "drop_database",
                "(name)",
                "Drop every collection of the database, with its indexes and oplog, in one commit.",
            ),
            _m(
                "sync_kv_get",
                "(table_uri, key)",
                "Sync: read UTF-8 checkpoint / DLQ value (`table:` prefix stripped for tarn).",
            ),
            _m("sync_kv_put", "(table_uri, key, value)"),
            _m("sync_kv_remove", "(table_uri, key)"),
            _m("sync_kv_scan", "(table_uri)"),
            _m(
                "sync_atomic_checkpoint_truncate",
                "(checkpoint_table_uri, checkpoint_key, checkpoint_val, oplog_uri, safe_key)",
                "Atomic checkpoint + oplog truncation (sync checkpoint + oplog tail in one step).",
            ),
            _m("close"),
            _m("__enter__"),
            _m("__exit__", "(_exc_type, _exc_val, _exc_tb)"),
        ],
    ),
    "TarnLocalDB": dict(
        module="builtins",
        signature=None,
        doc="Database handle for a specific database name.",
        members=[
            _m("get_collection", "(name)", "PyMongo-style alias for :meth:`collection`."),
            _m("collection", "(name)"),
            _m("get_collection_typed", "(name)"),
            _m(
                "create_collection",
                "(name, **kwargs)",
                "Create (or return) a collection; compatible with the package's `TarnDB.create_collection`\n"
                "used by the wire command handlers. The collection is made when missing. A `validator`\n"
                "keyword argument (its `$jsonSchema`, or the raw dict), `validationLevel` and\n"
                "`validationAction` are stored with the collection and enforced on every write.",
            ),
            _m("list_collection_names"),
            _m(
                "rename_collection",
                "(from, to, drop_target)",
                "Atomically rename a collection (single tarn write transaction).\n\n"
                "Also renames the oplog table and evicts stale cached handles.",
            ),
            _m(
                "drop_collection",
                "(name)",
                "Drop the collection table, best-effort drop of its oplog table, and evict cached handles.",
            ),
            _ro("name"),
        ],
    ),
    "TarnLocalCollection": dict(
        module="builtins",
        signature=None,
        doc="Collection handle with engine oplog enabled.",
        members=[
            _rw("validator", VALIDATOR_DOC),
            _ro("_oplog_w"),
            _m("get_oplog_reader"),
            _m("get_oplog", "()", "Return all oplog entries as a list of dicts (including internal ops)."),
            _m(
                "compact_oplog",
                "(keep)",
                "Drop oldest oplog rows so at most *keep* entries remain "
                "(matches Python :meth:`OplogWriter.truncate_count`).",
            ),
            _m("get_by_id", "(doc_id)"),
            _m("insert_one", "(document, *, internal=False)"),
            _m("insert_many", "(documents, *, internal=False)"),
            _m("find_one", "(filter, projection=None)"),
            _m("find", "(filter, projection=None)"),
            _m("get_all"),
            _m(
                "find_iter",
                "(filter=None)",
                "Return a lazy :class:`FindIterator` that yields documents one at a time.\n\n"
                "Unlike :meth:`find`, this does **not** materialise the full result set\n"
                "up front.  The engine's query planner still selects the optimal index\n"
                "strategy (PK lookup, index seek/scan, or collection scan).",
            ),
            _m(
                "aggregate_engine",
                "(pipeline, *, filter=None, memory_limit_bytes=None, allow_disk_use=False)",
                "Run a whole aggregation pipeline in the native engine.\n\n"
                "Uses `DatabaseContext` for cross-collection resolution, vector search, geo\n"
                "queries and write stages, with no round trips into Python.\n\n"
                "Leading `$match` stages are taken out and pushed into the storage-layer\n"
                "`find()`, so that the planner can use indexes instead of scanning the whole\n"
                "collection.",
            ),
            _m("find_one_and_update", "(filter, update, *, return_document='before', internal=False)"),
            _m("find_one_and_delete", "(filter, *, internal=False)"),
            _m(
                "find_one_and_replace",
                "(filter, replacement, *, upsert=False, return_document='before', internal=False)",
            ),
            _m("count_documents", "(filter)"),
            _m("explain", "(filter, *, execute=False)"),
            _m("update_one", "(filter, update, *, internal=False, upsert=False)"),
            _m("update_many", "(filter, update, *, internal=False, upsert=False)"),
            _m("delete_one", "(filter, *, internal=False)"),
            _m("delete_many", "(filter, *, internal=False)"),
            _m("create_index", "(keys, options=None, **kwargs)"),
            _m("drop_index", "(name)"),
            _m("list_indexes"),
            _m("rebuild_all_indexes"),
            _m(
                "reap_expired",
                "()",
                "Delete documents expired per TTL indexes (engine `reap_expired`; caller-driven, no background thread).",
            ),
            _m("storage_stats"),
            _m("watch", "(_pipeline)", "Subscribe to local oplog via engine ChangeStream (optional pipeline unused)."),
            _m("verify", "()", "Integrity check matching Python ``TarnCollection.verify()``."),
            _m("compact", "()", "No-op: tarn auto-compacts on commit."),
            _ro("name"),
        ],
    ),
    "FindIterator": dict(
        module="builtins",
        signature=None,
        doc="Lazy Python iterator backed by the engine's streaming `FindCursor`.\n\n"
        "Documents are decoded one-at-a-time as Python calls `__next__`, avoiding\n"
        "materialisation of the entire result set.  The iterator owns the engine\n"
        "`Collection` so the storage session stays alive for the whole traversal.",
        members=[],
    ),
    "OplogHub": dict(
        module=M,
        signature="()",
        doc="Instance-scoped listener registry for oplog change notifications.",
        members=[
            _m("register", "(listener)"),
            _m("unregister", "(listener)"),
            _m("notify", "(entry, source_ns=None)"),
            _ro("_listeners"),
        ],
    ),
    "ChangeStream": dict(
        module=M,
        signature="(namespace=None, pipeline=None, hub=None)",
        doc="Local change stream -- yields MongoDB-format change events from hub notifications.",
        members=[
            _ro("namespace"),
            _m("_enqueue", "(oplog_entry)"),
            _ro("_closed"),
            _ro("_queue"),
            _m("__enter__"),
            _m("__exit__", "(_exc_type, _exc_val, _exc_tb)"),
            _m("try_next"),
            _m("close"),
        ],
    ),
    "VectorClock": dict(
        module=M,
        signature="(state=None)",
        doc="Per-document vector clock for causal ordering across replicas.",
        members=[
            _m("tick", "(node_id)"),
            _m("merge", "(other)"),
            _m("dominates", "(other)"),
            _m("concurrent_with", "(other)"),
            _m("to_dict"),
            ("from_dict", "classmethod", "(d=None)", None),
        ],
    ),
    "TombstoneRegistry": dict(
        module=M,
        signature="(ttl_sec=None)",
        doc="Track deleted document IDs with timestamps for tombstone expiry.",
        members=[
            _m("mark_deleted", "(doc_id)"),
            _m("is_tombstoned", "(doc_id)"),
            _m("expire"),
            _m("to_dict"),
            _m("load", "(data)"),
        ],
    ),
    "MsgHeader": dict(
        module=M,
        signature=None,
        doc="MongoDB wire message header: total length, request/response ids, and opcode.",
        members=[_ro("length"), _ro("request_id"), _ro("response_to"), _ro("op_code")],
    ),
    "CursorRegistry": dict(
        module=M,
        signature="(default_batch_size=101, idle_timeout_sec=600, max_cursors=10000)",
        doc="Thread-safe registry of server-side query cursors with batching and expiry.",
        members=[
            _m("start_reaper"),
            _m("_expire_idle"),
            _ro("_reaper_thread"),
            _m("stop_reaper"),
            _m("create", "(ns, docs, batch_size=None)"),
            _m("create_from_iter", "(ns, iter, batch_size=None)"),
            _m("get_more", "(cursor_id, batch_size=None)"),
            _m("is_tailable", "(cursor_id)"),
            _m("kill", "(cursor_ids)"),
            _m("create_change_stream", "(ns, stream, batch_size=None)"),
            _m("get_more_change_stream", "(cursor_id, batch_size=None, max_await_ms=1000)"),
        ],
    ),
    "SessionRegistry": dict(
        module=M,
        signature="(timeout_minutes=30, max_sessions=Ellipsis)",
        doc="Thread-safe registry of logical sessions with idle timeout and a reaper thread.",
        members=[
            _ro("_reaper_thread"),
            _m("start_reaper"),
            _m("stop_reaper"),
            _m("create"),
            _m("touch", "(lsid)"),
            _m("refresh", "(session_ids)"),
            _m("end", "(session_ids)"),
            _m("kill", "(session_ids)"),
            _m("expire"),
            _m("expire_all"),
            _ro("count"),
        ],
    ),
    "OpEntry": dict(
        module=M,
        signature=None,
        doc="One in-flight operation visible to Python (op id, ns, command, connection, timing).",
        members=[
            _ro("op_id"),
            _ro("op"),
            _ro("ns"),
            _ro("command"),
            _ro("connection_id"),
            _rw("cancelled"),
            _ro("start_time"),
        ],
    ),
    "OperationTracker": dict(
        module=M,
        signature="()",
        doc="Global registry of active operations; assigns op ids and supports killOp-style cancel.",
        members=[
            _m("start_op", "(op, ns, command, connection_id)"),
            _m("finish_op", "(op_id)"),
            _m("kill_op", "(op_id)"),
            _m("active_ops"),
        ],
    ),
    "TopStats": dict(
        module=M,
        signature="()",
        doc="Per-namespace microsecond aggregates for MongoDB `top`-style server stats.",
        members=[_m("record", "(ns, op, micros)"), _m("snapshot")],
    ),
    "Profiler": dict(
        module=M,
        signature="(level=0, slow_ms=100, max_entries=4096)",
        doc="Ring-buffer slow-query profiler mirroring `db.setProfilingLevel()` behavior.",
        members=[
            _rw("level"),
            _rw("slow_ms"),
            _m("log", "(op, ns, millis, command=None, plan_summary=Ellipsis, response_length=0, n_returned=0)"),
            _m("get_entries", "(limit=100)"),
            _m("clear"),
        ],
    ),
    "TransactionState": dict(
        module=M,
        signature=None,
        doc="Wire-session transaction lifecycle state (none, active, committed, aborted).",
        members=[],
    ),
    "SessionTransaction": dict(
        module=M,
        signature="(txn_number, txn_session)",
        doc="Active wire transaction: state, txn number, start time, and Python `TransactionSession`.",
        members=[_rw("state"), _ro("txn_number"), _ro("start_time"), _ro("txn_session")],
    ),
    "LastWriteResult": dict(
        module=M,
        signature="(*, op=Ellipsis, n=0, n_modified=0, err=None, upserted_id=None, write_errors=None)",
        doc="Last write operation summary: counts, errors, upserted id, and writeErrors list.",
        members=[
            _rw("op"),
            _rw("n"),
            _rw("n_modified"),
            _rw("err"),
            _rw("upserted_id"),
            _rw("write_errors"),
        ],
    ),
    "ParameterStore": dict(
        module=M,
        signature="()",
        doc="Mutable server parameter map (FCV, thresholds, limits) shared across connections.",
        members=[_m("get", "(name)"), _m("get_all"), _m("set", "(name, value)")],
    ),
    "ConnectionCounter": dict(
        module=M,
        signature="(max_connections=1024)",
        doc="Live, cumulative, and max-allowed wire connection counts for the server.",
        members=[_m("connect"), _m("disconnect"), _m("snapshot")],
    ),
    "FreeMonitoringState": dict(
        module=M,
        signature="()",
        doc="Free monitoring enrollment state (`enabled` / `disabled`) for client metadata.",
        members=[_ro("state"), _m("set", "(action)")],
    ),
    "ConnectionContext": dict(
        module=M,
        signature="(local_client, connection_id, address, cursor_registry, sync_mgr=None, session_registry=None, "
        "op_tracker=None, param_store=None, top_stats=None, profiler=None, log_buffer=None, conn_counter=None, "
        "free_monitoring=None)",
        doc="Per-TCP-connection context: DB cache, transaction, registries, and shared services.",
        members=[
            _ro("local_client"),
            _ro("connection_id"),
            _ro("address"),
            _ro("cursor_registry"),
            _ro("sync_mgr"),
            _rw("compressor_id"),
            _ro("session_registry"),
            _ro("op_tracker"),
            _ro("param_store"),
            _ro("top_stats"),
            _ro("profiler"),
            _ro("log_buffer"),
            _ro("conn_counter"),
            _ro("free_monitoring"),
            _rw("last_write"),
            _rw("last_plan_summary"),
            _rw("authenticated_user"),
            _rw("authenticated_db"),
            _m("is_authenticated"),
            _ro("authenticated_roles"),
            _m("get_db", "(db_name)"),
            _m("get_collection", "(db_name, coll_name)"),
            _m("list_known_dbs"),
            _m("start_transaction", "(lsid)"),
            _m("get_transaction", "(lsid)"),
            _m("commit_transaction", "(lsid)"),
            _m("abort_transaction", "(lsid)"),
            _ro("_dbs"),
            _ro("_collections"),
        ],
    ),
    "NativeWireServer": dict(
        module=M,
        signature="(host, port, local_client, cursor_registry, session_registry, op_tracker, param_store, "
        "top_stats, profiler, log_buffer, conn_counter, free_monitoring, sync_mgr, max_connections=1024, "
        "owns_sync_mgr=False, owns_local_client=False, tls_cert_file=None, tls_key_file=None, "
        "auth_required=False, oplog_size_mb=1024, log_to_stderr=False)",
        doc="TCP server that frames MongoDB wire messages natively and dispatches commands into Python, serving each connection on its own thread.",
        members=[
            _ro("port"),
            _m("start"),
            _m("stop"),
            _m("serve_forever"),
            _m("__enter__"),
            _m("__exit__", "(_exc_type, _exc_val, _exc_tb)"),
        ],
    ),
}

# Registration sequence: kind and name, in the order of `__all__`.
EXCEPTIONS = {
    # name: (module, base name)
    "ValidationError": (M, "Exception"),
    "DuplicateKeyError": (M, "Exception"),
    "ProtocolError": ("_nimbat_core", "Exception"),
    "ChecksumMismatch": ("_nimbat_core", "ProtocolError"),
    "TooManySessions": (M, "RuntimeError"),
    "TransactionError": (M, "RuntimeError"),
    "NamespaceError": (M, "ValueError"),
}

CONSTANTS = {
    "MAX_BSON_OBJECT_SIZE": 16777216,
    "MAX_MESSAGE_SIZE": 50331648,
    "MAX_WRITE_BATCH_SIZE": 100000,
    "MAX_SESSIONS": 10000,
}

ALL = (
    ["ObjectId", "get_value", "field_exists", "set_value", "unset_value", "to_bson", "from_bson", "CompiledQuery"]
    + ["compile_query", "resolve_expr", "apply_projection", "apply_update", "sortable_encode", "invert_encoded"]
    + ["encode_index_key", "encode_index_key_prefix", "ValidationError", "validate_document", "ReadWriteLock"]
    + ["InsertResult", "UpdateResult", "DeleteResult", "scan_and_filter", "scan_and_filter_batch", "batch_insert"]
    + ["batch_update", "cursor_get_doc", "doc_to_bson", "match_doc", "TarnLocalClient", "TarnLocalDB"]
    + ["TarnLocalCollection", "FindIterator", "DuplicateKeyError", "rs_tokenize", "rs_hash_value", "rs_flatten_doc"]
    + ["group_stage", "sort_stage", "unwind_stage", "project_stage", "add_fields_stage", "match_stage"]
    + ["limit_stage", "skip_stage", "count_stage", "sample_stage", "replace_root_stage", "unset_stage"]
    + ["redact_stage", "sort_by_count_stage", "bucket_stage", "bucket_auto_stage", "set_window_fields_stage"]
    + ["aggregate_pipeline", "lookup_stage", "graph_lookup_stage", "facet_stage", "pipeline_lookup_stage"]
    + ["OplogHub", "ChangeStream", "VectorClock", "TombstoneRegistry", "doc_checksum", "diff_fields", "lww"]
    + ["local_wins", "remote_wins", "field_merge", "crdt_counter_merge", "crdt_set_merge", "crdt_merge_doc"]
    + ["ejson_default", "ejson_object_hook", "to_pymongo", "from_pymongo", "sync_diff", "ProtocolError"]
    + ["ChecksumMismatch", "MsgHeader", "decode_header", "decode_msg", "encode_msg", "decode_query"]
    + ["encode_reply", "decode_compressed", "encode_compressed", "available_compressors", "normalize_inbound"]
    + ["normalize_outbound", "normalize_outbound_docs", "error_response", "make_error", "CursorRegistry"]
    + ["MAX_BSON_OBJECT_SIZE", "MAX_MESSAGE_SIZE", "MAX_WRITE_BATCH_SIZE", "SessionRegistry", "TooManySessions"]
    + ["MAX_SESSIONS", "OpEntry", "OperationTracker", "TopStats", "Profiler", "TransactionError"]
    + ["TransactionState", "SessionTransaction", "commit_active_transaction", "abort_active_transaction"]
    + ["NamespaceError", "validate_namespace", "LastWriteResult", "ParameterStore", "ConnectionCounter"]
    + ["FreeMonitoringState", "ConnectionContext", "inc_counter", "get_opcounters", "next_timestamp"]
    + ["rs_dispatch", "native_handler_names", "NativeWireServer", "get_active_txn_session", "__build_version__"]
)

# Classes that exist in the module but are never module attributes.
UNREGISTERED_CLASSES = [
    "TarnChangeStream",
    "TarnOplogReaderBridge",
    "TarnOplogWriterBridge",
    "_ReaperHandle",
    "_SessionReaperHandle",
]
