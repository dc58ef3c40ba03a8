// VectorClock (causal order between replicas) and TombstoneRegistry (deleted ids with expiry).
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "bindings/sync/sync_methods.h"
#include "bindings/sync/sync_objects.h"
#include "engine/values/clock.h"

namespace nimbat::py {
namespace {

using Counters = std::unordered_map<std::string, int64_t>;

int64_t counter_of(const Counters& clock, const std::string& node) {
  auto it = clock.find(node);
  return it == clock.end() ? 0 : it->second;
}

// Whether clock `a` covers clock `b`: at least as large on every node of `b` and larger on some
// node of either; every clock covers a clock without nodes.
bool covers(const Counters& a, const Counters& b) {
  if (b.empty()) return true;
  for (const auto& [node, count] : b) {
    if (counter_of(a, node) < count) return false;
  }
  for (const auto& [node, count] : a) {
    if (count > counter_of(b, node)) return true;
  }
  return false;  // every node of b is equal in a, and a has no larger node of its own
}

// Converts every (key, value) of a dict with `convert`, over a snapshot of its items: a
// conversion may run Python code (__index__, __float__) that changes the dict.
template <class T, class Convert>
Fallible<std::vector<std::pair<std::string, T>>> convert_str_keyed(PyObject* dict,
                                                                   Convert convert) {
  NB_TRY(expect_dict(dict));
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return error_set();
  std::vector<std::pair<std::string, T>> converted;
  converted.reserve(static_cast<size_t>(PyList_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    std::string_view key = NB_TRY(to_str(PyTuple_GET_ITEM(item, 0)));
    converted.emplace_back(std::string(key), NB_TRY(convert(PyTuple_GET_ITEM(item, 1))));
  }
  return converted;
}

// A dict of str to integer as counters; TypeError for anything else, OverflowError for an integer
// outside the signed 64-bit range.
Fallible<Counters> counters_from_dict(PyObject* state) {
  auto entries = NB_TRY(convert_str_keyed<int64_t>(state, to_i64));
  Counters counters;
  for (auto& [node, count] : entries) counters[std::move(node)] = count;
  return counters;
}

PyObject* new_clock(PyTypeObject* type, PyObject* state, Args& args, size_t index) {
  Counters counters;
  if (state != nullptr && state != Py_None) {
    counters = NB_TRY_PY(args.convert(index, counters_from_dict));
  }
  return new_instance<VectorClockData>(type, std::move(counters));
}

Fallible<PyObject*> expect_clock(PyObject* obj) {
  PyTypeObject* type = vector_clock_type();
  if (type == nullptr) return error_set();
  if (!Py_IS_TYPE(obj, type)) return not_instance_error(obj, "VectorClock");
  return obj;
}

VectorClockData& clock_of(PyObject* self) { return VectorClockObject::of(self)->data; }
TombstoneData& tombstones_of(PyObject* self) { return TombstoneObject::of(self)->data; }

// str(obj) as UTF-8 text.
Fallible<std::string> id_text(PyObject* obj) { return take_py_string(PyObject_Str(obj)); }

}  // namespace

// ---- VectorClock --------------------------------------------------------------------------------

PyObject* vector_clock_new(PyTypeObject* type, Args& args) {
  return new_clock(type, args[0], args, 0);
}

PyObject* vector_clock_from_dict(PyObject*, Args& args) {
  PyTypeObject* type = vector_clock_type();
  if (type == nullptr) return nullptr;
  return new_clock(type, args[0], args, 0);
}

PyObject* vector_clock_tick(PyObject* self, Args& args) {
  ExclusiveBorrow borrow(VectorClockObject::of(self)->borrow);
  if (!borrow) return nullptr;
  std::string_view node = NB_TRY_PY(args.str(0));
  int64_t& count = clock_of(self).counters[std::string(node)];
  // A counter at the top of its range stays there rather than wrapping to the smallest value.
  if (count < INT64_MAX) ++count;
  return none();
}

PyObject* vector_clock_merge(PyObject* self, Args& args) {
  ExclusiveBorrow borrow(VectorClockObject::of(self)->borrow);
  if (!borrow) return nullptr;
  PyObject* other = NB_TRY_PY(args.convert(0, expect_clock));
  SharedBorrow other_borrow(VectorClockObject::of(other)->borrow);
  if (!other_borrow) return nullptr;
  Counters& mine = clock_of(self).counters;
  for (const auto& [node, count] : clock_of(other).counters) {
    int64_t& current = mine[node];
    current = std::max(current, count);
  }
  return none();
}

PyObject* vector_clock_dominates(PyObject* self, Args& args) {
  SharedBorrow borrow(VectorClockObject::of(self)->borrow);
  if (!borrow) return nullptr;
  PyObject* other = NB_TRY_PY(args.convert(0, expect_clock));
  return new_bool(covers(clock_of(self).counters, clock_of(other).counters));
}

PyObject* vector_clock_concurrent_with(PyObject* self, Args& args) {
  SharedBorrow borrow(VectorClockObject::of(self)->borrow);
  if (!borrow) return nullptr;
  PyObject* other = NB_TRY_PY(args.convert(0, expect_clock));
  const Counters& a = clock_of(self).counters;
  const Counters& b = clock_of(other).counters;
  return new_bool(!covers(a, b) && !covers(b, a));
}

PyObject* vector_clock_to_dict(PyObject* self, Args&) {
  SharedBorrow borrow(VectorClockObject::of(self)->borrow);
  if (!borrow) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [node, count] : clock_of(self).counters) {
    PyRef key = PyRef::steal(new_str(node));
    PyRef value = PyRef::steal(new_int(count));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
  }
  return dict.release();
}

// ---- TombstoneRegistry --------------------------------------------------------------------------

PyObject* tombstone_registry_new(PyTypeObject* type, Args& args) {
  double ttl = 604800.0;  // seven days
  if (args.given(0) && args[0] != Py_None) ttl = NB_TRY_PY(args.f64(0));
  return new_instance<TombstoneData>(type, ttl);
}

PyObject* tombstone_registry_mark_deleted(PyObject* self, Args& args) {
  SharedBorrow borrow(TombstoneObject::of(self)->borrow);
  if (!borrow) return nullptr;
  std::string key = NB_TRY_PY(id_text(args[0]));
  const double now = engine::now_seconds();
  TombstoneData& data = tombstones_of(self);
  std::lock_guard lock(data.mutex);
  data.deleted_at[std::move(key)] = now;
  return none();
}

PyObject* tombstone_registry_is_tombstoned(PyObject* self, Args& args) {
  SharedBorrow borrow(TombstoneObject::of(self)->borrow);
  if (!borrow) return nullptr;
  std::string key = NB_TRY_PY(id_text(args[0]));
  TombstoneData& data = tombstones_of(self);
  bool found = false;
  {
    std::lock_guard lock(data.mutex);
    found = data.deleted_at.contains(key);
  }
  return new_bool(found);
}

PyObject* tombstone_registry_expire(PyObject* self, Args&) {
  SharedBorrow borrow(TombstoneObject::of(self)->borrow);
  if (!borrow) return nullptr;
  const double now = engine::now_seconds();
  TombstoneData& data = tombstones_of(self);
  size_t removed = 0;
  {
    std::lock_guard lock(data.mutex);
    // A NaN age or ttl compares false: such an entry never expires.
    removed = std::erase_if(data.deleted_at,
                            [&](const auto& entry) { return now - entry.second > data.ttl; });
  }
  return new_uint(removed);
}

PyObject* tombstone_registry_to_dict(PyObject* self, Args&) {
  SharedBorrow borrow(TombstoneObject::of(self)->borrow);
  if (!borrow) return nullptr;
  TombstoneData& data = tombstones_of(self);
  std::vector<std::pair<std::string, double>> entries;
  {
    std::lock_guard lock(data.mutex);
    entries.assign(data.deleted_at.begin(), data.deleted_at.end());
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key_text, when] : entries) {
    PyRef key = PyRef::steal(new_str(key_text));
    PyRef value = PyRef::steal(new_float(when));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
  }
  return dict.release();
}

PyObject* tombstone_registry_load(PyObject* self, Args& args) {
  SharedBorrow borrow(TombstoneObject::of(self)->borrow);
  if (!borrow) return nullptr;
  // Everything is converted before anything is added: a bad entry changes nothing.
  auto entries = NB_TRY_PY(
      args.convert(0, [](PyObject* data) { return convert_str_keyed<double>(data, to_f64); }));
  TombstoneData& data = tombstones_of(self);
  std::lock_guard lock(data.mutex);
  for (auto& [key, when] : entries) data.deleted_at[std::move(key)] = when;
  return none();
}

}  // namespace nimbat::py
