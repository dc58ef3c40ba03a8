// The threads of a running server: one accepts connections, and each connection gets a thread of
// its own that serves it from its first byte to its end (connection.h). A request is read,
// handled and answered on its connection's thread, which takes the GIL once for it: no request
// waits for another thread to pick it up, and a command that waits (for change events, at the
// transaction gate) holds up only its own connection.
//
// Stacks. Connection threads run on stacks of the runtime's own pool (connection_threads.h), not
// on stacks glibc makes. When a thread on a glibc stack ends, glibc gives the stack's pages back
// or unmaps it, and each of those calls must stop every CPU that runs a thread of the process
// until it has dropped the old mappings; when thousands of connections close together, thousands
// of such stops queue behind one another, and on a machine whose CPUs are themselves shared one
// stop can last a host's time slice: closing a few thousand connections cost seconds of the
// server's CPU. The pool keeps the stacks of ended threads for the next ones and gives memory
// back by whole slabs of stacks, a moment after the threads stopped ending. Each runtime has a
// pool of its own, so its shutdown joins exactly its threads and then frees their stacks, and
// servers started side by side in one process do not share a lifetime.
//
// Descriptors. start() raises the process's soft limit on open files to its hard limit, and the
// runtime serves at most as many connections at once as the descriptors left over allow (a
// reserve is kept for the data file, spill files and Python's own), whatever max_connections
// says; a connection past either limit gets an error reply to its first request and is closed
// (turned_away.h). An accept that still fails for want of descriptors or memory backs off (10 ms,
// doubling up to a second) before it tries again: the listening socket stays readable meanwhile,
// and trying again at once would spin.
//
// Stopping. shutdown() (the caller holds the GIL) raises the runtime's stop flag and makes its
// wake descriptor readable, which ends every wait of its threads, then waits for them with the
// GIL released (a connection thread may need it to finish its message or to let its context go):
// it joins the acceptor, then every connection thread. A connection cut this way ends without the
// connection counter's disconnect(). The exit hook of server.cc shuts down every runtime still
// running, so no thread touches a finalizing interpreter.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bindings/wire/server/server_state.h"
#include "bindings/wire/server/upkeep.h"
#include "common/result.h"

namespace nimbat::py {

class ConnectionThreads;

class ServerRuntime {
 public:
  // Binds a listening socket on the first address of host:port that binds (address reuse on,
  // backlog 128); the error text of the last attempt when none does. Runs without the GIL.
  static Result<std::unique_ptr<ServerRuntime>, std::string> listen(
      std::shared_ptr<ServerState> shared, const std::string& host, uint16_t port);

  ~ServerRuntime();  // shuts down; the GIL is held
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  // The server's background upkeep, which runs until the runtime shuts down (it is stopped
  // first, and told to stop with the rest by signal_stop()).
  void keep_up(std::unique_ptr<ServerUpkeep> upkeep) { upkeep_ = std::move(upkeep); }
  // Starts accepting; false with RuntimeError set when the thread cannot be made.
  bool start(PyInterpreterState* interp);
  // Stops accepting and ends every connection, then waits for the threads. The caller holds the
  // GIL and is not one of the runtime's threads. Safe to call again.
  void shutdown();
  // Raises the stop flag and wakes every thread, without waiting for them; any thread.
  void signal_stop();
  // Whether the calling thread is one of this runtime's (a command's Python code).
  bool runs_on_current_thread() const;
  // The port the listening socket is bound to (the one the system chose for port 0); 0 when it
  // cannot be read.
  uint16_t bound_port() const;

  // Shuts down every runtime still running (the exit hook); the GIL is held.
  static void shutdown_all();

 private:
  ServerRuntime(std::shared_ptr<ServerState> shared, int listen_fd, int wake_fd,
                std::unique_ptr<ConnectionThreads> threads);

  void accept_loop();
  // Serves one accepted socket on a new thread; false when no thread could be made.
  bool spawn_connection(int fd);
  // Called by a connection thread as the last thing it does with the runtime.
  void connection_ended();
  // Writes to the server's log that the connection `fd` was turned away at the limit, with `live`
  // connections open.
  void log_refusal(int fd, uint64_t live) const;

  std::shared_ptr<ServerState> shared_;
  int listen_fd_;
  int wake_fd_;  // an eventfd, readable from signal_stop() on
  std::atomic<bool> stopping_{false};
  PyInterpreterState* interp_ = nullptr;
  uint64_t connection_budget_ = 0;  // the connections the descriptors allow
  std::thread acceptor_;
  std::unique_ptr<ServerUpkeep> upkeep_;        // let go with the GIL held
  std::unique_ptr<ConnectionThreads> threads_;  // outlives every connection thread (shutdown())

  std::mutex threads_mutex_;
  uint64_t live_connections_ = 0;  // guarded by threads_mutex_
};

}  // namespace nimbat::py
