// ConnectionCounter (open and created wire connections, for serverStatus; the limit itself is
// enforced by the server's semaphore) and FreeMonitoringState (the enrolment state text).
#include <mutex>
#include <string>

#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/services/service_types.h"

namespace nimbat::py {
namespace {

// --- ConnectionCounter ---------------------------------------------------------------------------
struct CounterData {
  // Stores the limit as passed, with no range check, so zero and negative limits are accepted.
  explicit CounterData(int64_t max_connections) : max_connections(max_connections) {}

  // No method here changes it after construction, which is why snapshot reads it without the
  // mutex.
  int64_t max_connections = 1024;
  std::mutex mutex;
  int64_t current = 0;        // guarded by mutex
  // Only connect changes this, so it keeps counting closed connections while `current` goes down
  // again.
  int64_t total_created = 0;  // guarded by mutex
};
using CounterObject = Instance<CounterData>;

NB_DOC(kConnectionCounterDoc, "ConnectionCounter",
       "ConnectionCounter(max_connections=1024)\n--\n\n"
       "Live, cumulative, and max-allowed wire connection counts for the server.");
NB_DOC(kConnectDoc, "connect", "connect($self)\n--\n\n");
NB_DOC(kDisconnectDoc, "disconnect", "disconnect($self)\n--\n\n");
NB_DOC(kSnapshotDoc, "snapshot", "snapshot($self)\n--\n\n");

PyObject* new_counter(PyTypeObject* type, Args& args) {
  // An omitted argument gives 1024, and a failed conversion returns before any object is made.
  const int64_t max_connections = NB_TRY_PY(args.i64(0, 1024));
  return new_instance<CounterData>(type, max_connections);
}

PyObject* connect(PyObject* self, Args&) {
  CounterData& c = CounterObject::of(self)->data;
  std::lock_guard<std::mutex> lock(c.mutex);
  // Each count stops at INT64_MAX on its own, because signed overflow is undefined behaviour in
  // C++. Nothing is compared with max_connections here, so `current` may pass the limit.
  if (c.current < INT64_MAX) ++c.current;
  if (c.total_created < INT64_MAX) ++c.total_created;
  Py_RETURN_NONE;
}

PyObject* disconnect(PyObject* self, Args&) {
  CounterData& c = CounterObject::of(self)->data;
  std::lock_guard<std::mutex> lock(c.mutex);
  // A disconnect with no matching connect leaves the count at 0. snapshot relies on this: its
  // subtraction is only free of overflow while `current` is not negative.
  if (c.current > 0) --c.current;
  Py_RETURN_NONE;
}

PyObject* snapshot(PyObject* self, Args&) {
  CounterData& c = CounterObject::of(self)->data;
  // Both counts are copied under one lock, so they belong to the same moment, and the dict is
  // built after the mutex is released. With a limit of 1024 and 3 open connections, `available` is
  // 1021; with a limit of 2 and 3 open it is -1, as the result is not clamped at zero.
  int64_t current = 0;
  int64_t total_created = 0;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    current = c.current;
    total_created = c.total_created;
  }
  // current is never negative, so the difference cannot overflow.
  const int64_t available =
      c.max_connections < INT64_MIN + current ? INT64_MIN : c.max_connections - current;
  PyRef result = NB_TRY_PY(checked(PyDict_New()));
  // The first entry that fails ends the chain, and the partly filled dict is dropped with `result`
  // instead of being returned.
  if (!put(result.get(), "current", new_int(current)) ||
      !put(result.get(), "available", new_int(available)) ||
      !put(result.get(), "totalCreated", new_int(total_created))) {
    return nullptr;
  }
  return result.release();
}

PyMethodDef g_counter_methods[] = {
    NB_NOARGS(kConnectDoc, connect),
    NB_NOARGS(kDisconnectDoc, disconnect),
    NB_NOARGS(kSnapshotDoc, snapshot),
    NB_METHODS_END,
};
PyType_Slot g_counter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kConnectionCounterDoc, new_counter>)},
    {Py_tp_methods, g_counter_methods},
    {0, nullptr},
};
LazyType g_counter_type({"nimbat._nimbat_core.ConnectionCounter", kConnectionCounterDoc.text,
                         sizeof(CounterObject), g_counter_slots, instance_dealloc<CounterData>});

// --- FreeMonitoringState -------------------------------------------------------------------------
struct FreeMonitoringData {
  std::mutex mutex;
  std::string state = "disabled";  // guarded by mutex
};
using FreeMonitoringObject = Instance<FreeMonitoringData>;

NB_DOC(kFreeMonitoringStateDoc, "FreeMonitoringState",
       "FreeMonitoringState()\n--\n\n"
       "Free monitoring enrollment state (`enabled` / `disabled`) for client metadata.");
NB_DOC(kSetDoc, "set", "set($self, action)\n--\n\n");

PyObject* new_free_monitoring(PyTypeObject* type, Args&) {
  return new_instance<FreeMonitoringData>(type);
}

PyObject* set_action(PyObject* self, Args& args) {
  // The argument is converted before the lock is taken, so a failed conversion leaves the state
  // untouched.
  const std::string_view action = NB_TRY_PY(args.str(0));
  FreeMonitoringData& fm = FreeMonitoringObject::of(self)->data;
  std::lock_guard<std::mutex> lock(fm.mutex);
  // The match is exact and case-sensitive. Any other text, such as "Enable", raises no error and
  // keeps the current state.
  if (action == "enable") fm.state = "enabled";
  if (action == "disable") fm.state = "disabled";
  Py_RETURN_NONE;
}

PyObject* get_state(PyObject* self, void*) {
  FreeMonitoringData& fm = FreeMonitoringObject::of(self)->data;
  // The text is copied under the mutex and turned into a Python string only after the lock ends,
  // so a concurrent set cannot change it during the conversion.
  std::string state;
  {
    std::lock_guard<std::mutex> lock(fm.mutex);
    state = fm.state;
  }
  return new_str(state);
}

PyMethodDef g_free_monitoring_methods[] = {
    NB_FASTCALL(kSetDoc, set_action),
    NB_METHODS_END,
};
PyGetSetDef g_free_monitoring_getset[] = {
    NB_GETTER("state", get_state, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_free_monitoring_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kFreeMonitoringStateDoc, new_free_monitoring>)},
    {Py_tp_methods, g_free_monitoring_methods},
    {Py_tp_getset, g_free_monitoring_getset},
    {0, nullptr},
};
LazyType g_free_monitoring_type({"nimbat._nimbat_core.FreeMonitoringState",
                                 kFreeMonitoringStateDoc.text, sizeof(FreeMonitoringObject),
                                 g_free_monitoring_slots, instance_dealloc<FreeMonitoringData>});

}  // namespace

PyTypeObject* connection_counter_type() { return g_counter_type.get(); }
PyTypeObject* free_monitoring_state_type() { return g_free_monitoring_type.get(); }

}  // namespace nimbat::py
