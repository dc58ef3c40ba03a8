// Retryable writes: a write command (insert, update, delete, findAndModify, bulkWrite) that
// carries its session's lsid and a txnNumber outside a transaction runs at most once for that
// session and txnNumber. A driver sends exactly such a command again, unchanged, when the reply of
// the first attempt was lost to a network error; running it again would apply the write twice.
//
// - The first write of a session with a txnNumber newer than its last write claims the number
//   and runs. Its reply (without the cluster time the dispatcher stamps on every reply) is kept
//   in the session's entry of the session registry when it encodes, together with the command's
//   name and namespace, to at most MAX_KEPT_WRITE_REPLY_BYTES; the registry keeps at most
//   MAX_KEPT_WRITE_REPLIES_BYTES of such replies in all, and pushes out the oldest beyond it.
//   Only the last write of each session is kept.
// - The same txnNumber again, with the same command name and namespace, is answered with the
//   kept reply, whatever it was (a refusal of the handler included), and runs nothing.
// - The same txnNumber again in any other case (the first is still running, its reply was too
//   large, pushed out, or never came because the command raised; or another command used the
//   number) is refused with IncompleteTransactionHistory (217) and runs nothing: the outcome of
//   the first attempt is not known here, and only it may have applied the write.
// - A command refused before it runs (the session limit, authorization, the transaction gate)
//   claims nothing, so that its driver may send the same txnNumber again and have it run.
// - A session the registry does not hold (a registry that is not the native one, or a session
//   that expired and was forgotten with everything it remembered) has no last write, and the
//   command runs.
// - What a write did is also kept in the data file, in the same commit as its writes
//   (session_records.h): the claim arms the write's RetryableWriteRecord, and the reply settles
//   it. After a restart a session's first numbered command recalls the session's row
//   (durable_sessions.h), and the same rules answer its retries. A reply that does not reach the
//   file (its commit failed) is replaced by the failure, and a retry is refused.
//
// Other commands with a txnNumber outside a transaction (reads, or an aggregate writing with
// $out, which drivers never retry) run as before. Everything here needs the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/client/session_records.h"
#include "bindings/kit/kit.h"

namespace nimbat::py {

// The bound of one kept reply (with the command's name and namespace), and of all of them.
inline constexpr size_t MAX_KEPT_WRITE_REPLY_BYTES = size_t{64} * 1024;
inline constexpr size_t MAX_KEPT_WRITE_REPLIES_BYTES = size_t{16} * 1024 * 1024;

// A retryable write that claimed its session's txnNumber and runs; `session` is empty when the
// command claimed nothing.
struct RetryableWriteClaim {
  std::string session;
  int64_t number = 0;
  std::string command;  // its name and namespace
  std::unique_ptr<RetryableWriteRecord> record;
};

// Claims the txnNumber `number` of the session `session` in the session registry `registry` for
// the write `name` (document `command`, its `$db` value `db`). Returns the reply to send instead of
// running the command (the kept reply of the first attempt, or a refusal), or an empty reference
// when the command is to run; `claim` then names what the command must settle with
// keep_retryable_write_reply.
Fallible<PyRef> claim_retryable_write(PyObject* registry, std::string_view name, PyObject* command,
                                      PyObject* db, const std::string& session, int64_t number,
                                      RetryableWriteClaim& claim);

// Settles the claim of a command of connection `ctx` with its reply (empty: the command ended
// without one) and clears it; a reply that cannot be kept leaves the number refused to retries.
// Returns the reply to send: `reply`, or the error reply of the commit that failed to make the
// write durable. Call it with no exception pending; raises nothing.
PyRef keep_retryable_write_reply(PyObject* ctx, RetryableWriteClaim& claim, PyRef reply);

// The session registry's side (session_history.cc): what a session's entry remembers of its
// last retryable write. Raise nothing.
enum class WriteClaimOutcome {
  RUN,            // claimed (or the session is not held: nothing to remember)
  KEPT_REPLY,     // the same write again: `reply` is the first attempt's
  RUNNING,        // the first attempt has not ended
  NOT_KEPT,       // the first attempt's reply is not known
  OTHER_COMMAND,  // the number was used by another command
  OLDER,          // the session's last write has a newer number (`newer`)
};
struct WriteClaim {
  WriteClaimOutcome outcome = WriteClaimOutcome::RUN;
  std::vector<uint8_t> reply;
  int64_t newer = 0;
};
WriteClaim session_claim_write(PyObject* registry, const std::string& key, int64_t number,
                               std::string command);
// `reply` is the encoded reply, or nullopt when there is none to keep; `durable` when the data
// file holds it too (the write's commit carried it).
void session_settle_write(PyObject* registry, const std::string& key, int64_t number,
                          std::optional<std::vector<uint8_t>> reply, bool durable);

// The refusal of a txnNumber older than the session's newest (TransactionTooOld, 225).
PyObject* transaction_too_old(int64_t number, int64_t newest);

}  // namespace nimbat::py
