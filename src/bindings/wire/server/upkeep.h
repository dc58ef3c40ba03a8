// ServerUpkeep: the wire server's background work on its data file, each part on a thread of its
// own that never holds the GIL while it waits.
//   - The oplog is kept within the server's bound by the client's own trimmer
//     (client/oplog_upkeep.h), whose bound the server sets for as long as it runs: a file is never
//     trimmed by two threads.
//   - The TTL monitor deletes the expired documents of every collection with a TTL index
//     (reap_expired_everywhere), `ttlMonitorSleepSecs` seconds after its last pass ended. The
//     parameter is read without the GIL every second of the sleep, so a change applies to the
//     sleep under way. It takes the GIL for the pass only (and lets it go for the storage work).
// A failure of either is written to the server's log once while it repeats.
// Stopping raises a flag both threads look at between their steps (trim transactions,
// collections) and joins them.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "bindings/kit/kit.h"
#include "bindings/wire/services/api.h"

namespace nimbat::py {

class OplogUpkeep;

class ServerUpkeep {
 public:
  static constexpr int64_t DEFAULT_TTL_MONITOR_SLEEP_SECS = 60;

  // Starts the TTL monitor over `local_client`, which must be a TarnLocalClient (for any other
  // object nothing is started), and has its trimmer keep the oplog to `oplog_max_bytes`;
  // `param_store` gives ttlMonitorSleepSecs (a store that is not a ParameterStore leaves it at its
  // default); the monitor's failures go to `log` (may be null). Needs the GIL. RuntimeError
  // "failed to spawn thread: {}" when a thread cannot be made.
  static Fallible<std::unique_ptr<ServerUpkeep>> start(PyObject* local_client,
                                                       PyObject* param_store,
                                                       uint64_t oplog_max_bytes,
                                                       std::shared_ptr<ServerLog> log);
  // Stops and joins the threads; needs the GIL, which is let go while waiting.
  ~ServerUpkeep();
  ServerUpkeep(const ServerUpkeep&) = delete;
  ServerUpkeep& operator=(const ServerUpkeep&) = delete;

  // Raises the stop flag without waiting, for a caller that must not wait for the threads.
  void request_stop();

  struct Signal;

 private:
  ServerUpkeep() = default;

  std::shared_ptr<Signal> signal_;
  PyRef client_;                        // kept alive for the TTL monitor, which borrows it
  std::shared_ptr<OplogUpkeep> oplog_;  // the client's trimmer, given back its bound at the end
  std::thread ttl_monitor_;
};

}  // namespace nimbat::py
