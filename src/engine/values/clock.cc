/*
 * Converts the system clock's reading to nanoseconds, milliseconds or seconds, and hands out ticks
 * from one process-wide atomic. next_tick_after and observe_tick share g_last_tick and replace it
 * by compare-and-swap, so it never goes down.
 */
#include "engine/values/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace nimbat::engine {
namespace {

std::chrono::system_clock::duration since_epoch() {
  return std::chrono::system_clock::now().time_since_epoch();
}

std::atomic<uint64_t> g_last_tick{0};

// Stops at the largest value, where adding one would wrap to 0 and send the ticks back.
uint64_t after(uint64_t t) { return t == std::numeric_limits<uint64_t>::max() ? t : t + 1; }

}  // namespace

uint64_t now_nanos() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

int64_t now_millis_signed() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch()).count();
}

uint64_t now_millis() {
  const int64_t ms = now_millis_signed();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

double now_seconds() {
  const uint64_t ns = now_nanos();
  const uint64_t whole_seconds = ns / 1'000'000'000;
  const uint64_t fraction_ns = ns % 1'000'000'000;
  return static_cast<double>(whole_seconds) + static_cast<double>(fraction_ns) / 1e9;
}

// A floor of 0 still counts, so a tick is at least 1.
uint64_t next_tick() { return next_tick_after(0); }

uint64_t next_tick_after(uint64_t floor) {
  const uint64_t now = now_nanos();
  uint64_t last = g_last_tick.load(std::memory_order_relaxed);
  uint64_t tick = 0;
  do {
    // Recomputed on each retry, because a failed exchange reloads `last`. With now 100, last 105
    // and floor 103 the tick is max(100, 106, 104) = 106.
    tick = std::max({now, after(last), after(floor)});
  } while (!g_last_tick.compare_exchange_weak(last, tick, std::memory_order_relaxed));
  return tick;
}

void observe_tick(uint64_t seen) {
  uint64_t last = g_last_tick.load(std::memory_order_relaxed);
  while (last < seen && !g_last_tick.compare_exchange_weak(last, seen, std::memory_order_relaxed)) {
  }
}

}  // namespace nimbat::engine
