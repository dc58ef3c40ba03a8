// The task that serves one accepted connection: it registers the connection with the connection
// counter, makes its ConnectionContext, cuts the byte stream into wire messages, has each handled
// (message.h) and writes the replies back in order.
//
// Framing trusts nothing: a declared messageLength below 16 or above MAX_MESSAGE_SIZE closes the
// connection as soon as its 4 bytes are there, and the read buffer grows only with bytes that
// really arrived, so a length that lies costs no memory. A connection silent for 300 seconds is
// closed. Reading and writing never hold the GIL.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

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

}  // namespace nimbat::py
