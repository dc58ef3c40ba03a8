// Once-only cells, borrow flags and the GIL-safe locking helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bindings/kit/kit.h"
#include "python_env.h"

namespace nimbat::py {
namespace {

using testing::take_error;

// Runs `body` on a new thread that takes the GIL for it; the calling thread (which holds the
// GIL) joins with the GIL released.
template <class Body>
std::thread python_thread(Body body) {
  return std::thread([body] {
    PyGILState_STATE g = PyGILState_Ensure();
    body();
    PyGILState_Release(g);
  });
}

void join_released(std::thread& t) {
  GilRelease released;
  t.join();
}

TEST(OnceCell, FillsOnceAndReturnsTheSameObject) {
  OnceCell cell("test object");
  int fills = 0;
  auto fill = [&] {
    ++fills;
    return PyList_New(0);
  };
  PyObject* a = cell.get(fill);
  PyObject* b = cell.get(fill);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(cell.peek(), a);
}

TEST(OnceCell, AFailedFillIsRetriedOnTheNextUse) {
  OnceCell cell("missing module");
  EXPECT_EQ(cached_module(cell, "nimbat_test_module_that_appears_later"), nullptr);
  EXPECT_EQ(take_error(),
            "ModuleNotFoundError: No module named 'nimbat_test_module_that_appears_later'");
  EXPECT_EQ(cell.peek(), nullptr);
  EXPECT_EQ(cached_module(cell, "nimbat_test_module_that_appears_later"), nullptr);
  take_error();
  testing::run(
      "import sys, types\n"
      "sys.modules['nimbat_test_module_that_appears_later'] = "
      "types.ModuleType('nimbat_test_module_that_appears_later')\n");
  PyObject* module = cached_module(cell, "nimbat_test_module_that_appears_later");
  ASSERT_NE(module, nullptr) << take_error();
  EXPECT_TRUE(PyModule_Check(module));
}

TEST(OnceCell, AFillWithoutAnExceptionReportsSystemError) {
  OnceCell cell("silent failure");
  EXPECT_EQ(cell.get([] { return static_cast<PyObject*>(nullptr); }), nullptr);
  EXPECT_EQ(take_error(), "SystemError: attempted to fetch exception but none was set");
}

TEST(OnceCell, ARecursiveFillRaisesInsteadOfWaitingForItself) {
  OnceCell cell("self-referencing object");
  int fills = 0;
  std::function<PyObject*()> fill = [&]() -> PyObject* {
    ++fills;
    // An imported module calling back into code that needs this very cell.
    PyObject* inner = cell.get(fill);
    if (inner == nullptr) return nullptr;
    return Py_NewRef(inner);
  };
  EXPECT_EQ(cell.get(fill), nullptr);
  EXPECT_EQ(take_error(), "RuntimeError: recursive initialisation of self-referencing object");
  EXPECT_EQ(fills, 1);
  // The cell stays retryable.
  PyObject* value = cell.get([] { return PyLong_FromLong(7); });
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(PyLong_AsLong(value), 7);
}

TEST(OnceCell, ConcurrentFirstUsesShareOneFill) {
  OnceCell cell("shared object");
  std::atomic<int> fills{0};
  // The fill gives the GIL up half-way (as an import does), so the other thread reaches the
  // cell while it is being filled and has to wait for it.
  auto fill = [&]() -> PyObject* {
    ++fills;
    PyRef slept = PyRef::steal(testing::eval("__import__('time').sleep(0.05)"));
    return PyDict_New();
  };
  PyObject* seen[2] = {nullptr, nullptr};
  std::thread a = python_thread([&] { seen[0] = cell.get(fill); });
  std::thread b = python_thread([&] { seen[1] = cell.get(fill); });
  join_released(a);
  join_released(b);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(fills.load(), 1);
}

TEST(Borrow, SharedBorrowsNestAndConflictsFailAtOnce) {
  BorrowFlag flag;
  {
    SharedBorrow a(flag);
    SharedBorrow b(flag);
    EXPECT_TRUE(a && b);
    ExclusiveBorrow c(flag);
    EXPECT_FALSE(c);
    EXPECT_EQ(take_error(), "RuntimeError: Already borrowed");
  }
  {
    ExclusiveBorrow a(flag);
    EXPECT_TRUE(a);
    SharedBorrow b(flag);
    EXPECT_FALSE(b);
    EXPECT_EQ(take_error(), "RuntimeError: Already mutably borrowed");
    ExclusiveBorrow c(flag);
    EXPECT_FALSE(c);
    EXPECT_EQ(take_error(), "RuntimeError: Already borrowed");
  }
  ExclusiveBorrow after(flag);  // every guard released its borrow
  EXPECT_TRUE(after);
}

TEST(Gil, LockingAMutexWhoseHolderWaitsForTheGilDoesNotDeadlock) {
  std::mutex mutex;
  std::atomic<bool> holding{false};
  // The other thread takes the mutex first and then needs the GIL, which this thread holds.
  std::thread other([&] {
    std::lock_guard<std::mutex> guard(mutex);
    holding = true;
    PyGILState_STATE g = PyGILState_Ensure();
    PyRef touched = PyRef::steal(PyLong_FromLong(1));
    touched = nullptr;
    PyGILState_Release(g);
  });
  while (!holding) {
  }
  {
    std::unique_lock<std::mutex> lock = lock_gil_safe(mutex);
    EXPECT_TRUE(lock.owns_lock());
  }
  join_released(other);
}

TEST(Gil, WaitingOnAConditionReleasesTheGil) {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  // The notifier needs the GIL before it can set the flag: waiting with the GIL held would hang.
  std::thread notifier = python_thread([&] {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ready = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock = lock_gil_safe(mutex);
    wait_gil_released(cv, lock, [&] { return ready; });
    EXPECT_TRUE(ready);
    EXPECT_TRUE(lock.owns_lock());
  }
  join_released(notifier);
  EXPECT_TRUE(PyGILState_Check());
}

}  // namespace
}  // namespace nimbat::py
