#include "bindings/wire/base/operation_context.h"

#include "bindings/wire/base/running_command.h"

namespace nimbat::py {

OperationContext::OperationContext(std::shared_ptr<const std::atomic<bool>> killed,
                                   std::optional<Clock::time_point> deadline)
    : killed_(std::move(killed)), deadline_(deadline), next_probe_(Clock::now()) {}

bool OperationContext::stop_requested() {
  if (reason_ != Reason::NONE) return true;
  if (killed_ && killed_->load(std::memory_order_relaxed)) {
    reason_ = Reason::KILLED;
    return true;
  }
  if (++calls_ % CLOCK_EVERY != 0) return false;
  const Clock::time_point now = Clock::now();
  if (deadline_ && now >= *deadline_) {
    reason_ = Reason::TIME_LIMIT;
    return true;
  }
  if (now >= next_probe_) {
    next_probe_ = now + PROBE_INTERVAL;
    if (command_abandoned()) {
      reason_ = Reason::CLIENT_GONE;
      return true;
    }
  }
  return false;
}

std::optional<OperationContext::Clock::time_point> deadline_after(int64_t max_time_ms) {
  if (max_time_ms <= 0) return std::nullopt;
  return OperationContext::Clock::now() + std::chrono::milliseconds(max_time_ms);
}

}  // namespace nimbat::py
