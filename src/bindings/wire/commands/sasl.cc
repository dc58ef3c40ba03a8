// SASL authentication commands: the registry's entries for the SCRAM handlers, run over the
// connection context's login state.
#include "bindings/wire/auth/auth_commands.h"
#include "bindings/wire/commands/handlers.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {

PyObject* handle_sasl_start(PyObject* ctx, PyObject* command, PyObject*) {
  ContextAuthConnection connection(ctx);
  return sasl_start_command(connection, command);
}

PyObject* handle_sasl_continue(PyObject* ctx, PyObject* command, PyObject*) {
  ContextAuthConnection connection(ctx);
  return sasl_continue_command(connection, command);
}

}  // namespace nimbat::py
