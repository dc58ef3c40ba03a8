// The native command handlers, by the file that holds them. Every one follows the contract
// of registry.h; registry.cc maps the wire names (and their aliases) to them.
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

// handshake.cc: Handshake commands.
PyObject* handle_hello(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_ping(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_build_info(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_host_info(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_whatsmyuri(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_logout(PyObject* ctx, PyObject* command, PyObject* sequences);

// sasl.cc: SASL authentication commands.
PyObject* handle_sasl_start(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_sasl_continue(PyObject* ctx, PyObject* command, PyObject* sequences);

// crud.cc: Write commands, getLastError and dataSize.
PyObject* handle_insert(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_update(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_delete(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_get_last_error(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_data_size(PyObject* ctx, PyObject* command, PyObject* sequences);

// queries.cc: find; cursor_commands.cc: getMore and killCursors; count_and_distinct.cc: count,
// estimatedDocumentCount and distinct.
PyObject* handle_find(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_get_more(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_kill_cursors(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_count(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_estimated_document_count(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_distinct(PyObject* ctx, PyObject* command, PyObject* sequences);

// modify.cc: findAndModify and bulkWrite.
PyObject* handle_find_and_modify(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_bulk_write(PyObject* ctx, PyObject* command, PyObject* sequences);

// sessions.cc: Session and transaction commands.
PyObject* handle_start_session(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_end_sessions(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_refresh_sessions(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_kill_sessions(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_kill_all_sessions(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_abort_transaction(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_commit_transaction(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_start_transaction(PyObject* ctx, PyObject* command, PyObject* sequences);

// indexes.cc: Index commands; search_indexes.cc: search-index commands.
PyObject* handle_list_indexes(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_create_indexes(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_drop_indexes(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_re_index(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_create_search_index(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_create_search_indexes(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_list_search_indexes(PyObject* ctx, PyObject* command, PyObject* sequences);

// aggregate.cc: aggregate and mapReduce.
PyObject* handle_aggregate(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_map_reduce(PyObject* ctx, PyObject* command, PyObject* sequences);

// collections.cc: Collection and database commands; storage_stats.cc: storage statistics.
PyObject* handle_list_databases(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_list_collections(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_create(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_drop(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_drop_database(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_coll_mod(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_rename_collection(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_compact(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_coll_stats(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_db_stats(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_validate(PyObject* ctx, PyObject* command, PyObject* sequences);

// admin.cc: Server status; replication, sharding, monitoring and other administrative answers.
PyObject* handle_server_status(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_get_free_monitoring_status(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_fsync(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_getnonce(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_conn_pool_stats(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_features(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_sharding_state(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_repl_set_get_config(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_repl_set_get_status(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_set_free_monitoring(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_lock_info(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_client_sync(PyObject* ctx, PyObject* command, PyObject* sequences);

// parameters.cc: Server parameters.
PyObject* handle_get_parameter(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_set_parameter(PyObject* ctx, PyObject* command, PyObject* sequences);

// listings.cc: The log, the command line and the command list.
PyObject* handle_get_log(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_log_rotate(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_get_cmd_line_opts(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_list_commands(PyObject* ctx, PyObject* command, PyObject* sequences);

// users.cc: User and role commands.
PyObject* handle_users_info(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_roles_info(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_create_user(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_drop_user(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_update_user(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_grant_roles_to_user(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_revoke_roles_from_user(PyObject* ctx, PyObject* command, PyObject* sequences);

// diagnostics.cc: Diagnostic commands.
PyObject* handle_connection_status(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_explain(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_current_op(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_kill_op(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_top(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_profile(PyObject* ctx, PyObject* command, PyObject* sequences);
PyObject* handle_system_profile(PyObject* ctx, PyObject* command, PyObject* sequences);
// The operations currentOp lists (a new list): every one when `all`, else the connection's own.
// The $currentOp stage of an aggregate on admin lists the same.
Fallible<PyRef> current_operations(PyObject* ctx, bool all);
// The profiler's entries (a new list) for a find on <db>.system.profile: at most `limit`
// (0: no limit) of those recorded for `db`, oldest first.
Fallible<PyRef> profile_entries(PyObject* ctx, const std::string& db, int64_t limit);

}  // namespace nimbat::py

// The body of a handler whose command is not served yet: NotImplementedError
// "<command> is not available yet", which the dispatcher answers with CommandNotSupported.
#define NB_PENDING_COMMAND(handler, command)                                             \
  PyObject* handler(PyObject* /*ctx*/, PyObject* /*command*/, PyObject* /*sequences*/) { \
    return ::nimbat::py::raise_not_available(command);                                   \
  }
