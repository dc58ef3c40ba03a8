// The session registry's table (session_table.cc): an entry for each session, by session key
// (session_key.h), with the time it was last used, and the shares of the logins that hold them.
// The registry's Python face is session_registry.cc; what an entry remembers of the session's
// transactions and retryable writes is set and read by session_history.cc.
//
// An entry keeps the session's key and times, nothing of the lsid document that named it: a
// command's lsid may carry any extra fields, and a session is kept for half an hour. It also keeps
// the reply of the session's last retryable write (retryable_writes.h) when small; the bytes of
// all kept replies are counted, and the oldest are dropped past MAX_KEPT_WRITE_REPLIES_BYTES, so
// that the registry's memory stays bounded by its number of sessions and that total.
//
// Shares. A session a command registers belongs to the command's login (none without one). So
// that one user cannot fill the registry for everyone, a login holds at most its share of it
// (SessionTable::share_limit); past that, and when the registry is full, its own least recently
// used idle session (no command of it running) makes room, and only when it has none is the command
// refused. A full registry takes room from the login holding the most sessions the same way.
// Sessions registered without a login (a server that requires none) are shared by everybody
// alike: a full registry refuses new ones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/kit/kit.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py::sessions {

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
  void expire(SteadyClock::time_point now);

  void erase(const std::string& key);

  void clear();

  // ---- shares (see the top of the file) ----

  // Guarded by mutex: the share of every session a command registered, by session key, and the
  // sessions of each login by order of use, oldest first.
  std::unordered_map<std::string, SessionShare> shares;
  std::unordered_map<std::string, std::set<std::pair<uint64_t, std::string>>> owners;
  uint64_t next_use_order = 1;

  // The most sessions one login holds: a tenth of the registry.
  uint64_t share_limit() const { return std::max<uint64_t>(1, max_sessions / 10); }

  // Marks the session used now, last in its login's order; made the login's when it is new.
  SessionShare& note_use(const std::string& key, const std::string& owner);

  void forget_share(const std::string& key);

  size_t sessions_of(const std::string& owner) const;

  // Removes the least recently used session of `owner` that is idle: no command of it running,
  // no retryable write of it under way. False when it has none.
  bool evict_idle_session_of(const std::string& owner);

  // The login holding the most sessions (none when only sessions without a login are held).
  std::optional<std::string> largest_owner() const;

  // Makes room for a new session of `owner`: within its share, and in the registry. False when
  // there is none to be had.
  bool make_room_for(const std::string& owner);

  // Drops the kept reply of a write, whose outcome is then no longer known.
  void forget_reply(LastWrite& write);

  // Keeps the reply of the session's running write, dropping the oldest kept replies of other
  // sessions while the total is over its bound.
  void keep_reply(const std::string& key, LastWrite& write, std::vector<uint8_t> reply);
};

// A hold of the registry mutex from a thread with the GIL.
class TableLock {
 public:
  explicit TableLock(SessionTable& table) : lock_(lock_gil_safe(table.mutex)) {}

 private:
  std::unique_lock<std::mutex> lock_;
};

// The table of a SessionRegistry.
SessionTable& table_of(PyObject* self);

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

}  // namespace nimbat::py::sessions
