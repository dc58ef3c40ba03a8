#include "bindings/wire/admission/transaction_gate.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/base/running_command.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/services/service_types.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/durable_sessions.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/retryable_writes.h"
#include "bindings/wire/sessions/session_key.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py {

struct TransactionGate {
  std::weak_ptr<WireTransactionSlot> slot;
  std::mutex mutex;
  std::condition_variable changed;

  // All guarded by mutex. The owner's record is set and cleared only with the GIL held, and a
  // cleared reference is released after the mutex.
  bool has_owner = false;
  std::string owner_key;
  PyRef owner_record;
  std::optional<int64_t> owner_client_txn;  // the driver's txnNumber, when it gave one
  // Whether commands that carry only the owner's lsid are statements of the transaction: so
  // for one opened by the startTransaction command, or by a start that gave no txnNumber.
  bool owner_takes_unmarked = false;
  SteadyClock::time_point owner_expires;
  int owner_running = 0;  // commands of the owner in progress
  bool reserved = false;  // a start holds the gate between its wait and its registration
  int plain_running = 0;  // commands outside a transaction in progress
  // The waiters in their order of arrival: each takes the next number when it begins to wait.
  uint64_t next_arrival = 0;
  std::set<uint64_t> starts_waiting;  // the numbers of the starts waiting
  std::set<uint64_t> plain_waiting;   // the numbers of the commands outside a transaction waiting
};

namespace {

using Role = GateTicket::Role;

constexpr int64_t DEFAULT_WAIT_MILLIS = 5000;
// The longest wait at the gate whatever the parameter says: setParameter checks the range, but a
// store filled from Python is not checked.
constexpr int64_t MAX_WAIT_MILLIS = 60000;
constexpr int64_t DEFAULT_LIFETIME_SECONDS = 60;
// While commands outside a transaction that came before it still run, a start keeps those that
// arrive after it out for this long at most; then it lets them go ahead and waits behind them. A
// slow command and a start waiting for it so hold up the others only a moment, and a start still
// gets in once the commands before it are done (unless each of them runs longer than this).
constexpr auto STEP_BACK = std::chrono::milliseconds(100);
// Waits look again at least this often: a transaction can end without a command (a connection
// closing, Python code calling the context), and nobody signals then.
constexpr auto POLL = std::chrono::milliseconds(50);

constexpr const char* kAlreadyInProgress = "Transaction already in progress on this session";
constexpr const char* kNoTransaction = "No transaction in progress";
constexpr const char* kLifetimeOver =
    "Transaction aborted: it ran longer than transactionLifetimeLimitSeconds";
constexpr const char* kEnding = "Transaction is being committed or aborted";

bool pipeline_writes(PyObject* command) {
  PyObject* pipeline = PyDict_GetItemString(command, "pipeline");
  // A pipeline that is no list is refused by the handler, before it reads anything.
  if (pipeline == nullptr || !PyList_Check(pipeline)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pipeline); ++i) {
    PyObject* stage = PyList_GET_ITEM(pipeline, i);
    if (!PyDict_Check(stage)) continue;
    if (PyDict_GetItemString(stage, "$out") != nullptr ||
        PyDict_GetItemString(stage, "$merge") != nullptr) {
      return true;
    }
  }
  return false;
}

// A command the table marks as only reading (an aggregate only while its pipeline writes nowhere):
// outside a transaction it passes at once and reads the last committed state.
bool only_reads(const wire::CommandSpec* spec, std::string_view name, PyObject* command) {
  if (!wire::has_flag(spec, wire::READS_ONLY)) return false;
  return name != "aggregate" || !pipeline_writes(command);
}

// ---- the gates ------------------------------------------------------------------------------

struct Gates {
  std::mutex mutex;
  std::map<const WireTransactionSlot*, std::shared_ptr<TransactionGate>> by_slot;
};

Gates& gates() {
  // Never destroyed: worker threads may use it at exit. Transactions that end outside a command
  // wake the gates' waiters from then on.
  static Gates* all = (set_transactions_ended_listener(gate_wake_all), new Gates());
  return *all;
}

// The gate of the context's local client; empty when the client is not a TarnLocalClient (no
// slot to guard).
std::shared_ptr<TransactionGate> gate_of(PyObject* ctx) {
  auto client = context_tarn_client(ctx);
  if (!client) {
    PyErr_Clear();
    return nullptr;
  }
  std::shared_ptr<WireTransactionSlot> slot = ClientObject::of(client->get())->data.txn_slot;
  if (!slot) return nullptr;
  Gates& all = gates();
  auto lock = lock_gil_safe(all.mutex);
  auto it = all.by_slot.find(slot.get());
  if (it != all.by_slot.end() && !it->second->slot.expired()) return it->second;
  std::erase_if(all.by_slot, [](const auto& entry) { return entry.second->slot.expired(); });
  auto gate = std::make_shared<TransactionGate>();
  gate->slot = slot;
  all.by_slot[slot.get()] = gate;
  return gate;
}

// ---- parameters -----------------------------------------------------------------------------

// How long a command may wait for another session's open transaction. A wait holds its
// connection's thread and the caller's client, so it is bounded even when the parameter asks for
// no bound.
std::chrono::milliseconds wait_patience(PyObject* ctx) {
  return std::chrono::milliseconds(std::clamp<int64_t>(
      context_int_parameter(ctx, "maxTransactionLockRequestTimeoutMillis", DEFAULT_WAIT_MILLIS), 0,
      MAX_WAIT_MILLIS));
}

SteadyClock::time_point lifetime_end(PyObject* ctx) {
  int64_t seconds =
      context_int_parameter(ctx, "transactionLifetimeLimitSeconds", DEFAULT_LIFETIME_SECONDS);
  seconds = std::clamp<int64_t>(seconds, 1, int64_t{100} * 365 * 24 * 3600);
  return SteadyClock::now() + std::chrono::seconds(seconds);
}

// ---- gate state (mutex held) ----------------------------------------------------------------

bool owner_active(const TransactionGate& g) {
  return g.has_owner && session_transaction_state(g.owner_record.get()) == TxnState::ACTIVE;
}

// Forgets an owner whose transaction ended; its record goes to `garbage`.
void settle(TransactionGate& g, std::vector<PyRef>& garbage) {
  if (g.has_owner && !owner_active(g) && g.owner_running == 0) {
    g.has_owner = false;
    g.owner_key.clear();
    g.owner_client_txn.reset();
    g.owner_takes_unmarked = false;
    garbage.push_back(std::move(g.owner_record));
  }
}

// Whether the slot holds a transaction the gate does not know of (opened by code that does not
// come through the gate). Read without the slot's mutex: the application's own calls hold it for
// each whole write and take it again at once for the next, so a look that waited for it (or tried
// it now and then) could be kept out for as long as they go on.
bool foreign_transaction(const TransactionGate& g) {
  std::shared_ptr<WireTransactionSlot> slot = g.slot.lock();
  return slot && slot->has_open.load() && !g.has_owner;
}

// What keeps the caller out: a transaction that is open (the owner's, or one the slot holds that
// the gate does not know of), commands outside a transaction running (for a start), or other work
// that ends by itself (a start between its wait and its registration, statements of a transaction
// that ended, or waiters that arrived before the caller).
enum class Turn { READY, OPEN_TRANSACTION, RUNNING_COMMANDS, OTHER_WORK };

// Whether one of `waiting` arrived before `arrival`.
bool arrived_before(const std::set<uint64_t>& waiting, uint64_t arrival) {
  return !waiting.empty() && *waiting.begin() < arrival;
}

// The turn of a waiter that arrived as number `arrival`: a start (`exclusive`) or a command
// outside a transaction. Admission follows arrival: each waits for the waiters that came before
// it, but commands outside a transaction not for one another.
Turn check_turn(TransactionGate& g, bool exclusive, uint64_t arrival) {
  if (owner_active(g)) return Turn::OPEN_TRANSACTION;
  if (g.has_owner || g.reserved) return Turn::OTHER_WORK;
  if (arrived_before(g.starts_waiting, arrival)) return Turn::OTHER_WORK;
  if (exclusive) {
    if (arrived_before(g.plain_waiting, arrival)) return Turn::OTHER_WORK;
    if (g.plain_running > 0) return Turn::RUNNING_COMMANDS;
  }
  return foreign_transaction(g) ? Turn::OPEN_TRANSACTION : Turn::READY;
}

// Aborts a transaction nobody will end: its lifetime ran out, or its client left (GIL held, gate
// mutex not held); a failure is dropped: the slot is emptied by the abort whatever its outcome.
void abort_expired(PyRef record) {
  if (session_transaction_state(record.get()) != TxnState::ACTIVE) return;
  if (!session_transaction_rollback(record.get())) PyErr_Clear();
}

// Waits for the caller's turn: exclusive (a transaction start, which then holds `reserved`) or
// shared (a command outside a transaction, counted in `plain_running`), in order of arrival
// (check_turn), a start stepping back behind later arrivals every STEP_BACK while commands run.
// `patience` bounds the whole wait of a start, and the wait of a command outside a transaction
// for open transactions, from the first time it meets one: the caller gives up when it is over
// (while one is open). The rest of such a command's wait (the starts ahead, which get in or step
// back, a start that has not registered its transaction yet) ends by itself. False when the
// caller gives up or its client is gone (running_command.h): the command is then refused at once.
bool wait_turn(TransactionGate& g, bool exclusive, std::chrono::milliseconds patience) {
  std::vector<PyRef> garbage;
  std::optional<SteadyClock::time_point> deadline;
  auto lock = lock_gil_safe(g.mutex);
  uint64_t arrival = g.next_arrival++;
  SteadyClock::time_point placed = SteadyClock::now();  // when the caller took `arrival`
  std::set<uint64_t>& waiting = exclusive ? g.starts_waiting : g.plain_waiting;
  waiting.insert(arrival);
  for (;;) {
    settle(g, garbage);
    const Turn turn = check_turn(g, exclusive, arrival);
    // A start whose client left while it waited must not open a transaction for nobody, even for
    // the moment until its connection's end aborts it: the session's next start (over another
    // connection) would be refused meanwhile. So it looks for its client before it takes its turn.
    if (turn == Turn::READY && exclusive && command_abandoned()) {
      waiting.erase(arrival);
      g.changed.notify_all();
      lock.unlock();
      return false;
    }
    if (turn == Turn::READY) {
      if (exclusive) {
        g.reserved = true;
      } else {
        ++g.plain_running;
      }
      break;
    }
    const auto now = SteadyClock::now();
    if (owner_active(g) && g.owner_running == 0 && g.owner_expires <= now) {
      PyRef expired = g.owner_record;
      lock.unlock();
      abort_expired(std::move(expired));
      lock = lock_gil_safe(g.mutex);
      continue;
    }
    const bool bounded = exclusive || turn == Turn::OPEN_TRANSACTION;
    if (bounded && !deadline) deadline = now + patience;
    if (turn == Turn::RUNNING_COMMANDS && now - placed >= STEP_BACK) {
      waiting.erase(arrival);
      arrival = g.next_arrival++;
      waiting.insert(arrival);
      placed = now;
      g.changed.notify_all();
    }
    const bool out_of_time = bounded && now >= *deadline;
    if (out_of_time || command_abandoned()) {
      waiting.erase(arrival);
      g.changed.notify_all();
      lock.unlock();
      return false;
    }
    auto until = now + POLL;
    if (deadline && *deadline > now) until = std::min(until, *deadline);
    if (turn == Turn::RUNNING_COMMANDS) until = std::min(until, placed + STEP_BACK);
    if (owner_active(g) && g.owner_running == 0) until = std::min(until, g.owner_expires);
    {
      GilRelease released;
      g.changed.wait_until(lock, until);
    }
  }
  // Those that waited behind this one may now be let in too.
  waiting.erase(arrival);
  g.changed.notify_all();
  lock.unlock();
  return true;
}

void release_reservation(TransactionGate& g) {
  auto lock = lock_gil_safe(g.mutex);
  g.reserved = false;
  g.changed.notify_all();
}

PyObject* write_conflict() {
  return error_reply(wire::code::WRITE_CONFLICT,
                     "WriteConflict: a transaction of another session is in progress; retry "
                     "after it ends");
}

PyObject* no_such_transaction(const std::string& message) {
  return error_reply(wire::code::NO_SUCH_TRANSACTION, message);
}

PyObject* not_the_open_transaction(int64_t number, int64_t open) {
  return no_such_transaction("Given transaction number " + std::to_string(number) +
                             " does not match any in-progress transactions. The active "
                             "transaction number is " +
                             std::to_string(open));
}

// A command of a session that is not a statement of the session's open transaction.
PyObject* outside_the_open_transaction(std::optional<int64_t> open) {
  const std::string which = open ? "transaction " + std::to_string(*open) : "a transaction";
  return error_reply(wire::code::CONFLICTING_OPERATION_IN_PROGRESS,
                     "Cannot run a command outside the session's transaction while " + which +
                         " is in progress on the session; commit or abort it first, or send the "
                         "command with autocommit: false to run it in the transaction");
}

GateEntry refuse(PyObject* reply) {
  GateEntry entry;
  entry.refusal = PyRef::steal(reply);
  return entry;
}

GateEntry admitted(Role role, std::shared_ptr<TransactionGate> gate) {
  GateEntry entry;
  entry.ticket.role = role;
  entry.ticket.gate = std::move(gate);
  return entry;
}

// A command of a transaction (autocommit false, or the owner's lsid) on a client without a gate:
// the context's own record decides.
Fallible<GateEntry> enter_without_gate(PyObject* ctx, const GenericArgs& f) {
  if (f.start_transaction) {
    PyRef record = NB_TRY(context_start_transaction(ctx, f.lsid.get()));
    set_session_transaction_client_number(record.get(), f.txn_number);
    return admitted(Role::FREE, nullptr);
  }
  if (f.marks_statement()) {
    PyRef record = NB_TRY(context_get_transaction(ctx, f.lsid.get()));
    if (!record) return refuse(no_such_transaction(kNoTransaction));
  }
  return admitted(Role::FREE, nullptr);
}

// Registers `record` as the owner of the gate (the caller holds the reservation).
void register_owner(TransactionGate& g, std::string key, PyRef record,
                    std::optional<int64_t> client_txn, bool takes_unmarked,
                    SteadyClock::time_point expires, int running) {
  set_session_transaction_client_number(record.get(), client_txn);
  std::vector<PyRef> garbage;
  auto lock = lock_gil_safe(g.mutex);
  settle(g, garbage);
  g.has_owner = true;
  g.owner_key = std::move(key);
  std::swap(g.owner_record, record);
  g.owner_client_txn = client_txn;
  g.owner_takes_unmarked = takes_unmarked;
  g.owner_expires = expires;
  g.owner_running = running;
  g.reserved = false;
  g.changed.notify_all();
  lock.unlock();
}

struct OpenTxn {
  PyRef record;                   // empty when the session owns no open transaction
  std::optional<int64_t> number;  // the driver's txnNumber of it, when it gave one
};

// The open transaction of the gate when `key` owns it (mutex not held).
OpenTxn open_transaction(TransactionGate& g, const std::string& key) {
  std::vector<PyRef> garbage;
  auto lock = lock_gil_safe(g.mutex);
  settle(g, garbage);
  OpenTxn open;
  if (owner_active(g) && g.owner_key == key) {
    open.record = g.owner_record;
    open.number = g.owner_client_txn;
  }
  lock.unlock();
  return open;
}

PyRef owner_record_for(TransactionGate& g, const std::string& key) {
  return open_transaction(g, key).record;
}

// ---- the session's transaction numbers ------------------------------------------------------

// The session registry of the context, or an empty reference.
PyRef registry_of(PyObject* ctx) {
  auto registry = context_service(ctx, &ContextData::session_registry);
  if (!registry) {
    PyErr_Clear();
    return PyRef();
  }
  return std::move(*registry);
}

SessionTxnNumbers remembered(PyObject* ctx, const std::string& key) {
  PyRef registry = registry_of(ctx);
  return registry ? session_txn_numbers(registry.get(), key) : SessionTxnNumbers{};
}

// The newest txnNumber of the session: the one remembered, or that of its open transaction
// when newer.
std::optional<int64_t> newest_number(PyObject* ctx, const std::string& key,
                                     std::optional<int64_t> open) {
  std::optional<int64_t> newest = remembered(ctx, key).newest;
  if (open && (!newest || *newest < *open)) newest = open;
  return newest;
}

// A driver-style start: `startTransaction: true` on the first command of the transaction.
Fallible<GateEntry> enter_driver_start(PyObject* ctx, const std::shared_ptr<TransactionGate>& gate,
                                       const GenericArgs& f, const std::string& key) {
  TransactionGate& g = *gate;
  if (OpenTxn current = open_transaction(g, key); current.record) {
    // A newer transaction number abandons the session's older transaction.
    if (!f.txn_number || !current.number || *f.txn_number <= *current.number) {
      return refuse(no_such_transaction(kAlreadyInProgress));
    }
    abort_expired(std::move(current.record));
  }
  if (!wait_turn(g, true, wait_patience(ctx))) return refuse(write_conflict());
  auto record = context_start_transaction(ctx, f.lsid.get());
  if (!record) {
    PyRef error = take_pending_exception();
    release_reservation(g);
    return restore_exception(std::move(error));
  }
  // A record nobody else knows yet: its first statement always enters.
  GateEntry entry = admitted(Role::OWNER, gate);
  entry.ticket.statement = *record;
  session_transaction_enter_statement(record->get());
  register_owner(g, key, std::move(*record), f.txn_number, !f.txn_number, lifetime_end(ctx), 1);
  return entry;
}

// Whether a command of the owning session (fields `f`) is a statement of its open transaction;
// the caller holds the mutex and has checked the session. A driver marks every statement of its
// transaction with `autocommit: false`.
bool joins_owner(const TransactionGate& g, const GenericArgs& f) {
  const bool statement = f.marks_statement();
  return statement || (!f.txn_number && g.owner_takes_unmarked);
}

// Admits a statement of the owner's transaction (mutex held): refused when an end of the
// transaction has begun.
GateEntry admit_statement(const std::shared_ptr<TransactionGate>& gate) {
  TransactionGate& g = *gate;
  if (!session_transaction_enter_statement(g.owner_record.get())) {
    return refuse(no_such_transaction(kEnding));
  }
  ++g.owner_running;
  GateEntry entry = admitted(Role::OWNER, gate);
  entry.ticket.statement = g.owner_record;
  return entry;
}

// A command outside every transaction that only reads: it waits for nothing, and its calls take
// part in no transaction until it leaves the gate.
GateEntry admitted_read(const std::shared_ptr<TransactionGate>& gate) {
  set_reading_outside_transactions(true);
  return admitted(Role::READ, gate);
}

// A command of the session `key` (or of none) that is not a start, given what the gate knows;
// `reads` when it only reads.
Fallible<GateEntry> enter_session_command(PyObject* ctx,
                                          const std::shared_ptr<TransactionGate>& gate,
                                          const GenericArgs& f, const std::string& key,
                                          bool reads) {
  TransactionGate& g = *gate;
  const bool statement = f.marks_statement();
  if (f.lsid) {
    std::vector<PyRef> garbage;
    auto lock = lock_gil_safe(g.mutex);
    settle(g, garbage);
    if (owner_active(g) && g.owner_key == key) {
      const std::optional<int64_t> open = g.owner_client_txn;
      const bool joins = joins_owner(g, f);
      if (statement && f.txn_number && open && *f.txn_number != *open) {
        lock.unlock();
        return refuse(not_the_open_transaction(*f.txn_number, *open));
      }
      if (g.owner_running == 0 && g.owner_expires <= SteadyClock::now()) {
        PyRef expired = g.owner_record;
        lock.unlock();
        abort_expired(std::move(expired));
        gate_wake_all();
        if (joins) return refuse(no_such_transaction(kLifetimeOver));
        // Not a statement of the transaction that is gone: it runs as any other command.
      } else if (!joins) {
        lock.unlock();
        return refuse(outside_the_open_transaction(open));
      } else {
        GateEntry entry = admit_statement(gate);
        lock.unlock();
        return entry;
      }
    }
    if (lock.owns_lock()) lock.unlock();
    if (statement) {
      // A transaction the context holds but the gate does not know (started from Python).
      PyRef own = NB_TRY(context_get_transaction(ctx, f.lsid.get()));
      if (own) return admitted(Role::FREE, nullptr);
      return refuse(no_such_transaction(kNoTransaction));
    }
  }
  if (reads) return admitted_read(gate);
  if (!wait_turn(g, false, wait_patience(ctx))) return refuse(write_conflict());
  return admitted(Role::PLAIN, gate);
}

// The refusal of a getMore whose cursor (`cursor`, its transaction `txn`) belongs to an open
// transaction of which the command is no statement, else an empty reference. Without it the
// getMore would wait at the gate for the transaction to end, only to find the cursor gone with it.
// The handler checks again (cursor_outside_its_transaction) once the command runs.
PyRef foreign_cursor_refusal(TransactionGate& g, uint64_t cursor, PyObject* txn,
                             const GenericArgs& f, const std::string& key) {
  if (txn == nullptr || session_transaction_state(txn) != TxnState::ACTIVE) return PyRef();
  auto lock = lock_gil_safe(g.mutex);
  const bool statement =
      f.lsid && owner_active(g) && g.owner_key == key && g.owner_record.get() == txn &&
      joins_owner(g, f) &&
      (!f.txn_number || !g.owner_client_txn || *f.txn_number == *g.owner_client_txn);
  lock.unlock();
  if (statement) return PyRef();
  return PyRef::steal(cursor_outside_its_transaction_reply(cursor));
}

Fallible<GateEntry> admit(PyObject* ctx, const wire::CommandSpec* spec, std::string_view name,
                          PyObject* command, const GenericArgs& f,
                          const std::shared_ptr<TransactionGate>& gate, const std::string& key) {
  const bool explicit_start = name == "startTransaction";
  if (!gate) {
    if (!f.lsid || explicit_start) return admitted(Role::FREE, nullptr);
    return enter_without_gate(ctx, f);
  }
  if (explicit_start) {
    if (owner_record_for(*gate, key)) return refuse(no_such_transaction(kAlreadyInProgress));
    if (!wait_turn(*gate, true, wait_patience(ctx))) return refuse(write_conflict());
    GateEntry entry = admitted(Role::EXPLICIT_START, gate);
    entry.ticket.lsid = f.lsid;
    entry.ticket.client_txn = f.txn_number;
    return entry;
  }
  if (f.start_transaction) return enter_driver_start(ctx, gate, f, key);
  return enter_session_command(ctx, gate, f, key, only_reads(spec, name, command));
}

}  // namespace

Fallible<GateEntry> gate_enter(PyObject* ctx, const wire::CommandSpec* spec, std::string_view name,
                               PyObject* command, const GenericArgs& f, const GateCursor* cursor) {
  if (wire::has_flag(spec, wire::IN_ANY_TRANSACTION)) {
    const bool ends = name == "commitTransaction" || name == "abortTransaction";
    return admitted(Role::FREE, ends ? gate_of(ctx) : nullptr);
  }
  const bool explicit_start = name == "startTransaction";
  if (explicit_start && !f.lsid) return admitted(Role::FREE, nullptr);
  if (!explicit_start && !f.lsid && (f.start_transaction || (f.marks_statement()))) {
    return refuse(error_reply(wire::code::INVALID_OPTIONS, "a transaction requires lsid"));
  }
  if (f.start_transaction && f.autocommit.value_or(false)) {
    return refuse(error_reply(wire::code::INVALID_OPTIONS,
                              "autocommit must be false to start a transaction"));
  }

  std::shared_ptr<TransactionGate> gate = gate_of(ctx);
  std::string key;
  if (f.lsid) key = NB_TRY(session_key(f.lsid.get()));
  const bool numbered = f.lsid && f.txn_number.has_value();
  if (numbered) {
    NB_TRY(recall_session(ctx, key));
    const std::optional<int64_t> open =
        gate ? open_transaction(*gate, key).number : std::optional<int64_t>();
    const std::optional<int64_t> newest = newest_number(ctx, key, open);
    if (newest && *f.txn_number < *newest) {
      return refuse(transaction_too_old(*f.txn_number, *newest));
    }
  }
  if (gate && cursor != nullptr) {
    if (PyRef refusal = foreign_cursor_refusal(*gate, cursor->id, cursor->txn, f, key)) {
      GateEntry entry;
      entry.refusal = std::move(refusal);
      return entry;
    }
  }
  GateEntry entry = NB_TRY(admit(ctx, spec, name, command, f, gate, key));
  if (numbered && !entry.refusal) {
    if (PyRef registry = registry_of(ctx)) {
      note_session_txn_number(registry.get(), key, *f.txn_number);
      // A write outside a transaction claims its number only once admitted: a refusal above
      // leaves the number to the driver's retry.
      const bool statement = f.start_transaction || (f.marks_statement());
      if (!statement && wire::has_flag(spec, wire::RETRYABLE)) {
        auto answer = claim_retryable_write(registry.get(), name, command, f.db.get(), key,
                                            *f.txn_number, entry.ticket.write);
        if (!answer || *answer) {
          // The command does not run: it leaves the gate it entered.
          gate_leave(ctx, entry.ticket);
          if (!answer) return error_set();
          return refuse(answer->release());
        }
      }
    }
  }
  return entry;
}

void gate_leave(PyObject* ctx, GateTicket& ticket) {
  if (!ticket.gate) return;
  if (ticket.role == Role::READ) {
    set_reading_outside_transactions(false);
    ticket.gate.reset();
    return;
  }
  TransactionGate& g = *ticket.gate;
  PyObject* pending_type = nullptr;
  PyObject* pending_value = nullptr;
  PyObject* pending_tb = nullptr;
  PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
  // The statement leaves its transaction first: an end waiting for it may go ahead.
  if (ticket.statement) {
    session_transaction_leave_statement(ticket.statement.get());
    ticket.statement = PyRef();
  }
  if (ticket.role == Role::EXPLICIT_START) {
    auto record = context_get_transaction(ctx, ticket.lsid.get());
    auto key = session_key(ticket.lsid.get());
    if (record && *record && command_abandoned()) {
      // Its client left while it started: nobody will use or end the transaction.
      abort_expired(std::move(*record));
      release_reservation(g);
    } else if (record && *record && key) {
      register_owner(g, std::move(*key), std::move(*record), ticket.client_txn, true,
                     lifetime_end(ctx), 0);
    } else {
      PyErr_Clear();
      release_reservation(g);
    }
  } else {
    std::vector<PyRef> garbage;
    auto lock = lock_gil_safe(g.mutex);
    if (ticket.role == Role::PLAIN) --g.plain_running;
    if (ticket.role == Role::OWNER) --g.owner_running;
    settle(g, garbage);
    g.changed.notify_all();
    lock.unlock();
  }
  PyErr_Restore(pending_type, pending_value, pending_tb);
  ticket.gate.reset();
}

Fallible<PyRef> gate_record_elsewhere(PyObject* ctx, PyObject* lsid) {
  std::shared_ptr<TransactionGate> gate = gate_of(ctx);
  if (!gate) return PyRef();
  PyRef own = NB_TRY(context_get_transaction(ctx, lsid));
  if (own) return PyRef();
  const std::string key = NB_TRY(session_key(lsid));
  return owner_record_for(*gate, key);
}

Fallible<PyRef> gate_end_transaction(PyObject* ctx, PyObject* lsid,
                                     std::optional<int64_t> txn_number, bool commit) {
  const std::string key = NB_TRY(session_key(lsid));
  // The record to end: the context's own ACTIVE one, else the one the gate knows for the session
  // (a driver's pool hands out any idle connection, so the transaction may have been started
  // over another connection of the same client).
  PyRef record = NB_TRY(context_get_transaction(ctx, lsid));
  if (!record) {
    if (std::shared_ptr<TransactionGate> gate = gate_of(ctx)) record = owner_record_for(*gate, key);
  }
  const std::optional<int64_t> open =
      record ? session_transaction_client_number(record.get()) : std::nullopt;
  PyRef registry = registry_of(ctx);
  if (txn_number) {
    NB_TRY(recall_session(ctx, key));
    const SessionTxnNumbers numbers =
        registry ? session_txn_numbers(registry.get(), key) : SessionTxnNumbers{};
    std::optional<int64_t> newest = numbers.newest;
    if (open && (!newest || *newest < *open)) newest = open;
    if (newest && *txn_number < *newest) {
      return checked(transaction_too_old(*txn_number, *newest));
    }
    if (open && *txn_number != *open) {
      return checked(not_the_open_transaction(*txn_number, *open));
    }
    if (!record && commit) {
      // A commit retried after its reply was lost: the transaction committed, and the driver
      // must hear so (else it reports a committed transaction as failed).
      if (numbers.committed == txn_number) return PyRef();
      PyRef stored = NB_TRY(context_transaction_record(ctx, lsid));
      if (stored && session_transaction_state(stored.get()) == TxnState::COMMITTED &&
          session_transaction_client_number(stored.get()) == txn_number) {
        return PyRef();
      }
    }
  }
  if (!record) {
    // The context's stored record, in whatever state, decides ("No transaction in progress").
    if (commit) {
      NB_TRY(context_commit_transaction(ctx, lsid));
    } else {
      NB_TRY(context_abort_transaction(ctx, lsid));
    }
    return PyRef();
  }
  // The commit carries the session's row (session_records.h), so that a commit retried after a
  // crash finds the transaction committed.
  const std::optional<int64_t> number = open ? open : txn_number;
  std::optional<TransactionCommitRecord> durable;
  if (commit && number) {
    durable.emplace(key, *number, session_timeout_seconds(registry ? registry.get() : Py_None));
  }
  auto ended = commit ? session_transaction_commit(record.get())
                      : session_transaction_rollback(record.get());
  durable.reset();
  if (!ended) {
    // This commit waited for another one of the same transaction (a retry that overtook the
    // reply of the first): it answers as the first did.
    const bool committed_meanwhile =
        commit && txn_number && session_transaction_state(record.get()) == TxnState::COMMITTED;
    if (!committed_meanwhile) return error_set();
    PyErr_Clear();
  }
  if (commit && number && registry) note_session_commit(registry.get(), key, *number);
  return PyRef();
}

void gate_wake_all() {
  std::vector<std::shared_ptr<TransactionGate>> all;
  {
    Gates& registry = gates();
    auto lock = lock_gil_safe(registry.mutex);
    for (const auto& [slot, gate] : registry.by_slot) all.push_back(gate);
  }
  for (const auto& gate : all) {
    auto lock = lock_gil_safe(gate->mutex);
    gate->changed.notify_all();
  }
}

}  // namespace nimbat::py
