// A stop request for a background thread that sleeps between passes: the sleep ends early when
// the stop is raised, and the thread sees it at its next look. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nimbat {

class StopSignal {
 public:
  // Sleeps up to `duration`, or until the stop is raised; whether it is.
  bool stopped_within(std::chrono::steady_clock::duration duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, duration, [&] { return stop_.load(); });
    return stop_.load();
  }
  bool stopped() const { return stop_.load(); }
  // The flag itself, for work that only looks at it.
  const std::atomic<bool>& flag() const { return stop_; }
  void raise_stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
};

}  // namespace nimbat
