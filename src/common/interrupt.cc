/*
 * Keeps one Interrupt pointer per thread: a scope swaps its own in and later restores the previous
 * one, and interrupted() asks the current one.
 */
#include "common/interrupt.h"

#include <utility>

namespace nimbat {
namespace {
thread_local Interrupt* t_interrupt = nullptr;
}  // namespace

InterruptScope::InterruptScope(Interrupt* interrupt)
    : outer_(std::exchange(t_interrupt, interrupt)) {}

InterruptScope::~InterruptScope() { t_interrupt = outer_; }

bool interrupted() {
  Interrupt* interrupt = t_interrupt;
  return interrupt != nullptr && interrupt->stop_requested();
}

}  // namespace nimbat
