// The command table: 88 wire command names for 81 native handlers (seven names are aliases
// that share the handler of another name), each with every policy the server applies by name. Built
// once, on the first lookup or listing, and only read afterwards. Its hash takes keys drawn at
// random once per process, so the iteration order that native_handler_names() shows differs from
// run to run.
#include "bindings/wire/commands/registry.h"

#include <iterator>
#include <mutex>
#include <random>
#include <string_view>
#include <unordered_map>

#include "bindings/values/siphash13.h"
#include "bindings/wire/commands/handlers.h"

namespace nimbat::py {
namespace {

using R = wire::CommandRight;
using N = wire::CommandNamespaces;
using C = wire::CommandCount;
using enum wire::CommandFlag;

// Grouped by the file that holds the handlers; an alias follows the name whose handler it shares.
// An alias keeps policies of its own: the role tables have always named only some aliases.
constexpr wire::CommandSpec kCommands[] = {
    {"hello", handle_hello, R::READ, N::OWN_DB, C::COMMAND,
     OPEN | IN_ANY_TRANSACTION | WITHOUT_SESSION},
    {"ismaster", handle_hello, R::READ, N::OWN_DB, C::COMMAND,
     OPEN | IN_ANY_TRANSACTION | WITHOUT_SESSION},
    {"isMaster", handle_hello, R::READ, N::OWN_DB, C::COMMAND,
     OPEN | IN_ANY_TRANSACTION | WITHOUT_SESSION},
    {"ping", handle_ping, R::READ, N::OWN_DB, C::COMMAND,
     OPEN | IN_ANY_TRANSACTION | WITHOUT_SESSION},
    {"buildInfo", handle_build_info, R::READ, N::OWN_DB, C::COMMAND, OPEN | IN_ANY_TRANSACTION},
    {"buildinfo", handle_build_info, R::READ, N::OWN_DB, C::COMMAND, OPEN | IN_ANY_TRANSACTION},
    {"hostInfo", handle_host_info, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"whatsmyuri", handle_whatsmyuri, R::READ, N::OWN_DB, C::COMMAND, OPEN | IN_ANY_TRANSACTION},
    {"logout", handle_logout, R::ROOT, N::OWN_DB, C::COMMAND,
     OPEN | IN_ANY_TRANSACTION | WITHOUT_SESSION},
    {"saslStart", handle_sasl_start, R::ROOT, N::OWN_DB, C::COMMAND, OPEN | IN_ANY_TRANSACTION},
    {"saslContinue", handle_sasl_continue, R::ROOT, N::OWN_DB, C::COMMAND,
     OPEN | IN_ANY_TRANSACTION},
    {"insert", handle_insert, R::WRITE, N::OWN_DB, C::INSERT, RETRYABLE},
    {"update", handle_update, R::WRITE, N::OWN_DB, C::UPDATE, RETRYABLE},
    {"delete", handle_delete, R::WRITE, N::OWN_DB, C::REMOVE, RETRYABLE},
    {"find", handle_find, R::READ, N::OWN_DB, C::QUERY, READS_ONLY},
    {"count", handle_count, R::READ, N::OWN_DB, C::QUERY, READS_ONLY},
    {"distinct", handle_distinct, R::READ, N::OWN_DB, C::QUERY, READS_ONLY},
    {"getMore", handle_get_more, R::READ, N::CURSORS, C::GET_MORE, MAX_TIME_IS_AWAIT | READS_ONLY},
    {"killCursors", handle_kill_cursors, R::READ, N::CURSORS, C::COMMAND, IN_ANY_TRANSACTION},
    {"estimatedDocumentCount", handle_estimated_document_count, R::ROOT, N::OWN_DB, C::COMMAND,
     NO_FLAGS},
    {"findAndModify", handle_find_and_modify, R::WRITE, N::OWN_DB, C::COMMAND, RETRYABLE},
    {"findandmodify", handle_find_and_modify, R::ROOT, N::OWN_DB, C::COMMAND, RETRYABLE},
    {"bulkWrite", handle_bulk_write, R::WRITE, N::BULK_WRITE, C::COMMAND, RETRYABLE},
    {"getLastError", handle_get_last_error, R::ROOT, N::OWN_DB, C::COMMAND, IN_ANY_TRANSACTION},
    {"getlasterror", handle_get_last_error, R::ROOT, N::OWN_DB, C::COMMAND, IN_ANY_TRANSACTION},
    {"dataSize", handle_data_size, R::ROOT, N::DATA_SIZE, C::COMMAND, NO_FLAGS},
    {"startSession", handle_start_session, R::ROOT, N::OWN_DB, C::COMMAND,
     OWN_SESSION | IN_ANY_TRANSACTION},
    {"endSessions", handle_end_sessions, R::ROOT, N::OWN_DB, C::COMMAND,
     OWN_SESSION | IN_ANY_TRANSACTION | WITHOUT_SESSION},
    {"refreshSessions", handle_refresh_sessions, R::ROOT, N::OWN_DB, C::COMMAND,
     OWN_SESSION | IN_ANY_TRANSACTION},
    {"killSessions", handle_kill_sessions, R::SERVER, N::SERVER, C::COMMAND,
     IN_ANY_TRANSACTION | WITHOUT_SESSION},
    {"killAllSessions", handle_kill_all_sessions, R::SERVER, N::SERVER, C::COMMAND,
     IN_ANY_TRANSACTION | WITHOUT_SESSION},
    {"abortTransaction", handle_abort_transaction, R::ROOT, N::OWN_DB, C::COMMAND,
     OWN_SESSION | IN_ANY_TRANSACTION},
    {"commitTransaction", handle_commit_transaction, R::ROOT, N::OWN_DB, C::COMMAND,
     OWN_SESSION | IN_ANY_TRANSACTION},
    {"startTransaction", handle_start_transaction, R::ROOT, N::OWN_DB, C::COMMAND, OWN_SESSION},
    {"listIndexes", handle_list_indexes, R::READ, N::OWN_DB, C::COMMAND, READS_ONLY},
    {"createIndexes", handle_create_indexes, R::WRITE_OR_DB_ADMIN, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"dropIndexes", handle_drop_indexes, R::WRITE_OR_DB_ADMIN, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"reIndex", handle_re_index, R::DB_ADMIN, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"createSearchIndex", handle_create_search_index, R::ROOT, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"createSearchIndexes", handle_create_search_indexes, R::ROOT, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"listSearchIndexes", handle_list_search_indexes, R::ROOT, N::OWN_DB, C::COMMAND, READS_ONLY},
    {"aggregate", handle_aggregate, R::READ, N::AGGREGATE, C::QUERY, READS_ONLY},
    {"mapReduce", handle_map_reduce, R::ROOT, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"mapreduce", handle_map_reduce, R::ROOT, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"listDatabases", handle_list_databases, R::SERVER, N::DATABASE_LIST, C::COMMAND, READS_ONLY},
    {"listCollections", handle_list_collections, R::READ, N::OWN_DB, C::COMMAND, READS_ONLY},
    {"create", handle_create, R::WRITE_OR_DB_ADMIN, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"drop", handle_drop, R::WRITE_OR_DB_ADMIN, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"dropDatabase", handle_drop_database, R::DB_ADMIN, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"collMod", handle_coll_mod, R::DB_ADMIN, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"renameCollection", handle_rename_collection, R::DB_ADMIN, N::RENAME, C::COMMAND, NO_FLAGS},
    {"compact", handle_compact, R::DB_ADMIN, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"collStats", handle_coll_stats, R::READ, N::OWN_DB, C::COMMAND, READS_ONLY},
    {"dbStats", handle_db_stats, R::READ, N::OWN_DB, C::COMMAND, READS_ONLY},
    {"validate", handle_validate, R::DB_ADMIN, N::OWN_DB, C::COMMAND, NO_FLAGS},
    {"serverStatus", handle_server_status, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"getLog", handle_get_log, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"getCmdLineOpts", handle_get_cmd_line_opts, R::SERVER, N::SERVER, C::COMMAND,
     IN_ANY_TRANSACTION},
    {"getParameter", handle_get_parameter, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"setParameter", handle_set_parameter, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"logRotate", handle_log_rotate, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"listCommands", handle_list_commands, R::READ, N::OWN_DB, C::COMMAND, IN_ANY_TRANSACTION},
    {"getFreeMonitoringStatus", handle_get_free_monitoring_status, R::READ, N::OWN_DB, C::COMMAND,
     IN_ANY_TRANSACTION},
    {"fsync", handle_fsync, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"getnonce", handle_getnonce, R::ROOT, N::OWN_DB, C::COMMAND, OPEN | IN_ANY_TRANSACTION},
    {"connPoolStats", handle_conn_pool_stats, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"features", handle_features, R::READ, N::OWN_DB, C::COMMAND, IN_ANY_TRANSACTION},
    {"shardingState", handle_sharding_state, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"replSetGetConfig", handle_repl_set_get_config, R::SERVER, N::SERVER, C::COMMAND,
     IN_ANY_TRANSACTION},
    {"replSetGetStatus", handle_repl_set_get_status, R::SERVER, N::SERVER, C::COMMAND,
     IN_ANY_TRANSACTION},
    {"setFreeMonitoring", handle_set_free_monitoring, R::SERVER, N::SERVER, C::COMMAND,
     IN_ANY_TRANSACTION},
    {"lockInfo", handle_lock_info, R::READ, N::OWN_DB, C::COMMAND, IN_ANY_TRANSACTION},
    {"client.sync", handle_client_sync, R::ROOT, N::OWN_DB, C::COMMAND, IN_ANY_TRANSACTION},
    {"usersInfo", handle_users_info, R::USER_ADMIN, N::USERS_INFO, C::COMMAND, IN_ANY_TRANSACTION},
    {"rolesInfo", handle_roles_info, R::USER_ADMIN, N::OWN_DB, C::COMMAND, IN_ANY_TRANSACTION},
    {"createUser", handle_create_user, R::USER_ADMIN, N::OWN_DB, C::COMMAND,
     IN_ANY_TRANSACTION | HIDES_PASSWORD},
    {"dropUser", handle_drop_user, R::USER_ADMIN, N::OWN_DB, C::COMMAND, IN_ANY_TRANSACTION},
    {"updateUser", handle_update_user, R::USER_ADMIN, N::OWN_DB, C::COMMAND,
     IN_ANY_TRANSACTION | HIDES_PASSWORD},
    {"grantRolesToUser", handle_grant_roles_to_user, R::USER_ADMIN, N::OWN_DB, C::COMMAND,
     IN_ANY_TRANSACTION},
    {"revokeRolesFromUser", handle_revoke_roles_from_user, R::USER_ADMIN, N::OWN_DB, C::COMMAND,
     IN_ANY_TRANSACTION},
    {"connectionStatus", handle_connection_status, R::READ, N::OWN_DB, C::COMMAND,
     OPEN | IN_ANY_TRANSACTION | WITHOUT_SESSION},
    {"explain", handle_explain, R::READ, N::OWN_DB, C::COMMAND, READS_ONLY},
    {"currentOp", handle_current_op, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"killOp", handle_kill_op, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"top", handle_top, R::SERVER, N::SERVER, C::COMMAND, IN_ANY_TRANSACTION},
    {"profile", handle_profile, R::ROOT, N::OWN_DB, C::COMMAND, IN_ANY_TRANSACTION},
    {"setProfilingLevel", handle_profile, R::ROOT, N::OWN_DB, C::COMMAND, IN_ANY_TRANSACTION},
    {"system.profile", handle_system_profile, R::ROOT, N::OWN_DB, C::COMMAND, IN_ANY_TRANSACTION},
};

// Hash functor for the registry's map. A default-constructed one draws its own two keys, while a
// copy carries the keys it was copied from, so the copy the map stores hashes a name the same way
// on insertion and on lookup. Two default-constructed objects would almost surely disagree, so a
// hash value means something only within the one map it came from.
class SeededHash {
 public:
  // Seeding sits in the default constructor, so declaring the map without arguments is enough to
  // key it. The keys must not be drawn again later: a map whose hasher changed would look for its
  // stored names in the wrong buckets.
  SeededHash() {
    std::random_device random;
    // One draw is an unsigned int, 32 bits on the usual platforms, so two are joined into a 64-bit
    // key: draws of 1 and 2 give 0x0000000100000002. The cast has to come before the shift,
    // because shifting a 32-bit value by 32 is undefined.
    k0_ = (static_cast<uint64_t>(random()) << 32) | random();
    k1_ = (static_cast<uint64_t>(random()) << 32) | random();
  }
  // The result depends only on the two keys and the bytes of the name, so names that compare equal
  // hash equal, as unordered_map requires. Letter case counts: "isMaster" and "ismaster" are
  // different byte strings and are found as separate entries.
  size_t operator()(std::string_view name) const {
    // The length is passed along because a string_view need not end in a NUL byte; the hash must
    // not read past name.size().
    return siphash13(k0_, k1_, reinterpret_cast<const uint8_t*>(name.data()), name.size());
  }

 private:
  // Both keys are overwritten by the constructor body and stay fixed from then on.
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
};

using CommandRegistry = std::unordered_map<std::string_view, const wire::CommandSpec*, SeededHash>;

// Gives the one map from name to entry, building it on the first call. The language makes the
// initialization of a function-local static run once even when several threads arrive together;
// the others wait until it is complete. If building throws, the static stays uninitialized and the
// next call tries again.
const CommandRegistry& command_registry() {
  static const CommandRegistry registry = [] {
    CommandRegistry map;
    // The loop variable has to be a reference: the map keeps &entry, which must point into
    // kCommands and not at a copy that dies with each turn. The keys are views of the names as
    // well, so the map owns no text and relies on the table's static storage. emplace keeps the
    // first of two equal names, so a name repeated in kCommands would leave its later entry
    // unreachable by lookup, though command_table() would still list it.
    for (const wire::CommandSpec& entry : kCommands) map.emplace(entry.name, &entry);
    return map;
  }();
  return registry;
}

}  // namespace

// Views the array itself, so it neither builds the map nor depends on its order. An alias appears
// as an entry of its own, with its own policies.
std::span<const wire::CommandSpec> command_table() { return kCommands; }

// The pointer returned is into kCommands: it stays valid for the life of the process and the
// caller must not free it. An alias gives its own entry, not that of the name it follows:
// "findAndModify" yields R::WRITE and "findandmodify" yields R::ROOT, though both entries hold the
// same handler.
const wire::CommandSpec* find_command(std::string_view name) {
  const CommandRegistry& registry = command_registry();
  // A lookup with find leaves the map as it was when the name is unknown, so arbitrary names
  // cannot make it grow; "FIND", for example, matches no entry and gives nullptr.
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second;
}

// Fills a list made at its final length, one slot for each name in the map, and hands it to the
// caller as a new reference. Neither argument is used.
PyObject* native_handler_names_body(PyObject*, Args&) {
  const CommandRegistry& registry = command_registry();
  // PyList_New with a length leaves the slots NULL, so the list must not reach Python code until
  // the loop has filled them. The map no longer changes once built, so its size matches the number
  // of turns.
  PyRef list = NB_TRY_PY(checked(PyList_New(static_cast<Py_ssize_t>(registry.size()))));
  Py_ssize_t i = 0;
  // The order follows the buckets, and so the random keys; repeated calls within one process give
  // the same order.
  for (const auto& [name, spec] : registry) {
    PyObject* text = new_str(name);
    // Leaving here lets the PyRef drop the partly filled list; Python's list deallocation accepts
    // the slots that are still NULL.
    if (text == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to text, so no release follows. It checks no bounds
    // and does not release an old item, which is fine only for a fresh list with i below its
    // length.
    PyList_SET_ITEM(list.get(), i++, text);
  }
  // Gives up the PyRef's ownership, so its destructor does not drop the reference being returned.
  return list.release();
}

}  // namespace nimbat::py
