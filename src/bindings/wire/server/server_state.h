// ServerState: the one block of state that a NativeWireServer, its runtime and all its
// connection threads share, and the GIL scope of the runtime's threads.
//
// The block holds Python references. It is created by the server's constructor and dropped last
// by the server object (whose deallocation first shuts the runtime down and waits for its threads),
// so it always dies with the GIL held.
#pragma once

#include <asio/ssl/context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "bindings/kit/kit.h"
#include "bindings/wire/dispatch/dispatch.h"
#include "bindings/wire/server/memory_budget.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"

namespace nimbat::py {

// A counting semaphore that is only ever tried, never waited on: a connection that finds no
// permit is turned away (turned_away.h).
class ConnectionSemaphore {
 public:
  explicit ConnectionSemaphore(uint64_t permits) : available_(permits) {}

  bool try_acquire() {
    uint64_t n = available_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  void release() { available_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<uint64_t> available_;
};

struct ServerState {
  ServerState(uint64_t max_connections, std::shared_ptr<const ParameterNumbers> numbers)
      : max_connections(max_connections),
        semaphore(max_connections),
        parameters(numbers),
        memory_budget(std::move(numbers)) {}

  std::atomic<uint64_t> next_connection_id{1};
  // Set when the server serves TLS only; shared read-only by every connection.
  std::shared_ptr<asio::ssl::context> tls;
  const uint64_t max_connections;
  ConnectionSemaphore semaphore;
  // The whole-number server parameters, read without the GIL (null when the parameter store is
  // not a ParameterStore: the defaults hold), and the budget of what all connections hold.
  const std::shared_ptr<const ParameterNumbers> parameters;
  WireMemoryBudget memory_budget;

  // The eleven service objects, in constructor order (strong references below, borrowed views
  // in `services` for building contexts).
  PyRef local_client, cursor_registry, session_registry, op_tracker, param_store, top_stats,
      profiler, log_buffer, conn_counter, free_monitoring, sync_mgr;
  ContextServices services;

  // What every dispatch receives.
  PyRef handlers;
  PyRef exception_types;
  std::shared_ptr<const CachedImports> cached_imports;
  PyRef audit_mod;

  bool auth_required = false;
  // The server's log (server_log.h); the contexts hold it too.
  std::shared_ptr<ServerLog> log;

  // Raised by stop(); read by each connection before it waits for its client, by commands that
  // wait (they give up) and by serve_forever(), which waits on `stop_changed` between its signal
  // checks.
  std::atomic<bool> stop{false};
  std::mutex stop_mutex;
  std::condition_variable stop_changed;

  DispatchSetup dispatch_setup() const {
    return {handlers.get(), exception_types.get(), audit_mod.get(), true};
  }
  void set_stop(bool value) {
    {
      std::lock_guard<std::mutex> lock(stop_mutex);
      stop.store(value);
    }
    stop_changed.notify_all();
  }
};

// The GIL on one of the runtime's threads. Each thread keeps one Python thread state for its whole
// life (made the first time it takes the GIL), so taking the GIL per message costs no allocation.
// ok() is false, and nothing of Python is touched, when the interpreter is finalizing.
class WorkerGil {
 public:
  WorkerGil();
  ~WorkerGil();
  WorkerGil(const WorkerGil&) = delete;
  WorkerGil& operator=(const WorkerGil&) = delete;
  bool ok() const { return held_; }
  // Ends the thread's Python thread state with the GIL this guard holds, as the thread's last
  // Python work (no Python reference may be let go after it), and lets the GIL go: leave_worker()
  // then need not take the GIL once more, which would make each of thousands of connections ending
  // together queue for it twice.
  void end_thread_state();

  // Called by a runtime thread before it runs (the interpreter its Python work belongs to) and
  // after (frees its thread state).
  static void enter_worker(PyInterpreterState* interp);
  static void leave_worker();

 private:
  bool held_ = false;
};

}  // namespace nimbat::py
