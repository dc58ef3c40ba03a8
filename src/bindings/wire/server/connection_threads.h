// The threads that serve connections, on stacks this pool maps itself (runtime.h says why).
//
// Stacks are mapped by slabs: one mapping holds several stacks, each with a page below it that no
// access is allowed to (a thread that runs off the end of its stack faults there instead of
// writing over its neighbour's). A mapping is reserved, not committed: only the pages a thread
// touched count against memory. glibc neither gives back the pages of a stack it was handed nor
// unmaps it when the thread ends: the pool decides when that happens, and does it by whole slabs
// or runs of stacks, a moment after the last thread ended (trim()), instead of once per thread.
//
// A thread is joinable. When its work is done it records itself as ended (and makes ended_fd()
// readable); its stack is taken back only by reap() or join_all(), once the thread is joined and
// so has left the stack for good.
//
// Threads: start(), reap() and trim() are called by one thread at a time (the runtime's acceptor),
// join_all() only once no start() can come (after the acceptor is joined). The threads the pool
// runs touch it only to record that they ended.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"

namespace nimbat::py {

class ConnectionThreads {
 public:
  using Clock = std::chrono::steady_clock;

  // Free slabs kept mapped for the next burst of connections; those beyond are unmapped by trim().
  static constexpr size_t KEPT_FREE_SLABS = 2;
  // The free stacks whose touched pages are left resident; past this trim() gives them back. A
  // connection thread touches some tens of KiB of its stack (a Python frame or two, a request
  // handler's locals); a few dozen such stacks are a few MiB, and even stacks touched to their
  // depth by deep documents stay within a few hundred MiB, while the next burst of connections
  // finds warm stacks and the churn of a steady load gives nothing back.
  static constexpr size_t RESIDENT_FREE_STACKS = 32;
  // How long after the last stack came back trim() is due: it runs once the threads are done
  // ending, when hardly any thread of the process runs to be interrupted by its unmaps. Under a
  // steady churn of connections, which never leaves the pool quiet that long, it runs at the
  // latest LONGEST_TRIM_WAIT after it found work.
  static constexpr auto TRIM_DELAY = std::chrono::milliseconds(1000);
  static constexpr auto LONGEST_TRIM_WAIT = std::chrono::seconds(10);

  // `stack_bytes` 0 gives each thread what glibc gives a thread by default (RLIMIT_STACK, or
  // glibc's own size when that is unlimited), as connection threads always had. Throws
  // std::system_error when the descriptor that ended_fd() gives cannot be made.
  explicit ConnectionThreads(size_t stack_bytes = 0);
  // Joins every thread (each must be on its way to end) and unmaps every slab.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs `body` on a new thread on one of the pool's stacks; the error's text when no stack could
  // be mapped or no thread made.
  Status<std::string> start(std::function<void()> body);
  // Joins the threads that have ended and takes their stacks back.
  void reap();
  // Waits for every thread to end and joins it.
  void join_all();
  // Readable while ended threads wait for reap() (an eventfd, drained by reap()).
  int ended_fd() const { return ended_fd_; }
  // When trim() has work: TRIM_DELAY after the last stack came back, or LONGEST_TRIM_WAIT after
  // the first call that found the work if that comes first; Clock::time_point::max() when it has
  // none.
  Clock::time_point trim_due() const;
  // Unmaps free slabs beyond KEPT_FREE_SLABS, then, with more than RESIDENT_FREE_STACKS free
  // stacks that a thread touched, gives back the pages of all of them (a run of neighbouring
  // stacks in one call).
  void trim();

  size_t stack_bytes() const { return stack_bytes_; }
  struct Counts {
    size_t slabs = 0;
    size_t free_stacks = 0;
    size_t touched_free_stacks = 0;  // free stacks whose pages may be resident
    size_t threads = 0;              // started and not yet joined
  };
  Counts counts() const;

 private:
  struct Slab;
  struct Slot {
    ConnectionThreads* pool = nullptr;
    Slab* slab = nullptr;
    char* stack = nullptr;  // the lowest address of the stack, just above its guard page
    pthread_t thread{};
    std::function<void()> body;
    bool running = false;  // started and not yet joined
    bool touched = false;  // used by a thread since its pages were last given back
  };
  struct Slab {
    char* base = nullptr;
    size_t bytes = 0;
    std::unique_ptr<Slot[]> slots;
    size_t free = 0;
  };

  static void* run(void* slot);
  // A free stack, from the oldest slab that has one (so newer slabs empty out and can go), or
  // from a new slab; the error's text when none can be mapped. mutex_ is held.
  Result<Slot*, std::string> take_stack();
  // Takes back the stack of a joined thread. mutex_ is held.
  void give_back(Slot& slot);
  void join(const std::vector<Slot*>& slots);

  size_t stack_bytes_;
  size_t guard_bytes_;
  size_t stacks_per_slab_;
  int ended_fd_ = -1;

  std::mutex join_mutex_;  // one join_all() at a time
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Slab>> slabs_;  // guarded by mutex_; oldest first
  std::vector<Slot*> ended_;                  // guarded by mutex_: ended, not yet joined
  size_t threads_ = 0;                        // guarded by mutex_
  size_t touched_free_ = 0;                   // guarded by mutex_
  Clock::time_point last_given_back_;         // guarded by mutex_
  // Guarded by mutex_: since when trim() has had work, as trim_due() first saw it; max() when none.
  mutable Clock::time_point work_since_ = Clock::time_point::max();
};

}  // namespace nimbat::py
