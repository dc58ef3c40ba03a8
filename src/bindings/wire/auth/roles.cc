/*
 * Decides from role grants alone whether a command may run and whether a role may be handed out.
 * authorize_command passes each database use to grants_allow, which pairs a database match with
 * the right role_grants gives. Nothing is stored, so a decision is as current as the grants passed
 * in.
 */
#include "bindings/wire/auth/roles.h"

#include <algorithm>
#include <array>

namespace nimbat::wire {
namespace {

bool db_matches(const RoleGrant& grant, std::string_view db) {
  return grant.db == db || grant.db == "*";
}

// Unlike root on "*", this grant skips the database comparison altogether.
bool is_root_everywhere(const RoleGrant& grant) {
  return grant.role == "root" && grant.db == "admin";
}

}  // namespace

bool may_run_server_wide(std::span<const RoleGrant> grants) {
  return std::any_of(grants.begin(), grants.end(), [](const RoleGrant& grant) {
    return grant.role == "root" && (grant.db == SERVER_DB || grant.db == "*");
  });
}

bool role_grants(std::string_view role, CommandRight right) {
  using enum CommandRight;
  // Root on "shop" passes here for every right, but grants_allow has already limited it to uses of
  // "shop".
  if (role == "root") return true;
  const bool read = right == READ;
  // WRITE_OR_DB_ADMIN sets both write and admin, so readWrite and dbAdmin each satisfy it. SERVER
  // and ROOT set none of the four flags, which leaves them to root.
  const bool write = right == WRITE || right == WRITE_OR_DB_ADMIN;
  const bool admin = right == DB_ADMIN || right == WRITE_OR_DB_ADMIN;
  const bool user_admin = right == USER_ADMIN;
  if (role == "read") return read;
  if (role == "readWrite") return read || write;
  if (role == "dbAdmin") return read || admin;
  if (role == "userAdmin") return user_admin;
  if (role == "dbOwner") return read || write || admin || user_admin;
  return false;
}

bool grants_allow(std::span<const RoleGrant> grants, CommandRight right, std::string_view db) {
  for (const RoleGrant& grant : grants) {
    if (is_root_everywhere(grant)) return true;
    // One grant must match both database and right: read on "a" plus readWrite on "b" gives no
    // write on "a".
    if (db_matches(grant, db) && role_grants(grant.role, right)) return true;
  }
  return false;
}

std::optional<std::string> authorize_command(std::string_view command, const CommandSpec* spec,
                                             std::span<const DatabaseUse> uses,
                                             const std::optional<std::vector<RoleGrant>>& grants) {
  if (has_flag(spec, OPEN)) return std::nullopt;
  if (!grants) return std::string("command requires authentication");
  // Tested after the login check and before the uses, so a login without roles still passes.
  if (has_flag(spec, OWN_SESSION)) return std::nullopt;
  // Every use must be allowed. An empty list would pass any login, so callers supply at least one
  // use.
  for (const DatabaseUse& use : uses) {
    if (!grants_allow(*grants, use.right, use.db)) {
      return "not authorized on " + use.db + " to execute command " + std::string(command);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_role_assignment(std::span<const RoleGrant> caller,
                                                 std::string_view user_db, std::string_view role,
                                                 std::string_view role_db) {
  bool allowed;
  if (role == "root") {
    allowed = std::any_of(caller.begin(), caller.end(), [&](const RoleGrant& grant) {
      // Root on "shop" can give root on "shop", but not on "admin" or "*".
      return grant.role == "root" && (is_root_everywhere(grant) || db_matches(grant, role_db));
    });
  } else if (role_db != user_db) {
    allowed = grants_allow(caller, CommandRight::USER_ADMIN, role_db);
  } else {
    allowed = true;
  }
  if (allowed) return std::nullopt;
  return "not authorized to grant role " + std::string(role) + " on database " +
         std::string(role_db);
}

}  // namespace nimbat::wire
