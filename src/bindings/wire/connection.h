// The task that serves one accepted connection: it registers the connection with the connection
// counter, makes its ConnectionContext, cuts the byte stream into wire messages, has each handled
// (message.h) and writes the replies back in order.
//
// Framing trusts nothing: a declared messageLength below 16 or above MAX_MESSAGE_SIZE closes the
// connection as soon as its 4 bytes are there, and the read buffer grows only with bytes that
// really arrived, so a length that lies costs no memory. The bytes all connections hold of
// unfinished long messages are capped (1 GiB); a connection that would pass the cap is closed. A
// connection silent for 300 seconds is closed, and so is one whose client takes no byte of a
// reply for as long (it stopped reading). Reading and writing never hold the GIL.
//
// Waits inside a command. A command keeps its worker thread (one of a few, one per core) for as
// long as it runs, also while it waits: for change events (a change-stream getMore) or at the
// transaction gate. So that waiting commands can never hold every worker and leave the rest of
// the server unserved (a ping, or the commit that would end their wait), at most all workers but
// one may be parked in such waits at once, and a command that finds no room does not wait. A
// wait also ends as soon as its client has gone or the server is stopping: nobody is left to
// take its answer, and a stopping server must not wait for it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "bindings/wire/server_shared.h"

namespace nimbat::py {

// Holds one permit of the server's connection semaphore and gives it back when destroyed.
class ConnectionPermit {
 public:
  explicit ConnectionPermit(std::shared_ptr<WireServerShared> shared)
      : shared_(std::move(shared)) {}
  ~ConnectionPermit() {
    if (shared_) shared_->semaphore.release();
  }
  ConnectionPermit(ConnectionPermit&&) = default;
  ConnectionPermit& operator=(ConnectionPermit&&) = delete;
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;

 private:
  std::shared_ptr<WireServerShared> shared_;
};

// Starts serving `socket` (bound to its own strand) on the socket's executor.
void spawn_connection(std::shared_ptr<WireServerShared> shared, asio::ip::tcp::socket socket,
                      uint64_t connection_id, ConnectionPermit permit);

// The worker threads of one server runtime, as far as waits are concerned.
struct WorkerPool {
  explicit WorkerPool(unsigned workers) : park_limit(workers > 0 ? workers - 1 : 0) {}
  const unsigned park_limit;
  std::atomic<unsigned> parked{0};
  std::atomic<bool> stopping{false};  // raised when the runtime shuts down
};

// Called by each worker thread of `pool` before it runs anything.
void join_worker_pool(WorkerPool* pool);

// The right to park the calling thread in a wait, held until destroyed. On a worker it is granted
// only while fewer than the pool's limit are parked; any other thread (Python code calling a
// registry itself) may always wait.
class ParkedWait {
 public:
  ParkedWait();
  ~ParkedWait();
  ParkedWait(const ParkedWait&) = delete;
  ParkedWait& operator=(const ParkedWait&) = delete;
  bool granted() const { return granted_; }

 private:
  WorkerPool* pool_ = nullptr;
  bool granted_ = false;
};

// Whether the command running on this thread should give up waiting: its client closed the
// connection (or it broke), or the server is stopping. Always false outside a connection's
// command.
bool command_abandoned();

// The id of the connection whose command runs on this thread; none outside a connection's
// command (Python code calling a registry itself).
std::optional<uint64_t> command_connection();

}  // namespace nimbat::py
