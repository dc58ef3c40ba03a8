#include "bindings/wire/sessions/transactions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/cached.h"
#include "bindings/client/client_objects.h"
#include "bindings/exceptions.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/base/running_command.h"
#include "bindings/wire/sessions/context.h"
#include "bindings/wire/sessions/registries.h"
#include "bindings/wire/sessions/session_key.h"

namespace nimbat::py {
namespace {

constexpr const char* kNoTransaction = "No transaction in progress";
constexpr const char* kAlreadyInProgress = "Transaction already in progress on this session";
constexpr const char* kCommitOutwaited =
    "Transaction aborted: a statement of it was still running when commitTransaction gave up "
    "waiting for it";

// How long an end waits for the statements of its transaction that are running. A statement can
// run for long (a large insert or updateMany), and the end holds its client meanwhile; past
// the bound an abort goes ahead and a commit aborts instead, and either way the rest of the
// statement is refused (set_transaction_statement), so nothing of it lands outside.
constexpr auto STATEMENTS_WAIT = std::chrono::seconds(60);
// The wait looks again this often whether the ender's client or the server went away.
constexpr auto STATEMENTS_POLL = std::chrono::milliseconds(50);

struct SessionTxnData {
  SessionTxnData() = default;
  SessionTxnData(const SessionTxnData&) = delete;
  SessionTxnData& operator=(const SessionTxnData&) = delete;
  // A record that goes while ACTIVE can no longer be ended by anyone: its session holds nothing.
  ~SessionTxnData() {
    uint8_t active = static_cast<uint8_t>(TxnState::ACTIVE);
    if (state->compare_exchange_strong(active, static_cast<uint8_t>(TxnState::ABORTED))) {
      note_session_hold_released();
    }
  }

  // Written under exclusive access with the GIL held (set_state_of); read by waiters without the
  // GIL, and by the session registry, whose entry of the session shares it (session_table.h).
  std::shared_ptr<std::atomic<uint8_t>> state =
      std::make_shared<std::atomic<uint8_t>>(static_cast<uint8_t>(TxnState::ACTIVE));
  int64_t txn_number = 0;
  PyRef txn_session;
  double start_time = 0.0;
  SteadyClock::time_point started = SteadyClock::now();
  std::optional<int64_t> client_number;  // the driver's txnNumber; read and written with the GIL
  // Held by the one commit or abort in progress, across its host call (waited for with the GIL
  // released). `ending_thread` names its thread, so that a host call that comes back to end the
  // same record is refused instead of waiting for itself.
  std::mutex end_mutex;
  std::atomic<std::thread::id> ending_thread{};
  // Statements of the transaction in progress, and ends that have begun: while an end has begun
  // no statement is let in, and the end goes ahead once none runs. Guarded by statements_mutex,
  // which is held only briefly and never while waiting for anything else.
  std::mutex statements_mutex;
  std::condition_variable statements_done;
  int statements_running = 0;
  int ends_begun = 0;
};
using SessionTxnObject = Instance<SessionTxnData>;

SessionTxnData& txn_data(PyObject* txn) { return SessionTxnObject::of(txn)->data; }

// A transaction that stops being ACTIVE lets its session be dropped from a full registry.
void set_state_of(SessionTxnData& d, TxnState state) {
  const auto before = static_cast<TxnState>(d.state->exchange(static_cast<uint8_t>(state)));
  if (before == TxnState::ACTIVE && state != TxnState::ACTIVE) note_session_hold_released();
}

// Transaction numbers of the server, unique across every connection of the process.
std::atomic<int64_t> g_next_txn_number{1};

NB_DOC(kSessionTransactionDoc, "SessionTransaction",
       "SessionTransaction(txn_number, txn_session)\n--\n\n"
       "Active wire transaction: state, txn number, start time, and Python `TransactionSession`.");

Fallible<PyRef> new_record(int64_t txn_number, PyObject* txn_session) {
  PyTypeObject* type = session_transaction_type();
  if (type == nullptr) return error_set();
  PyRef self = NB_TRY(checked(new_instance<SessionTxnData>(type)));
  SessionTxnData& d = txn_data(self.get());
  d.txn_number = txn_number;
  d.txn_session = PyRef::borrow(txn_session);
  return self;
}

PyObject* new_session_transaction(PyTypeObject*, Args& args) {
  const int64_t number = NB_TRY_PY(args.i64(0));
  return NB_TRY_PY(new_record(number, args[1])).release();
}

PyObject* get_state(PyObject* self, void*) {
  return read_attribute<SessionTxnData>(self, [](SessionTxnData& d) -> PyObject* {
    PyObject* member = transaction_state_member(static_cast<TxnState>(d.state->load()));
    return member == nullptr ? nullptr : Py_NewRef(member);
  });
}

Fallible<TxnState> to_state(PyObject* value) {
  PyTypeObject* type = transaction_state_type();
  if (type == nullptr) return error_set();
  if (!PyObject_TypeCheck(value, type)) return not_instance_error(value, "TransactionState");
  PyRef number = NB_TRY(checked(PyNumber_Long(value)));
  const int64_t n = NB_TRY(to_i64(number.get()));
  return static_cast<TxnState>(n);
}

int set_state(PyObject* self, PyObject* value, void*) {
  return write_attribute<SessionTxnData>(
      self, value, "state", to_state, [](SessionTxnData& d, TxnState& v) { set_state_of(d, v); });
}

PyObject* get_txn_number(PyObject* self, void*) {
  return read_attribute<SessionTxnData>(self,
                                        [](SessionTxnData& d) { return new_int(d.txn_number); });
}

PyObject* get_start_time(PyObject* self, void*) {
  return read_attribute<SessionTxnData>(self,
                                        [](SessionTxnData& d) { return new_float(d.start_time); });
}

PyObject* get_txn_session(PyObject* self, void*) {
  return read_attribute<SessionTxnData>(self,
                                        [](SessionTxnData& d) { return d.txn_session.new_ref(); });
}

PyGetSetDef g_session_transaction_getset[] = {
    NB_GETSET("state", get_state, set_state, nullptr),
    NB_GETTER("txn_number", get_txn_number, nullptr),
    NB_GETTER("start_time", get_start_time, nullptr),
    NB_GETTER("txn_session", get_txn_session, nullptr),
    NB_GETSET_END,
};
PyType_Slot g_session_transaction_slots[] = {
    {Py_tp_new,
     reinterpret_cast<void*>(&new_entry<kSessionTransactionDoc, new_session_transaction>)},
    {Py_tp_getset, g_session_transaction_getset},
    {0, nullptr},
};
LazyType g_session_transaction_type({"nimbat._nimbat_core.SessionTransaction",
                                     kSessionTransactionDoc.text, sizeof(SessionTxnObject),
                                     g_session_transaction_slots,
                                     instance_dealloc<SessionTxnData>});

std::unexpected<PyErrorSet> transaction_error(const char* message) {
  raise_exception(ExceptionKind::TRANSACTION_ERROR, message);
  return error_set();
}

// Whether the host session says it has finished (its `active` is false). Unknown (no such
// attribute, an error) counts as not finished. A pending exception is kept.
bool host_session_finished(PyObject* session) {
  PyObject* pending_type = nullptr;
  PyObject* pending_value = nullptr;
  PyObject* pending_tb = nullptr;
  PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
  bool finished = false;
  PyRef active = PyRef::steal(PyObject_GetAttrString(session, "active"));
  if (active) finished = PyObject_IsTrue(active.get()) == 0;
  PyErr_Clear();
  PyErr_Restore(pending_type, pending_value, pending_tb);
  return finished;
}

// The record whose statement the calling thread's command runs (borrowed: the gate's ticket
// holds it), kept in the command's operation context.
PyObject* statement_of_thread() {
  const OperationContext* operation = current_operation();
  return operation != nullptr ? operation->statement() : nullptr;
}

void set_statement_of_thread(PyObject* txn) {
  if (OperationContext* operation = current_operation()) operation->set_statement(txn);
}

// An end of a record from its start: new statements are kept out until it is over, and wait()
// lets those running finish. A statement that ends its own transaction (a failed write aborts it)
// stops counting as running here, else it would wait for itself.
class EndInProgress {
 public:
  explicit EndInProgress(PyObject* txn) : d_(txn_data(txn)) {
    auto lock = lock_gil_safe(d_.statements_mutex);
    ++d_.ends_begun;
    if (statement_of_thread() == txn) {
      --d_.statements_running;
      set_statement_of_thread(nullptr);
    }
  }
  ~EndInProgress() {
    auto lock = lock_gil_safe(d_.statements_mutex);
    --d_.ends_begun;
  }
  EndInProgress(const EndInProgress&) = delete;
  EndInProgress& operator=(const EndInProgress&) = delete;

  // Waits, with the GIL released, until no statement of the record runs; false when some still
  // ran at the bound, or the ender's client or the server went away first (running_command.h).
  bool wait() {
    const auto deadline = SteadyClock::now() + STATEMENTS_WAIT;
    {
      auto lock = lock_gil_safe(d_.statements_mutex);
      if (d_.statements_running == 0) return true;
    }
    GilRelease released;
    std::unique_lock<std::mutex> lock(d_.statements_mutex);  // let go before the GIL is taken back
    while (d_.statements_running > 0) {
      if (SteadyClock::now() >= deadline || command_abandoned()) return false;
      d_.statements_done.wait_for(lock, STATEMENTS_POLL);
    }
    return true;
  }

 private:
  SessionTxnData& d_;
};

class EndingThread {
 public:
  explicit EndingThread(SessionTxnData& d) : d_(d) {
    d_.ending_thread.store(std::this_thread::get_id());
  }
  ~EndingThread() { d_.ending_thread.store(std::thread::id()); }
  EndingThread(const EndingThread&) = delete;
  EndingThread& operator=(const EndingThread&) = delete;

 private:
  SessionTxnData& d_;
};

// Calls `method` on the host session of an ACTIVE record, then moves it to `done`.
//
// Two ends of one record can meet: a commit and an abort of the same session from two
// connections, a commit retried while the first is still syncing, the lifetime limit or a
// closing connection aborting a transaction being committed. Each would find the record ACTIVE
// and reach the client's slot, which the first has already emptied. So the ends take turns, and
// the later one finds the record COMMITTED or ABORTED.
//
// Nor may an end meet a statement of the transaction that is running (on another connection of
// the same client): the rest of the statement would go into a transaction that is gone, or be
// cut in two by a commit. So an end first keeps new statements out and waits for the running ones
// (EndInProgress). A commit that cannot wait long enough aborts instead.
FallibleVoid finish_record(PyObject* txn, bool commit) {
  SessionTxnData& d = txn_data(txn);
  if (d.ending_thread.load() == std::this_thread::get_id())
    return transaction_error(kNoTransaction);
  EndInProgress end(txn);
  const bool statements_over = end.wait();
  const bool committing = commit && statements_over;
  const char* method = committing ? "commit" : "rollback";
  const TxnState done = committing ? TxnState::COMMITTED : TxnState::ABORTED;
  auto end_lock = lock_gil_safe(d.end_mutex);
  EndingThread ending(d);
  PyRef session;
  {
    SharedBorrow borrow(SessionTxnObject::of(txn)->borrow);
    if (!borrow) return error_set();
    if (static_cast<TxnState>(d.state->load()) != TxnState::ACTIVE) {
      return transaction_error(kNoTransaction);
    }
    session = d.txn_session;
  }
  PyRef called = PyRef::steal(PyObject_CallMethod(session.get(), method, nullptr));
  if (!called) {
    // The host's slot is emptied by a commit or abort whatever its outcome: when the host says
    // so, the record must not stay ACTIVE, or the session (and every other waiting for the slot)
    // would wait for a transaction that no longer exists.
    if (host_session_finished(session.get())) {
      set_state_of(d, TxnState::ABORTED);
    }
    return error_set();
  }
  ExclusiveBorrow borrow(SessionTxnObject::of(txn)->borrow);
  if (!borrow) return error_set();
  set_state_of(d, done);
  if (commit && !committing) return transaction_error(kCommitOutwaited);
  return {};
}

Fallible<PyObject*> expect_record(PyObject* value) {
  if (!is_session_transaction(value)) return not_instance_error(value, "SessionTransaction");
  return value;
}

// The entry stored under the session's key (any object), or an empty reference.
Fallible<PyRef> stored_entry(PyObject* ctx, PyObject* lsid) {
  const std::string key = NB_TRY(session_key(lsid));
  ContextData& d = context_data(ctx);
  auto lock = lock_gil_safe(d.transactions_mutex);
  auto it = d.session_transactions.find(key);
  if (it == d.session_transactions.end()) return PyRef();
  return it->second;
}

}  // namespace

PyTypeObject* session_transaction_type() { return g_session_transaction_type.get(); }

bool is_session_transaction(PyObject* obj) { return is_instance_of(obj, session_transaction_type); }

TxnState session_transaction_state(PyObject* txn) {
  return static_cast<TxnState>(txn_data(txn).state->load());
}

SteadyClock::time_point session_transaction_started(PyObject* txn) { return txn_data(txn).started; }

FallibleVoid session_transaction_commit(PyObject* txn) { return finish_record(txn, true); }

FallibleVoid session_transaction_rollback(PyObject* txn) { return finish_record(txn, false); }

bool session_transaction_enter_statement(PyObject* txn) {
  // Without a command to keep it, nothing would tell the statement's leave from another's.
  if (current_operation() == nullptr) return false;
  SessionTxnData& d = txn_data(txn);
  auto lock = lock_gil_safe(d.statements_mutex);
  if (d.ends_begun > 0 || static_cast<TxnState>(d.state->load()) != TxnState::ACTIVE) return false;
  ++d.statements_running;
  set_statement_of_thread(txn);
  set_transaction_statement(true);
  return true;
}

void session_transaction_leave_statement(PyObject* txn) {
  set_transaction_statement(false);
  SessionTxnData& d = txn_data(txn);
  auto lock = lock_gil_safe(d.statements_mutex);
  if (statement_of_thread() != txn) return;  // it ended its transaction itself (EndInProgress)
  set_statement_of_thread(nullptr);
  --d.statements_running;
  d.statements_done.notify_all();
}

PyObject* current_statement_transaction() { return statement_of_thread(); }

std::optional<int64_t> session_transaction_client_number(PyObject* txn) {
  return txn_data(txn).client_number;
}

void set_session_transaction_client_number(PyObject* txn, std::optional<int64_t> number) {
  txn_data(txn).client_number = number;
}

Fallible<PyRef> context_start_transaction(PyObject* ctx, PyObject* lsid) {
  const std::string key = NB_TRY(session_key(lsid));
  PyRef local_client = NB_TRY(context_service(ctx, &ContextData::local_client));
  ContextData& d = context_data(ctx);
  // Held across the host calls, so two starts on one context cannot both pass the check.
  auto lock = lock_gil_safe(d.transactions_mutex);
  if (auto it = d.session_transactions.find(key); it != d.session_transactions.end()) {
    PyObject* entry = it->second.get();
    if (is_session_transaction(entry) && session_transaction_state(entry) == TxnState::ACTIVE) {
      return transaction_error(kAlreadyInProgress);
    }
  }
  PyObject* module = cached_transaction_module();
  if (module == nullptr) return error_set();
  PyRef session_class = NB_TRY(checked(PyObject_GetAttrString(module, "TransactionSession")));
  PyRef session = NB_TRY(checked(PyObject_CallOneArg(session_class.get(), local_client.get())));
  NB_TRY(checked(PyObject_CallMethod(session.get(), "activate", nullptr)));
  PyRef record = NB_TRY(new_record(g_next_txn_number.fetch_add(1), session.get()));
  // The replaced entry leaves in `record`'s place and is released after the mutex.
  PyRef replaced = record;
  std::swap(d.session_transactions[key], replaced);
  lock.unlock();
  // The session is not dropped from a full registry while its transaction is open.
  if (auto registry = context_service(ctx, &ContextData::session_registry)) {
    note_session_transaction(registry->get(), key, txn_data(record.get()).state);
  } else {
    PyErr_Clear();
  }
  return record;
}

Fallible<PyRef> context_transaction_record(PyObject* ctx, PyObject* lsid) {
  PyRef entry = NB_TRY(stored_entry(ctx, lsid));
  if (!entry || !is_session_transaction(entry.get())) return PyRef();
  return entry;
}

Fallible<PyRef> context_get_transaction(PyObject* ctx, PyObject* lsid) {
  if (lsid == Py_None) return PyRef();
  PyRef record = NB_TRY(context_transaction_record(ctx, lsid));
  if (!record || session_transaction_state(record.get()) != TxnState::ACTIVE) return PyRef();
  return record;
}

FallibleVoid context_commit_transaction(PyObject* ctx, PyObject* lsid) {
  PyRef entry = NB_TRY(stored_entry(ctx, lsid));
  if (!entry) return transaction_error(kNoTransaction);
  PyObject* record = NB_TRY(expect_record(entry.get()));
  return session_transaction_commit(record);
}

FallibleVoid context_abort_transaction(PyObject* ctx, PyObject* lsid) {
  PyRef entry = NB_TRY(stored_entry(ctx, lsid));
  if (!entry) return transaction_error(kNoTransaction);
  PyObject* record = NB_TRY(expect_record(entry.get()));
  return session_transaction_rollback(record);
}

int abort_active_records(ContextData& d) {
  PyObject* pending_type = nullptr;
  PyObject* pending_value = nullptr;
  PyObject* pending_tb = nullptr;
  PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
  std::vector<PyRef> active;
  {
    auto lock = lock_gil_safe(d.transactions_mutex);
    for (const auto& [key, entry] : d.session_transactions) {
      if (is_session_transaction(entry.get()) &&
          session_transaction_state(entry.get()) == TxnState::ACTIVE) {
        active.push_back(entry);
      }
    }
  }
  int aborted = 0;
  for (const PyRef& record : active) {
    if (session_transaction_rollback(record.get())) {
      ++aborted;
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(pending_type, pending_value, pending_tb);
  return aborted;
}

int context_abort_all_transactions(PyObject* ctx) {
  return abort_active_records(context_data(ctx));
}

PyObject* context_start_transaction_method(PyObject* self, Args& args) {
  return NB_TRY_PY(context_start_transaction(self, args[0])).release();
}

PyObject* context_get_transaction_method(PyObject* self, Args& args) {
  PyRef record = NB_TRY_PY(context_get_transaction(self, args[0]));
  return record ? record.release() : none();
}

PyObject* context_commit_transaction_method(PyObject* self, Args& args) {
  NB_TRY_PY(context_commit_transaction(self, args[0]));
  return none();
}

PyObject* context_abort_transaction_method(PyObject* self, Args& args) {
  NB_TRY_PY(context_abort_transaction(self, args[0]));
  return new_int(0);
}

PyObject* commit_active_transaction_body(PyObject*, Args& args) {
  if (args[1] == Py_None) {
    transaction_error(kNoTransaction);
    return nullptr;
  }
  PyObject* record = NB_TRY_PY(args.convert(1, expect_record));
  NB_TRY_PY(session_transaction_commit(record));
  return none();
}

PyObject* abort_active_transaction_body(PyObject*, Args& args) {
  if (args[0] == Py_None) {
    transaction_error(kNoTransaction);
    return nullptr;
  }
  PyObject* record = NB_TRY_PY(args.convert(0, expect_record));
  NB_TRY_PY(session_transaction_rollback(record));
  return new_int(0);
}

namespace {
std::atomic<void (*)()> g_transactions_ended_listener{nullptr};
}  // namespace

void set_transactions_ended_listener(void (*listener)()) {
  g_transactions_ended_listener.store(listener);
}

void transactions_ended() {
  if (auto* listener = g_transactions_ended_listener.load()) listener();
}

}  // namespace nimbat::py
