// The GIL rule: a thread holding the GIL never blocks on a native mutex whose holder may need
// the GIL. Blocking waits (mutexes that may be contended, condition variables, sleeps) therefore
// give the GIL up first and take it back afterwards.
#pragma once

#include <condition_variable>
#include <mutex>

#include "bindings/kit/ref.h"

namespace nimbat::py {

// Releases the GIL for the guard's lifetime. Touch no Python object inside.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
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
    PyEval_RestoreThread(released_.state_);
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
template <class Mutex>
std::unique_lock<Mutex> lock_gil_safe(Mutex& mutex) {
  std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (PyGILState_Check()) {
      GilRelease released;
      lock.lock();
    } else {
      lock.lock();
    }
  }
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
