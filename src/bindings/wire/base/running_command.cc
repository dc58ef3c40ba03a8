#include "bindings/wire/base/running_command.h"

#include <poll.h>

namespace nimbat::py {
namespace {

thread_local const RunningCommand* t_command = nullptr;

}  // namespace

RunningCommandScope::RunningCommandScope(const RunningCommand& command) : previous_(t_command) {
  t_command = &command;
}

RunningCommandScope::~RunningCommandScope() { t_command = previous_; }

bool command_abandoned() {
  const RunningCommand* command = t_command;
  if (command == nullptr) return false;
  if (command->server_stopping->load() || command->runtime_stopping->load()) return true;
  // A peer that closed (or reset) its side shows as a hang-up, even with bytes still unread.
  pollfd probe{command->fd, POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) <= 0) return false;
  return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::optional<uint64_t> command_connection() {
  if (t_command == nullptr) return std::nullopt;
  return t_command->connection_id;
}

}  // namespace nimbat::py
