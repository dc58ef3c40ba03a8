// Diagnostic commands.
// Handlers still to come: each answers CommandNotSupported until its body lands here.
#include "bindings/wire/commands/handlers.h"

namespace nimbat::py {

NB_PENDING_COMMAND(handle_connection_status, "connectionStatus")
NB_PENDING_COMMAND(handle_explain, "explain")
NB_PENDING_COMMAND(handle_current_op, "currentOp")
NB_PENDING_COMMAND(handle_kill_op, "killOp")
NB_PENDING_COMMAND(handle_top, "top")
NB_PENDING_COMMAND(handle_profile, "profile")
NB_PENDING_COMMAND(handle_system_profile, "system.profile")

}  // namespace nimbat::py
