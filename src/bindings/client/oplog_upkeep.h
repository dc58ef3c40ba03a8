// The client's bound on its oplog: a thread of the TarnLocalClient that keeps the oplog tables of
// its file within a number of bytes (engine OplogTrimmer, oplog_trim.h), so a long-running program
// that writes steadily sees its file stop growing, in process as under the wire server.
//
// A pass every second (every fifth of a second while it is removing rows), looking at nothing
// while no write was announced since the last pass within the bound. The thread never takes the
// GIL but to log a failure, which is logged once while it repeats ("nimbat" logger). One trimmer
// per file: a wire server over the client does not start its own, it sets the client's bound to
// the server's for as long as it runs (override), and the client's own bound comes back after.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bindings/kit/kit.h"
#include "kvstore/tarn.h"

namespace nimbat::engine {
class ChangeListenerRegistry;
}

namespace nimbat::py {

// The oplog bound, in MiB of entries (their keys and stored records), by default and at most: the
// client's and the wire server's alike.
inline constexpr uint64_t DEFAULT_OPLOG_SIZE_MB = 1024;
inline constexpr uint64_t MAX_OPLOG_SIZE_MB = INT32_MAX;

class OplogUpkeep {
 public:
  // Starts the thread over `storage`, keeping its oplog within `max_bytes`; RuntimeError "failed
  // to spawn thread: {}" when no thread can be made.
  static Fallible<std::unique_ptr<OplogUpkeep>> start(
      std::shared_ptr<tarn::Database> storage, uint64_t max_bytes,
      std::shared_ptr<engine::ChangeListenerRegistry> writers);
  // Stops the thread and waits for it, with the GIL released when the caller holds it. In a
  // forked child, where the thread does not run, nothing is waited for.
  ~OplogUpkeep();
  OplogUpkeep(const OplogUpkeep&) = delete;
  OplogUpkeep& operator=(const OplogUpkeep&) = delete;

  // The bound a wire server puts in place of the client's own while it runs (0: the client's own
  // again). Takes effect at the next pass.
  void override_bound(uint64_t max_bytes);

  struct State;

 private:
  OplogUpkeep() = default;

  std::shared_ptr<State> state_;
  std::thread thread_;
  pid_t started_by_ = 0;
};

// Logs `text` as a warning of the "nimbat" logger (which getLog reads), taking the GIL for it;
// nothing when the interpreter is going away. A failure to log is dropped.
void log_warning(const std::string& text);

// Logs each failure of a background task once while it repeats.
class FailureLog {
 public:
  explicit FailureLog(std::string what) : what_(std::move(what)) {}
  void failed(const std::string& reason);
  void succeeded() { last_.clear(); }

 private:
  std::string what_;
  std::string last_;
};

// A thread running `body`, named `name` as the system shows it; RuntimeError "failed to spawn
// thread: {}" when none can be made.
Fallible<std::thread> spawn_named_thread(const char* name, std::function<void()> body);

}  // namespace nimbat::py
