// SessionRegistry: the server's logical sessions, by session key (session_key.h), with the time
// each was last used. Sessions idle longer than the timeout are dropped by expire() or by the
// "session-reaper" thread, which wakes every 60 seconds.
//
// An entry keeps the session's key and times, nothing of the lsid document that named it: a
// command's lsid may carry any extra fields, and a session is kept for half an hour. It also keeps
// the reply of the session's last retryable write (retryable_writes.h) when small; the bytes of
// all kept replies are counted, and the oldest are dropped past MAX_KEPT_WRITE_REPLIES_BYTES, so
// that the registry's memory stays bounded by its number of sessions and that total.
//
// Shares. A session a command registers belongs to the command's login (none without one). So
// that one user cannot fill the registry for everyone, a login holds at most its share of it
// (SessionTable::share); past that, and when the registry is full, its own least recently used
// idle session (no command of it running) makes room, and only when it has none is the command
// refused. A full registry takes room from the login holding the most sessions the same way.
// Sessions registered without a login (a server that requires none) are shared by everybody
// alike: a full registry refuses new ones.
//
// Python work (keys, str(), uuid4(), iterating arguments) is done before the registry mutex is
// taken, one item at a time for refresh/end/kill so that the items before a failing one have
// taken effect. The reaper holds the mutex without the GIL, so GIL holders take it with
// lock_gil_safe.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/cached.h"
#include "bindings/exceptions.h"
#include "bindings/wire/base/service_support.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/services/reaper.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/durable_sessions.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/retryable_writes.h"
#include "bindings/wire/sessions/session_key.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py {
namespace {

// The session's last retryable write.
struct LastWrite {
  enum class State { RUNNING, KEPT, NOT_KEPT };
  std::optional<int64_t> number;  // none before the session's first retryable write
  State state = State::NOT_KEPT;
  std::string command;         // its name and namespace, while RUNNING or KEPT
  std::vector<uint8_t> reply;  // its encoded reply, while KEPT
  uint64_t kept_order = 0;     // its key in SessionTable::kept, while KEPT

  size_t kept_bytes() const { return command.size() + reply.size(); }
};

struct SessionEntry {
  SteadyClock::time_point created;
  SteadyClock::time_point last_used;
  SessionTxnNumbers txn_numbers;  // what the transaction gate remembers for the session
  LastWrite last_write;
  bool recalled = false;  // the session's row in the data file was read into the entry
};

// What the shares know of a session (see the top of the file): the login that registered it
// (empty for none), its place in that login's order of use, the commands of it running now.
struct SessionShare {
  std::string owner;
  uint64_t use_order = 0;
  uint32_t running = 0;
};

struct SessionTable {
  SessionTable(uint64_t timeout_seconds, uint64_t max_sessions)
      : timeout_seconds(timeout_seconds), max_sessions(max_sessions) {}

  const uint64_t timeout_seconds;
  const uint64_t max_sessions;
  std::mutex mutex;
  std::unordered_map<std::string, SessionEntry> sessions;  // guarded by mutex
  // The sessions holding a kept reply, oldest first, and the bytes of those replies; guarded by
  // mutex. Every entry leaves `kept` through forget_reply before it is removed.
  std::map<uint64_t, std::string> kept;
  size_t kept_bytes = 0;
  uint64_t next_kept_order = 1;

  // The members below: caller holds `mutex`; they touch no Python.

  // Removes every expired entry.
  void expire(SteadyClock::time_point now) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (idle_longer_than(it->second.last_used, now, timeout_seconds)) {
        forget_reply(it->second.last_write);
        forget_share(it->first);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }

  void erase(const std::string& key) {
    auto it = sessions.find(key);
    if (it == sessions.end()) return;
    forget_reply(it->second.last_write);
    forget_share(it->first);
    sessions.erase(it);
  }

  void clear() {
    sessions.clear();
    kept.clear();
    kept_bytes = 0;
    shares.clear();
    owners.clear();
  }

  // ---- shares (see the top of the file) ----

  // Guarded by mutex: the share of every session a command registered, by session key, and the
  // sessions of each login by order of use, oldest first.
  std::unordered_map<std::string, SessionShare> shares;
  std::unordered_map<std::string, std::set<std::pair<uint64_t, std::string>>> owners;
  uint64_t next_use_order = 1;

  // The most sessions one login holds: a tenth of the registry.
  uint64_t share_limit() const { return std::max<uint64_t>(1, max_sessions / 10); }

  // Marks the session used now, last in its login's order; made the login's when it is new.
  SessionShare& note_use(const std::string& key, const std::string& owner) {
    auto [it, made] = shares.try_emplace(key);
    SessionShare& share = it->second;
    if (made) share.owner = owner;
    if (!share.owner.empty()) {
      auto& by_use = owners[share.owner];
      by_use.erase({share.use_order, key});
      share.use_order = next_use_order++;
      by_use.emplace(share.use_order, key);
    }
    return share;
  }

  void forget_share(const std::string& key) {
    auto it = shares.find(key);
    if (it == shares.end()) return;
    if (!it->second.owner.empty()) {
      auto owned = owners.find(it->second.owner);
      if (owned != owners.end()) {
        owned->second.erase({it->second.use_order, key});
        if (owned->second.empty()) owners.erase(owned);
      }
    }
    shares.erase(it);
  }

  size_t sessions_of(const std::string& owner) const {
    auto it = owners.find(owner);
    return it == owners.end() ? 0 : it->second.size();
  }

  // Removes the least recently used session of `owner` that is idle: no command of it running,
  // no retryable write of it under way. False when it has none.
  bool evict_idle_session_of(const std::string& owner) {
    auto it = owners.find(owner);
    if (it == owners.end()) return false;
    for (const auto& [order, key] : it->second) {
      if (shares.at(key).running > 0) continue;
      auto entry = sessions.find(key);
      if (entry != sessions.end() && entry->second.last_write.state == LastWrite::State::RUNNING) {
        continue;
      }
      erase(std::string(key));  // a copy: erasing removes the set's element holding it
      return true;
    }
    return false;
  }

  // The login holding the most sessions (none when only sessions without a login are held).
  std::optional<std::string> largest_owner() const {
    std::optional<std::string> largest;
    size_t most = 0;
    for (const auto& [owner, owned] : owners) {
      if (owned.size() > most) {
        most = owned.size();
        largest = owner;
      }
    }
    return largest;
  }

  // Makes room for a new session of `owner`: within its share, and in the registry. False when
  // there is none to be had.
  bool make_room_for(const std::string& owner) {
    if (!owner.empty() && sessions_of(owner) >= share_limit() && !evict_idle_session_of(owner)) {
      return false;
    }
    if (sessions.size() < max_sessions) return true;
    if (owner.empty()) return false;
    if (auto largest = largest_owner(); largest && evict_idle_session_of(*largest)) return true;
    return sessions.size() < max_sessions;
  }

  // Drops the kept reply of a write, whose outcome is then no longer known.
  void forget_reply(LastWrite& write) {
    if (write.state != LastWrite::State::KEPT) return;
    kept.erase(write.kept_order);
    kept_bytes -= write.kept_bytes();
    write.state = LastWrite::State::NOT_KEPT;
    write.command = std::string();
    write.reply = std::vector<uint8_t>();
  }

  // Keeps the reply of the session's running write, dropping the oldest kept replies of other
  // sessions while the total is over its bound.
  void keep_reply(const std::string& key, LastWrite& write, std::vector<uint8_t> reply) {
    write.reply = std::move(reply);
    write.state = LastWrite::State::KEPT;
    write.kept_order = next_kept_order++;
    kept.emplace(write.kept_order, key);
    kept_bytes += write.kept_bytes();
    while (kept_bytes > MAX_KEPT_WRITE_REPLIES_BYTES && kept.size() > 1) {
      auto oldest = sessions.find(kept.begin()->second);
      if (oldest == sessions.end()) abort();  // an entry left without forget_reply
      forget_reply(oldest->second.last_write);
    }
  }
};

// A hold of the registry mutex from a thread with the GIL.
class TableLock {
 public:
  explicit TableLock(SessionTable& table) : lock_(lock_gil_safe(table.mutex)) {}

 private:
  std::unique_lock<std::mutex> lock_;
};

struct SessionRegistryData {
  SessionRegistryData(uint64_t timeout_seconds, uint64_t max_sessions)
      : table(std::make_shared<SessionTable>(timeout_seconds, max_sessions)) {}
  // The reaper goes first: its thread shares the table.
  ~SessionRegistryData() { stop_reaper_without_gil(reaper); }

  std::shared_ptr<SessionTable> table;
  Reaper reaper{"session-reaper"};
};
using SessionRegistryObject = Instance<SessionRegistryData>;

SessionTable& table_of(PyObject* self) { return *SessionRegistryObject::of(self)->data.table; }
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
// release_owned_key: room is made within the login's share (see the top of the file).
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

// Runs apply(table, entry) on the session's entry under the mutex, when `registry` is a native
// registry that holds the session.
template <class Apply>
void with_table_entry(PyObject* registry, const std::string& key, Apply apply) {
  if (!is_instance_of(registry, session_registry_type)) return;
  SessionTable& table = table_of(registry);
  TableLock lock(table);
  auto it = table.sessions.find(key);
  if (it != table.sessions.end()) apply(table, it->second);
}

template <class Apply>
void with_entry(PyObject* registry, const std::string& key, Apply apply) {
  with_table_entry(registry, key, [&](SessionTable&, SessionEntry& entry) { apply(entry); });
}

}  // namespace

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

SessionTxnNumbers session_txn_numbers(PyObject* registry, const std::string& key) {
  SessionTxnNumbers numbers;
  with_entry(registry, key, [&](SessionEntry& entry) { numbers = entry.txn_numbers; });
  return numbers;
}

void note_session_txn_number(PyObject* registry, const std::string& key, int64_t number) {
  with_entry(registry, key, [&](SessionEntry& entry) {
    std::optional<int64_t>& newest = entry.txn_numbers.newest;
    if (!newest || *newest < number) newest = number;
  });
}

void note_session_commit(PyObject* registry, const std::string& key, int64_t number) {
  with_entry(registry, key, [&](SessionEntry& entry) {
    entry.txn_numbers.committed = number;
    std::optional<int64_t>& newest = entry.txn_numbers.newest;
    if (!newest || *newest < number) newest = number;
  });
}

WriteClaim session_claim_write(PyObject* registry, const std::string& key, int64_t number,
                               std::string command) {
  WriteClaim claim;
  with_table_entry(registry, key, [&](SessionTable& table, SessionEntry& entry) {
    LastWrite& write = entry.last_write;
    if (!write.number || *write.number < number) {
      table.forget_reply(write);
      write.number = number;
      write.state = LastWrite::State::RUNNING;
      write.command = std::move(command);
      return;
    }
    if (*write.number > number) {
      claim.outcome = WriteClaimOutcome::OLDER;
      claim.newer = *write.number;
      return;
    }
    switch (write.state) {
      case LastWrite::State::RUNNING:
        claim.outcome = WriteClaimOutcome::RUNNING;
        return;
      case LastWrite::State::NOT_KEPT:
        claim.outcome = WriteClaimOutcome::NOT_KEPT;
        return;
      case LastWrite::State::KEPT:
        if (write.command != command) {
          claim.outcome = WriteClaimOutcome::OTHER_COMMAND;
          return;
        }
        claim.outcome = WriteClaimOutcome::KEPT_REPLY;
        claim.reply = write.reply;
        return;
    }
  });
  return claim;
}

void session_settle_write(PyObject* registry, const std::string& key, int64_t number,
                          std::optional<std::vector<uint8_t>> reply) {
  with_table_entry(registry, key, [&](SessionTable& table, SessionEntry& entry) {
    LastWrite& write = entry.last_write;
    // A newer write of the session may have claimed its own number meanwhile.
    if (write.number != number || write.state != LastWrite::State::RUNNING) return;
    if (reply && write.command.size() + reply->size() <= MAX_KEPT_WRITE_REPLY_BYTES) {
      table.keep_reply(key, write, std::move(*reply));
    } else {
      write.state = LastWrite::State::NOT_KEPT;
      write.command = std::string();
    }
  });
}

uint64_t session_timeout_seconds(PyObject* registry) {
  constexpr uint64_t DEFAULT_TIMEOUT_SECONDS = wire::LOGICAL_SESSION_TIMEOUT_MINUTES * 60;
  if (!is_instance_of(registry, session_registry_type)) return DEFAULT_TIMEOUT_SECONDS;
  return table_of(registry).timeout_seconds;
}

bool session_needs_recall(PyObject* registry, const std::string& key) {
  bool needed = false;
  with_entry(registry, key, [&](SessionEntry& entry) { needed = !entry.recalled; });
  return needed;
}

void session_recall(PyObject* registry, const std::string& key,
                    const std::optional<SessionRecord>& record) {
  with_table_entry(registry, key, [&](SessionTable& table, SessionEntry& entry) {
    if (entry.recalled) return;
    entry.recalled = true;
    if (!record) return;
    const int64_t number = record->txn_number;
    std::optional<int64_t>& newest = entry.txn_numbers.newest;
    if (!newest || *newest < number) newest = number;
    if (record->kind == SessionRecord::Kind::COMMITTED_TRANSACTION) {
      entry.txn_numbers.committed = number;
      return;
    }
    LastWrite& write = entry.last_write;
    if (write.number && *write.number >= number) return;
    table.forget_reply(write);
    write.number = number;
    write.state = LastWrite::State::NOT_KEPT;
    if (record->reply &&
        record->command.size() + record->reply->size() <= MAX_KEPT_WRITE_REPLY_BYTES) {
      write.command = record->command;
      table.keep_reply(key, write, *record->reply);
    }
  });
}

}  // namespace nimbat::py
