// The transaction gate: keeps the commands of other sessions out of an open wire transaction.
//
// A local client has a single transaction slot, and while it is open every collection operation
// of that client buffers its writes in it and reads through it. Left alone, a command of any
// other connection would join whichever transaction is open: its writes would commit or vanish
// with a stranger's transaction, and it would see writes that are not committed yet. The gate
// (one per slot) admits, at any time, either the commands of the one session that owns the open
// transaction, or any number of commands outside a transaction, never both:
//
// - a statement of the owning session runs in the transaction: one with `autocommit: false` (and
//   the transaction's txnNumber, when both have one), or, for a transaction opened by the
//   startTransaction command or by a start without a txnNumber, one that carries only the
//   session's lsid;
// - a command of the owning session that is not such a statement (a retryable write, a plain
//   command of a driver-style transaction's session) is refused with
//   ConflictingOperationInProgress (117) and the transaction is left as it was: it would
//   otherwise be acknowledged and then vanish with the transaction, or be made durable by a
//   commit its client never meant for it;
// - a txnNumber older than the newest the session has used is refused with TransactionTooOld
//   (225), and `autocommit: false` with another txnNumber than the open transaction's with
//   NoSuchTransaction (251); so are commitTransaction and abortTransaction (gate_end_transaction);
// - a command that starts a transaction (`startTransaction: true` with `autocommit: false`, or
//   the startTransaction command) waits until no transaction is open, no other command runs and
//   every command that came before it has had its turn, then opens the session's transaction; a
//   newer txnNumber abandons the session's older one; while commands outside a transaction that
//   came before it still run, it keeps those that arrive after it out for a tenth of a second at
//   most, then lets them go ahead and waits behind them;
// - a command with `autocommit: false` of a session that owns no open transaction is refused
//   with NoSuchTransaction (251): it is never run outside a transaction; so is a statement that
//   arrives once an end of the transaction has begun (an end waits for the statements running,
//   transactions.h);
// - a getMore of a cursor that a statement of an open transaction made is refused at once with
//   50740 unless it is a statement of that same transaction: the cursor holds the transaction's
//   uncommitted writes;
// - a command outside every transaction that only reads (find, getMore, count, distinct, an
//   aggregate without $out or $merge, the listings, stats and explain) passes at once, whatever is
//   open or waiting: it reads the last committed state and sees nothing uncommitted (it takes part
//   in no transaction, client_objects.h), so it has nothing to wait for;
// - any other command that may touch collections waits until the transaction ends; while no
//   transaction is open, it waits only for the starts that came before it (until they open their
//   transaction or step back) and the transactions they open, never for other such commands nor
//   for starts that arrive after it.
//
// So waiters are let in in the order they arrived (commands outside a transaction together): a
// steady flow of short transactions never keeps such commands out for good, nor the other way
// round, and a slow command with a start waiting for it holds up the others only a moment.
//
// The `maxTransactionLockRequestTimeoutMillis` parameter (a minute at most) bounds the whole wait
// of a start, and the wait of any other command for open transactions (counted from the first time
// the wait meets one); a command still kept out then is refused with WriteConflict (112), which a
// statement that starts a transaction gets with the TransientTransactionError label so that a
// driver runs its transaction again. The rest of the wait of a command outside a transaction
// (starts ahead of it, a start that has not registered its transaction yet, statements of a
// transaction that ended) is not bounded by it: that ends by itself, and such a command is never
// refused for a transaction that nobody opened. A wait is refused so at once when its client is
// gone (running_command.h); it holds only its own connection's thread, so the owner's commands and
// its commit are always served meanwhile. A transaction older than
// `transactionLifetimeLimitSeconds` that is not running a command is aborted by whoever waits for
// it (and refused to its own session with 251).
//
// The gate sees a transaction opened by the application itself (a server embedded in a program
// that uses the same client) without taking the slot's mutex: the application's writes hold that
// for each whole write and take it again at once for the next, and a command that waited for it
// could wait as long as they go on. A command let in takes the slot between two of them, as they
// take it from one another. The application may open its transaction while a command it let in
// still runs: the command stays out of it all the same (collection_access.h). It reads the
// committed state, and a write of it waits for the transaction to end as long as the gate would
// have waited, then is refused with WriteConflict (112).
//
// Commands that touch no collection (handshake, authentication, sessions, administration and
// diagnostics) pass without waiting. Waits release the GIL. Everything else needs the GIL.
//
// A retryable write (a write with a txnNumber outside a transaction) that the gate admits then
// claims its txnNumber (retryable_writes.h): a repeat of it is answered without running it, and
// the dispatcher settles the claim with the command's reply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/kit/kit.h"
#include "bindings/wire/base/command_spec.h"
#include "bindings/wire/base/generic_args.h"
#include "bindings/wire/sessions/retryable_writes.h"

namespace nimbat::py {

struct TransactionGate;

// What a command holds of the gate between gate_enter and gate_leave.
struct GateTicket {
  // READ: a command outside every transaction that only reads; it passed without waiting and
  // reads the last committed state until it leaves.
  enum class Role { FREE, PLAIN, OWNER, EXPLICIT_START, READ };
  Role role = Role::FREE;
  std::shared_ptr<TransactionGate> gate;  // empty when the command did not pass the gate
  PyRef lsid;                             // EXPLICIT_START: the session to register
  std::optional<int64_t> client_txn;      // EXPLICIT_START: the command's txnNumber, if any
  PyRef statement;  // OWNER: the record whose statement the command is (entered, to be left)
  RetryableWriteClaim write;  // a retryable write's claim, settled after gate_leave
};

struct GateEntry {
  // A reply to send instead of running the command: a refusal, or the kept reply of a retryable
  // write's first attempt.
  PyRef refusal;
  GateTicket ticket;
};

// The cursor a getMore continues, as the dispatcher found it: its id and the transaction record
// whose statement made it (borrowed; nullptr for none).
struct GateCursor {
  uint64_t id = 0;
  PyObject* txn = nullptr;
};

// Admits the command `name` (document `command`, its generic arguments `args`, table entry
// `spec`, nullptr for a command the table does not know) of connection `ctx`, waiting when it
// must; `cursor` is the cursor of a getMore (nullptr for any other command, or a getMore whose
// cursor is unknown). An error is the command's (the dispatcher maps it as a handler's).
Fallible<GateEntry> gate_enter(PyObject* ctx, const wire::CommandSpec* spec, std::string_view name,
                               PyObject* command, const GenericArgs& args,
                               const GateCursor* cursor);
// Ends the command's hold; never fails.
void gate_leave(PyObject* ctx, GateTicket& ticket);

// The ACTIVE record of the session's transaction when another connection of the same client
// started it and this one holds no record of its own for the session; else an empty reference.
Fallible<PyRef> gate_record_elsewhere(PyObject* ctx, PyObject* lsid);

// Ends the session's transaction for commitTransaction (`commit`) or abortTransaction, after
// checking the command's txnNumber (`txn_number`, when it has one): older than the session's newest
// gives TransactionTooOld (225), another than the open transaction's NoSuchTransaction (251), and
// nothing is ended. A commit of the txnNumber the session committed last (a retry after a lost
// reply, also one that arrives while the first is still committing) succeeds again. Returns the
// refusal to reply with, or an empty reference when the transaction ended; the errors of ending it
// (a TransactionError when the session has no transaction in progress) are raised.
Fallible<PyRef> gate_end_transaction(PyObject* ctx, PyObject* lsid,
                                     std::optional<int64_t> txn_number, bool commit);

// Wakes every waiter of every gate (after transactions ended outside a command).
void gate_wake_all();

}  // namespace nimbat::py
