// Session and transaction commands.
// Handlers still to come: each answers CommandNotSupported until its body lands here.
#include "bindings/wire/commands/handlers.h"

namespace nimbat::py {

NB_PENDING_COMMAND(handle_start_session, "startSession")
NB_PENDING_COMMAND(handle_end_sessions, "endSessions")
NB_PENDING_COMMAND(handle_refresh_sessions, "refreshSessions")
NB_PENDING_COMMAND(handle_kill_sessions, "killSessions")
NB_PENDING_COMMAND(handle_kill_all_sessions, "killAllSessions")
NB_PENDING_COMMAND(handle_abort_transaction, "abortTransaction")
NB_PENDING_COMMAND(handle_commit_transaction, "commitTransaction")
NB_PENDING_COMMAND(handle_start_transaction, "startTransaction")

}  // namespace nimbat::py
