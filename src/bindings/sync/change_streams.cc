// OplogHub and ChangeStream: change events built on the Python side from oplog entry dicts.
//
// A notification turns one entry into one new event dict per receiving stream (around the entry's
// own value objects, no copies), runs the stream's `$match` filter on it, and queues it. The lock
// discipline is described in sync_objects.h; in short, filters run under no mutex but the hub's
// delivery mutex, which nobody waits for with the GIL held.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "bindings/sync/event_filter.h"
#include "bindings/sync/sync_methods.h"
#include "bindings/sync/sync_objects.h"

namespace nimbat::py {
namespace {

// A blocked __next__ takes the GIL back at least this often, so that signals are handled and a
// wake-up that slipped between its checks is noticed.
constexpr std::chrono::seconds NEXT_WAIT_SLICE{1};

HubData& hub_of(PyObject* self) { return HubObject::of(self)->data; }
StreamData& stream_of(PyObject* self) { return StreamObject::of(self)->data; }

bool is_change_op(std::string_view op) {
  return op == "insert" || op == "update" || op == "replace" || op == "delete";
}

// The entry's value under `key` as a new reference, None when absent.
PyObject* entry_value_or_none(PyObject* entry, const char* key) {
  PyObject* value = PyDict_GetItemString(entry, key);
  return Py_NewRef(value != nullptr ? value : Py_None);
}

// {"db": ns up to its first ".", "coll": the rest}; a missing or non-str ns counts as ".".
PyObject* namespace_dict(PyObject* entry) {
  PyObject* ns = PyDict_GetItemString(entry, "ns");
  PyRef db, coll;
  Py_ssize_t length = ns != nullptr && PyUnicode_Check(ns) ? PyUnicode_GetLength(ns) : -1;
  Py_ssize_t dot = length < 0 ? -1 : PyUnicode_FindChar(ns, '.', 0, length, 1);
  if (dot == -2) return nullptr;
  if (length < 0) {
    db = PyRef::steal(PyUnicode_FromString(""));
    coll = PyRef::steal(PyUnicode_FromString(""));
  } else if (dot < 0) {
    db = PyRef::steal(PyUnicode_Substring(ns, 0, length));
    coll = PyRef::steal(PyUnicode_FromString(""));
  } else {
    db = PyRef::steal(PyUnicode_Substring(ns, 0, dot));
    coll = PyRef::steal(PyUnicode_Substring(ns, dot + 1, length));
  }
  if (!db || !coll) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || PyDict_SetItemString(dict.get(), "db", db.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "coll", coll.get()) != 0) {
    return nullptr;
  }
  return dict.release();
}

// The change event of `entry`, or an empty reference (no exception) when its "op" is not one of
// the four document changes.
Fallible<PyRef> change_event_of(PyObject* entry) {
  PyObject* op = PyDict_GetItemString(entry, "op");
  if (op == nullptr || !PyUnicode_Check(op)) return PyRef();
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(op, &size);
  if (text == nullptr) {
    PyErr_Clear();  // not UTF-8, so not one of the four
    return PyRef();
  }
  const std::string_view op_text(text, static_cast<size_t>(size));
  if (!is_change_op(op_text)) return PyRef();

  PyRef event = PyRef::steal(PyDict_New());
  if (!event) return error_set();
  PyRef key = PyRef::steal(PyDict_New());
  if (!key || !set_item(key.get(), "_id", entry_value_or_none(entry, "doc_id"))) {
    return error_set();
  }
  if (!set_item(event.get(), "operationType", new_str(op_text)) ||
      !set_item(event.get(), "ns", namespace_dict(entry)) ||
      PyDict_SetItemString(event.get(), "documentKey", key.get()) != 0 ||
      !set_item(event.get(), "_ts", entry_value_or_none(entry, "ts"))) {
    return error_set();
  }
  if (op_text != "delete" &&
      !set_item(event.get(), "fullDocument", entry_value_or_none(entry, "payload"))) {
    return error_set();
  }
  return event;
}

void push_event(StreamData& stream, PyRef event) {
  {
    std::lock_guard lock(stream.mutex);
    stream.queue.push_back(std::move(event));
  }
  stream.wake.notify_all();
}

// Builds the stream's event for `entry`, filters it and queues it. Errors of the filter (or of
// building the event) are returned and nothing is queued.
FallibleVoid deliver(StreamData& stream, PyObject* entry) {
  PyRef event = NB_TRY(change_event_of(entry));
  if (!event) return {};
  if (stream.filter && !NB_TRY(event_matches_filter(event.get(), stream.filter.get()))) return {};
  push_event(stream, std::move(event));
  return {};
}

bool takes_part(const StreamData& stream, const std::optional<std::string_view>& source_ns) {
  return !source_ns || !stream.watched || stream.watched->empty() || *stream.watched == *source_ns;
}

// The first `$match` value of the pipeline's stages: items whose ["$match"] cannot be read are
// skipped; the value found must be a dict.
Fallible<PyRef> match_filter_of(PyObject* pipeline) {
  PyRef key = PyRef::steal(new_str("$match"));
  if (!key) return error_set();
  // Item access may run Python code that changes the list: re-read its size on every step.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pipeline); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(pipeline, i));
    PyRef value = PyRef::steal(PyObject_GetItem(item.get(), key.get()));
    if (!value) {
      PyErr_Clear();
      continue;
    }
    if (!PyDict_Check(value.get())) return not_instance_error(value.get(), "dict");
    return value;
  }
  return PyRef();
}

Fallible<PyObject*> expect_instance(PyObject* obj, PyTypeObject* type, const char* name) {
  if (type == nullptr) return error_set();
  if (!Py_IS_TYPE(obj, type)) return not_instance_error(obj, name);
  return obj;
}

// Removes every listing of `stream` from the hub; the references are handed back so that the
// caller drops them after the list mutex is released.
std::vector<PyRef> take_listings(HubState& hub, PyObject* stream) {
  std::vector<PyRef> removed;
  std::lock_guard lock(hub.list_mutex);
  auto kept = std::stable_partition(hub.streams.begin(), hub.streams.end(),
                                    [&](const PyRef& s) { return s.get() != stream; });
  std::move(kept, hub.streams.end(), std::back_inserter(removed));
  hub.streams.erase(kept, hub.streams.end());
  return removed;
}

void detach(PyObject* self) {
  StreamData& stream = stream_of(self);
  {
    std::lock_guard lock(stream.mutex);
    stream.closed = true;
  }
  stream.wake.notify_all();
  if (std::shared_ptr<HubState> hub = stream.hub.lock()) {
    std::vector<PyRef> removed = take_listings(*hub, self);
  }
}

}  // namespace

// ---- OplogHub -----------------------------------------------------------------------------------

PyObject* oplog_hub_new(PyTypeObject* type, Args&) {
  return new_instance<HubData>(type, std::make_shared<HubState>());
}

PyObject* oplog_hub_register(PyObject* self, Args& args) {
  SharedBorrow borrow(HubObject::of(self)->borrow);
  if (!borrow) return nullptr;
  PyObject* listener = NB_TRY_PY(args.convert(
      0, [](PyObject* o) { return expect_instance(o, change_stream_type(), "ChangeStream"); }));
  HubState& hub = *hub_of(self).state;
  PyRef entry = PyRef::borrow(listener);
  {
    std::lock_guard lock(hub.list_mutex);
    hub.streams.push_back(std::move(entry));
  }
  return none();
}

PyObject* oplog_hub_unregister(PyObject* self, Args& args) {
  SharedBorrow borrow(HubObject::of(self)->borrow);
  if (!borrow) return nullptr;
  std::vector<PyRef> removed = take_listings(*hub_of(self).state, args[0]);
  return none();
}

PyObject* oplog_hub_notify(PyObject* self, Args& args) {
  SharedBorrow borrow(HubObject::of(self)->borrow);
  if (!borrow) return nullptr;
  PyObject* entry = NB_TRY_PY(args.dict(0));
  std::optional<std::string_view> source_ns = NB_TRY_PY(args.optional_str(1));
  std::shared_ptr<HubState> hub = hub_of(self).state;

  std::vector<PyRef> listed;
  std::vector<PyRef> dropped;
  {
    auto delivering = lock_gil_safe(hub->delivery_mutex);
    {
      std::lock_guard lock(hub->list_mutex);
      listed = hub->streams;
    }
    std::vector<PyObject*> failed;
    for (const PyRef& stream : listed) {
      if (!takes_part(stream_of(stream.get()), source_ns)) continue;
      if (!deliver(stream_of(stream.get()), entry)) {
        PyErr_Clear();
        failed.push_back(stream.get());
      }
    }
    // A stream whose delivery failed loses one listing per failure, the latest first.
    std::lock_guard lock(hub->list_mutex);
    for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
      auto found = std::find_if(hub->streams.rbegin(), hub->streams.rend(),
                                [&](const PyRef& s) { return s.get() == *it; });
      if (found == hub->streams.rend()) continue;
      dropped.push_back(std::move(*found));
      hub->streams.erase(std::next(found).base());
    }
  }
  return none();
}

PyObject* oplog_hub_get_listeners(PyObject* self, void*) {
  SharedBorrow borrow(HubObject::of(self)->borrow);
  if (!borrow) return nullptr;
  std::vector<PyRef> listed;
  {
    HubState& hub = *hub_of(self).state;
    std::lock_guard lock(hub.list_mutex);
    listed = hub.streams;
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(listed.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < listed.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), listed[i].new_ref());
  }
  return list.release();
}

// ---- ChangeStream -------------------------------------------------------------------------------

PyObject* change_stream_new(PyTypeObject* type, Args& args) {
  std::optional<std::string_view> watched = NB_TRY_PY(args.optional_str(0));
  PyObject* pipeline = args.or_none(1);
  if (pipeline != Py_None) pipeline = NB_TRY_PY(args.list(1));
  PyObject* hub = args.or_none(2);
  if (hub != Py_None) {
    hub = NB_TRY_PY(args.convert(
        2, [](PyObject* o) { return expect_instance(o, oplog_hub_type(), "OplogHub"); }));
  }
  PyRef filter;
  if (pipeline != Py_None) filter = NB_TRY_PY(match_filter_of(pipeline));
  std::weak_ptr<HubState> hub_state;
  if (hub != Py_None) hub_state = hub_of(hub).state;
  std::optional<std::string> ns;
  if (watched) ns.emplace(*watched);
  return new_instance<StreamData>(type, std::move(ns), std::move(filter), std::move(hub_state));
}

PyObject* change_stream_enqueue(PyObject* self, Args& args) {
  SharedBorrow borrow(StreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  PyObject* entry = NB_TRY_PY(args.dict(0));
  NB_TRY_PY(deliver(stream_of(self), entry));
  return none();
}

PyObject* change_stream_enter(PyObject* self, Args&) {
  SharedBorrow borrow(StreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  return Py_NewRef(self);
}

PyObject* change_stream_exit(PyObject* self, Args&) {
  SharedBorrow borrow(StreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  detach(self);
  return none();
}

// Shared access only: a close from another thread must get through while __next__ waits.
PyObject* change_stream_close(PyObject* self, Args&) {
  SharedBorrow borrow(StreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  detach(self);
  return none();
}

PyObject* change_stream_try_next(PyObject* self, Args&) {
  SharedBorrow borrow(StreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  StreamData& stream = stream_of(self);
  PyRef event;
  {
    std::lock_guard lock(stream.mutex);
    if (!stream.queue.empty()) {
      event = std::move(stream.queue.front());
      stream.queue.pop_front();
    }
  }
  return event ? event.release() : none();
}

PyObject* change_stream_iter(PyObject* self) { return Py_NewRef(self); }

PyObject* change_stream_next(PyObject* self) {
  SharedBorrow borrow(StreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  StreamData& stream = stream_of(self);
  while (true) {
    {
      std::lock_guard lock(stream.mutex);
      if (stream.closed) return nullptr;  // StopIteration; queued events stay for try_next
      if (!stream.queue.empty()) {
        PyObject* event = stream.queue.front().release();
        stream.queue.pop_front();
        return event;
      }
    }
    PyObject* event = nullptr;
    {
      // Taking the reference out of the queue moves a pointer only: no Python object is touched
      // while the GIL is away.
      GilRelease released;
      std::unique_lock lock(stream.mutex);
      stream.wake.wait_for(lock, NEXT_WAIT_SLICE,
                           [&] { return !stream.queue.empty() || stream.closed; });
      if (!stream.queue.empty()) {
        event = stream.queue.front().release();
        stream.queue.pop_front();
      }
    }
    if (event != nullptr) return event;
    if (PyErr_CheckSignals() != 0) return nullptr;
  }
}

PyObject* change_stream_get_namespace(PyObject* self, void*) {
  SharedBorrow borrow(StreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  const std::optional<std::string>& watched = stream_of(self).watched;
  return watched ? new_str(*watched) : none();
}

PyObject* change_stream_get_closed(PyObject* self, void*) {
  SharedBorrow borrow(StreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  StreamData& stream = stream_of(self);
  std::lock_guard lock(stream.mutex);
  return new_bool(stream.closed);
}

PyObject* change_stream_get_queue(PyObject* self, void*) {
  SharedBorrow borrow(StreamObject::of(self)->borrow);
  if (!borrow) return nullptr;
  StreamData& stream = stream_of(self);
  std::vector<PyRef> queued;
  {
    std::lock_guard lock(stream.mutex);
    queued.assign(stream.queue.begin(), stream.queue.end());
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(queued.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < queued.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), queued[i].new_ref());
  }
  return list.release();
}

}  // namespace nimbat::py
