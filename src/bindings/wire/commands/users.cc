// User and role commands: the registry's entries for the user-administration handlers, run over
// the connection context.
#include "bindings/wire/auth/auth_commands.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {
namespace {

// Adapts a handler written against AuthConnection to the connection context. The handler is a
// template argument, so each command gets its own instance, chosen at compile time.
template <PyObject* (*Handler)(AuthConnection&, PyObject*)>
PyObject* over_context(PyObject* ctx, PyObject* command) {
  // The wrapper lives on the stack for this one call, and the handler gets it by reference, so a
  // handler must not keep that reference after it returns.
  ContextAuthConnection connection(ctx);
  return Handler(connection, command);
}

}  // namespace

PyObject* handle_users_info(PyObject* ctx, PyObject* command, PyObject*) {
  return over_context<users_info_command>(ctx, command);
}
// The one command here that needs no connection: its answer is made from the command document
// alone, so it bypasses over_context.
PyObject* handle_roles_info(PyObject*, PyObject* command, PyObject*) {
  return roles_info_command(command);
}
PyObject* handle_create_user(PyObject* ctx, PyObject* command, PyObject*) {
  return over_context<create_user_command>(ctx, command);
}
PyObject* handle_drop_user(PyObject* ctx, PyObject* command, PyObject*) {
  return over_context<drop_user_command>(ctx, command);
}
PyObject* handle_update_user(PyObject* ctx, PyObject* command, PyObject*) {
  return over_context<update_user_command>(ctx, command);
}
PyObject* handle_grant_roles_to_user(PyObject* ctx, PyObject* command, PyObject*) {
  return over_context<grant_roles_to_user_command>(ctx, command);
}
PyObject* handle_revoke_roles_from_user(PyObject* ctx, PyObject* command, PyObject*) {
  return over_context<revoke_roles_from_user_command>(ctx, command);
}

}  // namespace nimbat::py
