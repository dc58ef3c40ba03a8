// The authorization gate. Until its rules land it lets nothing through: with authentication
// required, every command is refused with an error reply.
#include "bindings/wire/auth_gate.h"

namespace nimbat::py {

Fallible<std::optional<std::vector<uint8_t>>> check_command_auth(PyObject*, PyObject*, int32_t,
                                                                 int64_t&) {
  raise_not_available("the authorization gate");
  return error_set();
}

}  // namespace nimbat::py
