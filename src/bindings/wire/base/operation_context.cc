/*
 * Tracks the operation running on each thread and decides when its work must stop. An
 * OperationScope swaps its context into the thread-local pointer and restores the previous one, so
 * scopes must end in the reverse order of their start. Each check tries the kill flag, the
 * deadline and the client in turn, and the helper that finds a cause records it, after which every
 * later check says stop at once.
 */
#include "bindings/wire/base/operation_context.h"

#include <utility>

namespace nimbat::py {
namespace {

thread_local OperationContext* t_operation = nullptr;

}  // namespace

OperationContext::OperationContext(const RunningCommand* running)
    : running_(running), next_probe_(Clock::now()) {}

OperationContext::OperationContext(const OperationContext* enclosing,
                                   std::optional<std::string> login)
    : running_(enclosing != nullptr ? enclosing->running_ : nullptr),
      login_(std::move(login)),
      next_probe_(Clock::now()) {}

void OperationContext::set_limits(std::shared_ptr<const std::atomic<bool>> killed,
                                  std::optional<Clock::time_point> deadline) {
  killed_ = std::move(killed);
  deadline_ = deadline;
}

bool OperationContext::stop_requested() {
  if (reason_ != Reason::NONE || killed()) return true;
  // Calls 64, 128 and so on get past this line; the others cost no clock read.
  if (++calls_ % CLOCK_EVERY != 0) return false;
  const Clock::time_point now = Clock::now();
  if (out_of_time(now)) return true;
  if (now < next_probe_) return false;
  // The next probe is set before asking, so a client still there is not asked again for 20 ms.
  next_probe_ = now + PROBE_INTERVAL;
  return client_gone();
}

bool OperationContext::stop_requested_now() {
  return reason_ != Reason::NONE || killed() || out_of_time(Clock::now()) || client_gone();
}

bool OperationContext::killed() {
  // The load can be relaxed because the flag's value is all that is read; no other data depends on
  // it.
  if (!killed_ || !killed_->load(std::memory_order_relaxed)) return false;
  reason_ = Reason::KILLED;
  return true;
}

bool OperationContext::out_of_time(Clock::time_point now) {
  if (!deadline_ || now < *deadline_) return false;
  reason_ = Reason::TIME_LIMIT;
  return true;
}

bool OperationContext::client_gone() {
  if (running_ == nullptr || !running_->abandoned()) return false;
  reason_ = Reason::CLIENT_GONE;
  return true;
}

OperationScope::OperationScope(OperationContext& operation)
    : outer_(std::exchange(t_operation, &operation)) {}

OperationScope::~OperationScope() { t_operation = outer_; }

OperationContext* current_operation() { return t_operation; }

std::optional<OperationContext::Clock::time_point> deadline_after(int64_t max_time_ms) {
  if (max_time_ms <= 0) return std::nullopt;
  return OperationContext::Clock::now() + std::chrono::milliseconds(max_time_ms);
}

}  // namespace nimbat::py
