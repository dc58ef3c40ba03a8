// Registry entries: The wire protocol: message codec, server, service classes, sessions and
// transactions.
//
// Each name keeps its exact Python surface (signature, docstring, argument binding) and raises
// NotImplementedError until its implementation lands: replace `not_available` in its entry by the
// body, or a class's placeholder getter by the class's own type getter.
#include "bindings/registry/registry.h"

namespace nimbat::py {
namespace {

// --- MsgHeader ---------------------------------------------------------------------------
NB_DOC(kMsgHeaderDoc, "MsgHeader",
       "MongoDB wire message header: total length, request/response ids, and opcode.");

PyGetSetDef g_msg_header_getset[] = {
    NB_PENDING_GETTER("length", nullptr),
    NB_PENDING_GETTER("request_id", nullptr),
    NB_PENDING_GETTER("response_to", nullptr),
    NB_PENDING_GETTER("op_code", nullptr),
    NB_GETSET_END,
};
PyType_Slot g_msg_header_slots[] = {
    {Py_tp_getset, g_msg_header_getset},
    {0, nullptr},
};
LazyType g_msg_header_type({"nimbat._nimbat_core.MsgHeader", kMsgHeaderDoc.text, sizeof(PyObject),
                            g_msg_header_slots, nullptr});
PyTypeObject* msg_header_type() { return g_msg_header_type.get(); }

// --- CursorRegistry ----------------------------------------------------------------------
NB_DOC(kCursorRegistryDoc, "CursorRegistry",
       "CursorRegistry(default_batch_size=101, idle_timeout_sec=600, max_cursors=10000)\n--\n\n"
       "Thread-safe registry of server-side query cursors with batching and expiry.");
NB_DOC(kCursorRegistryStartReaperDoc, "start_reaper", "start_reaper($self)\n--\n\n");
NB_DOC(kCursorRegistryExpireIdleDoc, "_expire_idle", "_expire_idle($self)\n--\n\n");
NB_DOC(kCursorRegistryStopReaperDoc, "stop_reaper", "stop_reaper($self)\n--\n\n");
NB_DOC(kCursorRegistryCreateDoc, "create", "create($self, ns, docs, batch_size=None)\n--\n\n");
NB_DOC(kCursorRegistryCreateFromIterDoc, "create_from_iter",
       "create_from_iter($self, ns, iter, batch_size=None)\n--\n\n");
NB_DOC(kCursorRegistryGetMoreDoc, "get_more",
       "get_more($self, cursor_id, batch_size=None)\n--\n\n");
NB_DOC(kCursorRegistryIsTailableDoc, "is_tailable", "is_tailable($self, cursor_id)\n--\n\n");
NB_DOC(kCursorRegistryKillDoc, "kill", "kill($self, cursor_ids)\n--\n\n");
NB_DOC(kCursorRegistryCreateChangeStreamDoc, "create_change_stream",
       "create_change_stream($self, ns, stream, batch_size=None)\n--\n\n");
NB_DOC(kCursorRegistryGetMoreChangeStreamDoc, "get_more_change_stream",
       "get_more_change_stream($self, cursor_id, batch_size=None, max_await_ms=1000)\n--\n\n");

PyMethodDef g_cursor_registry_methods[] = {
    NB_NOARGS(kCursorRegistryStartReaperDoc, not_available),
    NB_NOARGS(kCursorRegistryExpireIdleDoc, not_available),
    NB_NOARGS(kCursorRegistryStopReaperDoc, not_available),
    NB_FASTCALL(kCursorRegistryCreateDoc, not_available),
    NB_FASTCALL(kCursorRegistryCreateFromIterDoc, not_available),
    NB_FASTCALL(kCursorRegistryGetMoreDoc, not_available),
    NB_FASTCALL(kCursorRegistryIsTailableDoc, not_available),
    NB_FASTCALL(kCursorRegistryKillDoc, not_available),
    NB_FASTCALL(kCursorRegistryCreateChangeStreamDoc, not_available),
    NB_FASTCALL(kCursorRegistryGetMoreChangeStreamDoc, not_available),
    NB_METHODS_END,
};
PyGetSetDef g_cursor_registry_getset[] = {
    NB_PENDING_GETTER("_reaper_thread", nullptr),
    NB_GETSET_END,
};
PyType_Slot g_cursor_registry_slots[] = {
    NB_PENDING_NEW(kCursorRegistryDoc),
    {Py_tp_methods, g_cursor_registry_methods},
    {Py_tp_getset, g_cursor_registry_getset},
    {0, nullptr},
};
LazyType g_cursor_registry_type({"nimbat._nimbat_core.CursorRegistry", kCursorRegistryDoc.text,
                                 sizeof(PyObject), g_cursor_registry_slots, nullptr});
PyTypeObject* cursor_registry_type() { return g_cursor_registry_type.get(); }

// --- SessionRegistry ---------------------------------------------------------------------
NB_DOC(kSessionRegistryDoc, "SessionRegistry",
       "SessionRegistry(timeout_minutes=30, max_sessions=...)\n--\n\n"
       "Thread-safe registry of logical sessions with idle timeout and a reaper thread.");
NB_DOC(kSessionRegistryStartReaperDoc, "start_reaper", "start_reaper($self)\n--\n\n");
NB_DOC(kSessionRegistryStopReaperDoc, "stop_reaper", "stop_reaper($self)\n--\n\n");
NB_DOC(kSessionRegistryCreateDoc, "create", "create($self)\n--\n\n");
NB_DOC(kSessionRegistryTouchDoc, "touch", "touch($self, lsid)\n--\n\n");
NB_DOC(kSessionRegistryRefreshDoc, "refresh", "refresh($self, session_ids)\n--\n\n");
NB_DOC(kSessionRegistryEndDoc, "end", "end($self, session_ids)\n--\n\n");
NB_DOC(kSessionRegistryKillDoc, "kill", "kill($self, session_ids)\n--\n\n");
NB_DOC(kSessionRegistryExpireDoc, "expire", "expire($self)\n--\n\n");
NB_DOC(kSessionRegistryExpireAllDoc, "expire_all", "expire_all($self)\n--\n\n");

PyMethodDef g_session_registry_methods[] = {
    NB_NOARGS(kSessionRegistryStartReaperDoc, not_available),
    NB_NOARGS(kSessionRegistryStopReaperDoc, not_available),
    NB_NOARGS(kSessionRegistryCreateDoc, not_available),
    NB_FASTCALL(kSessionRegistryTouchDoc, not_available),
    NB_FASTCALL(kSessionRegistryRefreshDoc, not_available),
    NB_FASTCALL(kSessionRegistryEndDoc, not_available),
    NB_FASTCALL(kSessionRegistryKillDoc, not_available),
    NB_NOARGS(kSessionRegistryExpireDoc, not_available),
    NB_NOARGS(kSessionRegistryExpireAllDoc, not_available),
    NB_METHODS_END,
};
PyGetSetDef g_session_registry_getset[] = {
    NB_PENDING_GETTER("_reaper_thread", nullptr),
    NB_PENDING_GETTER("count", nullptr),
    NB_GETSET_END,
};
PyType_Slot g_session_registry_slots[] = {
    NB_PENDING_NEW(kSessionRegistryDoc),
    {Py_tp_methods, g_session_registry_methods},
    {Py_tp_getset, g_session_registry_getset},
    {0, nullptr},
};
LazyType g_session_registry_type({"nimbat._nimbat_core.SessionRegistry", kSessionRegistryDoc.text,
                                  sizeof(PyObject), g_session_registry_slots, nullptr});
PyTypeObject* session_registry_type() { return g_session_registry_type.get(); }

// --- OpEntry -----------------------------------------------------------------------------
NB_DOC(kOpEntryDoc, "OpEntry",
       "One in-flight operation visible to Python (op id, ns, command, connection, timing).");

PyGetSetDef g_op_entry_getset[] = {
    NB_PENDING_GETTER("op_id", nullptr),
    NB_PENDING_GETTER("op", nullptr),
    NB_PENDING_GETTER("ns", nullptr),
    NB_PENDING_GETTER("command", nullptr),
    NB_PENDING_GETTER("connection_id", nullptr),
    NB_PENDING_GETSET("cancelled", nullptr),
    NB_PENDING_GETTER("start_time", nullptr),
    NB_GETSET_END,
};
PyType_Slot g_op_entry_slots[] = {
    {Py_tp_getset, g_op_entry_getset},
    {0, nullptr},
};
LazyType g_op_entry_type({"nimbat._nimbat_core.OpEntry", kOpEntryDoc.text, sizeof(PyObject),
                          g_op_entry_slots, nullptr});
PyTypeObject* op_entry_type() { return g_op_entry_type.get(); }

// --- OperationTracker --------------------------------------------------------------------
NB_DOC(kOperationTrackerDoc, "OperationTracker",
       "OperationTracker()\n--\n\n"
       "Global registry of active operations; assigns op ids and supports killOp-style cancel.");
NB_DOC(kOperationTrackerStartOpDoc, "start_op",
       "start_op($self, op, ns, command, connection_id)\n--\n\n");
NB_DOC(kOperationTrackerFinishOpDoc, "finish_op", "finish_op($self, op_id)\n--\n\n");
NB_DOC(kOperationTrackerKillOpDoc, "kill_op", "kill_op($self, op_id)\n--\n\n");
NB_DOC(kOperationTrackerActiveOpsDoc, "active_ops", "active_ops($self)\n--\n\n");

PyMethodDef g_operation_tracker_methods[] = {
    NB_FASTCALL(kOperationTrackerStartOpDoc, not_available),
    NB_FASTCALL(kOperationTrackerFinishOpDoc, not_available),
    NB_FASTCALL(kOperationTrackerKillOpDoc, not_available),
    NB_NOARGS(kOperationTrackerActiveOpsDoc, not_available),
    NB_METHODS_END,
};
PyType_Slot g_operation_tracker_slots[] = {
    NB_PENDING_NEW(kOperationTrackerDoc),
    {Py_tp_methods, g_operation_tracker_methods},
    {0, nullptr},
};
LazyType g_operation_tracker_type({"nimbat._nimbat_core.OperationTracker",
                                   kOperationTrackerDoc.text, sizeof(PyObject),
                                   g_operation_tracker_slots, nullptr});
PyTypeObject* operation_tracker_type() { return g_operation_tracker_type.get(); }

// --- TopStats ----------------------------------------------------------------------------
NB_DOC(kTopStatsDoc, "TopStats",
       "TopStats()\n--\n\n"
       "Per-namespace microsecond aggregates for MongoDB `top`-style server stats.");
NB_DOC(kTopStatsRecordDoc, "record", "record($self, ns, op, micros)\n--\n\n");
NB_DOC(kTopStatsSnapshotDoc, "snapshot", "snapshot($self)\n--\n\n");

PyMethodDef g_top_stats_methods[] = {
    NB_FASTCALL(kTopStatsRecordDoc, not_available),
    NB_NOARGS(kTopStatsSnapshotDoc, not_available),
    NB_METHODS_END,
};
PyType_Slot g_top_stats_slots[] = {
    NB_PENDING_NEW(kTopStatsDoc),
    {Py_tp_methods, g_top_stats_methods},
    {0, nullptr},
};
LazyType g_top_stats_type({"nimbat._nimbat_core.TopStats", kTopStatsDoc.text, sizeof(PyObject),
                           g_top_stats_slots, nullptr});
PyTypeObject* top_stats_type() { return g_top_stats_type.get(); }

// --- Profiler ----------------------------------------------------------------------------
NB_DOC(kProfilerDoc, "Profiler",
       "Profiler(level=0, slow_ms=100, max_entries=4096)\n--\n\n"
       "Ring-buffer slow-query profiler mirroring `db.setProfilingLevel()` behavior.");
NB_DOC(kProfilerLogDoc, "log",
       "log($self, op, ns, millis, command=None, plan_summary=..., response_length=0, "
       "n_returned=0)\n--\n\n");
NB_DOC(kProfilerGetEntriesDoc, "get_entries", "get_entries($self, limit=100)\n--\n\n");
NB_DOC(kProfilerClearDoc, "clear", "clear($self)\n--\n\n");

PyMethodDef g_profiler_methods[] = {
    NB_FASTCALL(kProfilerLogDoc, not_available),
    NB_FASTCALL(kProfilerGetEntriesDoc, not_available),
    NB_NOARGS(kProfilerClearDoc, not_available),
    NB_METHODS_END,
};
PyGetSetDef g_profiler_getset[] = {
    NB_PENDING_GETSET("level", nullptr),
    NB_PENDING_GETSET("slow_ms", nullptr),
    NB_GETSET_END,
};
PyType_Slot g_profiler_slots[] = {
    NB_PENDING_NEW(kProfilerDoc),
    {Py_tp_methods, g_profiler_methods},
    {Py_tp_getset, g_profiler_getset},
    {0, nullptr},
};
LazyType g_profiler_type({"nimbat._nimbat_core.Profiler", kProfilerDoc.text, sizeof(PyObject),
                          g_profiler_slots, nullptr});
PyTypeObject* profiler_type() { return g_profiler_type.get(); }

// --- SessionTransaction ------------------------------------------------------------------
NB_DOC(kSessionTransactionDoc, "SessionTransaction",
       "SessionTransaction(txn_number, txn_session)\n--\n\n"
       "Active wire transaction: state, txn number, start time, and Python `TransactionSession`.");

PyGetSetDef g_session_transaction_getset[] = {
    NB_PENDING_GETSET("state", nullptr),
    NB_PENDING_GETTER("txn_number", nullptr),
    NB_PENDING_GETTER("start_time", nullptr),
    NB_PENDING_GETTER("txn_session", nullptr),
    NB_GETSET_END,
};
PyType_Slot g_session_transaction_slots[] = {
    NB_PENDING_NEW(kSessionTransactionDoc),
    {Py_tp_getset, g_session_transaction_getset},
    {0, nullptr},
};
LazyType g_session_transaction_type({"nimbat._nimbat_core.SessionTransaction",
                                     kSessionTransactionDoc.text, sizeof(PyObject),
                                     g_session_transaction_slots, nullptr});
PyTypeObject* session_transaction_type() { return g_session_transaction_type.get(); }

// --- LastWriteResult ---------------------------------------------------------------------
NB_DOC(kLastWriteResultDoc, "LastWriteResult",
       "LastWriteResult(*, op=..., n=0, n_modified=0, err=None, upserted_id=None, "
       "write_errors=None)\n--\n\n"
       "Last write operation summary: counts, errors, upserted id, and writeErrors list.");

PyGetSetDef g_last_write_result_getset[] = {
    NB_PENDING_GETSET("op", nullptr),
    NB_PENDING_GETSET("n", nullptr),
    NB_PENDING_GETSET("n_modified", nullptr),
    NB_PENDING_GETSET("err", nullptr),
    NB_PENDING_GETSET("upserted_id", nullptr),
    NB_PENDING_GETSET("write_errors", nullptr),
    NB_GETSET_END,
};
PyType_Slot g_last_write_result_slots[] = {
    NB_PENDING_NEW(kLastWriteResultDoc),
    {Py_tp_getset, g_last_write_result_getset},
    {0, nullptr},
};
LazyType g_last_write_result_type({"nimbat._nimbat_core.LastWriteResult", kLastWriteResultDoc.text,
                                   sizeof(PyObject), g_last_write_result_slots, nullptr});
PyTypeObject* last_write_result_type() { return g_last_write_result_type.get(); }

// --- ParameterStore ----------------------------------------------------------------------
NB_DOC(kParameterStoreDoc, "ParameterStore",
       "ParameterStore()\n--\n\n"
       "Mutable server parameter map (FCV, thresholds, limits) shared across connections.");
NB_DOC(kParameterStoreGetDoc, "get", "get($self, name)\n--\n\n");
NB_DOC(kParameterStoreGetAllDoc, "get_all", "get_all($self)\n--\n\n");
NB_DOC(kParameterStoreSetDoc, "set", "set($self, name, value)\n--\n\n");

PyMethodDef g_parameter_store_methods[] = {
    NB_FASTCALL(kParameterStoreGetDoc, not_available),
    NB_NOARGS(kParameterStoreGetAllDoc, not_available),
    NB_FASTCALL(kParameterStoreSetDoc, not_available),
    NB_METHODS_END,
};
PyType_Slot g_parameter_store_slots[] = {
    NB_PENDING_NEW(kParameterStoreDoc),
    {Py_tp_methods, g_parameter_store_methods},
    {0, nullptr},
};
LazyType g_parameter_store_type({"nimbat._nimbat_core.ParameterStore", kParameterStoreDoc.text,
                                 sizeof(PyObject), g_parameter_store_slots, nullptr});
PyTypeObject* parameter_store_type() { return g_parameter_store_type.get(); }

// --- ConnectionCounter -------------------------------------------------------------------
NB_DOC(kConnectionCounterDoc, "ConnectionCounter",
       "ConnectionCounter(max_connections=1024)\n--\n\n"
       "Live, cumulative, and max-allowed wire connection counts for the server.");
NB_DOC(kConnectionCounterConnectDoc, "connect", "connect($self)\n--\n\n");
NB_DOC(kConnectionCounterDisconnectDoc, "disconnect", "disconnect($self)\n--\n\n");
NB_DOC(kConnectionCounterSnapshotDoc, "snapshot", "snapshot($self)\n--\n\n");

PyMethodDef g_connection_counter_methods[] = {
    NB_NOARGS(kConnectionCounterConnectDoc, not_available),
    NB_NOARGS(kConnectionCounterDisconnectDoc, not_available),
    NB_NOARGS(kConnectionCounterSnapshotDoc, not_available),
    NB_METHODS_END,
};
PyType_Slot g_connection_counter_slots[] = {
    NB_PENDING_NEW(kConnectionCounterDoc),
    {Py_tp_methods, g_connection_counter_methods},
    {0, nullptr},
};
LazyType g_connection_counter_type({"nimbat._nimbat_core.ConnectionCounter",
                                    kConnectionCounterDoc.text, sizeof(PyObject),
                                    g_connection_counter_slots, nullptr});
PyTypeObject* connection_counter_type() { return g_connection_counter_type.get(); }

// --- FreeMonitoringState -----------------------------------------------------------------
NB_DOC(kFreeMonitoringStateDoc, "FreeMonitoringState",
       "FreeMonitoringState()\n--\n\n"
       "Free monitoring enrollment state (`enabled` / `disabled`) for client metadata.");
NB_DOC(kFreeMonitoringStateSetDoc, "set", "set($self, action)\n--\n\n");

PyMethodDef g_free_monitoring_state_methods[] = {
    NB_FASTCALL(kFreeMonitoringStateSetDoc, not_available),
    NB_METHODS_END,
};
PyGetSetDef g_free_monitoring_state_getset[] = {
    NB_PENDING_GETTER("state", nullptr),
    NB_GETSET_END,
};
PyType_Slot g_free_monitoring_state_slots[] = {
    NB_PENDING_NEW(kFreeMonitoringStateDoc),
    {Py_tp_methods, g_free_monitoring_state_methods},
    {Py_tp_getset, g_free_monitoring_state_getset},
    {0, nullptr},
};
LazyType g_free_monitoring_state_type({"nimbat._nimbat_core.FreeMonitoringState",
                                       kFreeMonitoringStateDoc.text, sizeof(PyObject),
                                       g_free_monitoring_state_slots, nullptr});
PyTypeObject* free_monitoring_state_type() { return g_free_monitoring_state_type.get(); }

// --- ConnectionContext -------------------------------------------------------------------
NB_DOC(kConnectionContextDoc, "ConnectionContext",
       "ConnectionContext(local_client, connection_id, address, cursor_registry, sync_mgr=None, "
       "session_registry=None, op_tracker=None, param_store=None, top_stats=None, profiler=None, "
       "log_buffer=None, conn_counter=None, free_monitoring=None)\n--\n\n"
       "Per-TCP-connection context: DB cache, transaction, registries, and shared services.");
NB_DOC(kConnectionContextIsAuthenticatedDoc, "is_authenticated", "is_authenticated($self)\n--\n\n");
NB_DOC(kConnectionContextGetDbDoc, "get_db", "get_db($self, db_name)\n--\n\n");
NB_DOC(kConnectionContextGetCollectionDoc, "get_collection",
       "get_collection($self, db_name, coll_name)\n--\n\n");
NB_DOC(kConnectionContextListKnownDbsDoc, "list_known_dbs", "list_known_dbs($self)\n--\n\n");
NB_DOC(kConnectionContextStartTransactionDoc, "start_transaction",
       "start_transaction($self, lsid)\n--\n\n");
NB_DOC(kConnectionContextGetTransactionDoc, "get_transaction",
       "get_transaction($self, lsid)\n--\n\n");
NB_DOC(kConnectionContextCommitTransactionDoc, "commit_transaction",
       "commit_transaction($self, lsid)\n--\n\n");
NB_DOC(kConnectionContextAbortTransactionDoc, "abort_transaction",
       "abort_transaction($self, lsid)\n--\n\n");

PyMethodDef g_connection_context_methods[] = {
    NB_NOARGS(kConnectionContextIsAuthenticatedDoc, not_available),
    NB_FASTCALL(kConnectionContextGetDbDoc, not_available),
    NB_FASTCALL(kConnectionContextGetCollectionDoc, not_available),
    NB_NOARGS(kConnectionContextListKnownDbsDoc, not_available),
    NB_FASTCALL(kConnectionContextStartTransactionDoc, not_available),
    NB_FASTCALL(kConnectionContextGetTransactionDoc, not_available),
    NB_FASTCALL(kConnectionContextCommitTransactionDoc, not_available),
    NB_FASTCALL(kConnectionContextAbortTransactionDoc, not_available),
    NB_METHODS_END,
};
PyGetSetDef g_connection_context_getset[] = {
    NB_PENDING_GETTER("local_client", nullptr),
    NB_PENDING_GETTER("connection_id", nullptr),
    NB_PENDING_GETTER("address", nullptr),
    NB_PENDING_GETTER("cursor_registry", nullptr),
    NB_PENDING_GETTER("sync_mgr", nullptr),
    NB_PENDING_GETSET("compressor_id", nullptr),
    NB_PENDING_GETTER("session_registry", nullptr),
    NB_PENDING_GETTER("op_tracker", nullptr),
    NB_PENDING_GETTER("param_store", nullptr),
    NB_PENDING_GETTER("top_stats", nullptr),
    NB_PENDING_GETTER("profiler", nullptr),
    NB_PENDING_GETTER("log_buffer", nullptr),
    NB_PENDING_GETTER("conn_counter", nullptr),
    NB_PENDING_GETTER("free_monitoring", nullptr),
    NB_PENDING_GETSET("last_write", nullptr),
    NB_PENDING_GETSET("last_plan_summary", nullptr),
    NB_PENDING_GETSET("authenticated_user", nullptr),
    NB_PENDING_GETSET("authenticated_db", nullptr),
    NB_PENDING_GETTER("authenticated_roles", nullptr),
    NB_PENDING_GETTER("_dbs", nullptr),
    NB_PENDING_GETTER("_collections", nullptr),
    NB_GETSET_END,
};
PyType_Slot g_connection_context_slots[] = {
    NB_PENDING_NEW(kConnectionContextDoc),
    {Py_tp_methods, g_connection_context_methods},
    {Py_tp_getset, g_connection_context_getset},
    {0, nullptr},
};
LazyType g_connection_context_type({"nimbat._nimbat_core.ConnectionContext",
                                    kConnectionContextDoc.text, sizeof(PyObject),
                                    g_connection_context_slots, nullptr});
PyTypeObject* connection_context_type() { return g_connection_context_type.get(); }

// --- NativeWireServer --------------------------------------------------------------------
NB_DOC(kNativeWireServerDoc, "NativeWireServer",
       "NativeWireServer(host, port, local_client, cursor_registry, session_registry, op_tracker, "
       "param_store, top_stats, profiler, log_buffer, conn_counter, free_monitoring, sync_mgr, "
       "max_connections=1024, owns_sync_mgr=False, owns_local_client=False, tls_cert_file=None, "
       "tls_key_file=None, auth_required=False)\n--\n\n"
       "Asynchronous TCP server that frames MongoDB wire messages natively and dispatches commands "
       "into Python.");
NB_DOC(kNativeWireServerStartDoc, "start", "start($self)\n--\n\n");
NB_DOC(kNativeWireServerStopDoc, "stop", "stop($self)\n--\n\n");
NB_DOC(kNativeWireServerServeForeverDoc, "serve_forever", "serve_forever($self)\n--\n\n");
NB_DOC(kNativeWireServerEnterDoc, "__enter__", "__enter__($self)\n--\n\n");
NB_DOC(kNativeWireServerExitDoc, "__exit__",
       "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n");

PyMethodDef g_native_wire_server_methods[] = {
    NB_NOARGS(kNativeWireServerStartDoc, not_available),
    NB_NOARGS(kNativeWireServerStopDoc, not_available),
    NB_NOARGS(kNativeWireServerServeForeverDoc, not_available),
    NB_NOARGS(kNativeWireServerEnterDoc, not_available),
    NB_FASTCALL(kNativeWireServerExitDoc, not_available),
    NB_METHODS_END,
};
PyType_Slot g_native_wire_server_slots[] = {
    NB_PENDING_NEW(kNativeWireServerDoc),
    {Py_tp_methods, g_native_wire_server_methods},
    {0, nullptr},
};
LazyType g_native_wire_server_type({"nimbat._nimbat_core.NativeWireServer",
                                    kNativeWireServerDoc.text, sizeof(PyObject),
                                    g_native_wire_server_slots, nullptr});
PyTypeObject* native_wire_server_type() { return g_native_wire_server_type.get(); }

// --- functions ---------------------------------------------------------------------------------
NB_DOC(kDecodeHeaderDoc, "decode_header", "decode_header(data)\n--\n\n");
NB_DOC(kDecodeMsgDoc, "decode_msg", "decode_msg(data)\n--\n\n");
NB_DOC(kEncodeMsgDoc, "encode_msg",
       "encode_msg(request_id, response_to, doc, include_checksum=False)\n--\n\n");
NB_DOC(kDecodeQueryDoc, "decode_query", "decode_query(data)\n--\n\n");
NB_DOC(kEncodeReplyDoc, "encode_reply",
       "encode_reply(request_id, response_to, docs, cursor_id=0, starting_from=0, "
       "response_flags=0)\n--\n\n");
NB_DOC(kDecodeCompressedDoc, "decode_compressed", "decode_compressed(data)\n--\n\n");
NB_DOC(kEncodeCompressedDoc, "encode_compressed", "encode_compressed(data, compressor_id)\n--\n\n");
NB_DOC(kAvailableCompressorsDoc, "available_compressors", "available_compressors()\n--\n\n");
NB_DOC(kErrorResponseDoc, "error_response", "error_response(code, code_name, message)\n--\n\n");
NB_DOC(kMakeErrorDoc, "make_error", "make_error(name, message)\n--\n\n");
NB_DOC(kCommitActiveTransactionDoc, "commit_active_transaction",
       "commit_active_transaction(_local_client, txn)\n--\n\n");
NB_DOC(kAbortActiveTransactionDoc, "abort_active_transaction",
       "abort_active_transaction(txn)\n--\n\n");
NB_DOC(kValidateNamespaceDoc, "validate_namespace",
       "validate_namespace(db_name, coll_name)\n--\n\n");
NB_DOC(kIncCounterDoc, "inc_counter", "inc_counter(name)\n--\n\n");
NB_DOC(kGetOpcountersDoc, "get_opcounters", "get_opcounters()\n--\n\n");
NB_DOC(kNextTimestampDoc, "next_timestamp", "next_timestamp()\n--\n\n");
NB_DOC(kRsDispatchDoc, "rs_dispatch",
       "rs_dispatch(ctx, handlers, command_doc, doc_sequences, make_error_fn, error_response_fn, "
       "exception_types, audit_mod)\n--\n\n"
       "Route a command document to the appropriate handler, with full\n"
       "timing, opcounter and exception-mapping infrastructure.\n"
       "\n"
       "`handlers` is the Python `_HANDLERS` dict mapping command names to callables.\n"
       "`error_response_fn` and `make_error_fn` are the wire error helpers.\n"
       "\n"
       "**Warning:** `command_doc` is mutated in-place (e.g. `$db` injected if\n"
       "absent).  Callers must not assume the dict is unchanged after return.");
NB_DOC(kNativeHandlerNamesDoc, "native_handler_names",
       "native_handler_names()\n--\n\n"
       "Return the set of command names handled by the native command handlers.\n"
       "\n"
       "Lets callers check that the native registry and the Python handler table agree\n"
       "without parsing source text.");

PyMethodDef g_functions[] = {
    NB_FASTCALL(kDecodeHeaderDoc, not_available),
    NB_FASTCALL(kDecodeMsgDoc, not_available),
    NB_FASTCALL(kEncodeMsgDoc, not_available),
    NB_FASTCALL(kDecodeQueryDoc, not_available),
    NB_FASTCALL(kEncodeReplyDoc, not_available),
    NB_FASTCALL(kDecodeCompressedDoc, not_available),
    NB_FASTCALL(kEncodeCompressedDoc, not_available),
    NB_NOARGS(kAvailableCompressorsDoc, not_available),
    NB_FASTCALL(kErrorResponseDoc, not_available),
    NB_FASTCALL(kMakeErrorDoc, not_available),
    NB_FASTCALL(kCommitActiveTransactionDoc, not_available),
    NB_FASTCALL(kAbortActiveTransactionDoc, not_available),
    NB_FASTCALL(kValidateNamespaceDoc, not_available),
    NB_FASTCALL(kIncCounterDoc, not_available),
    NB_NOARGS(kGetOpcountersDoc, not_available),
    NB_NOARGS(kNextTimestampDoc, not_available),
    NB_FASTCALL(kRsDispatchDoc, not_available),
    NB_NOARGS(kNativeHandlerNamesDoc, not_available),
};

const ClassEntry g_classes[] = {
    {"MsgHeader", msg_header_type},
    {"CursorRegistry", cursor_registry_type},
    {"SessionRegistry", session_registry_type},
    {"OpEntry", op_entry_type},
    {"OperationTracker", operation_tracker_type},
    {"TopStats", top_stats_type},
    {"Profiler", profiler_type},
    {"SessionTransaction", session_transaction_type},
    {"LastWriteResult", last_write_result_type},
    {"ParameterStore", parameter_store_type},
    {"ConnectionCounter", connection_counter_type},
    {"FreeMonitoringState", free_monitoring_state_type},
    {"ConnectionContext", connection_context_type},
    {"NativeWireServer", native_wire_server_type},
};

}  // namespace

AreaTable wire_area() { return {g_functions, g_classes}; }

}  // namespace nimbat::py
