#include "bindings/wire/reaper.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "bindings/kit/gil.h"

namespace nimbat::py {
namespace {

constexpr auto PASS_INTERVAL = std::chrono::seconds(60);

}  // namespace

Status<std::string> Reaper::start(std::function<void()> pass) {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  if (thread_.joinable()) {
    if (!signal_->finished.load()) return {};
    thread_.join();  // a thread that ended on its own: finished, so this returns at once
  }
  auto signal = std::make_shared<Signal>();
  try {
    thread_ = std::thread([signal, pass = std::move(pass)] {
      std::unique_lock<std::mutex> lk(signal->mutex);
      while (!signal->stop) {
        // One wait: a wake-up before the interval (only stop notifies) leads to the check below.
        signal->wake.wait_for(lk, PASS_INTERVAL, [&] { return signal->stop; });
        if (signal->stop) break;
        pass();
      }
      signal->finished.store(true);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Named from here, so that the name is in place when start returns.
  pthread_setname_np(thread_.native_handle(), name_);
  signal_ = std::move(signal);
  return {};
}

void Reaper::stop() {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  if (signal_) {
    {
      std::lock_guard<std::mutex> lk(signal_->mutex);
      signal_->stop = true;
    }
    signal_->wake.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  signal_.reset();
}

void stop_reaper_without_gil(Reaper& reaper) {
  GilRelease released;
  reaper.stop();
}

bool Reaper::alive() {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  return thread_.joinable() && !signal_->finished.load();
}

}  // namespace nimbat::py
