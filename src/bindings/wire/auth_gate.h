// The authorization gate that stands in front of every command when the server requires
// authentication: a command runs only when the connection's login grants it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/kit/kit.h"

namespace nimbat::py {

// Decides whether `command` may run on the connection of `ctx`. Returns nullopt when it may; a
// complete encoded OP_MSG refusal (code 13 "Unauthorized", requestID taken from `reply_counter`,
// responseTo `request_id`) when it may not; or a Python error. Needs the GIL.
Fallible<std::optional<std::vector<uint8_t>>> check_command_auth(PyObject* ctx, PyObject* command,
                                                                 int32_t request_id,
                                                                 int64_t& reply_counter);

}  // namespace nimbat::py
