// The C++ state behind the synchronisation classes: OplogHub, ChangeStream, VectorClock and
// TombstoneRegistry.
//
// Hub and streams. A hub lists its streams (strong references) in registration order; a stream
// remembers its hub only weakly, for unregistering itself on close, so a hub and its streams never
// keep each other alive. Two mutexes per hub:
//   - `list_mutex` guards the list. It is held only to copy, append or remove entries: no Python
//     code runs under it and no reference is dropped under it (removed entries are released after
//     it is let go), so its holders never wait for the GIL and it is taken with the GIL held.
//   - `delivery_mutex` serialises notify calls, so every stream receives the entries of concurrent
//     notifiers in one order. Filters run under it and may give the GIL away; it is therefore only
//     ever waited for with the GIL released (lock_gil_safe), and it is recursive so that a filter
//     that notifies the same hub again does not wait for itself.
// Registering, unregistering and closing never touch `delivery_mutex`: they proceed while a
// notification is running its filters, and a stream registered meanwhile takes part from the next
// notification on.
//
// A stream's own mutex guards its queue and closed flag; it is held only to push, pop or copy
// references (never to run Python or to drop a reference), so it is taken with the GIL held. A
// waiting `__next__` holds it only inside the condition wait, with the GIL released.
//
// Every PyObject* here is touched, and released, with the GIL held.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/kit/kit.h"

namespace nimbat::py {

struct HubState {
  std::mutex list_mutex;
  std::vector<PyRef> streams;  // guarded by list_mutex; ChangeStream objects, may repeat
  std::recursive_mutex delivery_mutex;
};

struct HubData {
  std::shared_ptr<HubState> state;
};
using HubObject = Instance<HubData>;

struct StreamData {
  StreamData(std::optional<std::string> watched, PyRef filter, std::weak_ptr<HubState> hub)
      : watched(std::move(watched)), filter(std::move(filter)), hub(std::move(hub)) {}

  const std::optional<std::string> watched;  // none: every namespace
  const PyRef filter;                        // the `$match` dict itself, or empty
  const std::weak_ptr<HubState> hub;         // for close; expired once the hub is gone

  std::mutex mutex;
  std::condition_variable wake;  // notified after each push and on close
  std::deque<PyRef> queue;       // guarded by mutex; event dicts, oldest first
  bool closed = false;           // guarded by mutex; never cleared
};
using StreamObject = Instance<StreamData>;

struct VectorClockData {
  std::unordered_map<std::string, int64_t> counters;  // a missing node counts as 0
};
using VectorClockObject = Instance<VectorClockData>;

struct TombstoneData {
  explicit TombstoneData(double ttl) : ttl(ttl) {}

  const double ttl;  // seconds
  std::mutex mutex;  // held only for map operations; its holders never need the GIL
  std::unordered_map<std::string, double> deleted_at;  // guarded by mutex; str(doc_id) -> seconds
};
using TombstoneObject = Instance<TombstoneData>;

// The type objects (borrowed; built on first use), defined with the classes' method tables in
// registry/sync.cc.
PyTypeObject* oplog_hub_type();
PyTypeObject* change_stream_type();
PyTypeObject* vector_clock_type();
PyTypeObject* tombstone_registry_type();

}  // namespace nimbat::py
