// Per-object borrow flags.
//
// Methods of the module's classes take shared access to their instance for reading and
// exclusive access for changing it. A conflicting access can only come from code that a running
// method calls back into (the GIL serialises everything else), so it is never waited for: it
// fails at once with RuntimeError "Already borrowed" (exclusive wanted) or "Already mutably
// borrowed" (shared wanted). The flag is only touched with the GIL held.
#pragma once

#include "bindings/kit/ref.h"

namespace nimbat::py {

class BorrowFlag {
 public:
  bool try_shared() {
    if (state_ < 0) return false;
    ++state_;
    return true;
  }
  void release_shared() { --state_; }
  bool try_exclusive() {
    if (state_ != 0) return false;
    state_ = -1;
    return true;
  }
  void release_exclusive() { state_ = 0; }

 private:
  int state_ = 0;  // > 0: number of shared borrows; -1: one exclusive borrow.
};

// Shared access for the guard's lifetime. When it cannot be had, RuntimeError "Already mutably
// borrowed" is set and the guard tests false.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag.try_shared() ? &flag : nullptr) {
    if (flag_ == nullptr) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() {
    if (flag_) flag_->release_shared();
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

// Exclusive access for the guard's lifetime; RuntimeError "Already borrowed" when it cannot be had.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag.try_exclusive() ? &flag : nullptr) {
    if (flag_ == nullptr) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() {
    if (flag_) flag_->release_exclusive();
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace nimbat::py
