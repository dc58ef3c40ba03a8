// The session table's bookkeeping (session_table.h): expiry, the logins' shares, and the bound on
// the kept replies of retryable writes.
#include "bindings/wire/sessions/session_table.h"

#include <cstdlib>

#include "bindings/wire/sessions/retryable_writes.h"

namespace nimbat::py::sessions {

void SessionTable::expire(SteadyClock::time_point now) {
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

void SessionTable::erase(const std::string& key) {
  auto it = sessions.find(key);
  if (it == sessions.end()) return;
  forget_reply(it->second.last_write);
  forget_share(it->first);
  sessions.erase(it);
}

void SessionTable::clear() {
  sessions.clear();
  kept.clear();
  kept_bytes = 0;
  shares.clear();
  owners.clear();
}

SessionShare& SessionTable::note_use(const std::string& key, const std::string& owner) {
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

void SessionTable::forget_share(const std::string& key) {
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

size_t SessionTable::sessions_of(const std::string& owner) const {
  auto it = owners.find(owner);
  return it == owners.end() ? 0 : it->second.size();
}

bool SessionTable::evict_idle_session_of(const std::string& owner) {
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

std::optional<std::string> SessionTable::largest_owner() const {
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

bool SessionTable::make_room_for(const std::string& owner) {
  if (!owner.empty() && sessions_of(owner) >= share_limit() && !evict_idle_session_of(owner)) {
    return false;
  }
  if (sessions.size() < max_sessions) return true;
  if (owner.empty()) return false;
  if (auto largest = largest_owner(); largest && evict_idle_session_of(*largest)) return true;
  return sessions.size() < max_sessions;
}

void SessionTable::forget_reply(LastWrite& write) {
  if (write.state != LastWrite::State::KEPT) return;
  kept.erase(write.kept_order);
  kept_bytes -= write.kept_bytes();
  write.state = LastWrite::State::NOT_KEPT;
  write.command = std::string();
  write.reply = std::vector<uint8_t>();
}

void SessionTable::keep_reply(const std::string& key, LastWrite& write,
                              std::vector<uint8_t> reply) {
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

}  // namespace nimbat::py::sessions
