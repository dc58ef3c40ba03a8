// The operation context of one command: everything that may stop its work, behind the one check
// the engine's long loops make (common/interrupt.h). The dispatcher makes one per command and
// installs it on the thread while the handler runs.
//
// Three things stop a command, tried in this order at each check:
//   killed       killOp named the command's operation (the tracker's kill flag)
//   time limit   the command's maxTimeMS passed
//   client gone  its connection was closed by the client (or broke), or the server is stopping
//                (running_command.h, command_abandoned): nobody is left to take the answer
// A check costs an atomic load; every CLOCK_EVERY checks it also reads the clock, and at most
// every PROBE_INTERVAL it asks the connection's socket whether the client is still there (a
// non-blocking poll, so the answer does not depend on how the connection loop reads). The first
// reason found stays. The dispatcher answers a stopped command by its reason: Interrupted (11601),
// MaxTimeMSExpired (50); a gone client gets nothing, as there is nobody to send it to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/interrupt.h"

namespace nimbat::py {

class OperationContext final : public Interrupt {
 public:
  enum class Reason : uint8_t { NONE, KILLED, TIME_LIMIT, CLIENT_GONE };
  using Clock = std::chrono::steady_clock;

  static constexpr uint32_t CLOCK_EVERY = 64;
  static constexpr std::chrono::milliseconds PROBE_INTERVAL{20};

  // `killed` may be null (no operation to kill); `deadline` none for no time limit.
  OperationContext(std::shared_ptr<const std::atomic<bool>> killed,
                   std::optional<Clock::time_point> deadline);

  bool stop_requested() override;
  // Why the work was stopped; NONE while no check has said stop.
  Reason reason() const { return reason_; }

 private:
  std::shared_ptr<const std::atomic<bool>> killed_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point next_probe_;
  uint32_t calls_ = 0;
  Reason reason_ = Reason::NONE;
};

// The deadline a command's maxTimeMS sets from now: none for an absent field or 0. `max_time_ms`
// is the field's value when given.
std::optional<OperationContext::Clock::time_point> deadline_after(int64_t max_time_ms);

}  // namespace nimbat::py
