#include "engine/values/clock.h"

#include <chrono>

namespace nimbat::engine {
namespace {

std::chrono::system_clock::duration since_epoch() {
  return std::chrono::system_clock::now().time_since_epoch();
}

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

}  // namespace nimbat::engine
