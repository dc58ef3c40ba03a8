// The session registry's table (session_table.cc): an entry for each session, by session key
// (session_key.h), with the time it was last used, who it belongs to, and what it holds. The
// registry's Python face is session_registry.cc; what an entry remembers of the session's
// transactions and retryable writes is set and read by session_history.cc.
//
// An entry keeps the session's key and times, nothing of the lsid document that named it: a
// command's lsid may carry any extra fields, and a session is kept for half an hour. It also keeps
// the reply of the session's last retryable write (retryable_writes.h) when small; the bytes of
// all kept replies are counted, and the oldest are dropped past MAX_KEPT_WRITE_REPLIES_BYTES, so
// that the registry's memory stays bounded by its number of sessions and that total.
//
// Owners. A session a command registers belongs to the command's login where the server requires
// one: a command of another login naming it is refused (Unauthorized). Without logins it is
// counted to the connection whose command registered it, and any connection may use it (a
// driver's pool sends one session's commands over any of its connections). Sessions registered
// from Python outside a command belong to nobody.
//
// Room. A session holds state while a command of it runs, while its transaction is open, while a
// cursor its commands made is open, and while its last retryable write is running or its reply
// is kept in memory only (see below). Every other session is idle, and idle sessions are listed
// by their last use, oldest first (`idle`, and each owner's own list). A new session is let in
// when there is room:
// - an owner holds at most its share of the table (SessionTable::share_limit); past that its own
//   least recently used idle session makes room, and when it has none the command is refused;
// - a full table drops the least recently used idle session, whoever owns it; only a table whose
//   every session holds state refuses (TooManyLogicalSessions).
// So sessions that applications start and never end (a crashed worker, a careless handler) never
// take the server's service away, and one owner cannot fill the table for the others. Finding
// room costs a logarithm of the table's size, not a walk over it: an entry leaves the idle lists
// when it starts to hold state and comes back when a command of it ends holding nothing. What
// ends without a command of the session (a transaction aborted by its lifetime limit or a closed
// connection, a cursor reaped or killed, a kept reply's window passing) is found by a walk over
// the table, made only when no idle session is listed, and at most once a second unless such an
// end was signalled since the last walk (note_session_hold_released).
//
// Retryable writes and eviction. A driver resends a write, with the same lsid and txnNumber, when
// its reply was lost; the reply must then be the first attempt's, never a second run. Every write
// that changed data writes its outcome into the data file in the same commit (durable session
// records, session_records.h), kept there for the session timeout, and a session made again
// recalls it before its first numbered command is judged (durable_sessions.h). So dropping an
// idle session loses nothing a retry needs: the retry window of such a reply is the session
// timeout, whether or not the session stays in the table. A reply the file does not hold (the
// write changed nothing, so no commit carried it) would be lost: the session holds it, and is not
// dropped, until the session timeout after the write has passed (or the bound on kept replies
// pushes it out, which makes a retry refused, not run).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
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
  // Whether the data file holds the kept reply too, and when the write was settled.
  bool durable = false;
  SteadyClock::time_point settled;

  size_t kept_bytes() const { return command.size() + reply.size(); }
};

// Who a session belongs to (see the top of the file): the share it is counted in (empty for
// none), and whether that is a login, which alone may use the session.
struct SessionOwner {
  std::string share;
  bool login = false;
};

struct SessionEntry {
  SteadyClock::time_point created;
  SteadyClock::time_point last_used;
  SessionTxnNumbers txn_numbers;  // what the transaction gate remembers for the session
  LastWrite last_write;
  bool recalled = false;  // the session's row in the data file was read into the entry

  SessionOwner owner;
  uint64_t use_order = 0;  // its place in the order of last use
  uint32_t running = 0;    // commands of it running now
  bool idle = false;       // listed in the idle lists
  // The state of the session's latest transaction (shared with its record), and the count of
  // its open cursors (shared with them); either may be unset.
  std::shared_ptr<const std::atomic<uint8_t>> transaction;
  std::shared_ptr<std::atomic<uint32_t>> cursors;
};

using SessionMap = std::unordered_map<std::string, SessionEntry>;
// Sessions by use order; the key points into the map (its nodes do not move).
using UseOrder = std::set<std::pair<uint64_t, const std::string*>>;

struct SessionTable {
  SessionTable(uint64_t timeout_seconds, uint64_t max_sessions)
      : timeout_seconds(timeout_seconds), max_sessions(max_sessions) {}

  const uint64_t timeout_seconds;
  const uint64_t max_sessions;
  std::mutex mutex;
  SessionMap sessions;  // guarded by mutex
  // The sessions holding a kept reply, oldest first, and the bytes of those replies; guarded by
  // mutex. Every entry leaves `kept` through forget_reply before it is removed.
  std::map<uint64_t, std::string> kept;
  size_t kept_bytes = 0;
  uint64_t next_kept_order = 1;

  // Guarded by mutex: the idle sessions, and per owner its number of sessions and its idle ones.
  struct Owned {
    size_t count = 0;
    UseOrder idle;
  };
  UseOrder idle;
  std::unordered_map<std::string, Owned> owners;
  uint64_t next_use_order = 1;
  uint64_t evicted = 0;  // sessions dropped to make room
  // When the table was last walked for holds that ended (see the top of the file).
  uint64_t swept_releases = 0;
  SteadyClock::time_point swept_at;

  // The members below: caller holds `mutex`; they touch no Python.

  // A new session `key` of `owner`, used now (the key must not be in the table).
  SessionMap::iterator insert(const std::string& key, SessionOwner owner,
                              SteadyClock::time_point now);

  // The session of nobody becomes `owner`'s.
  void adopt(SessionMap::iterator it, SessionOwner owner);

  // Marks the session used now: last in the order of use.
  void use(SessionMap::iterator it, SteadyClock::time_point now);

  // A command of the session starts, or ends.
  void hold(SessionMap::iterator it);
  void release(SessionMap::iterator it, SteadyClock::time_point now);

  // Whether the session holds state (see the top of the file).
  bool holds_state(const SessionEntry& entry, SteadyClock::time_point now) const;

  // Lists the session as idle when it holds nothing, or takes it off the lists when it does.
  void reconsider(SessionMap::iterator it, SteadyClock::time_point now);

  // Removes every expired entry that holds no open transaction.
  void expire(SteadyClock::time_point now);

  // Removes the session unless it holds an open transaction: a transaction stays its owner's
  // until it ends, whatever ends the session. `end_all` does so for every session.
  void end(const std::string& key);
  void end_all();

  // The most sessions one owner holds: a tenth of the registry.
  uint64_t share_limit() const { return std::max<uint64_t>(1, max_sessions / 10); }

  // Makes room for a new session of `owner` (see the top of the file). False when there is none
  // to be had.
  bool make_room_for(const SessionOwner& owner, SteadyClock::time_point now);

  // Drops the kept reply of a write, whose outcome is then no longer known.
  void forget_reply(LastWrite& write);

  // Keeps the reply of the session's running write, dropping the oldest kept replies of other
  // sessions while the total is over its bound.
  void keep_reply(const std::string& key, LastWrite& write, std::vector<uint8_t> reply,
                  bool durable);

 private:
  void list_idle(SessionMap::iterator it);
  void unlist_idle(SessionMap::iterator it);
  void erase(SessionMap::iterator it);
  // Drops the least recently used session of `order`; false when it is empty.
  bool evict_first(UseOrder& order);
  // Lists the sessions whose holds ended outside their commands, when one may have.
  void sweep_if_due(SteadyClock::time_point now);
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

// Runs apply(table, iterator) on the session's entry under the mutex, when `registry` is a native
// registry that holds the session.
template <class Apply>
void with_table_entry(PyObject* registry, const std::string& key, Apply apply) {
  if (!is_instance_of(registry, session_registry_type)) return;
  SessionTable& table = table_of(registry);
  TableLock lock(table);
  auto it = table.sessions.find(key);
  if (it != table.sessions.end()) apply(table, it);
}

template <class Apply>
void with_entry(PyObject* registry, const std::string& key, Apply apply) {
  with_table_entry(registry, key,
                   [&](SessionTable&, SessionMap::iterator it) { apply(it->second); });
}

}  // namespace nimbat::py::sessions
