// A named background thread that runs a pass over a registry every 60 seconds (or the interval
// set since) until it is stopped. It never takes the GIL and never touches a Python object: a pass
// only moves what it removes aside for a thread holding the GIL to release.
//
// Locks: the thread holds its signal mutex while it runs a pass (which takes the registry's own
// mutex), so a stop that returns has seen any pass in progress finish. Starting and stopping are
// serialised by the handle mutex; stop joins the thread, which ends at once when signalled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bindings/kit/kit.h"
#include "common/result.h"

namespace nimbat::py {

class Reaper {
 public:
  static constexpr std::chrono::milliseconds PASS_INTERVAL{60000};

  // `name` is the thread's name as the system shows it (at most 15 bytes); a pass runs every
  // `interval`.
  explicit Reaper(const char* name, std::chrono::milliseconds interval = PASS_INTERVAL)
      : name_(name), interval_ms_(interval.count()) {}
  ~Reaper() { stop(); }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Starts the thread unless one is running; `pass` must not touch Python. Fails with the
  // system's reason when no thread can be made.
  Status<std::string> start(std::function<void()> pass);
  // Stops the thread and waits for it; with no thread running it only raises the stop flag.
  void stop();
  // Whether a thread was started and has not finished.
  bool alive();
  // Passes run every `interval` from now on; a running thread runs one at once and then keeps
  // the new interval.
  void set_interval(std::chrono::milliseconds interval);

 private:
  struct Signal {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;              // guarded by mutex
    bool interval_changed = false;  // guarded by mutex
    std::atomic<bool> finished{false};
  };

  const char* name_;
  std::atomic<int64_t> interval_ms_;
  std::mutex handle_mutex_;
  std::thread thread_;              // guarded by handle_mutex_
  std::shared_ptr<Signal> signal_;  // guarded by handle_mutex_; the running thread's signal
};

// ---- the Python side of a registry's reaper (the caller holds the GIL)
// ---------------------------

// Stops `reaper`, giving the GIL up meanwhile: the reaper's pass may be waiting for the registry
// mutex, whose holder may be waiting for the GIL.
void stop_reaper_without_gil(Reaper& reaper);

// start_reaper(): None, or RuntimeError "failed to spawn thread: {}".
PyObject* start_reaper_from_python(Reaper& reaper, std::function<void()> pass);
// start_reaper() of a registry whose table has `mutex`, `released` and
// expire_into(released, now): each pass expires idle entries into `released` under the mutex.
template <class Table>
PyObject* start_registry_reaper(Reaper& reaper, std::shared_ptr<Table> table) {
  return start_reaper_from_python(reaper, [table] {
    std::lock_guard<std::mutex> lock(table->mutex);
    table->expire_into(table->released, std::chrono::steady_clock::now());
  });
}
// stop_reaper(): None.
PyObject* stop_reaper_from_python(Reaper& reaper);

// The `_reaper_thread` attribute: a new handle whose is_alive() is True while the thread runs,
// else None. Cursor registries hand out `_ReaperHandle` (which Python may also construct),
// session registries `_SessionReaperHandle`.
enum class ReaperOwner { CURSOR_REGISTRY, SESSION_REGISTRY };
PyObject* reaper_thread_handle(Reaper& reaper, ReaperOwner owner);

}  // namespace nimbat::py
