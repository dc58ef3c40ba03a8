// The session table's bookkeeping (session_table.h): owners and their shares, the idle lists and
// eviction, expiry, and the bound on the kept replies of retryable writes.
#include "bindings/wire/sessions/session_table.h"

#include <chrono>
#include <cstdlib>

#include "bindings/transaction_state.h"
#include "bindings/wire/sessions/retryable_writes.h"

namespace nimbat::py {
namespace {

// Decides which sessions may be dropped to make room, and in what order. reconsider lists a
// session as idle when holds_state finds nothing that needs it, and make_room_for evicts from the
// front of those lists. An entry's idle flag says whether its place, made of use_order and the
// key's address, is listed, so use_order and owner may change only while it is unlisted. The
// methods take no lock themselves: the registry calls them with the table's mutex held. This
// counter lets code without that mutex report that a hold has ended.
std::atomic<uint64_t> g_holds_released{0};

}  // namespace

void note_session_hold_released() { g_holds_released.fetch_add(1, std::memory_order_relaxed); }

}  // namespace nimbat::py

namespace nimbat::py::sessions {
namespace {

// How often the table may be walked for holds that ended with nothing signalled (a kept reply's
// window passing).
constexpr auto SWEEP_INTERVAL = std::chrono::seconds(1);

bool transaction_open(const SessionEntry& entry) {
  return entry.transaction && static_cast<TxnState>(entry.transaction->load()) == TxnState::ACTIVE;
}

}  // namespace

SessionMap::iterator SessionTable::insert(const std::string& key, SessionOwner owner,
                                          SteadyClock::time_point now) {
  // The key must be absent, as callers check: an existing entry would be reused and counted for
  // its owner a second time.
  auto it = sessions.try_emplace(key).first;
  SessionEntry& entry = it->second;
  entry.created = now;
  entry.owner = std::move(owner);
  if (!entry.owner.share.empty()) ++owners[entry.owner.share].count;
  use(it, now);
  return it;
}

void SessionTable::adopt(SessionMap::iterator it, SessionOwner owner) {
  if (owner.share.empty()) return;
  // Leaves the session unlisted; the caller's next use or reconsider lists it under the new owner.
  unlist_idle(it);
  it->second.owner = std::move(owner);
  ++owners[it->second.owner.share].count;
}

void SessionTable::use(SessionMap::iterator it, SteadyClock::time_point now) {
  unlist_idle(it);
  // Changed between unlisting and relisting because the lists find an entry by this number: a
  // session at place 4 is taken out, given 9, say, and put back behind the others.
  it->second.use_order = next_use_order++;
  it->second.last_used = now;
  reconsider(it, now);
}

void SessionTable::hold(SessionMap::iterator it) {
  ++it->second.running;
  unlist_idle(it);
}

void SessionTable::release(SessionMap::iterator it, SteadyClock::time_point now) {
  // end and expire can remove a session while a command holds it. If the key was registered again
  // since, the new entry may have no holds, and the count must not drop below zero.
  if (it->second.running > 0) --it->second.running;
  reconsider(it, now);
}

bool SessionTable::holds_state(const SessionEntry& entry, SteadyClock::time_point now) const {
  if (entry.running > 0 || transaction_open(entry)) return true;
  if (entry.cursors && entry.cursors->load() > 0) return true;
  const LastWrite& write = entry.last_write;
  if (write.state == LastWrite::State::RUNNING) return true;
  // A reply that is not durable exists only here, so it pins the session until the timeout has
  // passed since it settled, 30 minutes when timeout_seconds is 1800. A durable one does not pin
  // it.
  return write.state == LastWrite::State::KEPT && !write.durable &&
         !idle_longer_than(write.settled, now, timeout_seconds);
}

void SessionTable::reconsider(SessionMap::iterator it, SteadyClock::time_point now) {
  if (holds_state(it->second, now)) {
    unlist_idle(it);
  } else if (!it->second.idle) {
    list_idle(it);
  }
}

void SessionTable::list_idle(SessionMap::iterator it) {
  SessionEntry& entry = it->second;
  const std::pair<uint64_t, const std::string*> place{entry.use_order, &it->first};
  idle.insert(place);
  if (!entry.owner.share.empty()) owners[entry.owner.share].idle.insert(place);
  entry.idle = true;
}

void SessionTable::unlist_idle(SessionMap::iterator it) {
  SessionEntry& entry = it->second;
  if (!entry.idle) return;
  const std::pair<uint64_t, const std::string*> place{entry.use_order, &it->first};
  idle.erase(place);
  if (!entry.owner.share.empty()) {
    auto owned = owners.find(entry.owner.share);
    if (owned != owners.end()) owned->second.idle.erase(place);
  }
  entry.idle = false;
}

void SessionTable::erase(SessionMap::iterator it) {
  unlist_idle(it);
  // Without this, kept would still name the erased session, and keep_reply would abort on reaching
  // it.
  forget_reply(it->second.last_write);
  if (const std::string& share = it->second.owner.share; !share.empty()) {
    auto owned = owners.find(share);
    if (owned != owners.end() && --owned->second.count == 0) owners.erase(owned);
  }
  sessions.erase(it);
}

void SessionTable::expire(SteadyClock::time_point now) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto next = std::next(it);
    // Goes by last_used and spares only open transactions; the other holds in holds_state count
    // for eviction, not for expiry.
    if (idle_longer_than(it->second.last_used, now, timeout_seconds) &&
        !transaction_open(it->second)) {
      erase(it);
    }
    it = next;
  }
}

void SessionTable::end(const std::string& key) {
  auto it = sessions.find(key);
  if (it != sessions.end() && !transaction_open(it->second)) erase(it);
}

void SessionTable::end_all() {
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto next = std::next(it);
    if (!transaction_open(it->second)) erase(it);
    it = next;
  }
}

bool SessionTable::evict_first(UseOrder& order) {
  if (order.empty()) return false;
  // Erasing the session may remove `order` itself (its owner's last session).
  auto it = sessions.find(*order.begin()->second);
  if (it == sessions.end()) abort();  // an idle list names a session that is gone
  erase(it);
  // Counts only sessions dropped to make room, not those ended or expired.
  ++evicted;
  return true;
}

void SessionTable::sweep_if_due(SteadyClock::time_point now) {
  const uint64_t releases = g_holds_released.load(std::memory_order_relaxed);
  if (releases == swept_releases && now - swept_at < SWEEP_INTERVAL) return;
  // The value loaded before the walk is stored, so a hold released during the walk makes the next
  // sweep due at once.
  swept_releases = releases;
  swept_at = now;
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (!it->second.idle) reconsider(it, now);
  }
}

bool SessionTable::make_room_for(const SessionOwner& owner, SteadyClock::time_point now) {
  if (!owner.share.empty()) {
    auto owned = owners.find(owner.share);
    // An owner at its limit gives up its own oldest idle session: with a share of 3 and three
    // sessions, one goes before the new one is added. If all three are held, there is no room even
    // in a half-empty table.
    if (owned != owners.end() && owned->second.count >= share_limit()) {
      if (owned->second.idle.empty()) sweep_if_due(now);
      if (!evict_first(owned->second.idle)) return false;
    }
  }
  if (sessions.size() < max_sessions) return true;
  if (idle.empty()) sweep_if_due(now);
  return evict_first(idle);
}

void SessionTable::forget_reply(LastWrite& write) {
  // The number stays when a reply is dropped, so a retry is answered NOT_KEPT and not taken for a
  // new write.
  if (write.state != LastWrite::State::KEPT) return;
  kept.erase(write.kept_order);
  kept_bytes -= write.kept_bytes();
  write.state = LastWrite::State::NOT_KEPT;
  write.command = std::string();
  write.reply = std::vector<uint8_t>();
}

void SessionTable::keep_reply(const std::string& key, LastWrite& write, std::vector<uint8_t> reply,
                              bool durable) {
  write.reply = std::move(reply);
  write.state = LastWrite::State::KEPT;
  write.durable = durable;
  write.settled = SteadyClock::now();
  write.kept_order = next_kept_order++;
  kept.emplace(write.kept_order, key);
  kept_bytes += write.kept_bytes();
  // Drops the oldest replies first but spares the one just added. With a bound of 100 bytes, say,
  // replies of 50, 40 and 30 make 120, so the first goes and 70 remain.
  while (kept_bytes > MAX_KEPT_WRITE_REPLIES_BYTES && kept.size() > 1) {
    auto oldest = sessions.find(kept.begin()->second);
    if (oldest == sessions.end()) abort();  // an entry left without forget_reply
    forget_reply(oldest->second.last_write);
    // Its session may hold nothing any more.
    reconsider(oldest, write.settled);
  }
}

}  // namespace nimbat::py::sessions
