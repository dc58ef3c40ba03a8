#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/wire/admission/gate_internal.h"
#include "bindings/wire/admission/transaction_gate.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/base/service_objects.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py::admission {
namespace {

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

}  // namespace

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

void settle(TransactionGate& g, std::vector<PyRef>& garbage) {
  if (g.has_owner && !owner_active(g) && g.owner_running == 0) {
    g.has_owner = false;
    g.owner_key.clear();
    g.owner_client_txn.reset();
    g.owner_takes_unmarked = false;
    garbage.push_back(std::move(g.owner_record));
  }
}

namespace {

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
// it, but commands outside a transaction not for one another; and a command that has waited for
// an open transaction (plain_first) waits for no start, and every start waits for it.
Turn check_turn(TransactionGate& g, bool exclusive, uint64_t arrival) {
  if (owner_active(g)) return Turn::OPEN_TRANSACTION;
  if (g.has_owner || g.reserved) return Turn::OTHER_WORK;
  if (exclusive) {
    if (!g.plain_first.empty()) return Turn::OTHER_WORK;
    if (arrived_before(g.starts_waiting, arrival)) return Turn::OTHER_WORK;
    if (arrived_before(g.plain_waiting, arrival)) return Turn::OTHER_WORK;
    if (g.plain_running > 0) return Turn::RUNNING_COMMANDS;
  } else if (!g.plain_first.contains(arrival) && arrived_before(g.starts_waiting, arrival)) {
    return Turn::OTHER_WORK;
  }
  return foreign_transaction(g) ? Turn::OPEN_TRANSACTION : Turn::READY;
}

// Whether the waiting command should give up its place: killOp named it, its maxTimeMS passed or
// its client is gone (the operation context's check; the dispatcher answers it by the reason).
bool waiter_stopped() {
  OperationContext* operation = current_operation();
  return operation != nullptr && operation->stop_requested_now();
}

}  // namespace

void abort_expired(PyRef record) {
  if (session_transaction_state(record.get()) != TxnState::ACTIVE) return;
  if (!session_transaction_rollback(record.get())) PyErr_Clear();
}

bool wait_turn(TransactionGate& g, bool exclusive, std::chrono::milliseconds patience) {
  std::vector<PyRef> garbage;
  // When the caller gives up; none while nothing bounds its wait.
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  auto lock = lock_gil_safe(g.mutex);
  uint64_t arrival = g.next_arrival++;
  SteadyClock::time_point placed = SteadyClock::now();  // when the caller took `arrival`
  std::set<uint64_t>& waiting = exclusive ? g.starts_waiting : g.plain_waiting;
  waiting.insert(arrival);
  // The open transaction a command outside a transaction last waited for, by generation.
  std::optional<uint64_t> waited_for;
  // However the wait ends, it no longer holds a place.
  auto leave = [&] {
    waiting.erase(arrival);
    g.plain_first.erase(arrival);
    g.changed.notify_all();
  };
  for (;;) {
    settle(g, garbage);
    const Turn turn = check_turn(g, exclusive, arrival);
    if (!exclusive && turn == Turn::OPEN_TRANSACTION) {
      g.plain_first.insert(arrival);
      // Each transaction gets the whole patience: only one that holds the gate that long fails
      // the command.
      if (waited_for != g.owner_generation) {
        waited_for = g.owner_generation;
        deadline = SteadyClock::time_point::max();
      }
    }
    // A start whose client left while it waited must not open a transaction for nobody, even for
    // the moment until its connection's end aborts it: the session's next start (over another
    // connection) would be refused meanwhile. So it looks for its client before it takes its turn
    // (a start killed or out of time meanwhile gives up its turn too).
    if (turn == Turn::READY && exclusive && waiter_stopped()) {
      leave();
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
    if (bounded && deadline == SteadyClock::time_point::max()) deadline = now + patience;
    if (turn == Turn::RUNNING_COMMANDS && now - placed >= STEP_BACK) {
      waiting.erase(arrival);
      arrival = g.next_arrival++;
      waiting.insert(arrival);
      placed = now;
      g.changed.notify_all();
    }
    const bool out_of_time = bounded && now >= deadline;
    if (out_of_time || waiter_stopped()) {
      leave();
      lock.unlock();
      return false;
    }
    auto until = now + POLL;
    if (deadline > now) until = std::min(until, deadline);
    if (const OperationContext* operation = current_operation()) {
      if (auto limit = operation->deadline(); limit && *limit > now)
        until = std::min(until, *limit);
    }
    if (turn == Turn::RUNNING_COMMANDS) until = std::min(until, placed + STEP_BACK);
    if (owner_active(g) && g.owner_running == 0) until = std::min(until, g.owner_expires);
    {
      GilRelease released;
      g.changed.wait_until(lock, until);
    }
  }
  // Those that waited behind this one may now be let in too.
  leave();
  lock.unlock();
  return true;
}

void release_reservation(TransactionGate& g) {
  auto lock = lock_gil_safe(g.mutex);
  g.reserved = false;
  g.changed.notify_all();
}

void register_owner(TransactionGate& g, std::string key, PyRef record,
                    std::optional<int64_t> client_txn, bool takes_unmarked,
                    SteadyClock::time_point expires, int running) {
  set_session_transaction_client_number(record.get(), client_txn);
  std::vector<PyRef> garbage;
  auto lock = lock_gil_safe(g.mutex);
  settle(g, garbage);
  g.has_owner = true;
  ++g.owner_generation;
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

}  // namespace nimbat::py::admission

namespace nimbat::py {

using admission::gates;
using admission::Gates;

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
