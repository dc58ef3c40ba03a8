// Who may run what: the built-in roles, the rights each grants on its database, and the gate's
// decision for one command. Nothing here touches Python: the caller reads the databases a command
// touches out of the request (auth_gate.h), finds the command's entry in the command table
// (command_spec.h), and passes the logged-in user's grants.
//
//   role        grants on its database
//   read        READ
//   readWrite   READ, WRITE, WRITE_OR_DB_ADMIN
//   dbAdmin     READ, DB_ADMIN, WRITE_OR_DB_ADMIN
//   dbOwner     readWrite + dbAdmin + userAdmin
//   userAdmin   USER_ADMIN
//   root        every right
// The server-wide commands (right SERVER: parameters, logs, statistics, operations, sessions of
// every user, topology, the full list of databases) are checked against "admin" whatever database
// they are sent to, so only root on "admin" (or "*") runs them. Once logged in, any user may run
// the commands of its own logical session (OWN_SESSION: start, refresh and end it; start, commit
// and abort its transaction).
// A grant's database matches a command's database when it is equal or "*"; the grant
// ("root", "admin") allows every command on every database.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/wire/base/command_spec.h"

namespace nimbat::wire {

// One role granted to a logged-in connection.
struct RoleGrant {
  std::string role;
  std::string db;
  bool operator==(const RoleGrant&) const = default;
};

// One database a command touches, with the right it needs there: the command's own, or WRITE for
// a write into another collection (the target of $out or $merge).
struct DatabaseUse {
  std::string db;
  CommandRight right;
  bool operator==(const DatabaseUse&) const = default;
};

// The database a server-wide command is checked against.
constexpr std::string_view SERVER_DB = "admin";

// Whether the grants reach the server-wide commands: root on "admin" or on "*".
bool may_run_server_wide(std::span<const RoleGrant> grants);
// Whether `role` on its own database grants `right` there (root grants every right).
bool role_grants(std::string_view role, CommandRight right);
// Whether some grant allows `right` on `db`.
bool grants_allow(std::span<const RoleGrant> grants, CommandRight right, std::string_view db);

// The gate's decision on the command `command`, whose table entry is `spec` (nullptr for a command
// the table does not know: it is open to root only). `grants` is nullopt before login. Returns
// nullopt when the command may run, else the refusal text (code 13, "Unauthorized"): "command
// requires authentication", or "not authorized on {db} to execute command {command}" for the first
// use no grant allows.
std::optional<std::string> authorize_command(std::string_view command, const CommandSpec* spec,
                                             std::span<const DatabaseUse> uses,
                                             const std::optional<std::vector<RoleGrant>>& grants);

// Whether a caller holding `caller` may give a user of `user_db` the role `role` on `role_db`:
// root only from a root grant covering `role_db`; a role on another database (or "*") only from a
// grant of USER_ADMIN there. Roles on the user's own database need nothing beyond the gate's check
// of the command itself. nullopt when allowed, else the refusal text.
std::optional<std::string> check_role_assignment(std::span<const RoleGrant> caller,
                                                 std::string_view user_db, std::string_view role,
                                                 std::string_view role_db);

}  // namespace nimbat::wire
