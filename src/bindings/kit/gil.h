// The GIL rule: a thread holding the GIL never blocks on a native mutex whose holder may need
// the GIL. Blocking waits (mutexes that may be contended, condition variables, sleeps) therefore
// give the GIL up first and take it back afterwards.
//
// The lock order. Every lock of the module is taken in this order and never against it: a thread
// holding a lock of one rank takes only locks of later ranks (and no two of the same rank), so no
// two threads can each hold what the other waits for.
//   0. The GIL's queue (gil.cc): taken only by a thread without the GIL, and held only while it
//      takes the GIL back, so that at most one thread at a time waits inside the interpreter.
//   1. The GIL. A thread that holds a native lock never waits for the GIL: it gives the lock up
//      first (GilRetake is only for native work that holds no lock a GIL holder waits for other
//      than through lock_gil_safe). A GIL holder takes the locks below with lock_gil_safe, which
//      waits with the GIL released, unless no holder of that lock can ever want the GIL.
//   2. The wire server's admission: the gates' table, then a transaction gate's mutex
//      (admission/gate_internal.h, gate_state.cc), then a transaction record's statement and end
//      mutexes (sessions/transactions.cc).
//   3. A connection context's fields (sessions/context.h: database handles, session
//      transactions, each login field on its own) and the local client's objects
//      (client/client_objects.h: a collection's cache and transaction slot, the durable session
//      records).
//   4. The registries: the session table (sessions/session_table.h), the cursor table
//      (sessions/cursor_table.h); a registry's lock is never held while the other's is taken.
//   5. Leaves, each held for one step and never while another lock is taken: the operation
//      tracker, top, the profiler's entries, the opcounters, the parameter numbers, the
//      connection counters, the reapers' handles, the cursor releaser's handle and flags
//      (sessions/cursor_table.h), host facts, once-cells, the server's stop and thread counts, the
//      connection threads' stack pool (wire/server/connection_threads.h), and the queue of writes
//      committing together and the table of those queues (dispatch/native_writes.cc: a native
//      write's commit takes the transaction slot of rank 3 after it has let its queue's lock go).
// The engine's own locks (the storage file's commit and group commit, its caches) rank after all
// of these: the module calls into the engine holding at most locks of ranks 2 to 4, and the engine
// never calls back into the module. Requests answered without the GIL (the wire server's native
// dispatch) take locks of ranks 3 to 5 one at a time, never two together. A ThreadSanitizer build
// (cmake -DNIMBAT_SANITIZE=thread, `make tsan`) reports any pair of locks taken in both orders.
#pragma once

#include <condition_variable>
#include <mutex>

#include "bindings/kit/ref.h"

namespace nimbat::py {

// Takes the GIL back for `state` after the queue of threads taking it back.
//
// A thread that waits for the GIL inside the interpreter wakes every switch interval (5 ms) to ask
// the holder to let go; thousands of threads retaking it together (connections whose waits end at
// once, or that all end at once) would each wake that often until every one had passed, a cost
// quadratic in their number. Queued on a plain mutex, the others sleep until their turn and only
// the first in line waits in the interpreter. A child made by fork() gets the queue free, whatever
// thread of its parent was in it.
void take_gil_in_turn(PyThreadState* state);

// Releases the GIL for the guard's lifetime. Touch no Python object inside.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { take_gil_in_turn(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  friend class GilRetake;
  PyThreadState* state_;
};

// Takes the GIL back inside a GilRelease for the guard's lifetime, for a short Python step in the
// middle of native work. The thread may hold no native mutex then that a GIL holder waits for
// other than with lock_gil_safe (which gives the GIL up while it waits).
class GilRetake {
 public:
  explicit GilRetake(GilRelease& released) : released_(released) {
    take_gil_in_turn(released_.state_);
  }
  ~GilRetake() { released_.state_ = PyEval_SaveThread(); }
  GilRetake(const GilRetake&) = delete;
  GilRetake& operator=(const GilRetake&) = delete;

 private:
  GilRelease& released_;
};

// Locks `mutex` from a thread that may hold the GIL: tries first, and when the mutex is taken
// waits for it with the GIL released, so that a holder who needs the GIL can finish. A thread
// without the GIL (a request answered natively) just waits.
//
// A waiter does not take the mutex before it has the GIL back: holding it through its wait for
// the GIL would keep every other waiter of the mutex waiting for this thread's turn at the GIL
// (a write's transaction slot held across other connections' Python work, one write at a time).
// It waits until the mutex comes free, then takes it only together with the GIL; after a few
// races lost that way it takes the mutex the blocking way, so that it is sure to get it.
template <class Mutex>
std::unique_lock<Mutex> lock_gil_safe(Mutex& mutex) {
  std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (!PyGILState_Check()) {
    lock.lock();
    return lock;
  }
  constexpr int kRacesBeforeBlocking = 4;
  for (int race = 0; race < kRacesBeforeBlocking; ++race) {
    {
      GilRelease released;
      lock.lock();
      lock.unlock();
    }
    if (lock.try_lock()) return lock;
  }
  GilRelease released;
  lock.lock();
  return lock;
}

// Waits on `cv` until pred() holds, with the GIL released; `lock` must hold cv's mutex and the
// caller must hold the GIL. pred() runs without the GIL, so it may read native state only.
template <class Pred>
void wait_gil_released(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) {
  if (pred()) return;
  lock.unlock();
  {
    GilRelease released;
    lock.lock();
    cv.wait(lock, pred);
    lock.unlock();
  }
  // Re-taking the GIL happened with the mutex free; take the mutex again (another thread may
  // have changed the state meanwhile, so re-test until it holds with both held).
  lock = lock_gil_safe(*lock.mutex());
  if (!pred()) wait_gil_released(cv, lock, pred);
}

}  // namespace nimbat::py
