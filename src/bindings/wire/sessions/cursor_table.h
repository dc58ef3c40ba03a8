// The cursor registry's table (cursor_table.cc): its entries by 64-bit id, what each entry holds,
// and the claim a getMore takes on an entry while it works on it. The registry's Python face is
// cursor_registry.cc; its batches are cursor_batches.h.
//
// Locking. The table mutex guards the map and each entry's `last_access` and `busy` fields, and is
// never held while Python runs. A getMore claims its entry (busy) under the mutex, pulls from the
// list, iterator, stream or native source without it, and gives the claim back under the mutex (a
// getMore answered without the GIL claims only an entry with a native source, and leaves one
// another getMore holds to the dispatcher's, which waits); a second getMore of the same cursor from
// another thread waits for the claim with the GIL released (as a wait inside a command,
// running_command.h: it gives up when its client goes), while one from the claiming thread itself
// (an iterator calling back) fails at once. The claimant alone touches the entry's source fields
// while it holds the claim. Threads without the GIL (the "cursor-reaper" thread, a killCursors
// answered natively) take the mutex and move what they remove to `released`, and wake the
// registry's releaser (CursorReleaser below), which takes the GIL to let them go. Any other thread
// holding the GIL releases them too, after letting the mutex go: any use of the registry, every
// command the dispatcher runs and every connection that closes (release_removed_cursors,
// registries.h). The counts of the table and of the owners drop when an entry is removed, so what
// waits in `released` is bounded by what the table held.
//
// Transactions. A cursor made by a statement of a wire transaction belongs to that transaction
// (it holds the transaction's record): its documents may be writes that are not committed. Only
// a statement of the same transaction continues it (cursor_outside_its_transaction); once the
// transaction has ended, in whatever way, the cursor is gone: a getMore or killCursors no longer
// finds it, and a new cursor or the reaper's pass releases what it holds. The record's state is
// read without the GIL, so the reaper can tell too.
//
// Owners. A cursor belongs to the login of the command that made it where the server requires
// one, else to that command's connection (nobody for a cursor made from Python outside a
// command). Each owner has a share of the table and of the memory below: what one owner opens
// pushes out its own cursors first, never another's while it has its own to give.
//
// Memory. A list cursor keeps its whole result until it ends, and so does an iterator cursor
// made by create_cursor_holding (a sorted result kept as BSON), so the bytes kept by all of them
// are bounded (MAX_HELD_BYTES). A new cursor that would pass the bound makes room by removing
// idle cursors (no getMore working on them), the least recently used first: its own owner's
// while it has any, then those of the owner holding the most bytes, then the next. So one user
// opening cursors without end only ever pushes out its own, and another's cursor goes only to an
// owner holding none, from the owner that holds more than anyone. A full table likewise takes
// room from the owner holding the most cursors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings/client/result_budget.h"
#include "bindings/kit/kit.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/sessions/native_cursor_source.h"
#include "bindings/wire/sessions/registries.h"
#include "common/result.h"

namespace nimbat::py::cursors {

constexpr auto CHANGE_STREAM_POLL = std::chrono::milliseconds(50);
// The most that the documents kept by list cursors may take together (as approximate_size_within
// counts them). Beyond it the least recently used cursors go, as they do beyond max_cursors, so
// that abandoned cursors cannot fill the server's memory; one result larger than this on its own
// is not kept at all (and one computed whole is refused while it is computed, result_budget.h).
constexpr size_t MAX_HELD_BYTES = MAX_RESULT_BYTES;

struct CursorEntry {
  std::string ns;
  uint64_t batch_size = 0;
  bool tailable = false;
  // Source: a list (docs, its length at creation and the next position; no docs for a change
  // stream), or an iterator; `held` is an item pulled but not yet returned.
  PyRef docs;
  size_t total = 0;
  size_t position = 0;
  PyRef iter;
  PyRef stream;
  PyRef held;
  // Or a source of stored documents with no Python in it; set when the entry is made, never after.
  std::unique_ptr<NativeCursorSource> native;
  // What `iter` reads from, parked after each batch (create_cursor_holding).
  PyRef source;
  ParkSource park_source = nullptr;
  // For a stream that names its position (a resume_token method): the position after the last
  // event handed out, or after the events it has passed when none was waiting; and the position
  // after `held`, which counts once that event is handed out.
  PyRef resume_at;
  PyRef held_resume_at;
  size_t bytes = 0;  // approximate_size_within of docs, counted in the table's held_bytes
  PyRef txn;         // the transaction record of the statement that made it, if any
  // The login of the command that made it (auth_connection.h): only that login continues or
  // kills it.
  std::optional<std::string> owner;
  // Its owner (see the top of the file): the login, else "connection <id>", else empty.
  std::string share;
  // The session of the command that made it counts it as open while it lives (registries.h).
  std::unique_ptr<CursorOfSession> session;
  // Guarded by the table mutex.
  SteadyClock::time_point last_access;
  bool busy = false;
  std::thread::id busy_thread;
};
using EntryRef = std::shared_ptr<CursorEntry>;

struct CursorTable {
  CursorTable(uint64_t default_batch_size, uint64_t idle_timeout_sec, uint64_t max_cursors)
      : default_batch_size(default_batch_size),
        idle_timeout_ms(idle_timeout_sec > UINT64_MAX / 1000 ? UINT64_MAX
                                                             : idle_timeout_sec * 1000),
        max_cursors(max_cursors) {}

  const uint64_t default_batch_size;
  // The server parameter cursorTimeoutMillis changes it while the server runs.
  std::atomic<uint64_t> idle_timeout_ms;
  const uint64_t max_cursors;
  std::mutex mutex;
  std::condition_variable claim_returned;
  std::unordered_map<uint64_t, EntryRef> cursors;  // guarded by mutex
  std::vector<EntryRef> released;                  // guarded by mutex; removed without the GIL
  size_t held_bytes = 0;                           // guarded by mutex; the entries' bytes
  std::unordered_set<uint64_t> of_transactions;    // guarded by mutex; ids of entries with a txn
  // Guarded by mutex: the entries of each owner, and the bytes they hold.
  struct Owned {
    size_t count = 0;
    size_t bytes = 0;
  };
  std::unordered_map<std::string, Owned> owners;

  // Moves every entry idle for more than idle_timeout_ms, or whose transaction has ended, into
  // `out`. Caller holds `mutex`.
  void expire_into(std::vector<EntryRef>& out, SteadyClock::time_point now);

  // Moves the entries whose transaction has ended into `out`. Caller holds `mutex`.
  void drop_ended_transactions(std::vector<EntryRef>& out);

  static bool transaction_ended(const CursorEntry& entry);

  void remove_into(std::vector<EntryRef>& out, uint64_t id);

  void erase_into(std::vector<EntryRef>& out, std::unordered_map<uint64_t, EntryRef>::iterator it);

  // The least recently used entry of `owner` (the first met wins a tie); end() when it has none.
  std::unordered_map<uint64_t, EntryRef>::iterator least_recent(const std::string& owner);

  // The owner of the most entries (the first met wins a tie). Caller holds `mutex`; the table is
  // not empty.
  const std::string& busiest_owner() const;

  // The least recently used idle entry to push out for memory, for a new entry of `owner` (see the
  // top of the file); end() when no entry is idle.
  std::unordered_map<uint64_t, EntryRef>::iterator memory_victim(const std::string& owner);

  // Inserts `entry` under a new id after making room (see the top of the file): when the table is
  // full, the least recently used entry of the owner of the most goes; idle ones go while the kept
  // documents would pass MAX_HELD_BYTES. Caller holds `mutex`; `entry` alone fits MAX_HELD_BYTES.
  uint64_t insert(EntryRef entry, std::vector<EntryRef>& garbage);

  // An odd id in 1 .. 2^63-1 that is not in use.
  uint64_t new_id() const;
};

// The thread that releases, with the GIL, what threads without it took out of a table (a
// killCursors answered natively, the reaper's expiry) soon after they did: a server whose every
// later request is answered natively would otherwise keep those entries (their documents, a
// sort's spill files) until something else took the GIL. It sleeps until woken, then takes the
// GIL (never while the interpreter is finalizing) and empties `released`.
//
// Locks: `mutex` guards the flags and is held for one step, never while the GIL is waited for; a
// thread without the GIL may wake it at any time (no other lock held), the GIL holders that start
// and stop it wait for its handle with the GIL released.
class CursorReleaser {
 public:
  CursorReleaser() = default;
  // Stopped by then (stop_with_gil_released).
  ~CursorReleaser();
  CursorReleaser(const CursorReleaser&) = delete;
  CursorReleaser& operator=(const CursorReleaser&) = delete;

  // Starts the thread over `table` (which outlives it) unless it runs. Needs the GIL. Fails with
  // the system's reason when no thread can be made.
  Status<std::string> start(CursorTable& table);
  // Stops the thread and waits for it, the GIL let go meanwhile. Needs the GIL.
  void stop_with_gil_released();
  // Has the running thread empty `released`; does nothing when none runs. Any thread.
  void wake();

 private:
  std::mutex handle_mutex_;  // start and stop
  std::thread thread_;       // guarded by handle_mutex_
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stop_ = false;     // guarded by mutex_
  bool pending_ = false;  // guarded by mutex_
};

// A hold of the table mutex from a thread with the GIL. Entries put into `garbage` (and those
// the reaper left) are released after the mutex, with the GIL still held.
class TableLock {
 public:
  explicit TableLock(CursorTable& table) : lock_(lock_gil_safe(table.mutex)) {
    garbage.swap(table.released);
  }
  std::unique_lock<std::mutex>& lock() { return lock_; }
  std::vector<EntryRef> garbage;  // declared before the lock, so destroyed after it is released

 private:
  std::unique_lock<std::mutex> lock_;
};

// The exclusive right of one getMore to work on a cursor's source.
class Claim {
 public:
  Claim(CursorTable& table, uint64_t id) : table_(table), id_(id) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { give_back(false); }

  // Claims the cursor: false when the id is unknown (or the cursor went away while waiting), or
  // with `streams_only` when it is not a change-stream cursor; RuntimeError when this thread
  // holds the claim already.
  Fallible<bool> take(bool streams_only = false);

  CursorEntry& entry() { return *entry_; }

  // Ends the claim; with `exhausted` the cursor leaves the table.
  void give_back(bool exhausted);

 private:
  Fallible<bool> in_use() const;

  // Waits, with the GIL released, for another thread's claim on `entry` to end; false when
  // nobody waits for the caller's answer any more. `lock` holds the table mutex before and after.
  bool wait_for_claim(std::unique_lock<std::mutex>& lock, const CursorEntry& entry);

  CursorTable& table_;
  uint64_t id_;
  EntryRef entry_;
};

}  // namespace nimbat::py::cursors
