// The session registry and the cursor registry as the rest of the server reaches them: their
// type objects (built on first use; borrowed, or nullptr with an exception set), the session a
// command holds while it runs, and the cursor lookups of getMore, killCursors and the gates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/kit/kit.h"
#include "bindings/wire/base/command_spec.h"

namespace nimbat::py {

namespace cursors {
struct NativeCursorSource;
}

PyTypeObject* cursor_registry_type();
PyTypeObject* session_registry_type();

// A session a command holds while it runs (a session with a command running is never made room
// from); released when destroyed, with the GIL held.
class CommandSession {
 public:
  virtual ~CommandSession() = default;
};

// What the session registry makes of the session a command names: the session held until the
// command's reply is made, or the reply to send instead of running the command.
struct SessionAdmission {
  std::unique_ptr<CommandSession> session;
  PyRef refusal;
};

// The session registry's touch of the session a command names (lsid not None), for the command
// running on this thread (its login, or without one its connection: session_table.h), `spec` being
// the command's entry in the command table (nullptr for a command it does not know). The session
// is registered within its owner's share of the registry and held by the command. Refusals:
// - a session another login registered: Unauthorized (13);
// - no room to be had: TooManyLogicalSessions (261) "session limit {} reached" (the share, or the
//   registry's size without one), unless the command needs no session (what ends sessions, and
//   what only asks whether the server is there), which then runs without one. A session without
//   an entry has no transaction numbers, so its retried commit or stale txnNumber would be
//   answered as if it had never run: no other command runs unregistered.
// A registry of another type gets its touch() called (and nothing is held). Needs the GIL.
Fallible<SessionAdmission> touch_command_session(PyObject* registry, PyObject* lsid,
                                                 const wire::CommandSpec* spec);

// The same touch for a request answered without the GIL, of session `key` of a SessionRegistry:
// HELD with `held` set, OTHER_LOGIN or FULL (nothing held; the caller answers as the touch above
// would), or NOT_NATIVE for a registry of another type (whose touch() is Python).
enum class NativeTouch : uint8_t { HELD, OTHER_LOGIN, FULL, NOT_NATIVE };
NativeTouch touch_session_natively(PyObject* registry, std::string key,
                                   std::unique_ptr<CommandSession>& held);

// Whether `registry` is a SessionRegistry, whose table a request answered without the GIL may
// change (end_sessions_natively). No GIL needed.
bool is_native_session_registry(PyObject* registry);

// SessionRegistry.end(ids) for an endSessions answered without the GIL, of sessions named by their
// keys: each, in order and under its own hold of the table's mutex, is removed unless its
// transaction is open (session_table.h), held by a running command or not. `registry` must be a
// SessionRegistry (is_native_session_registry). Any thread; takes the table's mutex alone.
void end_sessions_natively(PyObject* registry, std::span<const std::string> keys);

// With logins, the refusal (Unauthorized) of a command naming `ids` (an iterable of lsids, as
// endSessions and refreshSessions take them) when one of them is a session of another login than
// the command's; else an empty reference. Needs the GIL.
Fallible<PyRef> sessions_of_another_login_refusal(PyObject* registry, PyObject* ids);

// The open cursors of a session: a cursor made by a command of a session counts in the session's
// entry from its creation to its destruction (or to its removal by a killCursors answered without
// the GIL, which leaves the destruction for later), so that the session is not dropped from a full
// registry while it has one (session_table.h). Any thread; no GIL needed.
class CursorOfSession {
 public:
  // A count for the session the command running on this thread holds; null when it holds none.
  static std::unique_ptr<CursorOfSession> of_current_command();
  explicit CursorOfSession(std::shared_ptr<std::atomic<uint32_t>> count);
  ~CursorOfSession();
  CursorOfSession(const CursorOfSession&) = delete;
  CursorOfSession& operator=(const CursorOfSession&) = delete;

 private:
  std::shared_ptr<std::atomic<uint32_t>> count_;
};

// Something a session held ended outside the session's commands (a cursor went, a transaction
// ended): the registry looks again for sessions that hold nothing when it next needs room. Any
// thread.
void note_session_hold_released();

// What serverStatus reports of a native session registry: its sessions, its size, and how many
// sessions it dropped to make room; nullopt for a registry of another type. Needs the GIL.
struct SessionTableFigures {
  uint64_t sessions = 0;
  uint64_t max_sessions = 0;
  uint64_t evicted = 0;
};
std::optional<SessionTableFigures> session_table_figures(PyObject* registry);

// The idle timeout of a CursorRegistry's cursors (the server parameter cursorTimeoutMillis); its
// reaper then looks every timeout, between MIN_REAPER_INTERVAL and a minute. Anything else is left
// alone. Needs the GIL.
inline constexpr std::chrono::milliseconds MIN_REAPER_INTERVAL{100};
void set_cursor_idle_timeout(PyObject* registry, uint64_t millis);

// SessionRegistry.create() for a startSession of the command running on this thread (owned as
// touch_command_session owns it): a new session id (a uuid.UUID) registered within its owner's
// share. A registry of another type gets its create() called.
Fallible<PyRef> create_command_session(PyObject* registry);

// The namespace of cursor `id` in `registry`; nullopt when it holds no such cursor or is not a
// CursorRegistry. Needs the GIL; raises nothing.
std::optional<std::string> cursor_namespace(PyObject* registry, uint64_t id);

// What the checks made before a command need to know of a cursor it names: the namespace it reads
// and the transaction record whose statement made it (empty for none). Both are unset when
// `registry` holds no such cursor (cursors of ended transactions are dropped first) or is not a
// CursorRegistry. Needs the GIL; raises nothing.
struct CursorFacts {
  std::optional<std::string> ns;
  PyRef txn;
};
CursorFacts cursor_facts(PyObject* registry, uint64_t id);

// CursorRegistry.create_from_iter(ns, iter, batch_size) for an iterator that keeps `held_bytes`
// of results in memory until it ends (a sorted result, say): they count towards the bound on what
// the registry's cursors hold together, as a list cursor's documents do, and a result past that
// bound on its own is refused as create refuses it. The (id or 0, first batch) tuple as a new
// reference, or nullptr with an exception set.
//
// `source`, when given, is the object `iter` reads from (under its lazy wrappers), and
// `park_source` is called on it, with the GIL held, after each batch the cursor hands out: a
// source that reads storage drops its snapshot there, so that a cursor waiting for its client
// holds none (it goes on from its position at the next getMore).

using ParkSource = void (*)(PyObject* source);
PyObject* create_cursor_holding(PyObject* registry, std::string_view ns, PyObject* iter,
                                uint64_t batch_size, size_t held_bytes, PyObject* source = nullptr,
                                ParkSource park_source = nullptr);

// The transaction record of cursor `id` (the transaction whose statement made it), or an empty
// reference when it has none or `registry` holds no such cursor. Needs the GIL; raises nothing.
PyRef cursor_transaction(PyObject* registry, uint64_t id);
// Whether cursor `id` belongs to an open transaction of which the calling thread runs no
// statement (transactions.h): a getMore must not continue it, as it holds uncommitted writes.
bool cursor_outside_its_transaction(PyObject* registry, uint64_t id);
// Whether cursor `id` was made under a login (auth_connection.h) other than the one of the
// command running on this thread: with authentication on, a cursor is continued and killed only
// by its own user, its results being that user's reads. False for an unknown cursor or one made
// without a login. Needs the GIL; raises nothing.
bool cursor_of_another_login(PyObject* registry, uint64_t id);
// The refusal of a getMore or killCursors of such a cursor `id` (a new reference, or nullptr with
// an exception set).
PyObject* cursor_of_another_login_reply(uint64_t id);
// The refusal of a getMore of cursor `id` outside its transaction (a new reference, or nullptr
// with an exception set).
PyObject* cursor_outside_its_transaction_reply(uint64_t id);

// CursorRegistry.kill(ids) for a killCursors answered without the GIL: the ids of the cursors it
// removed, each once, in the order named (the cursors of ended transactions go first, as there).
// nullopt with nothing changed when `registry` is not a CursorRegistry or a cursor named was made
// under a login (whose owner the dispatcher compares with the command's). The sessions that made
// the removed cursors stop counting them at once; what the entries hold of Python waits in the
// table for a thread with the GIL (the registry's releaser, which this wakes, or
// release_removed_cursors). Any thread; takes the table's mutex, then the releaser's, one at a
// time.
std::optional<std::vector<uint64_t>> kill_cursors_natively(PyObject* registry,
                                                           std::span<const int64_t> ids);

// A cursor over `source` for a find or an aggregate answered without the GIL whose result goes on
// past its first batch (native_finds.h, native_aggregate.h), made as the dispatcher makes one: in
// namespace `ns`, with `batch_size` as its own, belonging to connection `connection` (such
// commands are served only where no login is required), and counted by the session the command
// running on this thread holds. `held_bytes` (what the source keeps in memory until it ends)
// counts towards the registry's bound. Its id, or nullopt with nothing made when `registry` is
// not a CursorRegistry or the source keeps more than one cursor may. Cursors pushed out to make
// room wait in the table for a thread with the GIL (the registry's releaser, which this wakes).
// Any thread; takes the table's mutex, then the releaser's, one at a time.
std::optional<uint64_t> open_native_cursor(PyObject* registry, std::string_view ns,
                                           uint64_t batch_size, uint64_t connection,
                                           std::unique_ptr<cursors::NativeCursorSource> source,
                                           size_t held_bytes);

// The first batch of `source` (not yet in a registry), cut as a getMore's batch of a native
// cursor is: at most `max_count` documents and the byte cap of a batch. Whether the source ended
// in it; nullopt when it failed or met a document larger than a result may be. No GIL needed.
std::optional<bool> pull_first_native_batch(cursors::NativeCursorSource& source, uint64_t max_count,
                                            std::vector<std::vector<uint8_t>>& docs);

// The next batch of a cursor answered without the GIL: the documents as stored, and the cursor's
// id, 0 once it has ended (it is then gone from the registry).
struct NativeCursorBatch {
  uint64_t id = 0;
  std::vector<std::vector<uint8_t>> docs;
};

// getMore of cursor `id` under namespace `ns` for at most `max_count` documents (and the byte cap
// of a batch), answered without the GIL; nullopt, with the cursor as it was, for the dispatcher's
// way: `registry` is not a CursorRegistry, no such cursor, a cursor not opened by
// open_native_cursor or of another namespace, one a getMore is working on (the dispatcher waits
// for it), or a read that failed (its documents are kept for the next batch, and the failure for
// the dispatcher's getMore, which answers it). The read runs under the interrupt installed on this
// thread; a read it stopped keeps no failure.
// Any thread; takes the table's mutex for the claim and its return, never across the read.
std::optional<NativeCursorBatch> get_more_natively(PyObject* registry, uint64_t id,
                                                   std::string_view ns, uint64_t max_count);

// Releases what threads without the GIL took out of `registry`'s table (cursors killed natively,
// expired by the reaper), unless another thread holds the table at this moment: it then leaves
// them to the next call or to any use of the registry with the GIL. A registry of another type
// (or null) is left alone. Needs the GIL; never waits.
void release_removed_cursors(PyObject* registry);

}  // namespace nimbat::py
