#include "bindings/wire/base/running_command.h"

#include <poll.h>

#include "bindings/wire/base/operation_context.h"

namespace nimbat::py {
namespace {

const RunningCommand* running_command() {
  const OperationContext* operation = current_operation();
  return operation != nullptr ? operation->running() : nullptr;
}

}  // namespace

bool RunningCommand::abandoned() const {
  if (server_stopping->load() || runtime_stopping->load()) return true;
  // A peer that closed (or reset) its side shows as a hang-up, even with bytes still unread.
  pollfd probe{fd, POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) <= 0) return false;
  return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool command_abandoned() {
  const RunningCommand* command = running_command();
  return command != nullptr && command->abandoned();
}

std::optional<uint64_t> command_connection() {
  const RunningCommand* command = running_command();
  if (command == nullptr) return std::nullopt;
  return command->connection_id;
}

}  // namespace nimbat::py
