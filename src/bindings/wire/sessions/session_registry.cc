// SessionRegistry: the server's logical sessions, by session key (session_key.h), with the time
// each was last used. Sessions idle longer than the timeout are dropped by expire() or by the
// "session-reaper" thread, which wakes every 60 seconds.
//
// The table, its owners, their shares, the idle sessions that make room, and the kept replies:
// session_table.h. What an entry
// remembers of the session's transactions and writes: session_history.cc.
//
// Python work (keys, str(), uuid4(), iterating arguments) is done before the registry mutex is
// taken, one item at a time for refresh/end/kill so that the items before a failing one have
// taken effect. The reaper holds the mutex without the GIL, so GIL holders take it with
// lock_gil_safe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/cached.h"
#include "bindings/exceptions.h"
#include "bindings/wire/auth/auth_connection.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/running_command.h"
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

// The owner of what the command running on this thread registers (session_table.h): its login,
// else its connection, else nobody.
SessionOwner command_owner() {
  if (const std::optional<std::string>& login = current_command_login()) return {*login, true};
  if (std::optional<uint64_t> connection = command_connection()) {
    return {"connection " + std::to_string(*connection), false};
  }
  return {};
}

// Registers the new session `key` of `owner` when there is room; false when there is none.
bool register_new(SessionTable& table, const std::string& key, const SessionOwner& owner) {
  TableLock lock(table);
  const auto now = SteadyClock::now();
  table.end(key);
  if (table.sessions.contains(key) || !table.make_room_for(owner, now)) return false;
  table.insert(key, owner, now);
  return true;
}

// "session limit {} reached", {} being the owner's share (or, without an owner, the registry's
// size).
std::string no_room_message(const SessionTable& table, const SessionOwner& owner) {
  const uint64_t limit = owner.share.empty() ? table.max_sessions : table.share_limit();
  return "session limit " + std::to_string(limit) + " reached";
}

// A new session (a uuid.UUID) of `owner`; TooManySessions when there is no room.
Fallible<PyRef> create_session(SessionTable& table, const SessionOwner& owner) {
  PyObject* uuid_module = cached_uuid_module();
  if (uuid_module == nullptr) return error_set();
  PyRef uuid = NB_TRY(checked(PyObject_CallMethod(uuid_module, "uuid4", nullptr)));
  const std::string key = NB_TRY(session_key(uuid.get()));
  if (!register_new(table, key, owner)) {
    raise_exception(ExceptionKind::TOO_MANY_SESSIONS, no_room_message(table, owner));
    return error_set();
  }
  return uuid;
}

PyObject* create(PyObject* self, Args&) {
  return NB_TRY_PY(create_session(table_of(self), SessionOwner{})).release();
}

// Marks the session of `lsid` used, registering it (for nobody) when there is room; false when
// there is none.
Fallible<bool> touch_key(SessionTable& table, PyObject* lsid) {
  std::string key = NB_TRY(session_key(lsid));
  TableLock lock(table);
  const auto now = SteadyClock::now();
  auto it = table.sessions.find(key);
  if (it != table.sessions.end()) {
    table.use(it, now);
  } else if (table.make_room_for(SessionOwner{}, now)) {
    table.insert(key, SessionOwner{}, now);
  } else {
    return false;
  }
  return true;
}

enum class Touched { HELD, FULL, OTHER_LOGIN };

// The same for a command of `owner`, which holds the session until release_owned_key: room is
// made within the owner's share (session_table.h). A session of nobody becomes the owner's.
// `cursors` is set to the count of the session's open cursors.
Touched touch_owned_key(SessionTable& table, const std::string& key, const SessionOwner& owner,
                        std::shared_ptr<std::atomic<uint32_t>>& cursors) {
  TableLock lock(table);
  const auto now = SteadyClock::now();
  auto it = table.sessions.find(key);
  if (it == table.sessions.end()) {
    if (!table.make_room_for(owner, now)) return Touched::FULL;
    it = table.insert(key, owner, now);
  } else if (it->second.owner.login && (!owner.login || it->second.owner.share != owner.share)) {
    return Touched::OTHER_LOGIN;
  } else if (it->second.owner.share.empty()) {
    table.adopt(it, owner);
  }
  table.use(it, now);
  table.hold(it);
  if (!it->second.cursors) it->second.cursors = std::make_shared<std::atomic<uint32_t>>(0);
  cursors = it->second.cursors;
  return Touched::HELD;
}

void release_owned_key(SessionTable& table, const std::string& key) {
  TableLock lock(table);
  auto it = table.sessions.find(key);
  if (it != table.sessions.end()) table.release(it, SteadyClock::now());
}

// The open-cursor counts of the sessions the commands running on this thread hold, innermost
// last.
thread_local std::vector<std::shared_ptr<std::atomic<uint32_t>>> t_command_cursors;

class HeldSession final : public CommandSession {
 public:
  HeldSession(std::shared_ptr<SessionTable> table, std::string key,
              std::shared_ptr<std::atomic<uint32_t>> cursors)
      : table_(std::move(table)), key_(std::move(key)) {
    t_command_cursors.push_back(std::move(cursors));
  }
  ~HeldSession() override {
    t_command_cursors.pop_back();
    release_owned_key(*table_, key_);
  }
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;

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
    if (it != table.sessions.end()) table.use(it, SteadyClock::now());
  });
}

// end and kill: the session is removed (unless its transaction is open: session_table.h).
PyObject* end(PyObject* self, Args& args) {
  return for_each_session(self, args[0],
                          [](SessionTable& table, const std::string& key) { table.end(key); });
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
  table.end_all();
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

using sessions::command_owner;
using sessions::create_session;
using sessions::g_session_registry_type;
using sessions::HeldSession;
using sessions::no_room_message;
using sessions::SessionTable;
using sessions::t_command_cursors;
using sessions::table_of;
using sessions::table_of_registry;
using sessions::TableLock;
using sessions::touch_owned_key;
using sessions::Touched;

namespace {

PyRef another_login_refusal(const std::string& key) {
  PyRef reply = PyRef::steal(
      error_reply(wire::code::UNAUTHORIZED,
                  "logical session " + key + " was not started by the authenticated user"));
  if (!reply) PyErr_Clear();
  return reply;
}

// The refusal of a command that finds no room for its session, or an empty reference when it
// needs none and runs without one.
Fallible<PyRef> no_room_refusal(const wire::CommandSpec* spec, std::string_view message) {
  if (wire::has_flag(spec, wire::WITHOUT_SESSION)) return PyRef();
  return checked(error_reply(wire::code::TOO_MANY_LOGICAL_SESSIONS, message));
}

}  // namespace

PyTypeObject* session_registry_type() { return g_session_registry_type.get(); }

Fallible<PyRef> create_command_session(PyObject* registry) {
  if (!is_instance_of(registry, session_registry_type)) {
    return checked(PyObject_CallMethod(registry, "create", nullptr));
  }
  return create_session(table_of(registry), command_owner());
}

Fallible<SessionAdmission> touch_command_session(PyObject* registry, PyObject* lsid,
                                                 const wire::CommandSpec* spec) {
  SessionAdmission admission;
  if (!is_instance_of(registry, session_registry_type)) {
    PyRef name = NB_TRY(checked(PyUnicode_FromString("touch")));
    PyRef touched = PyRef::steal(PyObject_CallMethodOneArg(registry, name.get(), lsid));
    if (!touched) {
      PyRef exc = take_pending_exception();
      PyObject* too_many = exception_type(ExceptionKind::TOO_MANY_SESSIONS);
      if (too_many == nullptr) return error_set();
      if (!PyErr_GivenExceptionMatches(exc.get(), too_many)) {
        return restore_exception(std::move(exc));
      }
      PyRef message = NB_TRY(checked(PyObject_Str(exc.get())));
      admission.refusal = NB_TRY(no_room_refusal(spec, NB_TRY(to_str(message.get()))));
    }
    return admission;
  }
  SessionTable& table = table_of(registry);
  std::string key = NB_TRY(session_key(lsid));
  const sessions::SessionOwner owner = command_owner();
  std::shared_ptr<std::atomic<uint32_t>> cursors;
  switch (touch_owned_key(table, key, owner, cursors)) {
    case Touched::HELD:
      admission.session = std::make_unique<HeldSession>(table_of_registry(registry), std::move(key),
                                                        std::move(cursors));
      return admission;
    case Touched::OTHER_LOGIN:
      admission.refusal = another_login_refusal(key);
      if (!admission.refusal) return error_set();
      return admission;
    case Touched::FULL:
      admission.refusal = NB_TRY(no_room_refusal(spec, no_room_message(table, owner)));
      return admission;
  }
  return admission;
}

NativeTouch touch_session_natively(PyObject* registry, std::string key,
                                   std::unique_ptr<CommandSession>& held) {
  if (!is_native_session_registry(registry)) return NativeTouch::NOT_NATIVE;
  SessionTable& table = table_of(registry);
  std::shared_ptr<std::atomic<uint32_t>> cursors;
  switch (touch_owned_key(table, key, command_owner(), cursors)) {
    case Touched::HELD:
      held = std::make_unique<HeldSession>(table_of_registry(registry), std::move(key),
                                           std::move(cursors));
      return NativeTouch::HELD;
    case Touched::OTHER_LOGIN:
      return NativeTouch::OTHER_LOGIN;
    case Touched::FULL:
      return NativeTouch::FULL;
  }
  return NativeTouch::FULL;
}

bool is_native_session_registry(PyObject* registry) {
  PyTypeObject* type = g_session_registry_type.built();
  return type != nullptr && registry != nullptr && Py_TYPE(registry) == type;
}

void end_sessions_natively(PyObject* registry, std::span<const std::string> keys) {
  SessionTable& table = table_of(registry);
  for (const std::string& key : keys) {
    TableLock lock(table);
    table.end(key);
  }
}

Fallible<PyRef> sessions_of_another_login_refusal(PyObject* registry, PyObject* ids) {
  const std::optional<std::string>& login = current_command_login();
  if (!login || !is_instance_of(registry, session_registry_type)) return PyRef();
  PyRef iterator = NB_TRY(checked(PyObject_GetIter(ids)));
  SessionTable& table = table_of(registry);
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    const std::string key = NB_TRY(session_key(item.get()));
    bool foreign = false;
    {
      TableLock lock(table);
      auto it = table.sessions.find(key);
      foreign =
          it != table.sessions.end() && it->second.owner.login && it->second.owner.share != *login;
    }
    if (foreign) {
      PyRef refusal = another_login_refusal(key);
      if (!refusal) return error_set();
      return refusal;
    }
  }
  if (PyErr_Occurred()) return error_set();
  return PyRef();
}

std::unique_ptr<CursorOfSession> CursorOfSession::of_current_command() {
  if (t_command_cursors.empty() || !t_command_cursors.back()) return nullptr;
  return std::make_unique<CursorOfSession>(t_command_cursors.back());
}

CursorOfSession::CursorOfSession(std::shared_ptr<std::atomic<uint32_t>> count)
    : count_(std::move(count)) {
  count_->fetch_add(1);
}

CursorOfSession::~CursorOfSession() {
  count_->fetch_sub(1);
  note_session_hold_released();
}

std::optional<SessionTableFigures> session_table_figures(PyObject* registry) {
  if (!is_instance_of(registry, session_registry_type)) return std::nullopt;
  SessionTable& table = table_of(registry);
  TableLock lock(table);
  return SessionTableFigures{table.sessions.size(), table.max_sessions, table.evicted};
}

}  // namespace nimbat::py
