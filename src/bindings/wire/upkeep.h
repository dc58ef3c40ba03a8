// ServerUpkeep: the wire server's background work on its data file, on a thread of its own that
// never holds the GIL while it waits.
//   - The oplog trimmer keeps the oplog tables within the server's bound (engine OplogTrimmer,
//     oplog_trim.h): a pass every second, every fifth of a second while it is removing rows. It
//     never takes the GIL but to log a failure.
// Stopping raises a flag the thread looks at between its steps (trim transactions) and joins it.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "bindings/kit/kit.h"

namespace nimbat::py {

class ServerUpkeep {
 public:
  // Starts the thread over `local_client`, which must be a TarnLocalClient (for any other object
  // nothing is started), trimming the oplog to `oplog_max_bytes`. Needs the GIL. RuntimeError
  // "failed to spawn thread: {}" when the thread cannot be made.
  static Fallible<std::unique_ptr<ServerUpkeep>> start(PyObject* local_client,
                                                       uint64_t oplog_max_bytes);
  // Stops and joins the thread; needs the GIL, which is let go while waiting.
  ~ServerUpkeep();
  ServerUpkeep(const ServerUpkeep&) = delete;
  ServerUpkeep& operator=(const ServerUpkeep&) = delete;

  // Raises the stop flag without waiting, for a caller that must not wait for the thread.
  void request_stop();

  struct Signal;

 private:
  ServerUpkeep() = default;

  std::shared_ptr<Signal> signal_;
  std::thread trimmer_;
};

}  // namespace nimbat::py
