/*
 * Keeps one row per session in a table of the database file, saying which numbered retryable write
 * or transaction the session last committed, and recalls it until it times out. A row is buffered
 * in the same storage transaction as the changes it describes, so both are committed or neither
 * is. RetryableWriteRecord owns the backend a command writes through, commits it with the row, and
 * in finish adds the reply. For transactions, a thread-local marker tells
 * add_transaction_commit_record which session to record. Expired rows are swept out by later
 * record writes.
 */
#include "bindings/client/session_records.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "bson/codec.h"
#include "engine/error/error.h"
#include "engine/oplog/oplog_key.h"
#include "engine/storage/tarn_cursor.h"
#include "engine/values/clock.h"

namespace nimbat::py {
namespace {

using engine::BackendError;
using engine::TarnBackend;
using engine::TarnCursor;

// Expired rows are looked for at most this often (and whenever the timeout is shorter).
constexpr int64_t SWEEP_INTERVAL_MS = 60 * 1000;

// Wall-clock time, because the value is stored in the file and compared again after a reopen,
// where a steady clock's reading would mean nothing.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The clamp comes before the multiplication so that the product fits an int64_t: 30 gives 30000,
// while UINT64_MAX is first cut to 9223372036854775 seconds.
int64_t timeout_ms(uint64_t timeout_seconds) {
  constexpr uint64_t LIMIT = static_cast<uint64_t>(INT64_MAX) / 1000;
  return static_cast<int64_t>(std::min(timeout_seconds, LIMIT) * 1000);
}

// The limit itself counts as expired: a record written at 1000 with a timeout of 30 seconds is
// still good at 30999 and gone at 31000. A timeout of 0 expires a record in the millisecond it was
// written.
bool expired(const SessionRecord& record, int64_t now, uint64_t timeout_seconds) {
  return record.written_at_ms <= now - timeout_ms(timeout_seconds);
}

BackendError damaged(std::string_view what) {
  return BackendError::corrupted("session record is damaged: " + std::string(what));
}

// When each open database was last swept, by its storage engine; the entries of databases closed
// since are dropped once there are many.
struct SweepTimes {
  std::mutex mutex;
  std::unordered_map<const tarn::Database*, int64_t> last;  // guarded by mutex
};

// Allocated once and never freed, so a thread still writing while the process exits does not meet
// a destroyed mutex or map.
SweepTimes& sweep_times() {
  static SweepTimes* times = new SweepTimes();
  return *times;
}

// Whether the rows of `storage` are to be swept now, claiming the sweep when they are.
bool sweep_due(const tarn::Database* storage, int64_t now, uint64_t timeout_seconds) {
  // A timeout of 30 minutes gives an interval of 60000 ms, one of 10 seconds gives 10000 ms.
  const int64_t interval = std::min(SWEEP_INTERVAL_MS, timeout_ms(timeout_seconds));
  SweepTimes& times = sweep_times();
  std::lock_guard<std::mutex> lock(times.mutex);
  auto found = times.last.find(storage);
  if (found != times.last.end() && now - found->second < interval) return false;
  // Forgetting the times costs no more than some sweeps made earlier than needed.
  if (found == times.last.end() && times.last.size() >= 1024) times.last.clear();
  // Claimed under the lock before any row is read, so two threads writing at once do not both
  // sweep. The claim stands even if the caller's transaction is aborted; the expired rows then
  // wait for the next interval.
  times.last[storage] = now;
  return true;
}

// Buffers the removal of every expired row in the open buffered transaction of `backend`. A row
// that does not decode can never be read back: it goes too.
Status<BackendError> sweep_expired(const TarnBackend& backend, int64_t now,
                                   uint64_t timeout_seconds) {
  if (!sweep_due(backend.database().get(), now, timeout_seconds)) return {};
  TarnCursor rows = backend.open_cursor(SESSION_RECORDS_TABLE);
  std::vector<engine::Bytes> gone;
  for (;;) {
    auto row = NB_TRY(rows.next_view());
    if (!row) break;
    auto record = decode_session_record(row->value);
    if (!record || expired(*record, now, timeout_seconds)) {
      // The key is copied because `row` is only a view, and the removals come after the walk has
      // moved on.
      gone.emplace_back(row->key.begin(), row->key.end());
    }
  }
  // The walk ends and its cursor is reset before the first removal, so the table does not change
  // under a cursor still reading it.
  rows.reset();
  TarnCursor remover = backend.open_cursor(SESSION_RECORDS_TABLE);
  for (const engine::Bytes& key : gone) {
    remover.set_key(key);
    NB_CHECK(remover.remove());
  }
  return {};
}

// Buffers `record` as the row of `session` in the open buffered transaction of `backend`, after
// the expired rows' removal when one is due.
Status<BackendError> put_record(const TarnBackend& backend, const std::string& session,
                                const SessionRecord& record, uint64_t timeout_seconds) {
  // The sweep has to come first: the session's own old row may be among the expired ones, and
  // removing it after the insert could take the new row with it.
  NB_CHECK(sweep_expired(backend, record.written_at_ms, timeout_seconds));
  TarnCursor cursor = backend.open_cursor(SESSION_RECORDS_TABLE);
  cursor.set_key(session);
  const std::vector<uint8_t> value = encode_session_record(record);
  cursor.set_value(engine::ByteView(value));
  return cursor.insert();
}

// Sets a Python exception, so callers that released the GIL for the storage work call this only
// after their GilRelease has ended.
std::unexpected<PyErrorSet> storage_failure(BackendError error) {
  return raise(PyExc_RuntimeError, engine::DatabaseError(std::move(error)).to_string());
}

// The innermost live record of this thread. Constructors save the previous pointer and destructors
// put it back, so nested records must be destroyed in reverse order and on the thread that made
// them.
thread_local RetryableWriteRecord* t_write_record = nullptr;
thread_local TransactionCommitRecord* t_commit_record = nullptr;

}  // namespace

std::vector<uint8_t> encode_session_record(const SessionRecord& record) {
  bson::Document doc;
  doc.append("txnNumber", bson::Value(record.txn_number));
  doc.append("writtenAt", bson::Value(bson::DateTime{record.written_at_ms}));
  doc.append("kind", bson::Value(static_cast<int32_t>(record.kind)));
  if (record.kind == SessionRecord::Kind::RETRYABLE_WRITE) {
    doc.append("command", bson::Value(bson::Binary{0, std::vector<uint8_t>(record.command.begin(),
                                                                           record.command.end())}));
    // Left out when there is no reply, so a row without this field belongs to a write whose
    // outcome was not recorded.
    if (record.reply) doc.append("reply", bson::Value(bson::Binary{0, *record.reply}));
  }
  std::vector<uint8_t> bytes;
  // Two numbers, a date and a reply the caller bounds: nothing here can pass the codec's limits.
  NB_INVARIANT(bson::encode(doc, bytes).has_value(), "a session record always encodes");
  return bytes;
}

Result<SessionRecord, BackendError> decode_session_record(engine::ByteView value) {
  auto decoded = bson::decode(value);
  if (!decoded) return fail(damaged(decoded.error().message));
  const bson::Document& doc = *decoded;
  // Gives a pointer into `doc`, not a copy, so `doc` must outlive its use. A missing field and one
  // of another type are both reported as damage.
  auto field = [&]<class T>(std::string_view name, const T*& out) -> Status<BackendError> {
    const bson::Value* found = doc.get(name);
    out = found == nullptr ? nullptr : found->get_if<T>();
    if (out == nullptr) return fail(damaged("no " + std::string(name) + " of its type"));
    return {};
  };
  SessionRecord record;
  const int64_t* number = nullptr;
  const bson::DateTime* written = nullptr;
  const int32_t* kind = nullptr;
  NB_CHECK(field("txnNumber", number));
  NB_CHECK(field("writtenAt", written));
  NB_CHECK(field("kind", kind));
  record.txn_number = *number;
  record.written_at_ms = written->millis;
  if (*kind == static_cast<int32_t>(SessionRecord::Kind::COMMITTED_TRANSACTION)) {
    record.kind = SessionRecord::Kind::COMMITTED_TRANSACTION;
    return record;
  }
  if (*kind != static_cast<int32_t>(SessionRecord::Kind::RETRYABLE_WRITE)) {
    return fail(damaged("unknown kind " + std::to_string(*kind)));
  }
  record.kind = SessionRecord::Kind::RETRYABLE_WRITE;
  const bson::Binary* command = nullptr;
  NB_CHECK(field("command", command));
  record.command.assign(command->bytes.begin(), command->bytes.end());
  // Presence is tested first so that an absent reply is accepted while a reply of the wrong type
  // is still damage.
  if (doc.contains("reply")) {
    const bson::Binary* reply = nullptr;
    NB_CHECK(field("reply", reply));
    // Decoded only to check that it is a well-formed document; the stored bytes are what the
    // record keeps.
    auto valid = bson::decode(reply->bytes);
    if (!valid) return fail(damaged("its reply: " + valid.error().message));
    record.reply = reply->bytes;
  }
  return record;
}

// Finds the newest time the file bears witness to, in nanoseconds, from the oplog's keys and the
// session records, and passes it to the engine's clock. The records count as well because their
// times can be later than the newest oplog entry.
Status<BackendError> continue_clock_from_file(const engine::Database& database) {
  TarnBackend backend(database.storage());
  auto oplog = engine::newest_oplog_time(backend);
  if (!oplog) return fail(engine::BackendError::other(oplog.error().to_string()));
  uint64_t newest = *oplog;
  TarnCursor rows = backend.open_cursor(SESSION_RECORDS_TABLE);
  for (;;) {
    auto row = rows.next_view();
    if (!row) {
      if (row.error().is_not_found()) break;
      return fail(std::move(row).error());
    }
    if (!*row) break;
    auto record = decode_session_record((*row)->value);
    // An unreadable record does not stop the clock from being set, and a negative time would
    // become a huge number in the unsigned conversion below.
    if (!record || record->written_at_ms < 0) continue;
    // The reply went out after its row was written, within the same millisecond or later.
    const uint64_t millis = static_cast<uint64_t>(record->written_at_ms) + 1;
    // Takes the last nanosecond of the record's millisecond: written at 5 ms, `millis` is 6 and
    // the result 6000000 - 1 = 5999999.
    newest = std::max(newest, millis * 1'000'000 - 1);
  }
  engine::observe_tick(newest);
  return {};
}

// No row and an expired row both give nullopt, while a damaged row raises RuntimeError. Only the
// lookup runs without the GIL.
Fallible<std::optional<SessionRecord>> recall_session_record(const engine::Database& database,
                                                             const std::string& session,
                                                             uint64_t timeout_seconds) {
  TarnBackend backend(database.storage());
  auto lookup = [&]() -> Result<std::optional<SessionRecord>, BackendError> {
    auto found = NB_TRY(backend.get(SESSION_RECORDS_TABLE, engine::as_bytes(session)));
    if (!found) return std::nullopt;
    return NB_TRY(decode_session_record(found->value()));
  };
  Result<std::optional<SessionRecord>, BackendError> read;
  {
    GilRelease released;
    read = lookup();
  }
  if (!read) return storage_failure(std::move(read).error());
  // Tested here as well as in the sweep, since an expired row stays in the table until a later
  // write removes it.
  if (*read && expired(**read, now_ms(), timeout_seconds)) return std::nullopt;
  return std::move(*read);
}

// Removes the rows in one transaction, so a failure on any of them leaves them all in place. It
// touches no Python state; forget_session_records wraps it for callers holding the GIL.
Status<BackendError> remove_session_records(const engine::Database& database,
                                            std::span<const std::string> sessions) {
  TarnBackend backend(database.storage());
  NB_CHECK(backend.begin_transaction());
  auto removals = [&]() -> Status<BackendError> {
    auto snapshot = NB_TRY(backend.read_snapshot());
    TarnCursor cursor = backend.open_cursor(SESSION_RECORDS_TABLE);
    for (const std::string& session : sessions) {
      // Sessions without a row are skipped, so they buffer no removal.
      if (!NB_TRY(snapshot.get(SESSION_RECORDS_TABLE, engine::as_bytes(session)))) continue;
      cursor.set_key(session);
      NB_CHECK(cursor.remove());
    }
    return {};
  };
  if (auto done = removals(); !done) {
    (void)backend.abort_transaction();
    return done;
  }
  // With nothing removed the buffered transaction holds no write, and its commit makes no storage
  // commit at all (tarn_backend.h): sessions without rows cost no sync.
  return backend.commit_transaction();
}

FallibleVoid forget_session_records(const engine::Database& database,
                                    std::span<const std::string> sessions) {
  Status<BackendError> removed;
  {
    GilRelease released;
    removed = remove_session_records(database, sessions);
  }
  if (!removed) return storage_failure(std::move(removed).error());
  return {};
}

// Drops the whole table without decoding its rows, so damaged ones go too.
FallibleVoid forget_all_session_records(const engine::Database& database) {
  TarnBackend backend(database.storage());
  Status<BackendError> dropped;
  {
    GilRelease released;
    dropped = backend.drop_table(SESSION_RECORDS_TABLE);
  }
  if (!dropped) return storage_failure(std::move(dropped).error());
  return {};
}

// ---- retryable writes ---------------------------------------------------------------------------

RetryableWriteRecord::RetryableWriteRecord(std::string session, int64_t number, std::string command,
                                           uint64_t timeout_seconds)
    : session_(std::move(session)),
      number_(number),
      command_(std::move(command)),
      timeout_seconds_(timeout_seconds),
      previous_(t_write_record) {
  // From here on of_this_thread finds this record, which is how write calls further down the stack
  // can reach it without being passed it.
  t_write_record = this;
}

RetryableWriteRecord::~RetryableWriteRecord() {
  // When finish was not called, as when an exception unwinds the command, changes still pending
  // are committed with a row that has no reply. A destructor cannot report a failure, so the
  // result is dropped.
  if (!finished_) (void)finish(std::nullopt);
  t_write_record = previous_;
}

RetryableWriteRecord* RetryableWriteRecord::of_this_thread() { return t_write_record; }

// Keeps the lock until release, so the slot stays held across the command's calls until finish has
// committed or aborted.
void RetryableWriteRecord::hold(WireTransactionSlot& slot, std::unique_lock<std::mutex> lock) {
  if (slot_ != nullptr && slot_ != &slot) {
    // Another client's slot (a write never reaches two over the wire): what it holds goes first.
    (void)commit_held();
    release();
  }
  slot_ = &slot;
  lock_ = std::move(lock);
}

// Calls on the same storage share one backend and its buffered transaction, so their changes are
// committed together with one row. Another storage first commits what the current one holds, and
// after a commit the next call begins a new transaction.
Result<TarnBackend, BackendError> RetryableWriteRecord::writing_backend(
    const std::shared_ptr<tarn::Database>& storage) {
  if (!backend_ || backend_->database() != storage) {
    if (backend_) NB_CHECK(commit_held());
    backend_.emplace(storage);
  }
  if (!backend_->in_transaction()) NB_CHECK(backend_->begin_transaction());
  return *backend_;
}

// Commits in the middle of a command: the row names the command and its number but has no reply
// until finish replaces it.
Status<BackendError> RetryableWriteRecord::commit_held() { return commit(false, std::nullopt); }

Status<BackendError> RetryableWriteRecord::commit(
    bool final, const std::optional<std::vector<uint8_t>>& reply) {
  if (!backend_) return {};
  const bool changes = backend_->has_pending_changes();
  // A final reply replaces the row of an earlier commit that said the write was under way.
  const bool row = changes || (final && row_written_ && reply.has_value());
  GilRelease released;
  if (!row) {
    // Nothing survived the calls' own rollbacks: nothing to commit, nor anything to announce.
    if (backend_->in_transaction()) return backend_->abort_transaction();
    return {};
  }
  SessionRecord record;
  record.kind = SessionRecord::Kind::RETRYABLE_WRITE;
  record.txn_number = number_;
  record.written_at_ms = now_ms();
  record.command = command_;
  if (final) record.reply = reply;
  // An earlier commit_held closed the transaction, so a reply that arrives with no further changes
  // needs a new one for its row.
  if (!backend_->in_transaction()) NB_CHECK(backend_->begin_transaction());
  if (auto put = put_record(*backend_, session_, record, timeout_seconds_); !put) {
    (void)backend_->abort_transaction();
    // Kept because hold drops the result of commit_held: finish then returns this failure and does
    // not commit anything more.
    failure_ = put.error();
    return put;
  }
  if (auto committed = backend_->commit_transaction(); !committed) {
    failure_ = committed.error();
    return committed;
  }
  // Set only after the commit succeeded, so a final reply without changes does not write a row for
  // work that never reached the file.
  row_written_ = true;
  return {};
}

void RetryableWriteRecord::release() {
  // Unlocking a unique_lock that owns nothing throws, and a record that was never given a slot has
  // such a lock.
  if (lock_.owns_lock()) lock_.unlock();
  lock_ = std::unique_lock<std::mutex>();
  slot_ = nullptr;
}

Status<BackendError> RetryableWriteRecord::finish(std::optional<std::vector<uint8_t>> reply) {
  // Set before the commit, so the destructor does not try a second one even if this one fails.
  finished_ = true;
  Status<BackendError> committed =
      failure_ ? Status<BackendError>(fail(*failure_)) : commit(true, reply);
  if (!committed && backend_ && backend_->in_transaction()) (void)backend_->abort_transaction();
  // The lock goes last, once the changes are committed or aborted, so the next holder does not
  // find them half done.
  release();
  return committed;
}

// ---- transactions -------------------------------------------------------------------------------

TransactionCommitRecord::TransactionCommitRecord(std::string session, int64_t number,
                                                 uint64_t timeout_seconds)
    : session_(std::move(session)),
      number_(number),
      timeout_seconds_(timeout_seconds),
      previous_(t_commit_record) {
  // The marker only carries the session, number and timeout; destroying it writes nothing, whether
  // or not the transaction was committed.
  t_commit_record = this;
}

TransactionCommitRecord::~TransactionCommitRecord() { t_commit_record = previous_; }

// To be called while the transaction's own changes are still buffered in `backend`: it adds the
// row to them and leaves the commit to the caller. A failure is returned so that the caller need
// not commit changes without their record. With no marker on the thread, nothing is added.
Status<BackendError> add_transaction_commit_record(const TarnBackend& backend) {
  const TransactionCommitRecord* marked = t_commit_record;
  if (marked == nullptr) return {};
  SessionRecord record;
  record.kind = SessionRecord::Kind::COMMITTED_TRANSACTION;
  record.txn_number = marked->number_;
  record.written_at_ms = now_ms();
  return put_record(backend, marked->session_, record, marked->timeout_seconds_);
}

}  // namespace nimbat::py
