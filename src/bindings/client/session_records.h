// Session records: what a logical session of the wire server has done under its newest
// transaction number, kept in the data file so that a crash does not make the server forget it.
// A retryable write sent again after a restart is answered with the reply of its first attempt
// instead of running twice, and a commitTransaction sent again for a transaction that committed
// is answered ok instead of making the driver run the transaction again.
//
// Table "__sessions" (a name the engine keeps for itself: never a collection, never listed), one
// row per session:
//   key    the session key (session_key.h: the lsid's UUID in its canonical text)
//   value  a BSON document
//            txnNumber  Int64     the number the row is about: the session's newest
//            writtenAt  DateTime  when the row was written (wall clock)
//            kind       Int32     1: transaction txnNumber committed;
//                                 2: the retryable write txnNumber took effect
//            command    Binary    (kind 2) its name and namespace, as the in-memory record has them
//            reply      Binary    (kind 2) its encoded reply; absent when it is not kept (too
//            large,
//                                 or the write is made of several commits and the last is missing)
//
// Every row is written in the same storage commit as the writes it speaks for, never before nor
// after: a crash leaves either both or neither. A row expires a session timeout after it was
// written; expired rows leave the table when a later commit of a row finds them (at most once a
// minute, and at the first row written after a start), so the table holds only the rows of the
// sessions that wrote within the last timeout. endSessions and killSessions remove their sessions'
// rows.
//
// How a retryable write's row joins its commit: while RetryableWriteRecord lives on the thread
// that runs the write, every write of the calling thread on the engine path keeps its buffered
// transaction open instead of committing it (collection_access.h routes those writes here), and
// the write keeps the client's transaction slot, so that no other write comes in between. The
// writes held back are committed with the row once the command has its reply (finish), or earlier
// when the same command reaches the client again (a next statement, a read of what it wrote):
// that commit's row says the write is under way, without a reply.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/kit/kit.h"
#include "common/result.h"
#include "engine/error/error.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::py {

inline constexpr std::string_view SESSION_RECORDS_TABLE = "__sessions";

struct SessionRecord {
  enum class Kind : int32_t { COMMITTED_TRANSACTION = 1, RETRYABLE_WRITE = 2 };
  Kind kind = Kind::RETRYABLE_WRITE;
  int64_t txn_number = 0;
  int64_t written_at_ms = 0;
  std::string command;                        // RETRYABLE_WRITE
  std::optional<std::vector<uint8_t>> reply;  // RETRYABLE_WRITE, when kept
};

std::vector<uint8_t> encode_session_record(const SessionRecord& record);
// A row's value that is not such a document (a field missing or of another type, an unknown kind)
// is Corrupted, naming what is wrong.
Result<SessionRecord, engine::BackendError> decode_session_record(engine::ByteView value);

// The record of `session` in `database`, unless it is absent or written more than
// `timeout_seconds` ago. Storage failures and damaged rows are raised as RuntimeError. The read
// runs without the GIL.
Fallible<std::optional<SessionRecord>> recall_session_record(const engine::Database& database,
                                                             const std::string& session,
                                                             uint64_t timeout_seconds);

// Removes the rows of `sessions` in one commit; when none of them has a row nothing is committed
// (and nothing synced). Storage failures are raised as RuntimeError. The removal runs without the
// GIL.
FallibleVoid forget_session_records(const engine::Database& database,
                                    std::span<const std::string> sessions);
// The same removal for a thread without the GIL (none is taken); storage failures are returned.
Status<engine::BackendError> remove_session_records(const engine::Database& database,
                                                    std::span<const std::string> sessions);
// Makes the process's logical clock (engine/values/clock.h) go on after the newest time the file
// holds: its oplog tables' keys, and the times its session records were written (a reply that
// wrote nothing but its record went out after it). So the cluster times of the wire server never
// go back across a restart, even when the wall clock did. Runs without the GIL; storage failures
// are returned.
Status<engine::BackendError> continue_clock_from_file(const engine::Database& database);

// Removes every row.
FallibleVoid forget_all_session_records(const engine::Database& database);

// The durable record of the retryable write the calling thread runs: session `session`, its
// txnNumber `number`, the command's name and namespace `command`. Made when the write claims its
// number and finished with its reply; one per thread at a time. Needs the GIL (it releases it for
// the commits).
class RetryableWriteRecord {
 public:
  RetryableWriteRecord(std::string session, int64_t number, std::string command,
                       uint64_t timeout_seconds);
  // Finishes without a reply when finish() was not called.
  ~RetryableWriteRecord();
  RetryableWriteRecord(const RetryableWriteRecord&) = delete;
  RetryableWriteRecord& operator=(const RetryableWriteRecord&) = delete;

  // Commits the writes held back with the row holding `reply` (none: not kept), and lets the slot
  // go. Nothing is written when the command wrote nothing. An error is the failure of this commit
  // or of an earlier one of the same write: the command's reply must then say that it failed.
  Status<engine::BackendError> finish(std::optional<std::vector<uint8_t>> reply);

  // The record of the calling thread, or null.
  static RetryableWriteRecord* of_this_thread();

  // For the routing of collection calls (collection_access.cc), on the record's own thread:
  // whether the write keeps `slot`;
  bool holds(const WireTransactionSlot& slot) const { return slot_ == &slot; }
  // keeps the slot a write route took (`lock` holds its mutex) until finish;
  void hold(WireTransactionSlot& slot, std::unique_lock<std::mutex> lock);
  // commits the writes held back, with a row saying the write is under way (nothing when none);
  Status<engine::BackendError> commit_held();
  // the backend a write on the engine path goes through: its buffered transaction is open, and
  // nothing commits it but the record;
  Result<engine::TarnBackend, engine::BackendError> writing_backend(
      const std::shared_ptr<tarn::Database>& storage);
  // the failure of an earlier commit of the write, if any.
  const std::optional<engine::BackendError>& failure() const { return failure_; }
  // Whether a commit of the write carried its row (after finish: the row with the reply given).
  bool row_written() const { return row_written_; }

 private:
  Status<engine::BackendError> commit(bool final, const std::optional<std::vector<uint8_t>>& reply);
  void release();

  std::string session_;
  int64_t number_;
  std::string command_;
  uint64_t timeout_seconds_;
  WireTransactionSlot* slot_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  std::optional<engine::TarnBackend> backend_;
  bool row_written_ = false;  // a commit of this write carried its row already
  bool finished_ = false;
  std::optional<engine::BackendError> failure_;
  RetryableWriteRecord* previous_;
};

// While it lives, the commit of a wire transaction on the calling thread carries the row saying
// that session `session` committed its transaction `number` (add_transaction_commit_record).
class TransactionCommitRecord {
 public:
  TransactionCommitRecord(std::string session, int64_t number, uint64_t timeout_seconds);
  ~TransactionCommitRecord();
  TransactionCommitRecord(const TransactionCommitRecord&) = delete;
  TransactionCommitRecord& operator=(const TransactionCommitRecord&) = delete;

 private:
  friend Status<engine::BackendError> add_transaction_commit_record(
      const engine::TarnBackend& backend);
  std::string session_;
  int64_t number_;
  uint64_t timeout_seconds_;
  TransactionCommitRecord* previous_;
};

// Buffers the row of the calling thread's TransactionCommitRecord, if any, in the open buffered
// transaction of `backend`, which is about to commit. No GIL needed.
Status<engine::BackendError> add_transaction_commit_record(const engine::TarnBackend& backend);

}  // namespace nimbat::py
