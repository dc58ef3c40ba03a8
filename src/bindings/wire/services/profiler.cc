// Profiler: the most recent recorded operations, oldest first, at most `max_entries` of them.
// Level 0 records nothing, 1 what took at least slow_ms, anything else everything. Entries are
// built (with their timestamp) before the list's mutex is taken; the entries a new one pushes
// out are released after it.
//
// Memory. An entry keeps its command, which may be as large as a message, so the entries are
// bounded by bytes as well (MAX_KEPT_BYTES, as approximately counted): past it the oldest go. A
// command larger than MAX_COMMAND_BYTES is not kept whole: its entry shows its first field, when
// that is small, and "$truncated" saying why the rest is missing.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bindings/cached.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/services/logical_clock.h"
#include "bindings/wire/services/service_types.h"

namespace nimbat::py {
namespace {

constexpr size_t MAX_KEPT_BYTES = size_t{32} << 20;
constexpr size_t MAX_COMMAND_BYTES = size_t{1} << 20;
// What an entry takes besides its command and texts: the dict and its other values.
constexpr size_t ENTRY_COST = 512;

struct KeptEntry {
  PyRef entry;
  size_t bytes = 0;
};

struct ProfilerData {
  ProfilerData(int32_t level, int64_t slow_ms, uint64_t capacity)
      : level(level), slow_ms(slow_ms), capacity(capacity) {}

  // Atomic: a request answered without the GIL reads it (profiler_level).
  std::atomic<int32_t> level = 0;
  // Also read by the dispatcher, which logs the operations that take this long (server_log.h).
  std::atomic<int64_t> slow_ms = 100;
  uint64_t capacity = 4096;
  std::mutex mutex;
  std::deque<KeptEntry> entries;  // guarded by mutex; oldest first
  size_t kept_bytes = 0;          // guarded by mutex; the entries' bytes
};
using ProfilerObject = Instance<ProfilerData>;

NB_DOC(kProfilerDoc, "Profiler",
       "Profiler(level=0, slow_ms=100, max_entries=4096)\n--\n\n"
       "Ring-buffer slow-query profiler mirroring `db.setProfilingLevel()` behavior.");
NB_DOC(kLogDoc, "log",
       "log($self, op, ns, millis, command=None, plan_summary=..., response_length=0, "
       "n_returned=0)\n--\n\n");
NB_DOC(kGetEntriesDoc, "get_entries", "get_entries($self, limit=100)\n--\n\n");
NB_DOC(kClearDoc, "clear", "clear($self)\n--\n\n");

PyObject* new_profiler(PyTypeObject* type, Args& args) {
  const int32_t level = args.given(0) ? NB_TRY_PY(args.i32(0)) : 0;
  const int64_t slow_ms = NB_TRY_PY(args.i64(1, 100));
  const uint64_t capacity = NB_TRY_PY(args.u64(2, 4096));
  return new_instance<ProfilerData>(type, level, slow_ms, capacity);
}

// The entry's timestamp as a new reference, or nullptr with an exception set.
PyObject* new_utc_now() {
  Fallible<PyRef> now = utc_now();
  return now ? now->release() : nullptr;
}

// Whether a value says little enough to stand for its command in a truncated entry.
bool small_scalar(PyObject* value) {
  constexpr Py_ssize_t MAX_SHOWN_TEXT = 256;
  if (PyUnicode_Check(value)) return PyUnicode_GET_LENGTH(value) <= MAX_SHOWN_TEXT;
  return PyLong_Check(value) || PyFloat_Check(value) || value == Py_None;
}

// What an entry keeps of a command larger than MAX_COMMAND_BYTES: its first field (the command's
// name and, usually, its collection) when that is small, then "$truncated".
Fallible<PyRef> truncated_command(PyObject* command) {
  PyRef kept = NB_TRY(checked(PyDict_New()));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  if (PyDict_Next(command, &pos, &key, &value) && PyUnicode_Check(key) && small_scalar(key) &&
      small_scalar(value)) {
    if (PyDict_SetItem(kept.get(), key, value) < 0) return error_set();
  }
  const std::string note = "the command is larger than the " + std::to_string(MAX_COMMAND_BYTES) +
                           " bytes a profile entry keeps";
  if (!put(kept.get(), "$truncated", new_str(note))) return error_set();
  return kept;
}

PyObject* log(PyObject* self, Args& args) {
  const std::string_view op = NB_TRY_PY(args.str(0));
  const std::string_view ns = NB_TRY_PY(args.str(1));
  const int64_t millis = NB_TRY_PY(args.i64(2));
  PyObject* command = NB_TRY_PY(args.optional_dict(3));
  const std::string_view plan_summary = args.given(4) ? NB_TRY_PY(args.str(4)) : "";
  const int64_t response_length = NB_TRY_PY(args.i64(5, 0));
  const int64_t n_returned = NB_TRY_PY(args.i64(6, 0));

  auto* inst = ProfilerObject::of(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow) return nullptr;
  ProfilerData& profiler = inst->data;
  const int32_t level = profiler.level.load();
  if (level == 0) Py_RETURN_NONE;
  if (level == 1 && millis < profiler.slow_ms.load()) Py_RETURN_NONE;

  size_t bytes = ENTRY_COST + ns.size() + plan_summary.size();
  PyRef shown = command ? PyRef::borrow(command) : NB_TRY_PY(checked(PyDict_New()));
  const size_t command_bytes = approximate_size_within(shown.get(), MAX_COMMAND_BYTES);
  if (command_bytes > MAX_COMMAND_BYTES) {
    shown = NB_TRY_PY(truncated_command(shown.get()));
    bytes += approximate_size_within(shown.get(), MAX_COMMAND_BYTES);
  } else {
    bytes += command_bytes;
  }
  PyRef entry = NB_TRY_PY(checked(PyDict_New()));
  PyObject* d = entry.get();
  if (!put(d, "op", new_str(op)) || !put(d, "ns", new_str(ns)) ||
      !put(d, "millis", new_int(millis)) || !put(d, "ts", new_utc_now()) ||
      !put(d, "command", shown.release()) || !put(d, "planSummary", new_str(plan_summary)) ||
      !put(d, "responseLength", new_int(response_length)) ||
      !put(d, "nreturned", new_int(n_returned))) {
    return nullptr;
  }
  std::vector<PyRef> dropped;  // released after the mutex
  {
    std::lock_guard<std::mutex> lock(profiler.mutex);
    profiler.entries.push_back({std::move(entry), bytes});
    profiler.kept_bytes += bytes;
    while (!profiler.entries.empty() &&
           (profiler.entries.size() > profiler.capacity || profiler.kept_bytes > MAX_KEPT_BYTES)) {
      profiler.kept_bytes -= profiler.entries.front().bytes;
      dropped.push_back(std::move(profiler.entries.front().entry));
      profiler.entries.pop_front();
    }
  }
  Py_RETURN_NONE;
}

PyObject* get_entries(PyObject* self, Args& args) {
  const uint64_t limit = NB_TRY_PY(args.u64(0, 100));
  auto* inst = ProfilerObject::of(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow) return nullptr;
  ProfilerData& profiler = inst->data;
  std::vector<PyRef> newest;
  {
    std::lock_guard<std::mutex> lock(profiler.mutex);
    const size_t n = profiler.entries.size();
    const size_t take = limit < n ? static_cast<size_t>(limit) : n;
    newest.reserve(take);
    for (size_t i = n - take; i < n; ++i) newest.push_back(profiler.entries[i].entry);
  }
  PyRef list = NB_TRY_PY(checked(PyList_New(static_cast<Py_ssize_t>(newest.size()))));
  for (size_t i = 0; i < newest.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), newest[i].new_ref());
  }
  return list.release();
}

PyObject* clear(PyObject* self, Args&) {
  auto* inst = ProfilerObject::of(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow) return nullptr;
  ProfilerData& profiler = inst->data;
  std::deque<KeptEntry> dropped;  // released after the mutex
  {
    std::lock_guard<std::mutex> lock(profiler.mutex);
    dropped.swap(profiler.entries);
    profiler.kept_bytes = 0;
  }
  Py_RETURN_NONE;
}

PyObject* get_level(PyObject* self, void*) {
  return read_attribute<ProfilerData>(self,
                                      [](ProfilerData& d) { return new_int(d.level.load()); });
}
int set_level(PyObject* self, PyObject* value, void*) {
  return write_attribute<ProfilerData>(self, value, "level", to_i32,
                                       [](ProfilerData& d, int32_t& v) { d.level.store(v); });
}
PyObject* get_slow_ms(PyObject* self, void*) {
  return read_attribute<ProfilerData>(self,
                                      [](ProfilerData& d) { return new_int(d.slow_ms.load()); });
}
int set_slow_ms(PyObject* self, PyObject* value, void*) {
  return write_attribute<ProfilerData>(self, value, "slow_ms", to_i64,
                                       [](ProfilerData& d, int64_t& v) { d.slow_ms.store(v); });
}

PyMethodDef g_profiler_methods[] = {
    NB_FASTCALL(kLogDoc, log),
    NB_FASTCALL(kGetEntriesDoc, get_entries),
    NB_NOARGS(kClearDoc, clear),
    NB_METHODS_END,
};
PyGetSetDef g_profiler_getset[] = {
    NB_GETSET("level", get_level, set_level, nullptr),
    NB_GETSET("slow_ms", get_slow_ms, set_slow_ms, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_profiler_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kProfilerDoc, new_profiler>)},
    {Py_tp_methods, g_profiler_methods},
    {Py_tp_getset, g_profiler_getset},
    {0, nullptr},
};
LazyType g_profiler_type({"nimbat._nimbat_core.Profiler", kProfilerDoc.text, sizeof(ProfilerObject),
                          g_profiler_slots, instance_dealloc<ProfilerData>});

}  // namespace

PyTypeObject* profiler_type() { return g_profiler_type.get(); }

std::optional<int32_t> profiler_level(PyObject* profiler) {
  PyTypeObject* type = g_profiler_type.built();
  if (type == nullptr || Py_TYPE(profiler) != type) return std::nullopt;
  return ProfilerObject::of(profiler)->data.level.load();
}

std::optional<int64_t> profiler_slow_ms(PyObject* profiler) {
  // Built before any Profiler exists: a thread without the GIL never builds it here.
  PyTypeObject* type = g_profiler_type.built();
  if (type == nullptr || !Py_IS_TYPE(profiler, type)) return std::nullopt;
  return ProfilerObject::of(profiler)->data.slow_ms.load();
}

}  // namespace nimbat::py
