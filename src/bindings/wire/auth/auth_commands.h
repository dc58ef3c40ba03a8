// The command handlers of authentication and user administration, written against the
// connection's AuthConnection (auth_connection.h): saslStart and saslContinue (the server side of
// SCRAM-SHA-256), createUser, updateUser, dropUser, usersInfo, grantRolesToUser,
// revokeRolesFromUser and rolesInfo.
//
// Each takes the command document (a dict) and returns the reply dict (a new reference) or nullptr
// with a Python exception set; refusals that clients expect as coded errors come back as error
// reply dicts. The registry's handlers (connection context, command, document sequences) call
// these with the context's AuthConnection; none of them reads the document sequences.
#pragma once

#include "bindings/kit/kit.h"

namespace nimbat::py {

class AuthConnection;

PyObject* sasl_start_command(AuthConnection& connection, PyObject* command);
PyObject* sasl_continue_command(AuthConnection& connection, PyObject* command);

PyObject* create_user_command(AuthConnection& connection, PyObject* command);
PyObject* update_user_command(AuthConnection& connection, PyObject* command);
PyObject* drop_user_command(AuthConnection& connection, PyObject* command);
PyObject* users_info_command(AuthConnection& connection, PyObject* command);
PyObject* grant_roles_to_user_command(AuthConnection& connection, PyObject* command);
PyObject* revoke_roles_from_user_command(AuthConnection& connection, PyObject* command);
// Needs nothing of the connection.
PyObject* roles_info_command(PyObject* command);

// Before each command of a connection logged in by saslContinue: the user's roles as the user
// store holds them now, or no login at all when the user is gone (or was made again under the
// same name). Roles that cannot be read give none.
FallibleVoid refresh_login(AuthConnection& connection);

}  // namespace nimbat::py
