/*
 * Keeps an oplog within a byte bound from a background thread, and supplies the thread-spawning
 * and warning helpers that work needs. OplogUpkeep::start stores the client's bound in a shared
 * State and hands that State to the thread, which compares the bound with its trimmer's before
 * each pass. override_bound changes the bound from outside through an atomic, without waking the
 * thread. The destructor raises the stop signal State inherits, then joins.
 */
#include "bindings/client/oplog_upkeep.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <utility>

#include "common/stop_signal.h"
#include "engine/oplog/change_events.h"
#include "engine/oplog/oplog_trim.h"
#include "kvstore/tree_store/page_store/backend.h"

namespace nimbat::py {

using namespace std::chrono_literals;

struct OplogUpkeep::State : StopSignal {
  std::atomic<uint64_t> own_bound{0};
  std::atomic<uint64_t> overridden_bound{0};  // 0: none

  // With an own bound of 1000 and an override of 500 this gives 500, and after override_bound(0)
  // it gives 1000 again. The override is loaded once, so a reset to 0 between the test and the
  // return cannot hand out 0 as the bound.
  uint64_t bound() const {
    const uint64_t overridden = overridden_bound.load();
    return overridden != 0 ? overridden : own_bound.load();
  }
};

namespace {

constexpr auto TRIM_INTERVAL = 1s;
constexpr auto TRIM_INTERVAL_WHILE_REMOVING = 200ms;

void trim_oplog(const std::shared_ptr<OplogUpkeep::State>& state,
                std::shared_ptr<tarn::Database> storage,
                std::shared_ptr<engine::ChangeListenerRegistry> writers) {
  FailureLog failures("trimming the oplog");
  auto stopping = [&] { return state->stopped(); };
  uint64_t bound = state->bound();
  engine::OplogTrimmer trimmer(storage, bound, writers);
  for (;;) {
    if (const uint64_t now = state->bound(); now != bound) {
      // A new bound counts the tables afresh: a trimmer keeps one bound for its life.
      bound = now;
      trimmer = engine::OplogTrimmer(storage, bound, writers);
    }
    auto pass = trimmer.pass(stopping);
    if (pass) {
      failures.succeeded();
    } else {
      failures.failed(pass.error().to_string());
    }
    // A failed pass counts as removing nothing, so it is tried again after the full second, not
    // after 200 ms.
    const bool removing = pass && pass->removed_rows > 0;
    if (state->stopped_within(removing ? TRIM_INTERVAL_WHILE_REMOVING : TRIM_INTERVAL)) return;
  }
}

}  // namespace

void log_warning(const std::string& text) {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  {
    // The references live in this inner block so that they are dropped before the GIL is given up.
    PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
    PyRef logger =
        logging ? PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "nimbat"))
                : PyRef();
    PyRef done = logger
                     ? PyRef::steal(PyObject_CallMethod(logger.get(), "warning", "s", text.c_str()))
                     : PyRef();
    if (!done) PyErr_Clear();
  }
  PyGILState_Release(gil);
}

void FailureLog::failed(const std::string& reason) {
  // A success clears `last_`, so the same reason is logged again when it returns after a pass that
  // worked.
  if (reason == last_) return;
  last_ = reason;
  log_warning(what_ + " failed: " + reason);
}

Fallible<std::thread> spawn_named_thread(const char* name, std::function<void()> body) {
  std::thread thread;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return raise(PyExc_RuntimeError, std::string("failed to spawn thread: ") + e.what());
  }
  // Linux takes at most 15 characters here and the result is not checked; "nimbat-oplog" has 12.
  pthread_setname_np(thread.native_handle(), name);
  return thread;
}

Fallible<std::unique_ptr<OplogUpkeep>> OplogUpkeep::start(
    std::shared_ptr<tarn::Database> storage, uint64_t max_bytes,
    std::shared_ptr<engine::ChangeListenerRegistry> writers) {
  std::unique_ptr<OplogUpkeep> upkeep(new OplogUpkeep());
  upkeep->state_ = std::make_shared<State>();
  upkeep->state_->own_bound.store(max_bytes);
  upkeep->started_by_ = tarn::current_process_id();
  upkeep->thread_ = NB_TRY(
      spawn_named_thread("nimbat-oplog", [state = upkeep->state_, storage = std::move(storage),
                                          writers = std::move(writers)]() mutable {
        trim_oplog(state, std::move(storage), std::move(writers));
      }));
  return upkeep;
}

void OplogUpkeep::override_bound(uint64_t max_bytes) { state_->overridden_bound.store(max_bytes); }

OplogUpkeep::~OplogUpkeep() {
  if (!thread_.joinable()) return;
  if (started_by_ != tarn::current_process_id()) {
    // A forked child has the thread's handle but not the thread: nothing to stop or wait for.
    thread_.detach();
    return;
  }
  state_->raise_stop();
  // The thread may be waiting for the GIL in log_warning, so joining it with the GIL held could
  // deadlock.
  if (PyGILState_Check()) {
    GilRelease released;
    thread_.join();
  } else {
    thread_.join();
  }
}

}  // namespace nimbat::py
