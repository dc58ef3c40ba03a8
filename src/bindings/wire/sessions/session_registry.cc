// SessionRegistry: the server's logical sessions, by session key (session_key.h), with the time
// each was last used. Sessions idle longer than the timeout are dropped by expire() or by the
// "session-reaper" thread, which wakes every 60 seconds.
//
// The table, the logins' shares of it and the kept replies: session_table.h. What an entry
// remembers of the session's transactions and writes: session_history.cc.
//
// Python work (keys, str(), uuid4(), iterating arguments) is done before the registry mutex is
// taken, one item at a time for refresh/end/kill so that the items before a failing one have
// taken effect. The reaper holds the mutex without the GIL, so GIL holders take it with
// lock_gil_safe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "bindings/cached.h"
#include "bindings/exceptions.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/services/reaper.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/session_key.h"
#include "bindings/wire/sessions/session_table.h"

namespace nimbat::py::sessions {
namespace {

struct SessionRegistryData {
  SessionRegistryData(uint64_t timeout_seconds, uint64_t max_sessions)
      : table(std::make_shared<SessionTable>(timeout_seconds, max_sessions)) {}
  // The reaper goes first: its thread shares the table.
  ~SessionRegistryData() { stop_reaper_without_gil(reaper); }

  std::shared_ptr<SessionTable> table;
  Reaper reaper{"session-reaper"};
};
using SessionRegistryObject = Instance<SessionRegistryData>;

}  // namespace

SessionTable& table_of(PyObject* self) { return *SessionRegistryObject::of(self)->data.table; }

namespace {

std::shared_ptr<SessionTable> table_of_registry(PyObject* self) {
  return SessionRegistryObject::of(self)->data.table;
}

NB_DOC(kSessionRegistryDoc, "SessionRegistry",
       "SessionRegistry(timeout_minutes=30, max_sessions=...)\n--\n\n"
       "Thread-safe registry of logical sessions with idle timeout and a reaper thread.");
NB_DOC(kStartReaperDoc, "start_reaper", "start_reaper($self)\n--\n\n");
NB_DOC(kStopReaperDoc, "stop_reaper", "stop_reaper($self)\n--\n\n");
NB_DOC(kCreateDoc, "create", "create($self)\n--\n\n");
NB_DOC(kTouchDoc, "touch", "touch($self, lsid)\n--\n\n");
NB_DOC(kRefreshDoc, "refresh", "refresh($self, session_ids)\n--\n\n");
NB_DOC(kEndDoc, "end", "end($self, session_ids)\n--\n\n");
NB_DOC(kKillDoc, "kill", "kill($self, session_ids)\n--\n\n");
NB_DOC(kExpireDoc, "expire", "expire($self)\n--\n\n");
NB_DOC(kExpireAllDoc, "expire_all", "expire_all($self)\n--\n\n");

constexpr uint64_t DEFAULT_MAX_SESSIONS = 10000;

PyObject* new_session_registry(PyTypeObject* type, Args& args) {
  const uint64_t timeout_minutes = NB_TRY_PY(args.u64(0, 30));
  const uint64_t max_sessions = NB_TRY_PY(args.u64(1, DEFAULT_MAX_SESSIONS));
  const uint64_t timeout_seconds =
      timeout_minutes > UINT64_MAX / 60 ? UINT64_MAX : timeout_minutes * 60;
  return new_instance<SessionRegistryData>(type, timeout_seconds, max_sessions);
}

PyObject* create(PyObject* self, Args&) {
  PyObject* uuid_module = cached_uuid_module();
  if (uuid_module == nullptr) return nullptr;
  PyRef uuid = NB_TRY_PY(checked(PyObject_CallMethod(uuid_module, "uuid4", nullptr)));
  std::string key = NB_TRY_PY(session_key(uuid.get()));
  SessionTable& table = table_of(self);
  bool full = false;
  {
    TableLock lock(table);
    if (table.sessions.size() < table.max_sessions) {
      const auto now = SteadyClock::now();
      table.erase(key);
      table.sessions.emplace(std::move(key), SessionEntry{now, now, {}, {}});
    } else {
      full = true;
    }
  }
  if (full) {
    return raise_exception(ExceptionKind::TOO_MANY_SESSIONS,
                           "session limit " + std::to_string(table.max_sessions) + " reached");
  }
  return uuid.release();
}

// Marks the session of `lsid` used, registering it when there is room; false when the table is
// full and does not hold it.
Fallible<bool> touch_key(SessionTable& table, PyObject* lsid) {
  std::string key = NB_TRY(session_key(lsid));
  TableLock lock(table);
  const auto now = SteadyClock::now();
  auto it = table.sessions.find(key);
  if (it != table.sessions.end()) {
    it->second.last_used = now;
  } else if (table.sessions.size() < table.max_sessions) {
    table.sessions.emplace(std::move(key), SessionEntry{now, now, {}, {}});
  } else {
    return false;
  }
  return true;
}

// The same for a command of `owner` (its login, empty for none), which holds the session until
// release_owned_key: room is made within the login's share (session_table.h).
Fallible<bool> touch_owned_key(SessionTable& table, const std::string& key,
                               const std::string& owner) {
  TableLock lock(table);
  const auto now = SteadyClock::now();
  auto it = table.sessions.find(key);
  if (it == table.sessions.end()) {
    if (!table.make_room_for(owner)) return false;
    it = table.sessions.emplace(key, SessionEntry{now, now, {}, {}}).first;
  }
  it->second.last_used = now;
  ++table.note_use(key, owner).running;
  return true;
}

void release_owned_key(SessionTable& table, const std::string& key) {
  TableLock lock(table);
  auto it = table.shares.find(key);
  if (it != table.shares.end() && it->second.running > 0) --it->second.running;
}

// TooManySessions "session limit {} reached", {} being the login's share (or, without a login,
// the registry's size).
std::unexpected<PyErrorSet> no_room_for(const SessionTable& table, const std::string& owner) {
  raise_exception(ExceptionKind::TOO_MANY_SESSIONS,
                  "session limit " +
                      std::to_string(owner.empty() ? table.max_sessions : table.share_limit()) +
                      " reached");
  return error_set();
}

class HeldSession final : public CommandSession {
 public:
  HeldSession(std::shared_ptr<SessionTable> table, std::string key)
      : table_(std::move(table)), key_(std::move(key)) {}
  ~HeldSession() override { release_owned_key(*table_, key_); }

 private:
  std::shared_ptr<SessionTable> table_;
  std::string key_;
};

PyObject* touch(PyObject* self, Args& args) {
  PyObject* lsid = args[0];
  if (lsid == Py_None) Py_RETURN_NONE;
  NB_TRY_PY(touch_key(table_of(self), lsid));
  Py_RETURN_NONE;
}

// Runs apply(table, key) for each item of the iterable, in order, each under its own hold of
// the mutex.
template <class Apply>
PyObject* for_each_session(PyObject* self, PyObject* session_ids, Apply apply) {
  PyRef iterator = NB_TRY_PY(checked(PyObject_GetIter(session_ids)));
  SessionTable& table = table_of(self);
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    const std::string key = NB_TRY_PY(session_key(item.get()));
    TableLock lock(table);
    apply(table, key);
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* refresh(PyObject* self, Args& args) {
  return for_each_session(self, args[0], [](SessionTable& table, const std::string& key) {
    auto it = table.sessions.find(key);
    if (it != table.sessions.end()) it->second.last_used = SteadyClock::now();
  });
}

// end and kill: the session is removed.
PyObject* end(PyObject* self, Args& args) {
  return for_each_session(self, args[0],
                          [](SessionTable& table, const std::string& key) { table.erase(key); });
}

PyObject* expire(PyObject* self, Args&) {
  const auto now = SteadyClock::now();
  SessionTable& table = table_of(self);
  TableLock lock(table);
  table.expire(now);
  Py_RETURN_NONE;
}

PyObject* expire_all(PyObject* self, Args&) {
  SessionTable& table = table_of(self);
  TableLock lock(table);
  table.clear();
  Py_RETURN_NONE;
}

PyObject* get_count(PyObject* self, void*) {
  SessionTable& table = table_of(self);
  size_t count = 0;
  {
    TableLock lock(table);
    count = table.sessions.size();
  }
  return new_uint(count);
}

PyObject* start_reaper(PyObject* self, Args&) {
  SessionRegistryData& data = SessionRegistryObject::of(self)->data;
  return start_reaper_from_python(data.reaper, [table = data.table] {
    std::lock_guard<std::mutex> lock(table->mutex);
    table->expire(SteadyClock::now());
  });
}

PyObject* stop_reaper(PyObject* self, Args&) {
  return stop_reaper_from_python(SessionRegistryObject::of(self)->data.reaper);
}

PyObject* get_reaper_thread(PyObject* self, void*) {
  return reaper_thread_handle(SessionRegistryObject::of(self)->data.reaper,
                              ReaperOwner::SESSION_REGISTRY);
}

PyMethodDef g_session_registry_methods[] = {
    NB_NOARGS(kStartReaperDoc, start_reaper),
    NB_NOARGS(kStopReaperDoc, stop_reaper),
    NB_NOARGS(kCreateDoc, create),
    NB_FASTCALL(kTouchDoc, touch),
    NB_FASTCALL(kRefreshDoc, refresh),
    NB_FASTCALL(kEndDoc, end),
    NB_FASTCALL(kKillDoc, end),
    NB_NOARGS(kExpireDoc, expire),
    NB_NOARGS(kExpireAllDoc, expire_all),
    NB_METHODS_END,
};
PyGetSetDef g_session_registry_getset[] = {
    NB_GETTER("_reaper_thread", get_reaper_thread, nullptr),
    NB_GETTER("count", get_count, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_session_registry_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<kSessionRegistryDoc, new_session_registry>)},
    {Py_tp_methods, g_session_registry_methods},
    {Py_tp_getset, g_session_registry_getset},
    {0, nullptr},
};
LazyType g_session_registry_type({"nimbat._nimbat_core.SessionRegistry", kSessionRegistryDoc.text,
                                  sizeof(SessionRegistryObject), g_session_registry_slots,
                                  instance_dealloc<SessionRegistryData>});

}  // namespace
}  // namespace nimbat::py::sessions

namespace nimbat::py {

using sessions::g_session_registry_type;
using sessions::HeldSession;
using sessions::no_room_for;
using sessions::SessionEntry;
using sessions::SessionTable;
using sessions::table_of;
using sessions::table_of_registry;
using sessions::TableLock;
using sessions::touch_owned_key;

PyTypeObject* session_registry_type() { return g_session_registry_type.get(); }

Fallible<PyRef> create_command_session(PyObject* registry, const std::string& owner) {
  if (!is_instance_of(registry, session_registry_type)) {
    return checked(PyObject_CallMethod(registry, "create", nullptr));
  }
  PyObject* uuid_module = cached_uuid_module();
  if (uuid_module == nullptr) return error_set();
  PyRef uuid = NB_TRY(checked(PyObject_CallMethod(uuid_module, "uuid4", nullptr)));
  const std::string key = NB_TRY(session_key(uuid.get()));
  SessionTable& table = table_of(registry);
  {
    TableLock lock(table);
    if (table.make_room_for(owner)) {
      const auto now = SteadyClock::now();
      table.erase(key);
      table.sessions.emplace(key, SessionEntry{now, now, {}, {}});
      table.note_use(key, owner);
      return uuid;
    }
  }
  return no_room_for(table, owner);
}

Fallible<std::unique_ptr<CommandSession>> touch_command_session(PyObject* registry, PyObject* lsid,
                                                                const std::string& owner) {
  if (!is_instance_of(registry, session_registry_type)) {
    PyRef name = NB_TRY(checked(PyUnicode_FromString("touch")));
    NB_TRY(checked(PyObject_CallMethodOneArg(registry, name.get(), lsid)));
    return std::make_unique<CommandSession>();
  }
  SessionTable& table = table_of(registry);
  std::string key = NB_TRY(session_key(lsid));
  if (!NB_TRY(touch_owned_key(table, key, owner))) return no_room_for(table, owner);
  return std::make_unique<HeldSession>(table_of_registry(registry), std::move(key));
}

}  // namespace nimbat::py
