// OperationTracker: the operations in flight, by id. Ids come from an atomic counter taken before
// the map's mutex, so they are unique and only grow; the map is touched under the mutex, and the
// Python side of a listing (dicts) is built after a copy of the entries is taken. kill_op raises
// the operation's kill flag, which the command running it reads without the GIL or the mutex
// (operation_kill_flag): its work stops at its next check (operation_context.h).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/values/convert.h"
#include "bindings/wire/base/python_codec.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/services/service_types.h"

namespace nimbat::py {
namespace {

struct OpRecord {
  std::string op;
  std::string ns;
  PyRef command;  // the caller's dict itself, so later changes to it show in listings
  // The command of a request answered without the GIL, as its BSON (`command` is then empty):
  // made into a dict only when a listing shows it.
  std::vector<uint8_t> command_bson;
  int64_t connection_id = 0;
  SteadyClock::time_point start;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

struct TrackerData {
  std::atomic<int64_t> next_id{1};
  std::mutex mutex;
  std::unordered_map<int64_t, OpRecord> ops;  // guarded by mutex
};
using TrackerObject = Instance<TrackerData>;

TrackerData* tracker_of(PyObject* self) { return &TrackerObject::of(self)->data; }

NB_DOC(kOperationTrackerDoc, "OperationTracker",
       "OperationTracker()\n--\n\n"
       "Global registry of active operations; assigns op ids and supports killOp-style cancel.");
NB_DOC(kStartOpDoc, "start_op", "start_op($self, op, ns, command, connection_id)\n--\n\n");
NB_DOC(kFinishOpDoc, "finish_op", "finish_op($self, op_id)\n--\n\n");
NB_DOC(kKillOpDoc, "kill_op", "kill_op($self, op_id)\n--\n\n");
NB_DOC(kActiveOpsDoc, "active_ops", "active_ops($self)\n--\n\n");

PyObject* new_tracker(PyTypeObject* type, Args&) { return new_instance<TrackerData>(type); }

PyObject* start_op(PyObject* self, Args& args) {
  OpRecord record;
  record.op = std::string(NB_TRY_PY(args.str(0)));
  record.ns = std::string(NB_TRY_PY(args.str(1)));
  record.command = PyRef::borrow(NB_TRY_PY(args.dict(2)));
  record.connection_id = NB_TRY_PY(args.i64(3));
  record.start = SteadyClock::now();
  TrackerData* tracker = tracker_of(self);
  const int64_t id = tracker->next_id.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(tracker->mutex);
    tracker->ops.insert_or_assign(id, std::move(record));
  }
  return new_int(id);
}

PyObject* finish_op(PyObject* self, Args& args) {
  const int64_t id = NB_TRY_PY(args.i64(0));
  TrackerData* tracker = tracker_of(self);
  std::optional<OpRecord> removed;  // released after the mutex
  {
    std::lock_guard<std::mutex> lock(tracker->mutex);
    auto it = tracker->ops.find(id);
    if (it != tracker->ops.end()) {
      removed = std::move(it->second);
      tracker->ops.erase(it);
    }
  }
  Py_RETURN_NONE;
}

PyObject* kill_op(PyObject* self, Args& args) {
  const int64_t id = NB_TRY_PY(args.i64(0));
  TrackerData* tracker = tracker_of(self);
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(tracker->mutex);
    auto it = tracker->ops.find(id);
    if (it != tracker->ops.end()) {
      it->second.cancelled->store(true);
      found = true;
    }
  }
  return new_bool(found);
}

PyObject* active_ops(PyObject* self, Args&) {
  const SteadyClock::time_point now = SteadyClock::now();
  TrackerData* tracker = tracker_of(self);
  std::vector<std::pair<int64_t, OpRecord>> copies;
  {
    std::lock_guard<std::mutex> lock(tracker->mutex);
    copies.reserve(tracker->ops.size());
    for (const auto& [id, record] : tracker->ops) copies.emplace_back(id, record);
  }
  PyRef list = NB_TRY_PY(checked(PyList_New(0)));
  // A command kept as BSON shows the values its client sent, as the dispatcher's dict does.
  WireValues faithful;
  for (const auto& [id, record] : copies) {
    const auto elapsed = record.start < now ? now - record.start : SteadyClock::duration::zero();
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() % 1000000000;
    PyRef entry = NB_TRY_PY(checked(PyDict_New()));
    PyObject* d = entry.get();
    if (!put(d, "opid", new_int(id)) || !put(d, "active", new_bool(true)) ||
        !put(d, "op", new_str(record.op)) || !put(d, "ns", new_str(record.ns)) ||
        !put(d, "command",
             record.command ? record.command.new_ref()
                            : NB_TRY_PY(document_to_python(record.command_bson)).release()) ||
        !put(d, "connectionId", new_int(record.connection_id)) ||
        !put(d, "secs_running", new_int(secs)) ||
        !put(d, "microsecs_running", new_int(secs * 1000000 + nanos / 1000))) {
      return nullptr;
    }
    if (PyList_Append(list.get(), d) < 0) return nullptr;
  }
  return list.release();
}

PyMethodDef g_tracker_methods[] = {
    NB_FASTCALL(kStartOpDoc, start_op),
    NB_FASTCALL(kFinishOpDoc, finish_op),
    NB_FASTCALL(kKillOpDoc, kill_op),
    NB_NOARGS(kActiveOpsDoc, active_ops),
    NB_METHODS_END,
};
PyType_Slot g_tracker_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kOperationTrackerDoc, new_tracker>)},
    {Py_tp_methods, g_tracker_methods},
    {0, nullptr},
};
LazyType g_tracker_type({"nimbat._nimbat_core.OperationTracker", kOperationTrackerDoc.text,
                         sizeof(TrackerObject), g_tracker_slots, instance_dealloc<TrackerData>});

// --- OpEntry: one operation as a Python object. The tracker keeps its entries internally and
// never hands these out; the class exists for code that describes an operation in this shape.
struct OpEntryData {
  int64_t op_id = 0;
  std::string op;
  std::string ns;
  PyRef command;
  int64_t connection_id = 0;
  double start_time = 0;
  bool cancelled = false;
};

NB_DOC(kOpEntryDoc, "OpEntry",
       "One in-flight operation visible to Python (op id, ns, command, connection, timing).");

PyObject* get_op_id(PyObject* self, void*) {
  return read_attribute<OpEntryData>(self, [](OpEntryData& d) { return new_int(d.op_id); });
}
PyObject* get_op(PyObject* self, void*) {
  return read_attribute<OpEntryData>(self, [](OpEntryData& d) { return new_str(d.op); });
}
PyObject* get_ns(PyObject* self, void*) {
  return read_attribute<OpEntryData>(self, [](OpEntryData& d) { return new_str(d.ns); });
}
PyObject* get_command(PyObject* self, void*) {
  return read_attribute<OpEntryData>(
      self, [](OpEntryData& d) { return d.command ? d.command.new_ref() : none(); });
}
PyObject* get_connection_id(PyObject* self, void*) {
  return read_attribute<OpEntryData>(self, [](OpEntryData& d) { return new_int(d.connection_id); });
}
PyObject* get_start_time(PyObject* self, void*) {
  return read_attribute<OpEntryData>(self, [](OpEntryData& d) { return new_float(d.start_time); });
}
PyObject* get_cancelled(PyObject* self, void*) {
  return read_attribute<OpEntryData>(self, [](OpEntryData& d) { return new_bool(d.cancelled); });
}
int set_cancelled(PyObject* self, PyObject* value, void*) {
  return write_attribute<OpEntryData>(self, value, "cancelled", to_bool,
                                      [](OpEntryData& d, bool& v) { d.cancelled = v; });
}

PyGetSetDef g_op_entry_getset[] = {
    NB_GETTER("op_id", get_op_id, nullptr),
    NB_GETTER("op", get_op, nullptr),
    NB_GETTER("ns", get_ns, nullptr),
    NB_GETTER("command", get_command, nullptr),
    NB_GETTER("connection_id", get_connection_id, nullptr),
    NB_GETSET("cancelled", get_cancelled, set_cancelled, nullptr),
    NB_GETTER("start_time", get_start_time, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_op_entry_slots[] = {
    {Py_tp_getset, g_op_entry_getset},
    {0, nullptr},
};
LazyType g_op_entry_type({"nimbat._nimbat_core.OpEntry", kOpEntryDoc.text,
                          sizeof(Instance<OpEntryData>), g_op_entry_slots,
                          instance_dealloc<OpEntryData>});

}  // namespace

PyTypeObject* operation_tracker_type() { return g_tracker_type.get(); }

std::optional<NativeOp> start_native_op(PyObject* tracker, std::string op, std::string ns,
                                        std::vector<uint8_t> command, int64_t connection_id) {
  PyTypeObject* type = g_tracker_type.built();
  if (type == nullptr || Py_TYPE(tracker) != type) return std::nullopt;
  OpRecord record;
  record.op = std::move(op);
  record.ns = std::move(ns);
  record.command_bson = std::move(command);
  record.connection_id = connection_id;
  record.start = SteadyClock::now();
  NativeOp started{0, record.cancelled};
  TrackerData* data = tracker_of(tracker);
  started.id = data->next_id.fetch_add(1);
  std::lock_guard<std::mutex> lock(data->mutex);
  data->ops.insert_or_assign(started.id, std::move(record));
  return started;
}

void finish_native_op(PyObject* tracker, int64_t op_id) {
  PyTypeObject* type = g_tracker_type.built();
  if (type == nullptr || Py_TYPE(tracker) != type) return;
  TrackerData* data = tracker_of(tracker);
  std::optional<OpRecord> removed;  // holds no Python reference: released without the GIL
  std::lock_guard<std::mutex> lock(data->mutex);
  auto it = data->ops.find(op_id);
  if (it == data->ops.end()) return;
  removed = std::move(it->second);
  data->ops.erase(it);
}

std::shared_ptr<const std::atomic<bool>> operation_kill_flag(PyObject* tracker, int64_t op_id) {
  if (!is_instance_of(tracker, operation_tracker_type)) return nullptr;
  TrackerData* data = tracker_of(tracker);
  std::lock_guard<std::mutex> lock(data->mutex);
  auto it = data->ops.find(op_id);
  if (it == data->ops.end()) return nullptr;
  return it->second.cancelled;
}
PyTypeObject* op_entry_type() { return g_op_entry_type.get(); }

}  // namespace nimbat::py
