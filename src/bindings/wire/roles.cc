#include "bindings/wire/roles.h"

#include <algorithm>
#include <array>

namespace nimbat::wire {
namespace {

constexpr std::array<std::string_view, 12> ALWAYS_ALLOWED = {
    "ping",      "hello",     "logout",    "ismaster",   "isMaster",     "getnonce",
    "saslStart", "buildInfo", "buildinfo", "whatsmyuri", "saslContinue", "connectionStatus"};

// The commands that act on the whole server rather than on one database: its parameters, logs,
// statistics, operations and sessions, its topology, and the list of every database. They are the
// commands listCommands marks adminOnly, and only root on "admin" (or "*") runs them, whatever
// database they are sent to: a role on one database never reaches them.
constexpr std::array<std::string_view, 19> SERVER_WIDE_COMMANDS = {"top",
                                                                   "fsync",
                                                                   "killOp",
                                                                   "hostInfo",
                                                                   "logRotate",
                                                                   "currentOp",
                                                                   "serverStatus",
                                                                   "getParameter",
                                                                   "setParameter",
                                                                   "listDatabases",
                                                                   "shardingState",
                                                                   "connPoolStats",
                                                                   "getCmdLineOpts",
                                                                   "replSetGetStatus",
                                                                   "replSetGetConfig",
                                                                   "getLog",
                                                                   "setFreeMonitoring",
                                                                   "killSessions",
                                                                   "killAllSessions"};

constexpr std::array<std::string_view, 23> READ_COMMANDS = {
    "find",        "count",           "distinct",    "aggregate", "getMore",
    "killCursors", "listCollections", "listIndexes", "collStats", "dbStats",
    "ping",        "hello",           "ismaster",    "isMaster",  "connectionStatus",
    "buildInfo",   "buildinfo",       "whatsmyuri",  "explain",   "getFreeMonitoringStatus",
    "features",    "listCommands",    "lockInfo"};

// Beyond READ_COMMANDS.
constexpr std::array<std::string_view, 10> WRITE_ONLY = {
    "insert",      "update",        "delete", "findAndModify", "createIndexes",
    "dropIndexes", "deleteIndexes", "create", "drop",          "bulkWrite"};

// Beyond READ_COMMANDS.
constexpr std::array<std::string_view, 11> ADMIN_ONLY = {
    "createIndexes", "dropIndexes", "deleteIndexes", "create",           "drop",        "collMod",
    "compact",       "validate",    "reIndex",       "renameCollection", "dropDatabase"};

constexpr std::array<std::string_view, 7> USER_ADMIN_COMMANDS = {
    "createUser",          "dropUser", "updateUser", "usersInfo", "grantRolesToUser",
    "revokeRolesFromUser", "rolesInfo"};

// Commands that act only on the caller's own logical session and its transaction: any logged-in
// user may run them, whatever its roles, since every statement of the transaction is still
// authorized on its own. Without them a user could open a transaction and never end it, and the
// server's one transaction gate would hold everyone else back until its lifetime ran out.
// killSessions and killAllSessions reach other users' sessions and keep their rights.
constexpr std::array<std::string_view, 6> OWN_SESSION_COMMANDS = {
    "startSession",     "refreshSessions",   "endSessions",
    "startTransaction", "commitTransaction", "abortTransaction"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool read_right(std::string_view c) { return contains(READ_COMMANDS, c); }
bool write_right(std::string_view c) { return read_right(c) || contains(WRITE_ONLY, c); }
bool admin_right(std::string_view c) { return read_right(c) || contains(ADMIN_ONLY, c); }
bool user_admin_right(std::string_view c) { return contains(USER_ADMIN_COMMANDS, c); }

bool db_matches(const RoleGrant& grant, std::string_view db) {
  return grant.db == db || grant.db == "*";
}

bool is_root_everywhere(const RoleGrant& grant) {
  return grant.role == "root" && grant.db == "admin";
}

}  // namespace

bool always_allowed(std::string_view command) { return contains(ALWAYS_ALLOWED, command); }

bool server_wide(std::string_view command) { return contains(SERVER_WIDE_COMMANDS, command); }

bool may_run_server_wide(std::span<const RoleGrant> grants) {
  return std::any_of(grants.begin(), grants.end(), [](const RoleGrant& grant) {
    return grant.role == "root" && (grant.db == SERVER_DB || grant.db == "*");
  });
}

bool role_grants(std::string_view role, std::string_view command) {
  if (role == "root") return true;
  if (role == "read") return read_right(command);
  if (role == "readWrite") return write_right(command);
  if (role == "dbAdmin") return admin_right(command);
  if (role == "userAdmin") return user_admin_right(command);
  if (role == "dbOwner") {
    return write_right(command) || admin_right(command) || user_admin_right(command);
  }
  return false;
}

bool grants_allow(std::span<const RoleGrant> grants, std::string_view command,
                  std::string_view db) {
  for (const RoleGrant& grant : grants) {
    if (is_root_everywhere(grant)) return true;
    if (db_matches(grant, db) && role_grants(grant.role, command)) return true;
  }
  return false;
}

std::optional<std::string> authorize_command(std::string_view command,
                                             std::span<const DatabaseUse> uses,
                                             const std::optional<std::vector<RoleGrant>>& grants) {
  if (always_allowed(command)) return std::nullopt;
  if (!grants) return std::string("command requires authentication");
  if (contains(OWN_SESSION_COMMANDS, command)) return std::nullopt;
  for (const DatabaseUse& use : uses) {
    if (!grants_allow(*grants, use.right, use.db)) {
      return "not authorized on " + use.db + " to execute command " + std::string(command);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_role_assignment(std::span<const RoleGrant> caller,
                                                 std::string_view command, std::string_view user_db,
                                                 std::string_view role, std::string_view role_db) {
  bool allowed;
  if (role == "root") {
    allowed = std::any_of(caller.begin(), caller.end(), [&](const RoleGrant& grant) {
      return grant.role == "root" && (is_root_everywhere(grant) || db_matches(grant, role_db));
    });
  } else if (role_db != user_db) {
    allowed = grants_allow(caller, command, role_db);
  } else {
    allowed = true;
  }
  if (allowed) return std::nullopt;
  return "not authorized to grant role " + std::string(role) + " on database " +
         std::string(role_db);
}

}  // namespace nimbat::wire
