// Who may run what: the built-in roles, the command names each grants on its database, and the
// gate's decision for one command. Plain C++: the caller reads the command's name and the
// databases it touches out of the request (auth_gate.h) and passes the logged-in user's grants.
//
//   role        grants on its database
//   read        READ_COMMANDS
//   readWrite   READ_COMMANDS + writes
//   dbAdmin     READ_COMMANDS + collection and database administration
//   dbOwner     readWrite + dbAdmin + userAdmin
//   userAdmin   the seven user and role commands only
//   root        every command name
// The server-wide commands (server_wide: parameters, logs, statistics, operations, sessions of
// every user, topology, the full list of databases) are in no role's set: they are checked
// against "admin" whatever database they are sent to, so only root on "admin" (or "*") runs them.
// Once logged in, any user may run the commands of its own logical session (start, refresh and end
// it; start, commit and abort its transaction).
// A grant's database matches a command's database when it is equal or "*"; the grant
// ("root", "admin") allows every command on every database.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbat::wire {

// One role granted to a logged-in connection.
struct RoleGrant {
  std::string role;
  std::string db;
  bool operator==(const RoleGrant&) const = default;
};

// One database a command touches, with the command name whose right it needs there. A write into
// another collection (the target of $out or $merge) needs WRITE_RIGHT.
struct DatabaseUse {
  std::string db;
  std::string right;
  bool operator==(const DatabaseUse&) const = default;
};

// The right that stands for writing documents: the roles that may insert may write.
constexpr std::string_view WRITE_RIGHT = "insert";

// The database a server-wide command is checked against.
constexpr std::string_view SERVER_DB = "admin";

// The commands that pass the gate before and after login, whatever the roles.
bool always_allowed(std::string_view command);
// Whether `command` acts on the whole server (the commands listCommands marks adminOnly).
bool server_wide(std::string_view command);
// Whether the grants reach the server-wide commands: root on "admin" or on "*".
bool may_run_server_wide(std::span<const RoleGrant> grants);
// Whether `role` on its own database grants `command` there (root grants every name).
bool role_grants(std::string_view role, std::string_view command);
// Whether some grant allows `command` on `db`.
bool grants_allow(std::span<const RoleGrant> grants, std::string_view command, std::string_view db);

// The gate's decision. `grants` is nullopt before login. Returns nullopt when the command may run,
// else the refusal text (code 13, "Unauthorized"): "command requires authentication", or
// "not authorized on {db} to execute command {command}" for the first use no grant allows.
std::optional<std::string> authorize_command(std::string_view command,
                                             std::span<const DatabaseUse> uses,
                                             const std::optional<std::vector<RoleGrant>>& grants);

// Whether a caller holding `caller` may give a user of `user_db` the role `role` on `role_db`:
// root only from a root grant covering `role_db`; a role on another database (or "*") only from a
// grant of `command` (a user-admin command) there. Roles on the user's own database need nothing
// beyond the gate's check of the command itself. nullopt when allowed, else the refusal text.
std::optional<std::string> check_role_assignment(std::span<const RoleGrant> caller,
                                                 std::string_view command, std::string_view user_db,
                                                 std::string_view role, std::string_view role_db);

}  // namespace nimbat::wire
