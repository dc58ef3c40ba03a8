// The command registry: 88 wire command names for 81 native handlers (seven names are aliases
// that share the handler of another name). Built once, on the first lookup or listing, and only
// read afterwards. Its hash takes keys drawn at random once per process, so the iteration order
// that native_handler_names() shows differs from run to run.
#include "bindings/wire/commands/registry.h"

#include <array>
#include <iterator>
#include <mutex>
#include <random>
#include <string_view>
#include <unordered_map>

#include "bindings/values/siphash13.h"
#include "bindings/wire/commands/handlers.h"

namespace nimbat::py {
namespace {

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;
};

// Grouped by the file that holds the handlers; an alias follows the name whose handler it shares.
constexpr CommandEntry kCommands[] = {
    {"hello", handle_hello},
    {"ismaster", handle_hello},
    {"isMaster", handle_hello},
    {"ping", handle_ping},
    {"buildInfo", handle_build_info},
    {"buildinfo", handle_build_info},
    {"hostInfo", handle_host_info},
    {"whatsmyuri", handle_whatsmyuri},
    {"logout", handle_logout},
    {"saslStart", handle_sasl_start},
    {"saslContinue", handle_sasl_continue},
    {"insert", handle_insert},
    {"update", handle_update},
    {"delete", handle_delete},
    {"find", handle_find},
    {"count", handle_count},
    {"distinct", handle_distinct},
    {"getMore", handle_get_more},
    {"killCursors", handle_kill_cursors},
    {"estimatedDocumentCount", handle_estimated_document_count},
    {"findAndModify", handle_find_and_modify},
    {"findandmodify", handle_find_and_modify},
    {"bulkWrite", handle_bulk_write},
    {"getLastError", handle_get_last_error},
    {"getlasterror", handle_get_last_error},
    {"dataSize", handle_data_size},
    {"startSession", handle_start_session},
    {"endSessions", handle_end_sessions},
    {"refreshSessions", handle_refresh_sessions},
    {"killSessions", handle_kill_sessions},
    {"killAllSessions", handle_kill_all_sessions},
    {"abortTransaction", handle_abort_transaction},
    {"commitTransaction", handle_commit_transaction},
    {"startTransaction", handle_start_transaction},
    {"listIndexes", handle_list_indexes},
    {"createIndexes", handle_create_indexes},
    {"dropIndexes", handle_drop_indexes},
    {"reIndex", handle_re_index},
    {"createSearchIndex", handle_create_search_index},
    {"createSearchIndexes", handle_create_search_indexes},
    {"listSearchIndexes", handle_list_search_indexes},
    {"aggregate", handle_aggregate},
    {"mapReduce", handle_map_reduce},
    {"mapreduce", handle_map_reduce},
    {"listDatabases", handle_list_databases},
    {"listCollections", handle_list_collections},
    {"create", handle_create},
    {"drop", handle_drop},
    {"dropDatabase", handle_drop_database},
    {"collMod", handle_coll_mod},
    {"renameCollection", handle_rename_collection},
    {"compact", handle_compact},
    {"collStats", handle_coll_stats},
    {"dbStats", handle_db_stats},
    {"validate", handle_validate},
    {"serverStatus", handle_server_status},
    {"getLog", handle_get_log},
    {"getCmdLineOpts", handle_get_cmd_line_opts},
    {"getParameter", handle_get_parameter},
    {"setParameter", handle_set_parameter},
    {"logRotate", handle_log_rotate},
    {"listCommands", handle_list_commands},
    {"getFreeMonitoringStatus", handle_get_free_monitoring_status},
    {"fsync", handle_fsync},
    {"getnonce", handle_getnonce},
    {"connPoolStats", handle_conn_pool_stats},
    {"features", handle_features},
    {"shardingState", handle_sharding_state},
    {"replSetGetConfig", handle_repl_set_get_config},
    {"replSetGetStatus", handle_repl_set_get_status},
    {"setFreeMonitoring", handle_set_free_monitoring},
    {"lockInfo", handle_lock_info},
    {"client.sync", handle_client_sync},
    {"usersInfo", handle_users_info},
    {"rolesInfo", handle_roles_info},
    {"createUser", handle_create_user},
    {"dropUser", handle_drop_user},
    {"updateUser", handle_update_user},
    {"grantRolesToUser", handle_grant_roles_to_user},
    {"revokeRolesFromUser", handle_revoke_roles_from_user},
    {"connectionStatus", handle_connection_status},
    {"explain", handle_explain},
    {"currentOp", handle_current_op},
    {"killOp", handle_kill_op},
    {"top", handle_top},
    {"profile", handle_profile},
    {"setProfilingLevel", handle_profile},
    {"system.profile", handle_system_profile},
};

class SeededHash {
 public:
  SeededHash() {
    std::random_device random;
    k0_ = (static_cast<uint64_t>(random()) << 32) | random();
    k1_ = (static_cast<uint64_t>(random()) << 32) | random();
  }
  size_t operator()(std::string_view name) const {
    return siphash13(k0_, k1_, reinterpret_cast<const uint8_t*>(name.data()), name.size());
  }

 private:
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
};

using CommandRegistry = std::unordered_map<std::string_view, CommandHandler, SeededHash>;

const CommandRegistry& command_registry() {
  static const CommandRegistry registry = [] {
    CommandRegistry map;
    for (const CommandEntry& entry : kCommands) map.emplace(entry.name, entry.handler);
    return map;
  }();
  return registry;
}

constexpr auto kCommandNames = [] {
  std::array<std::string_view, std::size(kCommands)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> native_command_names() { return kCommandNames; }

CommandHandler find_command_handler(std::string_view name) {
  const CommandRegistry& registry = command_registry();
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second;
}

PyObject* native_handler_names_body(PyObject*, Args&) {
  const CommandRegistry& registry = command_registry();
  PyRef list = NB_TRY_PY(checked(PyList_New(static_cast<Py_ssize_t>(registry.size()))));
  Py_ssize_t i = 0;
  for (const auto& [name, handler] : registry) {
    PyObject* text = new_str(name);
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, text);
  }
  return list.release();
}

}  // namespace nimbat::py
