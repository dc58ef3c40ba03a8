// SASL authentication commands.
// Handlers still to come: each answers CommandNotSupported until its body lands here.
#include "bindings/wire/commands/handlers.h"

namespace nimbat::py {

NB_PENDING_COMMAND(handle_sasl_start, "saslStart")
NB_PENDING_COMMAND(handle_sasl_continue, "saslContinue")

}  // namespace nimbat::py
