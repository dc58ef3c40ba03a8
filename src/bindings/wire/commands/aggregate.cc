// aggregate and mapReduce.
// Handlers still to come: each answers CommandNotSupported until its body lands here.
#include "bindings/wire/commands/handlers.h"

namespace nimbat::py {

NB_PENDING_COMMAND(handle_aggregate, "aggregate")
NB_PENDING_COMMAND(handle_map_reduce, "mapReduce")

}  // namespace nimbat::py
