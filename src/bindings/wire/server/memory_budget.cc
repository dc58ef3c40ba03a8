/*
 * Adds what each connection holds to one shared total, used_, and shuts connections down when a
 * growth does not fit. An account raises the total only after make_room() agrees. Once an account
 * is closed its share is already off the total, so its later releases and its destructor leave
 * used_ alone.
 */
#include "bindings/wire/server/memory_budget.h"

#include <sys/socket.h>

#include <algorithm>

#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/services/service_types.h"

namespace nimbat::py {

WireMemoryBudget::Account::~Account() {
  std::lock_guard<std::mutex> lock(budget_.mutex_);
  budget_.unlist(*this);
  if (!closed_) budget_.used_ -= in_flight_ + unread_;
}

bool WireMemoryBudget::Account::reserve(size_t bytes) {
  std::lock_guard<std::mutex> lock(budget_.mutex_);
  if (closed_ || !budget_.make_room(bytes, *this)) return false;
  budget_.used_ += bytes;
  in_flight_ += bytes;
  return true;
}

void WireMemoryBudget::Account::release(size_t bytes) {
  std::lock_guard<std::mutex> lock(budget_.mutex_);
  // Clamped so that releasing more than is in flight cannot wrap the unsigned counts.
  bytes = std::min(bytes, in_flight_);
  in_flight_ -= bytes;
  if (!closed_) budget_.used_ -= bytes;
}

bool WireMemoryBudget::Account::hold_unread(size_t bytes) {
  // The common case, a client that took every reply: nothing to count and no lock to take. Only
  // this connection's thread changes unread_ (others read it under the mutex).
  if (bytes == 0 && unread_ == 0) return true;
  std::lock_guard<std::mutex> lock(budget_.mutex_);
  if (closed_) return false;
  if (bytes > unread_) {
    // Only the growth needs room: going from 3 MiB unread to 5 MiB asks for 2 MiB.
    if (!budget_.make_room(bytes - unread_, *this)) return false;
    budget_.used_ += bytes - unread_;
  } else {
    budget_.used_ -= unread_ - bytes;
  }
  unread_ = bytes;
  if (bytes == 0) {
    budget_.unlist(*this);
  } else if (!listed_) {
    // An account already listed keeps its place when its queue changes, so the order follows when
    // each queue last began to fill.
    listed_ = true;
    older_ = budget_.newest_;
    newer_ = nullptr;
    (older_ ? older_->newer_ : budget_.oldest_) = this;
    budget_.newest_ = this;
  }
  return true;
}

size_t WireMemoryBudget::used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

size_t WireMemoryBudget::limit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_locked();
}

size_t WireMemoryBudget::limit_locked() const {
  int64_t mb = wire::DEFAULT_WIRE_MEMORY_BUDGET_MB;
  if (parameters_) mb = parameters_->get(wire::WIRE_MEMORY_BUDGET_PARAMETER).value_or(mb);
  if (mb <= 0) mb = wire::DEFAULT_WIRE_MEMORY_BUDGET_MB;
  return static_cast<size_t>(mb) << 20;
}

bool WireMemoryBudget::make_room(size_t bytes, const Account& asking) {
  const size_t limit = limit_locked();
  while (used_ + bytes > limit) {
    // Stopping at the asking account spares the connections listed after it. Those closed in
    // earlier turns stay closed even when this returns false.
    if (oldest_ == nullptr || oldest_ == &asking) return false;
    close_account(*oldest_);
  }
  return true;
}

void WireMemoryBudget::close_account(Account& account) {
  unlist(account);
  used_ -= account.in_flight_ + account.unread_;
  account.closed_ = true;
  // Wakes the connection's thread, whatever it waits for; its reads and writes fail from now on.
  (void)::shutdown(account.fd_, SHUT_RDWR);
}

void WireMemoryBudget::unlist(Account& account) {
  // Does nothing for an unlisted account, so the destructor and close_account() can call it
  // without checking.
  if (!account.listed_) return;
  (account.older_ ? account.older_->newer_ : oldest_) = account.newer_;
  (account.newer_ ? account.newer_->older_ : newest_) = account.older_;
  account.older_ = account.newer_ = nullptr;
  account.listed_ = false;
}

}  // namespace nimbat::py
