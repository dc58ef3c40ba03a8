// Server status; parameters, logs and the command list; replication, sharding, monitoring and other
// administrative answers. Handlers still to come: each answers CommandNotSupported until its body
// lands here.
#include "bindings/wire/commands/handlers.h"

namespace nimbat::py {

NB_PENDING_COMMAND(handle_server_status, "serverStatus")
NB_PENDING_COMMAND(handle_get_log, "getLog")
NB_PENDING_COMMAND(handle_get_cmd_line_opts, "getCmdLineOpts")
NB_PENDING_COMMAND(handle_get_parameter, "getParameter")
NB_PENDING_COMMAND(handle_set_parameter, "setParameter")
NB_PENDING_COMMAND(handle_log_rotate, "logRotate")
NB_PENDING_COMMAND(handle_list_commands, "listCommands")
NB_PENDING_COMMAND(handle_get_free_monitoring_status, "getFreeMonitoringStatus")
NB_PENDING_COMMAND(handle_fsync, "fsync")
NB_PENDING_COMMAND(handle_getnonce, "getnonce")
NB_PENDING_COMMAND(handle_conn_pool_stats, "connPoolStats")
NB_PENDING_COMMAND(handle_features, "features")
NB_PENDING_COMMAND(handle_sharding_state, "shardingState")
NB_PENDING_COMMAND(handle_repl_set_get_config, "replSetGetConfig")
NB_PENDING_COMMAND(handle_repl_set_get_status, "replSetGetStatus")
NB_PENDING_COMMAND(handle_set_free_monitoring, "setFreeMonitoring")
NB_PENDING_COMMAND(handle_lock_info, "lockInfo")
NB_PENDING_COMMAND(handle_client_sync, "client.sync")

}  // namespace nimbat::py
