// The cursor table's bookkeeping (cursor_table.h): expiry, eviction to make room, ids, and the
// claims of getMores.
#include "bindings/wire/sessions/cursor_table.h"

#include <pthread.h>

#include <random>
#include <system_error>

#include "bindings/wire/base/running_command.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py::cursors {

// Ids are collected first and removed afterwards, because erasing from `cursors` inside the range
// loop would invalidate its iterator. A busy entry is not spared: its claimant keeps it alive
// through its own reference.
void CursorTable::expire_into(std::vector<EntryRef>& out, SteadyClock::time_point now) {
  std::vector<uint64_t> expired;
  const uint64_t timeout = idle_timeout_ms.load();
  for (const auto& [id, entry] : cursors) {
    if (idle_longer_than_millis(entry->last_access, now, timeout) || transaction_ended(*entry))
      expired.push_back(id);
  }
  for (uint64_t id : expired) remove_into(out, id);
}

void CursorTable::drop_ended_transactions(std::vector<EntryRef>& out) {
  std::vector<uint64_t> ended;
  for (uint64_t id : of_transactions) {
    if (transaction_ended(*cursors.at(id))) ended.push_back(id);
  }
  for (uint64_t id : ended) remove_into(out, id);
}

bool CursorTable::transaction_ended(const CursorEntry& entry) {
  return entry.txn && session_transaction_state(entry.txn.get()) != TxnState::ACTIVE;
}

void CursorTable::remove_into(std::vector<EntryRef>& out, uint64_t id) {
  auto it = cursors.find(id);
  if (it == cursors.end()) return;
  erase_into(out, it);
}

// Takes one entry out of every count that includes it. The steps that read the entry come before
// the move, which leaves a null pointer in the map.
void CursorTable::erase_into(std::vector<EntryRef>& out,
                             std::unordered_map<uint64_t, EntryRef>::iterator it) {
  held_bytes -= it->second->bytes;
  if (it->second->txn) of_transactions.erase(it->first);
  auto owned = owners.find(it->second->share);
  owned->second.bytes -= it->second->bytes;
  // An owner goes with its last entry, so `owners` lists just those with a cursor in the table, as
  // busiest_owner and memory_victim expect.
  if (--owned->second.count == 0) owners.erase(owned);
  out.push_back(std::move(it->second));
  cursors.erase(it);
}

std::unordered_map<uint64_t, EntryRef>::iterator CursorTable::least_recent(
    const std::string& owner) {
  auto oldest = cursors.end();
  for (auto it = cursors.begin(); it != cursors.end(); ++it) {
    if (it->second->share != owner) continue;
    if (oldest == cursors.end() || it->second->last_access < oldest->second->last_access) {
      oldest = it;
    }
  }
  return oldest;
}

const std::string& CursorTable::busiest_owner() const {
  auto busiest = owners.begin();
  for (auto it = owners.begin(); it != owners.end(); ++it) {
    if (it->second.count > busiest->second.count) busiest = it;
  }
  return busiest->first;
}

std::unordered_map<uint64_t, EntryRef>::iterator CursorTable::memory_victim(
    const std::string& owner) {
  // One walk finds each owner's least recently used idle entry.
  std::unordered_map<const std::string*, std::unordered_map<uint64_t, EntryRef>::iterator> oldest;
  // The map is keyed by the address of the owner's string inside `owners`, which stays put while
  // the node exists, so no string is copied.
  for (auto it = cursors.begin(); it != cursors.end(); ++it) {
    if (it->second->busy) continue;
    auto [found, made] = oldest.try_emplace(&owners.find(it->second->share)->first, it);
    if (!made && it->second->last_access < found->second->second->last_access) found->second = it;
  }
  if (oldest.empty()) return cursors.end();
  // The caller's string has another address than the key in `owners`, so the owner is looked up
  // there first to get the pointer `oldest` uses.
  if (auto own = owners.find(owner); own != owners.end()) {
    if (auto found = oldest.find(&own->first); found != oldest.end()) return found->second;
  }
  // Then the owner holding the most bytes that has an idle entry.
  auto victim = oldest.begin();
  for (auto it = oldest.begin(); it != oldest.end(); ++it) {
    if (owners.at(*it->first).bytes > owners.at(*victim->first).bytes) victim = it;
  }
  return victim->second;
}

uint64_t CursorTable::insert(EntryRef entry, std::vector<EntryRef>& garbage) {
  drop_ended_transactions(garbage);
  // The emptiness test matters when max_cursors is 0: busiest_owner would otherwise dereference
  // end(). Such a table still takes one entry.
  if (!cursors.empty() && cursors.size() >= max_cursors) {
    const std::string busiest = busiest_owner();  // a copy: erasing may remove the owner
    erase_into(garbage, least_recent(busiest));
  }
  // Written as a subtraction so that the sum cannot overflow; it relies on the entry alone
  // fitting. With a bound of 100, 70 held and a new entry of 40, 70 > 60 removes a victim. The
  // victim is chosen anew each round, since every removal changes the owners' bytes.
  while (held_bytes > MAX_HELD_BYTES - entry->bytes) {
    auto victim = memory_victim(entry->share);
    // Everything left is being worked on, so the new entry goes in although the bound is passed.
    if (victim == cursors.end()) break;
    erase_into(garbage, victim);
  }
  held_bytes += entry->bytes;
  Owned& owned = owners[entry->share];
  ++owned.count;
  owned.bytes += entry->bytes;
  const uint64_t id = new_id();
  if (entry->txn) of_transactions.insert(id);
  cursors.emplace(id, std::move(entry));
  return id;
}

uint64_t CursorTable::new_id() const {
  thread_local std::mt19937_64 random = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  for (;;) {
    // The shift clears the top bit, keeping the id within a signed 64-bit integer, and setting the
    // lowest bit rules out 0. A draw of 9 gives 4, then 5.
    const uint64_t id = (random() >> 1) | 1;
    if (!cursors.contains(id)) return id;
  }
}

Fallible<bool> Claim::take(bool streams_only) {
  EntryRef entry;  // declared before the lock: a last reference dies after the mutex
  {
    TableLock lock(table_);
    table_.drop_ended_transactions(lock.garbage);
    auto it = table_.cursors.find(id_);
    if (it == table_.cursors.end()) return false;
    entry = it->second;
    if (streams_only && !entry->stream) return false;
    // A claim held by this same thread could never end while it waited here, so that case falls
    // through to the error.
    if (!entry->busy || entry->busy_thread != std::this_thread::get_id()) {
      if (!wait_for_claim(lock.lock(), *entry)) return in_use();
      // The wait lets the mutex go, so the old iterator may be invalid and the cursor may have
      // been removed. Comparing pointers also catches an id that now names another entry.
      it = table_.cursors.find(id_);
      if (it == table_.cursors.end() || it->second != entry) return false;
      entry->busy = true;
      entry->busy_thread = std::this_thread::get_id();
      entry->last_access = SteadyClock::now();
      entry_ = entry;
      return true;
    }
  }
  return in_use();
}

void Claim::give_back(bool exhausted) {
  if (!entry_) return;
  // Emptying `entry_` makes a second call do nothing, so the destructor may follow an explicit
  // give_back.
  EntryRef entry = std::move(entry_);  // released after the mutex, with the GIL
  {
    TableLock lock(table_);
    entry->busy = false;
    if (exhausted) {
      auto it = table_.cursors.find(id_);
      // The entry may have been evicted or expired during the claim; then there is nothing left to
      // remove under this id.
      if (it != table_.cursors.end() && it->second == entry) table_.remove_into(lock.garbage, id_);
    }
  }
  // One condition variable serves all cursors, so waking a single waiter might reach one that
  // waits for a different entry.
  table_.claim_returned.notify_all();
}

Fallible<bool> Claim::in_use() const {
  PyErr_Format(PyExc_RuntimeError, "cursor %llu is already in use",
               static_cast<unsigned long long>(id_));
  return error_set();
}

bool Claim::wait_for_claim(std::unique_lock<std::mutex>& lock, const CursorEntry& entry) {
  while (entry.busy) {
    if (command_abandoned()) return false;
    // The mutex is let go before the GIL is released, and again before it is retaken, so this
    // thread never waits for the GIL while holding the mutex. Another getMore may claim the entry
    // in those gaps, hence the loop.
    lock.unlock();
    {
      GilRelease released;
      lock.lock();
      // The wait is cut into short polls so that command_abandoned is asked again even if no claim
      // is returned.
      table_.claim_returned.wait_for(lock, CHANGE_STREAM_POLL, [&] { return !entry.busy; });
      lock.unlock();
    }
    lock = lock_gil_safe(*lock.mutex());
  }
  return true;
}

CursorReleaser::~CursorReleaser() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  woken_.notify_all();
  if (thread_.joinable()) thread_.join();  // stopped already: returns at once
}

Status<std::string> CursorReleaser::start(CursorTable& table) {
  auto handle = lock_gil_safe(handle_mutex_);
  if (thread_.joinable()) return {};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A previous stop leaves the flag set, and a new thread would return at once.
    stop_ = false;
  }
  try {
    thread_ = std::thread([this, &table] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (true) {
        woken_.wait(lock, [&] { return stop_ || pending_; });
        if (stop_) return;
        // Cleared before the table is emptied, so a wake that arrives during the pass causes
        // another one instead of being lost.
        pending_ = false;
        lock.unlock();
        if (Py_IsInitialized() && !_Py_IsFinalizing()) {
          const PyGILState_STATE gil = PyGILState_Ensure();
          { const TableLock released(table); }  // its garbage goes after the mutex, with the GIL
          PyGILState_Release(gil);
        }
        lock.lock();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  pthread_setname_np(thread_.native_handle(), "cursor-release");
  return {};
}

void CursorReleaser::stop_with_gil_released() {
  // The thread may be waiting for the GIL in PyGILState_Ensure; joining it with the GIL held would
  // deadlock.
  GilRelease released;
  std::lock_guard<std::mutex> handle(handle_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  woken_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CursorReleaser::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Several wakes before the thread runs merge into one pass, which empties everything removed
    // so far.
    pending_ = true;
  }
  woken_.notify_all();
}

}  // namespace nimbat::py::cursors
