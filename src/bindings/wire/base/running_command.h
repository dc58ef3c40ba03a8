// The command a connection's thread runs: what tells whether anybody still waits for its answer,
// and the connection it came on. The connection (connection.h) puts it in the operation context it
// installs around each request (operation_context.h); the waits and checks of the layers below
// read it through the functions here without knowing about connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace nimbat::py {

struct RunningCommand {
  const std::atomic<bool>* server_stopping;   // stop() was called
  const std::atomic<bool>* runtime_stopping;  // the runtime is shutting down
  int fd;  // the connection's socket; nothing else reads or writes it meanwhile
  uint64_t connection_id;

  // Whether nobody waits for the answer any more: the client closed the connection (or it
  // broke), or the server is stopping. Asks the socket (a non-blocking poll).
  bool abandoned() const;
};

// Whether the command running on this thread should give up waiting (RunningCommand::abandoned).
// Always false outside a connection's command.
bool command_abandoned();

// The id of the connection whose command runs on this thread; none outside a connection's
// command (Python code calling a registry itself).
std::optional<uint64_t> command_connection();

}  // namespace nimbat::py
