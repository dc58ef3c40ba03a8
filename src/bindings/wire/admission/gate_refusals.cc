/*
 * Builds the error replies for commands the transaction gate turns away, pairing each refusal with
 * its wire error code. Gate state is neither read nor changed here; callers pass in the numbers
 * the messages quote.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "bindings/wire/admission/gate_internal.h"
#include "bindings/wire/base/error_reply.h"

namespace nimbat::py::admission {

PyObject* write_conflict() {
  return error_reply(wire::code::WRITE_CONFLICT,
                     "WriteConflict: a transaction of another session is in progress; retry "
                     "after it ends");
}

PyObject* no_such_transaction(const std::string& message) {
  return error_reply(wire::code::NO_SUCH_TRANSACTION, message);
}

// Goes through no_such_transaction, so a mismatched number carries the same code as a missing
// transaction and only the text differs, for example number 7 given while 5 is active.
PyObject* not_the_open_transaction(int64_t number, int64_t open) {
  return no_such_transaction("Given transaction number " + std::to_string(number) +
                             " does not match any in-progress transactions. The active "
                             "transaction number is " +
                             std::to_string(open));
}

PyObject* outside_the_open_transaction(std::optional<int64_t> open) {
  // The number is empty when the driver gave none, and the message then speaks of "a transaction".
  const std::string which = open ? "transaction " + std::to_string(*open) : "a transaction";
  return error_reply(wire::code::CONFLICTING_OPERATION_IN_PROGRESS,
                     "Cannot run a command outside the session's transaction while " + which +
                         " is in progress on the session; commit or abort it first, or send the "
                         "command with autocommit: false to run it in the transaction");
}

}  // namespace nimbat::py::admission
