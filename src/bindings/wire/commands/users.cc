// User and role commands.
// Handlers still to come: each answers CommandNotSupported until its body lands here.
#include "bindings/wire/commands/handlers.h"

namespace nimbat::py {

NB_PENDING_COMMAND(handle_users_info, "usersInfo")
NB_PENDING_COMMAND(handle_roles_info, "rolesInfo")
NB_PENDING_COMMAND(handle_create_user, "createUser")
NB_PENDING_COMMAND(handle_drop_user, "dropUser")
NB_PENDING_COMMAND(handle_update_user, "updateUser")
NB_PENDING_COMMAND(handle_grant_roles_to_user, "grantRolesToUser")
NB_PENDING_COMMAND(handle_revoke_roles_from_user, "revokeRolesFromUser")

}  // namespace nimbat::py
