// One accepted connection, served on a thread of its own (runtime.h) from its first byte to its
// end: it registers the connection with the connection counter, makes its ConnectionContext,
// cuts the byte stream into wire messages, has each handled (requests.h) and writes the replies
// back in order. A request is read, handled and answered on this one thread; the GIL is taken
// once per request, by the handling.
//
// Framing trusts nothing: a declared messageLength below 16 or above MAX_MESSAGE_SIZE (64 KiB
// before login) closes the connection as soon as its 4 bytes are there, and the read buffer grows
// only with bytes that really arrived, so a length that lies costs no memory. Reading and writing
// never hold the GIL.
//
// Replies are written as far as the socket takes them; what it does not take yet waits in the
// connection's queue while the connection goes on reading and handling the requests its client
// sends (a client may send several before it reads). The replies its client has not taken are
// capped: a connection whose queue passes 64 MiB (1 MiB before login) is closed, so that a client
// which sends and never reads cannot make the server hold its answers without end.
//
// Everything a connection holds for its client beyond its first read buffer (a long message as it
// arrives, a message being handled, a compressed one from before it is inflated, the replies
// waiting) also counts against the server's one budget for all connections (memory_budget.h): a
// connection that does not fit is closed, after those whose clients stopped reading longest ago.
//
// Deadlines: a connection silent for 300 seconds is closed, and so is one whose client takes no
// byte of a waiting reply for as long (it stopped reading; a client reading slowly is never cut
// off); a message must be whole within messageReceiveTimeoutSecs of its first byte (a client
// trickling it a byte at a time would hold its connection for ever); and when the server requires
// authentication, a connection must log in within authenticationTimeoutSecs of its start (or of its
// logout). Both are server parameters, read without the GIL at each wait.
//
// Waits inside a command (for change events, a change-stream getMore, or at the transaction gate)
// hold only their own connection's thread; they end as soon as the client has gone or the server
// is stopping: nobody is left to take their answer, and a stopping server must not wait for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "bindings/wire/base/running_command.h"
#include "bindings/wire/server/server_state.h"

namespace nimbat::py {

// What a connection's thread is given by the runtime that accepted it.
struct ConnectionHost {
  ServerState& shared;
  int wake_fd;                        // readable once the runtime stops
  const std::atomic<bool>& stopping;  // raised when the runtime stops
};

// Serves the accepted socket `fd` (non-blocking; taken over and closed at the end) on the
// calling thread until the connection ends or the runtime stops.
void serve_connection(const ConnectionHost& host, int fd, uint64_t connection_id);

}  // namespace nimbat::py
