/*
 * Runs a caller's pass on a timer in one thread per Reaper, and wraps starting, stopping and
 * asking about that thread for Python. Each start makes a new Signal that the reaper and its
 * thread share; stop and set_interval reach the sleeping thread only through it. Where both
 * mutexes are needed, the handle mutex is taken before the signal's.
 */
#include "bindings/wire/services/reaper.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace nimbat::py {
Status<std::string> Reaper::start(std::function<void()> pass) {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  if (thread_.joinable()) {
    if (!signal_->finished.load()) return {};
    thread_.join();  // a thread that ended on its own: finished, so this returns at once
  }
  // A new Signal for each thread means its flags begin clear, whatever an earlier stop left set.
  auto signal = std::make_shared<Signal>();
  try {
    // The thread ends before the reaper is destroyed (stop joins it), so it may read the interval.
    thread_ = std::thread([this, signal, pass = std::move(pass)] {
      std::unique_lock<std::mutex> lk(signal->mutex);
      while (!signal->stop) {
        // Sleeps for the interval; only a stop or a new interval wakes it earlier.
        const std::chrono::milliseconds interval(interval_ms_.load());
        // The mutex is free only during this wait, and the condition is tested before sleeping.
        // The time counts from the end of the last pass: at 60000 ms, passes that take 2 s start
        // about 62 s apart.
        signal->wake.wait_for(lk, interval,
                              [&] { return signal->stop || signal->interval_changed; });
        if (signal->stop) break;
        signal->interval_changed = false;
        pass();
      }
      signal->finished.store(true);
    });
  } catch (const std::system_error& e) {
    // Neither thread_ nor signal_ has been assigned here, so a later start can try again.
    return std::unexpected(std::string(e.what()));
  }
  // Named from here, so that the name is in place when start returns.
  pthread_setname_np(thread_.native_handle(), name_);
  signal_ = std::move(signal);
  return {};
}

void Reaper::stop() {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  if (signal_) {
    {
      // Without the mutex, the flag could be set between the thread's test and its sleep; the
      // wake-up would be lost and the join would last up to a whole interval.
      std::lock_guard<std::mutex> lk(signal_->mutex);
      signal_->stop = true;
    }
    signal_->wake.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  // With no signal left, a second stop does nothing and set_interval only stores its value.
  signal_.reset();
}

void Reaper::set_interval(std::chrono::milliseconds interval) {
  // Stored before the flag is raised, so the woken thread reads the new value for its next sleep;
  // with no thread, the next start uses it.
  interval_ms_.store(interval.count());
  std::lock_guard<std::mutex> lock(handle_mutex_);
  if (!signal_) return;
  {
    std::lock_guard<std::mutex> lk(signal_->mutex);
    signal_->interval_changed = true;
  }
  signal_->wake.notify_all();
}

void stop_reaper_without_gil(Reaper& reaper) {
  // Lives until the join is over, so the caller holds the GIL again on return.
  GilRelease released;
  reaper.stop();
}

PyObject* start_reaper_from_python(Reaper& reaper, std::function<void()> pass) {
  auto started = reaper.start(std::move(pass));
  if (!started) {
    PyErr_Format(PyExc_RuntimeError, "failed to spawn thread: %s", started.error().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* stop_reaper_from_python(Reaper& reaper) {
  stop_reaper_without_gil(reaper);
  Py_RETURN_NONE;
}

namespace {

// The two handle classes: one flag, fixed when the handle is made.
NB_DOC(kReaperHandleDoc, "_ReaperHandle",
       "_ReaperHandle(alive)\n--\n\n"
       "Handle exposing whether the background cursor idle-reaper thread is alive.");
NB_DOC(kSessionReaperHandleDoc, "_SessionReaperHandle",
       "Handle exposing whether the background logical-session reaper is alive.");
NB_DOC(kIsAliveDoc, "is_alive", "is_alive($self)\n--\n\n");

PyObject* new_reaper_handle(PyTypeObject* type, Args& args) {
  const bool alive = NB_TRY_PY(args.boolean(0));
  return new_instance<bool>(type, alive);
}

PyObject* handle_is_alive(PyObject* self, Args&) {
  return new_bool(Instance<bool>::of(self)->data);
}

PyMethodDef g_handle_methods[] = {
    NB_NOARGS(kIsAliveDoc, handle_is_alive),
    NB_METHODS_END,
};
PyType_Slot g_cursor_handle_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kReaperHandleDoc, new_reaper_handle>)},
    {Py_tp_methods, g_handle_methods},
    {0, nullptr},
};
PyType_Slot g_session_handle_slots[] = {
    {Py_tp_methods, g_handle_methods},
    {0, nullptr},
};
LazyType g_cursor_handle_type({"nimbat._nimbat_core._ReaperHandle", kReaperHandleDoc.text,
                               sizeof(Instance<bool>), g_cursor_handle_slots,
                               instance_dealloc<bool>});
LazyType g_session_handle_type({"nimbat._nimbat_core._SessionReaperHandle",
                                kSessionReaperHandleDoc.text, sizeof(Instance<bool>),
                                g_session_handle_slots, instance_dealloc<bool>});

}  // namespace

PyObject* reaper_thread_handle(Reaper& reaper, ReaperOwner owner) {
  if (!reaper.alive()) return none();
  LazyType& lazy =
      owner == ReaperOwner::CURSOR_REGISTRY ? g_cursor_handle_type : g_session_handle_type;
  PyTypeObject* type = lazy.get();
  if (type == nullptr) return nullptr;
  return new_instance<bool>(type, true);
}

bool Reaper::alive() {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  // A joinable thread implies a signal: start and stop change both under this mutex.
  return thread_.joinable() && !signal_->finished.load();
}

}  // namespace nimbat::py
