#include "bindings/wire/dispatch/native_writes.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "bindings/client/client_objects.h"
#include "bindings/client/collection_access.h"
#include "bindings/client/collection_validation.h"
#include "bindings/wire/dispatch/native_support.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/protocol/namespace_rules.h"
#include "bindings/wire/sessions/context.h"
#include "bson/codec.h"
#include "engine/collection/delete_path.h"
#include "engine/collection/insert_path.h"
#include "engine/collection/update_path.h"
#include "engine/query/matcher.h"
#include "engine/update/update_operators.h"

namespace nimbat::py {
namespace {

// What each write command is called: its name, its batch's field, its opcounter, and its
// operation type in the operation list and top.
struct WriteNames {
  NativeWriteKind kind;
  std::string_view command;
  const char* batch;
  const char* counter;
  const char* op_type;
};
constexpr WriteNames WRITE_NAMES[] = {
    {NativeWriteKind::INSERT, "insert", "documents", "insert", "insert"},
    {NativeWriteKind::UPDATE, "update", "updates", "update", "update"},
    {NativeWriteKind::DELETE, "delete", "deletes", "delete", "remove"},
};

const WriteNames& names_of(NativeWriteKind kind) {
  for (const WriteNames& names : WRITE_NAMES) {
    if (names.kind == kind) return names;
  }
  return WRITE_NAMES[0];
}

// ---- reading the statements ---------------------------------------------------------------------

// A statement's filter the dispatcher would run as it is, or nullopt.
std::optional<bson::Document> plain_filter(const std::optional<bson::Document>& q) {
  if (!q) return bson::Document();
  if (!runs_as_it_stands(*q)) return std::nullopt;
  return q;
}

// The fields of one update or delete statement.
struct Statement {
  std::optional<bson::Document> q;
  std::optional<bson::Document> u;
  bool multi = false;
  std::optional<int64_t> limit;
};

std::optional<Statement> read_statement(wire::Bytes bytes, NativeWriteKind kind) {
  auto raw = bson::RawDocument::parse(bytes);
  if (!raw) return std::nullopt;
  Statement statement;
  auto it = raw->iter();
  while (true) {
    auto element = it.next();
    if (!element) return std::nullopt;
    if (!*element) break;
    const bson::RawElement& field = **element;
    const bool update = kind == NativeWriteKind::UPDATE;
    if (field.key == "q" || (update && field.key == "u")) {
      if (field.kind != bson::Kind::Document) return std::nullopt;
      const std::optional<bson::RawDocument> value = field.as_document();
      if (!value) return std::nullopt;
      std::optional<bson::Document> doc = request_document(value->bytes());
      if (!doc) return std::nullopt;
      (field.key == "q" ? statement.q : statement.u) = std::move(*doc);
    } else if (update && (field.key == "multi" || field.key == "upsert")) {
      const std::optional<bool> flag = field.as_bool();
      if (!flag) return std::nullopt;
      if (field.key == "upsert") {
        if (*flag) return std::nullopt;
      } else {
        statement.multi = *flag;
      }
    } else if (!update && field.key == "limit") {
      statement.limit = whole_number(field);
      if (!statement.limit) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return statement;
}

// An operator update (a key beginning with "$") whose operators hold on an empty document.
std::optional<engine::UpdateRequest> update_request(Statement statement) {
  if (!statement.u) return std::nullopt;
  return operator_update(statement.q, std::move(*statement.u));
}

// ---- the collection -----------------------------------------------------------------------------

using Work = NativeWork;

// The work of `request`, read and checked, or nullopt for the dispatcher's way.
std::optional<Work> prepared_work(const NativeWriteRequest& request) {
  switch (request.kind) {
    case NativeWriteKind::INSERT: {
      auto docs = std::make_shared<std::vector<bson::Document>>();
      docs->reserve(request.statements.size());
      for (wire::Bytes bytes : request.statements) {
        std::optional<bson::Document> doc = request_document(bytes);
        if (!doc) return std::nullopt;
        docs->push_back(std::move(*doc));
      }
      return Work([docs](engine::Collection& c) -> Result<NativeWriteDone, engine::EngineError> {
        const auto n = static_cast<int64_t>(docs->size());
        if (n == 1) {
          NB_TRY(engine::insert_one(c, std::move(docs->front()), false));
        } else {
          NB_TRY(engine::insert_many(c, std::move(*docs), false));
        }
        return NativeWriteDone{n, std::nullopt};
      });
    }
    case NativeWriteKind::UPDATE: {
      std::optional<Statement> statement = read_statement(request.statements.front(), request.kind);
      if (!statement) return std::nullopt;
      const bool many = statement->multi;
      std::optional<engine::UpdateRequest> update = update_request(std::move(*statement));
      if (!update) return std::nullopt;
      auto shared = std::make_shared<engine::UpdateRequest>(std::move(*update));
      return Work([shared,
                   many](engine::Collection& c) -> Result<NativeWriteDone, engine::EngineError> {
        engine::UpdateOutcome outcome;
        if (many) {
          outcome = NB_TRY(engine::run_all_or_nothing(
              c, [&](engine::Collection& in) { return engine::update_many_inner(in, *shared); }));
        } else {
          outcome = NB_TRY(engine::update(c, *shared));
        }
        return NativeWriteDone{static_cast<int64_t>(outcome.matched_count),
                               static_cast<int64_t>(outcome.modified_count)};
      });
    }
    case NativeWriteKind::DELETE: {
      std::optional<Statement> statement = read_statement(request.statements.front(), request.kind);
      if (!statement || !statement->limit) return std::nullopt;
      std::optional<bson::Document> filter = plain_filter(statement->q);
      if (!filter) return std::nullopt;
      const bool many = *statement->limit == 0;
      auto shared = std::make_shared<engine::DeleteRequest>();
      shared->filter = std::move(*filter);
      return Work(
          [shared, many](engine::Collection& c) -> Result<NativeWriteDone, engine::EngineError> {
            uint64_t deleted = 0;
            if (many) {
              deleted = NB_TRY(engine::delete_many(c, *shared));
            } else {
              deleted = NB_TRY(engine::run_all_or_nothing(
                  c, [&](engine::Collection& in) -> Result<uint64_t, engine::EngineError> {
                    const bool removed = NB_TRY(engine::delete_one_inner(in, *shared));
                    return removed ? 1 : 0;
                  }));
            }
            return NativeWriteDone{static_cast<int64_t>(deleted), std::nullopt};
          });
    }
  }
  return std::nullopt;
}

// ---- commits shared by the writes of many connections -------------------------------------------
//
// Writes that arrive while another commit is being made and synced wait for it to end, and the
// first of them then commits them all in one storage transaction: each in a savepoint of its own,
// so that one that fails is taken back alone (and goes the dispatcher's way) while the others
// commit. The rows they share (a leaf that each would copy and write, the oplog's, the tree above)
// are written once for all of them, and the commit's sync covers them all. The writer who committed
// waits for that sync and hands its outcome to the others.

// One write waiting in a group. Each waits on its own condition, woken only when it is its turn to
// commit for the group or its outcome is known, so that a commit wakes no one for nothing.
struct PendingWrite {
  const CollectionData* target = nullptr;
  std::optional<std::string> node_id;
  const Work* work = nullptr;
  bool reads_last_commit = false;  // its work chooses what it writes from the last commit
  Interrupt* interrupt = nullptr;  // its request's, asked while its work runs
  Result<NativeWriteDone, engine::EngineError> done = NativeWriteDone{};
  std::condition_variable wake;
  bool taken = false;    // a commit took it (guarded by the group's mutex)
  bool durable = false;  // the outcome of its commit's sync is known (guarded likewise)
  bool synced = false;   // ... and it is durable
  bool unknown = false;  // its commit ran out of memory part way: it may or may not be written
};

struct CommitGroup {
  std::mutex mutex;                   // a leaf: nothing else is taken while it is held
  std::deque<PendingWrite*> waiting;  // guarded by mutex
  bool leading = false;               // a writer is making a commit (guarded by mutex)
};

// The group of the client whose transaction slot is `slot`: one per client (one per file).
std::shared_ptr<CommitGroup> group_of(const std::shared_ptr<WireTransactionSlot>& slot) {
  struct Entry {
    std::weak_ptr<WireTransactionSlot> slot;
    std::shared_ptr<CommitGroup> group;
  };
  static std::mutex mutex;
  static std::map<const WireTransactionSlot*, Entry> groups;  // guarded by mutex
  std::lock_guard<std::mutex> lock(mutex);
  auto it = groups.find(slot.get());
  if (it != groups.end() && !it->second.slot.expired()) return it->second.group;
  // A client not seen before (perhaps at the address of one that is gone): the entries of the
  // clients that are gone go first, so that the table holds only clients that are open.
  std::erase_if(groups, [](const auto& entry) { return entry.second.slot.expired(); });
  auto group = std::make_shared<CommitGroup>();
  groups[slot.get()] = Entry{slot, group};
  return group;
}

// Makes the commits of `batch` with the slot held (no transaction opens meanwhile); a write that
// finds a transaction open, or whose commit fails, is left failed. The writes share one commit,
// but for one that reads its choice from the last commit (a findAndModify, whose plan may fetch
// the documents an index names as last committed) after writes to its collection: what those
// wrote is committed first, so that it chooses from their results as it would after them on its
// own. The commits' sync is left to `deferred`.
void commit_batch(WireTransactionSlot& slot, const std::deque<PendingWrite*>& batch) {
  using Members = std::deque<PendingWrite*>::const_iterator;
  auto fail = [](Members from, Members to, const engine::EngineError& error) {
    for (; from != to; ++from) {
      if ((*from)->done) (*from)->done = std::unexpected(error);
    }
  };
  std::lock_guard<std::mutex> route(slot.mutex);
  if (slot.open) {
    fail(batch.begin(), batch.end(), engine::EngineError::other("a transaction is open"));
    return;
  }
  engine::TarnBackend backend(batch.front()->target->database->storage());
  if (auto begun = backend.begin_transaction(); !begun) {
    fail(batch.begin(), batch.end(), engine::EngineError(std::move(begun).error()));
    return;
  }
  Members commit_start = batch.begin();  // the first write of the commit being made
  for (Members member = batch.begin(); member != batch.end(); ++member) {
    PendingWrite* write = *member;
    engine::Collection collection = engine_path_collection(*write->target, write->node_id, backend);
    if (write->reads_last_commit && backend.has_buffered_writes(collection.table_name())) {
      if (auto committed = backend.commit_transaction(); !committed) {
        fail(commit_start, batch.end(), engine::EngineError(std::move(committed).error()));
        return;
      }
      commit_start = member;
      if (auto begun = backend.begin_transaction(); !begun) {
        fail(member, batch.end(), engine::EngineError(std::move(begun).error()));
        return;
      }
    }
    InterruptScope interruptible(write->interrupt);
    write->done = (*write->work)(collection);
  }
  if (auto committed = backend.commit_transaction(); !committed) {
    fail(commit_start, batch.end(), engine::EngineError(std::move(committed).error()));
  }
}

// Ends the leader's turn: the first writer that came meanwhile commits next.
void hand_on(CommitGroup& group) {
  std::lock_guard<std::mutex> lock(group.mutex);
  group.leading = false;
  if (!group.waiting.empty()) group.waiting.front()->wake.notify_one();
}

// Commits `write` with whatever else waits in `group`, and returns once its outcome and its
// sync's are known.
void commit_together(const std::shared_ptr<CommitGroup>& group, WireTransactionSlot& slot,
                     PendingWrite& write) {
  // Made before the write is shared: nothing may fail from the moment it leads until every write
  // it took has its outcome, or they and every writer after them would wait for good.
  std::deque<PendingWrite*> batch;
  std::unique_lock<std::mutex> lock(group->mutex);
  group->waiting.push_back(&write);
  write.wake.wait(lock, [&] { return write.taken || !group->leading; });
  if (write.taken) {
    write.wake.wait(lock, [&] { return write.durable; });
    return;
  }
  group->leading = true;
  batch.swap(group->waiting);
  for (PendingWrite* member : batch) member->taken = true;
  lock.unlock();

  bool synced = false;
  bool unknown = false;
  bool handed_on = false;
  try {
    tarn::DeferredSync deferred;
    commit_batch(slot, batch);
    // The next group waits for this sync rather than committing beside it: the writes that
    // arrive meanwhile then go into one commit that writes the pages they share once, where
    // commits made during the sync would each write their own copy of the tree above them and
    // lengthen the next sync by as much (measured: half the bytes written per insert, and a
    // quarter more inserts a second, from 16 clients).
    synced = deferred.wait().has_value();
    hand_on(*group);
    handed_on = true;
  } catch (const std::bad_alloc&) {
    // Where the commit stopped is not known: the writes are answered as any write whose
    // connection is lost, never redone by the dispatcher (that could apply one twice).
    unknown = true;
    if (!handed_on) hand_on(*group);
  }
  lock.lock();
  for (PendingWrite* member : batch) {
    member->synced = synced;
    member->unknown = unknown;
    member->durable = true;
    if (member != &write) member->wake.notify_one();
  }
}

}  // namespace

std::optional<int64_t> whole_number(const bson::RawElement& field) {
  if (auto v = field.as_int32()) return *v;
  if (std::optional<int64_t> v = field.as_int64()) return v;
  if (auto v = field.as_double()) {
    if (*v == std::trunc(*v) && std::fabs(*v) < 9.0e15) return static_cast<int64_t>(*v);
  }
  return std::nullopt;
}

std::optional<bson::Document> request_document(wire::Bytes bytes) {
  auto doc = bson::decode(bytes);
  if (!doc || any_document(*doc, has_repeated_key)) return std::nullopt;
  return std::move(*doc);
}

std::optional<engine::UpdateRequest> operator_update(const std::optional<bson::Document>& filter,
                                                     bson::Document update) {
  bool operators = false;
  for (const bson::Element& field : update.fields()) {
    operators = operators || (!field.key.empty() && field.key[0] == '$');
  }
  if (!operators) return std::nullopt;  // a replacement
  bson::Document scratch;
  if (!engine::apply_update_document(scratch, update, true)) return std::nullopt;
  std::optional<bson::Document> plain = plain_filter(filter);
  if (!plain) return std::nullopt;
  engine::UpdateRequest request;
  request.filter = std::move(*plain);
  request.update = std::move(update);
  return request;
}

std::optional<NativeWriteRequest> native_write_command(std::string_view name,
                                                       const bson::RawElement& command) {
  NativeWriteRequest request;
  const auto named = std::find_if(std::begin(WRITE_NAMES), std::end(WRITE_NAMES),
                                  [&](const WriteNames& names) { return names.command == name; });
  if (named == std::end(WRITE_NAMES)) return std::nullopt;
  request.kind = named->kind;
  auto coll = name_text(command);
  if (!coll || coll->empty()) return std::nullopt;
  request.collection = *coll;
  return request;
}

bool read_write_field(const bson::RawElement& field, NativeWriteRequest& request) {
  if (field.key == "ordered") {
    const std::optional<bool> ordered = field.as_bool();
    if (!ordered) return false;
    request.ordered = *ordered;
    return true;
  }
  if (field.key != names_of(request.kind).batch || request.has_batch) return false;
  if (field.kind != bson::Kind::Array) return false;
  const std::optional<bson::RawDocument> array = field.as_document();
  if (!array) return false;
  auto it = array->iter();
  while (true) {
    auto element = it.next();
    if (!element) return false;
    if (!*element) break;
    if ((*element)->kind != bson::Kind::Document) return false;
    const std::optional<bson::RawDocument> statement = (*element)->as_document();
    if (!statement) return false;
    request.statements.push_back(statement->bytes());
  }
  request.has_batch = true;
  return true;
}

bool read_write_sequences(const std::vector<wire::DocumentSequence>& sequences,
                          NativeWriteRequest& request) {
  for (const wire::DocumentSequence& sequence : sequences) {
    if (sequence.identifier != names_of(request.kind).batch || request.has_batch) return false;
    request.statements.assign(sequence.documents.begin(), sequence.documents.end());
    request.has_batch = true;
  }
  return true;
}

std::optional<NativeWriteDone> commit_native_work(ContextData& data, const std::string& db,
                                                  std::string_view coll, const NativeWork& work,
                                                  bool reads_last_commit, Interrupt* interrupt) {
  if (!wire::check_namespace(db, coll) || engine::is_reserved_collection_name(coll) ||
      coll.starts_with("system.")) {
    return std::nullopt;
  }
  std::optional<CollectionData> target = opened_collection(data, db, coll);
  if (!target || !outside_transactions(data, *target->txn_slot)) return std::nullopt;
  WireTransactionSlot& slot = *target->txn_slot;
  if (target->options && target->options->find(target->database->table_name_for(coll))) {
    return std::nullopt;
  }
  PendingWrite pending;
  pending.target = &*target;
  pending.work = &work;
  pending.reads_last_commit = reads_last_commit;
  pending.interrupt = interrupt;
  {
    std::lock_guard<std::mutex> lock(target->node_id->mutex);
    pending.node_id = target->node_id->value;
  }
  commit_together(group_of(target->txn_slot), slot, pending);
  if (pending.unknown) throw std::bad_alloc();  // the connection ends, as for any such failure
  if (!pending.done || !pending.synced) return std::nullopt;
  return *pending.done;
}

std::optional<NativeWriteDone> apply_native_write(ContextData& data, const std::string& db,
                                                  const NativeWriteRequest& request,
                                                  Interrupt* interrupt) {
  const size_t count = request.statements.size();
  if (count == 0 || count > static_cast<size_t>(wire::MAX_WRITE_BATCH_SIZE)) return std::nullopt;
  if (request.kind != NativeWriteKind::INSERT && count != 1) return std::nullopt;
  std::optional<Work> work = prepared_work(request);
  if (!work) return std::nullopt;
  return commit_native_work(data, db, request.collection, *work, false, interrupt);
}

const char* native_write_counter(NativeWriteKind kind) { return names_of(kind).counter; }

const char* native_write_op_type(NativeWriteKind kind) { return names_of(kind).op_type; }

}  // namespace nimbat::py
