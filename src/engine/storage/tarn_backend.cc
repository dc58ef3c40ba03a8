#include "engine/storage/tarn_backend.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <utility>

#include "engine/storage/table_incarnations.h"
#include "engine/storage/table_names.h"
#include "engine/values/clock.h"

namespace nimbat::engine {
namespace {

BackendError from_storage(const tarn::StorageError& e) {
  return backend_error_from_storage_error(e);
}
BackendError from_table(const tarn::TableError& e) { return backend_error_from_table_error(e); }

std::optional<tarn::StorageError> injected_fault(const WriteFaultHook& hook, std::string_view table,
                                                 const Bytes& key,
                                                 const std::optional<Bytes>& value) {
  if (!hook) return std::nullopt;
  TxnOp op = value ? TxnOp::put(key, *value) : TxnOp::remove(key);
  return hook(table, op);
}

// Stores one key's final state into an open writable table.
Status<BackendError> write_row(tarn::Table& table, const WriteFaultHook& hook,
                               std::string_view table_name, const Bytes& key,
                               const std::optional<Bytes>& value) {
  if (auto fault = injected_fault(hook, table_name, key, value)) return fail(from_storage(*fault));
  auto written = value ? table.insert(key, *value) : table.remove(key);
  if (!written) return fail(from_storage(written.error()));
  return {};
}

// Whether a key's last buffered write survives into the commit: there is one, and it came after
// the table's last staged drop (`dropped_at`, 0 when none).
bool survives(const KeyVersions& versions, uint64_t dropped_at) {
  return !versions.empty() && versions.back().seq > dropped_at;
}

// A table that was empty gets all its rows at once (a collection's first batch, an index being
// built): its pages are built bottom-up instead of one descent per row, each leaf with room left
// for keys that later land among the built ones (an index on a field whose values come in no
// order, rows under _ids of the caller's choosing), so that the first of them do not split every
// leaf they reach. Removals of keys it never held change nothing. False when the rows are too few
// to gain from it or not fit for it; the caller then writes them one by one.
Result<bool, BackendError> fill_new_table(tarn::Table& table, const TableWrites& writes,
                                          uint64_t dropped_at) {
  constexpr size_t MIN_ROWS = 64;
  if (writes.keys.size() < MIN_ROWS) return false;
  std::vector<std::pair<ByteView, ByteView>> rows;
  rows.reserve(writes.keys.size());
  for (const auto& [key, versions] : writes.keys) {
    if (!survives(versions, dropped_at) || !versions.back().value) continue;
    rows.emplace_back(key, *versions.back().value);
  }
  auto filled = table.fill_empty(rows, tarn::LeafFill::WithRoom);
  if (!filled) return fail(from_storage(filled.error()));
  return *filled;
}

// Moves every row of `from` into `to` (made when missing; equal keys take the source's value)
// and deletes `from`, inside `txn`.
Status<BackendError> move_rows(tarn::WriteTransaction& txn, std::string_view from,
                               std::string_view to) {
  {
    auto source = txn.open_table(from);
    if (!source) return fail(from_table(source.error()));
    auto target = txn.open_table(to);
    if (!target) return fail(from_table(target.error()));
    // Rows stream from the source's tree straight into the target, in key order.
    auto range = source->iter();
    if (!range) return fail(from_storage(range.error()));
    while (true) {
      auto entry = range->next();
      if (!entry) return fail(from_storage(entry.error()));
      if (!*entry) break;
      auto inserted = target->insert((*entry)->key, (*entry)->value);
      if (!inserted) return fail(from_storage(inserted.error()));
    }
  }
  auto deleted = txn.delete_table(from);
  if (!deleted) return fail(from_table(deleted.error()));
  return {};
}

// Applies one table change inside `txn`; its table handles are closed again before it returns.
Status<BackendError> apply_table_change(tarn::WriteTransaction& txn, const TableChange& change) {
  std::string_view name = intern_table_name(change.name);
  switch (change.kind) {
    case TableChange::Kind::Create: {
      auto opened = txn.open_table(name);
      if (!opened) return fail(from_table(opened.error()));
      return {};
    }
    case TableChange::Kind::Drop: {
      auto deleted = txn.delete_table(name);
      if (!deleted) return fail(from_table(deleted.error()));
      // A table made later under the name is another one (table_incarnations.h).
      if (*deleted) NB_CHECK(record_table_ended(txn, name, next_tick()));
      return {};
    }
    case TableChange::Kind::Rename: {
      NB_CHECK(move_rows(txn, name, intern_table_name(change.new_name)));
      const uint64_t tick = next_tick();
      NB_CHECK(record_table_ended(txn, name, tick));
      return record_table_ended(txn, change.new_name, tick);
    }
  }
  return {};
}

WriteFaultHook current_hook(TxnBuffer& buffer) {
  std::lock_guard<std::mutex> lock(buffer.mutex);
  return buffer.write_fault;
}

}  // namespace

// ---- TxnBuffer ----

void TxnBuffer::append_locked(std::string_view table, TxnOp op) {
  appended_bytes += op.key.size() + op.value.size();
  auto it = tables.find(table);
  if (it == tables.end()) {
    it = tables.emplace(std::string(table), std::make_shared<TableWrites>()).first;
  }
  TableWrites::Map& keys = it->second->keys;
  KeyVersions& versions =
      it->second->after_last(op.key)
          ? keys.emplace_hint(keys.end(), std::move(op.key), KeyVersions())->second
          : keys[std::move(op.key)];
  BufferedVersion version{++last_seq, std::nullopt};
  if (op.kind == TxnOp::Kind::Put) version.value = std::move(op.value);
  // A newest version no view can see is replaced rather than kept beside the new one.
  if (!versions.empty() && versions.back().seq > max_view_seq) {
    versions.back() = std::move(version);
  } else {
    versions.push_back(std::move(version));
  }
}

// ---- Writes ----

Status<BackendError> apply_write(const BackendHandles& handles, std::string_view table, TxnOp op) {
  if (handles.in_transaction->load()) {
    std::lock_guard<std::mutex> lock(handles.buffer->mutex);
    handles.buffer->append_locked(table, std::move(op));
    return {};
  }
  WriteFaultHook hook = current_hook(*handles.buffer);
  auto txn = handles.database->begin_write();
  if (!txn) return fail(from_storage(txn.error()));
  {
    std::string_view name = intern_table_name(table);
    auto opened = txn->open_table(name);
    if (!opened) return fail(from_table(opened.error()));
    std::optional<Bytes> value;
    if (op.kind == TxnOp::Kind::Put) value = std::move(op.value);
    NB_CHECK(write_row(*opened, hook, name, op.key, value));
  }
  auto committed = txn->commit();
  if (!committed) return fail(from_table(committed.error()));
  return {};
}

// ---- ReadSnapshot ----

struct ReadSnapshot::Tables {
  // None: the snapshot has no such table.
  std::map<std::string, std::optional<tarn::ReadOnlyTable>, std::less<>> opened;
};

ReadSnapshot::ReadSnapshot(tarn::ReadTransaction txn)
    : txn_(std::move(txn)), tables_(std::make_unique<Tables>()) {}
ReadSnapshot::ReadSnapshot(ReadSnapshot&&) noexcept = default;
ReadSnapshot& ReadSnapshot::operator=(ReadSnapshot&&) noexcept = default;
ReadSnapshot::~ReadSnapshot() = default;

Result<const tarn::ReadOnlyTable*, BackendError> ReadSnapshot::table(std::string_view name) {
  auto it = tables_->opened.find(name);
  if (it == tables_->opened.end()) {
    auto opened = txn_.open_table(intern_table_name(name));
    std::optional<tarn::ReadOnlyTable> slot;
    if (opened) {
      slot = std::move(*opened);
    } else if (opened.error().kind() != tarn::TableError::Kind::TableDoesNotExist) {
      return fail(from_table(opened.error()));
    }
    it = tables_->opened.emplace(std::string(name), std::move(slot)).first;
  }
  return it->second ? &*it->second : nullptr;
}

Result<std::optional<tarn::AccessGuard>, BackendError> ReadSnapshot::get(std::string_view table,
                                                                         ByteView key) {
  const tarn::ReadOnlyTable* opened = NB_TRY(this->table(table));
  if (!opened) return std::optional<tarn::AccessGuard>();
  auto found = opened->get(key);
  if (!found) return fail(from_storage(found.error()));
  return std::move(*found);
}

Result<std::optional<std::string>, BackendError> ReadSnapshot::fingerprint(std::string_view table) {
  const tarn::ReadOnlyTable* opened = NB_TRY(this->table(table));
  if (!opened) return std::optional<std::string>();
  return std::optional<std::string>(opened->content_fingerprint());
}

Result<std::optional<tarn::TableRange>, BackendError> ReadSnapshot::rows(std::string_view table) {
  const tarn::ReadOnlyTable* opened = NB_TRY(this->table(table));
  if (!opened) return std::optional<tarn::TableRange>();
  auto range = opened->iter();
  if (!range) return fail(from_storage(range.error()));
  return std::optional<tarn::TableRange>(std::move(*range));
}

Result<std::optional<tarn::TableRange>, BackendError> ReadSnapshot::range(
    std::string_view table, const tarn::Bound& start, const tarn::Bound& end,
    tarn::Direction direction) {
  const tarn::ReadOnlyTable* opened = NB_TRY(this->table(table));
  if (!opened) return std::optional<tarn::TableRange>();
  auto range = opened->range(start, end, direction);
  if (!range) return fail(from_storage(range.error()));
  return std::optional<tarn::TableRange>(std::move(*range));
}

Result<uint64_t, BackendError> ReadSnapshot::count_range(std::string_view table,
                                                         const tarn::Bound& start,
                                                         const tarn::Bound& end) {
  const tarn::ReadOnlyTable* opened = NB_TRY(this->table(table));
  if (!opened) return uint64_t{0};
  auto counted = opened->count_range(start, end);
  if (!counted) return fail(from_storage(counted.error()));
  return *counted;
}

std::string table_cache_key(const TarnBackend& backend, std::string_view table) {
  char storage[2 * sizeof(void*) + 4];
  std::snprintf(storage, sizeof storage, "%p", static_cast<const void*>(backend.database().get()));
  std::string key(storage);
  key += '/';
  key += table;
  return key;
}

// ---- TarnBackend ----

TarnBackend::TarnBackend(std::shared_ptr<tarn::Database> database)
    : handles_{std::move(database), std::make_shared<std::atomic<bool>>(false),
               std::make_shared<TxnBuffer>()} {}

TarnCursor TarnBackend::open_cursor(std::string_view table) const {
  return TarnCursor(handles_, std::string(table));
}

Result<bool, BackendError> TarnBackend::table_exists(std::string_view name) const {
  auto txn = handles_.database->begin_read();
  if (!txn) return fail(from_storage(txn.error()));
  auto opened = txn->open_table(intern_table_name(name));
  if (opened) return true;
  if (opened.error().kind() == tarn::TableError::Kind::TableDoesNotExist) return false;
  return fail(from_table(opened.error()));
}

Status<BackendError> TarnBackend::create_table(std::string_view name) const {
  // Collections are opened for every operation, so the common case (the table is there) must not
  // cost a write transaction and a durable commit. Any doubt goes to the write path, which gives
  // the authoritative answer.
  if (auto exists = table_exists(name); exists && *exists) return {};
  const TableChange change = TableChange::create(std::string(name));
  return change_tables({&change, 1});
}

Status<BackendError> TarnBackend::drop_table(std::string_view name) const {
  const TableChange change = TableChange::drop(std::string(name));
  return change_tables({&change, 1});
}

Status<BackendError> TarnBackend::rename_table(std::string_view old_name,
                                               std::string_view new_name) const {
  const TableChange change = TableChange::rename(std::string(old_name), std::string(new_name));
  return change_tables({&change, 1});
}

Status<BackendError> TarnBackend::change_tables(std::span<const TableChange> changes) const {
  auto txn = handles_.database->begin_write();
  if (!txn) return fail(from_storage(txn.error()));
  // A failure drops `txn`, which rolls back every change made so far.
  for (const TableChange& change : changes) NB_CHECK(apply_table_change(*txn, change));
  auto committed = txn->commit();
  if (!committed) return fail(from_table(committed.error()));
  return {};
}

Result<std::vector<TableChange>, BackendError> TarnBackend::change_tables_planned(
    const TablePlan& plan, const TableChangesFollower& also) const {
  auto txn = handles_.database->begin_write();
  if (!txn) return fail(from_storage(txn.error()));
  std::vector<std::string> tables;
  {
    auto snapshot = handles_.database->begin_read();
    if (!snapshot) return fail(from_storage(snapshot.error()));
    auto listed = snapshot->list_tables();
    if (!listed) return fail(from_storage(listed.error()));
    tables = std::move(*listed);
  }
  std::vector<TableChange> changes = NB_TRY(plan(tables));
  // A failure drops `txn`, which rolls back every change made so far.
  for (const TableChange& change : changes) NB_CHECK(apply_table_change(*txn, change));
  if (also) NB_CHECK(also(*txn, changes));
  auto committed = txn->commit();
  if (!committed) return fail(from_table(committed.error()));
  return changes;
}

Status<BackendError> TarnBackend::create_table_at_commit(std::string_view name) const {
  return stage_table_change(TableChange::create(std::string(name)));
}

Status<BackendError> TarnBackend::drop_table_at_commit(std::string_view name) const {
  return stage_table_change(TableChange::drop(std::string(name)));
}

Status<BackendError> TarnBackend::stage_table_change(TableChange change) const {
  {
    std::lock_guard<std::mutex> lock(handles_.buffer->mutex);
    if (handles_.in_transaction->load()) {
      TxnBuffer& buffer = *handles_.buffer;
      // Its own sequence number: writes buffered later come after the change, earlier ones before.
      buffer.table_changes.push_back(StagedTableChange{std::move(change), ++buffer.last_seq});
      return {};
    }
  }
  if (change.kind == TableChange::Kind::Create) return create_table(change.name);
  return change_tables({&change, 1});
}

Result<std::vector<std::string>, BackendError> TarnBackend::list_tables() const {
  auto txn = handles_.database->begin_read();
  if (!txn) return fail(from_storage(txn.error()));
  auto names = txn->list_tables();
  if (!names) return fail(from_storage(names.error()));
  return std::move(*names);
}

Status<BackendError> TarnBackend::begin_transaction() const {
  handles_.in_transaction->store(true);
  TransactionCompanions dropped;
  std::lock_guard<std::mutex> lock(handles_.buffer->mutex);
  handles_.buffer->tables.clear();
  handles_.buffer->after_commit.clear();
  handles_.buffer->table_changes.clear();
  handles_.buffer->appended_bytes = 0;
  dropped.swap(handles_.buffer->companions);
  return {};
}

namespace {

// A transaction that buffered more than this gives the memory its rows left free back to the
// system after its commit (see commit_transaction).
constexpr uint64_t RETURN_MEMORY_AFTER_BYTES = uint64_t{16} << 20;

}  // namespace

Status<BackendError> TarnBackend::commit_transaction() const {
  uint64_t buffered = 0;
  Status<BackendError> committed = commit_buffered(buffered);
  // The rows of a large transaction, and the documents the caller built them from, were
  // allocated by the thread that wrote them, in that thread's malloc arena; a server runs writes
  // on many threads, each arena keeps what it once held, and repeated large writes grew the
  // process by the size of a write per thread (1.5 GB after eighteen 32 MB inserts, against
  // 300 MB in one arena). Giving the free pages of every arena back keeps it at one write's.
  if (buffered >= RETURN_MEMORY_AFTER_BYTES) ::malloc_trim(0);
  return committed;
}

Status<BackendError> TarnBackend::commit_buffered(uint64_t& buffered) const {
  TxnBuffer& buffer = *handles_.buffer;
  std::map<std::string, std::shared_ptr<TableWrites>, std::less<>> taken;
  WriteFaultHook hook;
  std::vector<std::function<void()>> actions;
  std::vector<StagedTableChange> changes;
  TransactionCompanions companions;
  {
    std::lock_guard<std::mutex> lock(buffer.mutex);
    taken.swap(buffer.tables);
    buffered = std::exchange(buffer.appended_bytes, 0);
    hook = buffer.write_fault;
    actions.swap(buffer.after_commit);
    changes.swap(buffer.table_changes);
    companions.swap(buffer.companions);
  }
  handles_.in_transaction->store(false);
  auto run_after_commit = [&] {
    for (auto& action : actions) action();
    for (auto& [tag, companion] : companions) companion->committed();
  };
  if (taken.empty() && changes.empty()) {
    run_after_commit();
    return {};
  }

  // The taken tables are no longer in the buffer, so nothing appends to them any more; cursor
  // views that still hold them only read.
  auto txn = handles_.database->begin_write();
  if (!txn) return fail(from_storage(txn.error()));
  // Table changes first: a drop then takes only the rows written before it, and rows written
  // after it land in the fresh table. Dropping `txn` on failure rolls back everything so far.
  std::map<std::string, uint64_t, std::less<>> dropped_at;
  for (const StagedTableChange& staged : changes) {
    NB_CHECK(apply_table_change(*txn, staged.change));
    if (staged.change.kind == TableChange::Kind::Drop) dropped_at[staged.change.name] = staged.seq;
  }
  for (const auto& [name, writes] : taken) {
    std::string_view table_name = intern_table_name(name);
    const auto drop = dropped_at.find(name);
    const uint64_t dropped = drop == dropped_at.end() ? 0 : drop->second;
    // A dropped table whose every write came before the drop stays dropped.
    if (dropped != 0 && std::none_of(writes->keys.begin(), writes->keys.end(), [&](const auto& kv) {
          return survives(kv.second, dropped);
        })) {
      continue;
    }
    auto table = txn->open_table(table_name);
    if (!table) return fail(from_table(table.error()));
    if (!hook && table->len() == 0 && NB_TRY(fill_new_table(*table, *writes, dropped))) continue;
    // Once in the transaction's pages a row is needed no more, unless a cursor view still reads
    // this table's writes: its memory goes back while it is still in the processor's caches,
    // instead of in a walk of every row after the commit, long after they left them.
    const bool release = writes.use_count() == 1;
    // A view that let go of the table on another thread read it before that: its reads come
    // before the rows are erased.
    if (release) std::atomic_thread_fence(std::memory_order_acquire);
    TableWrites::Map& keys = writes->keys;
    for (auto it = keys.begin(); it != keys.end();) {
      const KeyVersions& versions = it->second;
      // Nothing survives when every write of the key was rolled back, or came before a drop.
      if (survives(versions, dropped))
        NB_CHECK(write_row(*table, hook, table_name, it->first, versions.back().value));
      it = release ? keys.erase(it) : std::next(it);
    }
  }
  auto durable = txn->commit();
  if (!durable) return fail(from_table(durable.error()));
  run_after_commit();
  return {};
}

Status<BackendError> TarnBackend::abort_transaction() const {
  TransactionCompanions dropped;
  {
    std::lock_guard<std::mutex> lock(handles_.buffer->mutex);
    handles_.buffer->tables.clear();
    handles_.buffer->after_commit.clear();
    handles_.buffer->table_changes.clear();
    handles_.buffer->appended_bytes = 0;
    dropped.swap(handles_.buffer->companions);
  }
  handles_.in_transaction->store(false);
  return {};
}

TarnBackend::Savepoint TarnBackend::savepoint() const {
  TxnBuffer& buffer = *handles_.buffer;
  std::lock_guard<std::mutex> lock(buffer.mutex);
  // The versions written so far must stay as they are to be come back to: none may be replaced in
  // place by a later write of its key.
  buffer.max_view_seq = std::max(buffer.max_view_seq, buffer.last_seq);
  return Savepoint{buffer.last_seq, buffer.after_commit.size()};
}

void TarnBackend::rollback_to_savepoint(const Savepoint& savepoint) const {
  TxnBuffer& buffer = *handles_.buffer;
  std::lock_guard<std::mutex> lock(buffer.mutex);
  for (auto& [name, writes] : buffer.tables) {
    for (auto& [key, versions] : writes->keys) versions.drop_after(savepoint.seq);
  }
  if (buffer.after_commit.size() > savepoint.actions) buffer.after_commit.resize(savepoint.actions);
  std::erase_if(buffer.table_changes,
                [&](const StagedTableChange& staged) { return staged.seq > savepoint.seq; });
}

bool TarnBackend::in_transaction() const { return handles_.in_transaction->load(); }

bool TarnBackend::has_buffered_writes(std::string_view table) const {
  if (!handles_.in_transaction->load()) return false;
  std::lock_guard<std::mutex> lock(handles_.buffer->mutex);
  auto it = handles_.buffer->tables.find(table);
  return it != handles_.buffer->tables.end() && !it->second->keys.empty();
}

bool TarnBackend::has_pending_changes() const {
  if (!handles_.in_transaction->load()) return false;
  std::lock_guard<std::mutex> lock(handles_.buffer->mutex);
  if (!handles_.buffer->table_changes.empty()) return true;
  for (const auto& [name, writes] : handles_.buffer->tables) {
    for (const auto& [key, versions] : writes->keys) {
      if (!versions.empty()) return true;
    }
  }
  return false;
}

void TarnBackend::after_commit(std::function<void()> action) const {
  {
    std::lock_guard<std::mutex> lock(handles_.buffer->mutex);
    if (handles_.in_transaction->load()) {
      handles_.buffer->after_commit.push_back(std::move(action));
      return;
    }
  }
  action();
}

TransactionCompanion* TarnBackend::companion(const void* tag) const {
  std::lock_guard<std::mutex> lock(handles_.buffer->mutex);
  if (!handles_.in_transaction->load()) return nullptr;
  for (auto& [attached_tag, attached] : handles_.buffer->companions) {
    if (attached_tag == tag) return attached.get();
  }
  return nullptr;
}

TransactionCompanion* TarnBackend::attach_companion(
    const void* tag, std::unique_ptr<TransactionCompanion> companion) const {
  {
    std::lock_guard<std::mutex> lock(handles_.buffer->mutex);
    if (handles_.in_transaction->load()) {
      TransactionCompanion* attached = companion.get();
      handles_.buffer->companions.emplace_back(tag, std::move(companion));
      return attached;
    }
  }
  return nullptr;
}

Status<BackendError> TarnBackend::apply(std::string_view table, TxnOp op) const {
  return apply_write(handles_, table, std::move(op));
}

Result<std::optional<tarn::AccessGuard>, BackendError> TarnBackend::get(std::string_view table,
                                                                        ByteView key) const {
  auto snapshot = read_snapshot();
  if (!snapshot) return fail(std::move(snapshot).error());
  return snapshot->get(table, key);
}

Result<std::optional<Bytes>, BackendError> TarnBackend::get_visible(std::string_view table,
                                                                    ByteView key) const {
  // The read transaction starts before the buffer is looked at, as for cursor views.
  auto snapshot = read_snapshot();
  if (!snapshot) return fail(std::move(snapshot).error());
  return get_visible(*snapshot, table, key);
}

Result<std::optional<Bytes>, BackendError> TarnBackend::get_visible(ReadSnapshot& snapshot,
                                                                    std::string_view table,
                                                                    ByteView key) const {
  if (handles_.in_transaction->load()) {
    std::lock_guard<std::mutex> lock(handles_.buffer->mutex);
    auto table_it = handles_.buffer->tables.find(table);
    if (table_it != handles_.buffer->tables.end()) {
      const KeyVersions* versions = table_it->second->find(key);
      if (versions != nullptr && !versions->empty()) return versions->back().value;
    }
  }
  auto stored = snapshot.get(table, key);
  if (!stored) return fail(std::move(stored).error());
  if (!*stored) return std::optional<Bytes>();
  ByteView value = (*stored)->value();
  return std::optional<Bytes>(Bytes(value.begin(), value.end()));
}

Result<ReadSnapshot, BackendError> TarnBackend::read_snapshot() const {
  auto txn = handles_.database->begin_read();
  if (!txn) return fail(from_storage(txn.error()));
  return ReadSnapshot(std::move(*txn));
}

void TarnBackend::set_write_fault_hook_for_testing(WriteFaultHook hook) const {
  std::lock_guard<std::mutex> lock(handles_.buffer->mutex);
  handles_.buffer->write_fault = std::move(hook);
}

}  // namespace nimbat::engine
