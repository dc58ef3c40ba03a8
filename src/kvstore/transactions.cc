// Write transactions: begin, table handles, commit, abort and rollback.
//
// Commit guarantee: when commit() returns success, the new commit slot and every page it reaches
// are on stable storage (the pages written before the writer slot is given up, then one header
// write and one sync shared with the commits written meanwhile, for the one-phase commits of
// the document engine; under a DeferredSync, once its wait() returned). When it fails after the
// page or allocator state began to change, the page manager is marked as needing recovery: every
// later write transaction is refused with PreviousIo, nothing more is written, and the next open
// repairs the file. Otherwise pages could be freed twice (once in memory now, once more by a later
// commit that still finds them listed). What a failed sync does to the commits waiting for it and
// to the writer at work meanwhile is the page manager's failure guarantee (page_manager.h).
#include "kvstore/transactions.h"

#include <algorithm>
#include <limits>

#include "common/invariant.h"
#include "kvstore/system_tables.h"

namespace nimbat::tarn {

namespace {

std::shared_ptr<PageTracker> data_page_tracker(const PageManager& mem) {
  return mem.format_version() == FILE_FORMAT_VERSION3 ? PageTracker::make_tracking()
                                                      : PageTracker::make_ignore();
}

}  // namespace

// ---- Begin

Result<std::shared_ptr<WriteTransactionState>, StorageError> WriteTransactionState::begin(
    std::shared_ptr<DatabaseCore> core, std::shared_ptr<PageManager> mem,
    std::shared_ptr<TransactionTracker> tracker) {
  auto refused = [&] { return mem->io_failed() || mem->needs_recovery(); };
  if (refused()) return fail(StorageError::previous_io());
  TransactionId id = tracker->start_write();
  TransactionGuardRef guard = TransactionGuard::new_write(id, tracker);
  // The writer this one waited for may have failed meanwhile; the guard frees the slot again.
  if (refused()) return fail(StorageError::previous_io());
  return std::make_shared<WriteTransactionState>(std::move(core), std::move(mem),
                                                 std::move(tracker), std::move(guard), id);
}

WriteTransactionState::WriteTransactionState(std::shared_ptr<DatabaseCore> core_,
                                             std::shared_ptr<PageManager> mem_,
                                             std::shared_ptr<TransactionTracker> tracker_,
                                             TransactionGuardRef guard_, TransactionId id)
    : core(std::move(core_)),
      mem(std::move(mem_)),
      tracker(std::move(tracker_)),
      guard(std::move(guard_)),
      transaction_id(id),
      tables{TableDirectoryEditor(mem->get_data_root(), guard, mem,
                                  std::make_shared<FreedPageList>(), data_page_tracker(*mem)),
             {},
             nullptr,
             nullptr},
      system_tables{
          TableDirectoryEditor(mem->get_system_root(), guard, mem,
                               std::make_shared<FreedPageList>(), PageTracker::make_ignore()),
          nullptr},
      freed_tree(mem->get_freed_root(), FREED_TREE_TYPES, mem, std::make_shared<FreedPageList>(),
                 PageTracker::make_ignore()),
      legacy_freed_pages(std::make_shared<FreedPageList>()),
      post_commit_frees(freed_tree.freed_pages()) {
  // The namespaces share their directory editor's tracker and freed-page list with every table
  // tree opened through them.
  tables.allocated_pages = tables.directory.tree().page_tracker();
  tables.freed_pages = tables.directory.tree().freed_pages();
  system_tables.system_freed_pages = system_tables.directory.tree().freed_pages();
}

WriteTransactionState::~WriteTransactionState() { finish_on_drop(); }

// ---- Tables

void WriteTransactionState::stop_tracking_allocations_without_savepoints() {
  if (tracker->any_savepoint_exists()) return;
  std::lock_guard<std::mutex> lock(tables.allocated_pages->mutex);
  tables.allocated_pages->state.set_ignore();
}

Result<Table, TableError> WriteTransactionState::open_table(
    std::shared_ptr<WriteTransactionState> self, std::string_view name,
    const SourceLocation& location) {
  NB_INVARIANT(!finished, "open_table on a write transaction that has ended");
  std::lock_guard<std::mutex> lock(tables_mutex);
  std::string key(name);
  if (auto open = tables.open_tables.find(key); open != tables.open_tables.end()) {
    return fail(TableError::table_already_open(key, open->second));
  }
  TableDefinitionRecord record = NB_TRY(tables.directory.open_or_create(name, BYTES_TABLE_TYPES));
  tables.open_tables.emplace(key, location);
  stop_tracking_allocations_without_savepoints();
  auto state = std::make_unique<TableState>(TableState{
      std::move(self), std::move(key),
      BtreeEditor(record.root, BYTES_TREE, mem, tables.freed_pages, tables.allocated_pages),
      location});
  return Table(std::move(state));
}

void WriteTransactionState::release_table(TableState& table) {
  std::lock_guard<std::mutex> lock(tables_mutex);
  auto open = tables.open_tables.find(table.name);
  NB_INVARIANT(open != tables.open_tables.end(), "released a table that is not open");
  tables.open_tables.erase(open);
  tables.directory.stage_update(table.name, table.tree.get_root(), table.tree.len());
}

Result<bool, TableError> WriteTransactionState::delete_table(std::string_view name) {
  NB_INVARIANT(!finished, "delete_table on a write transaction that has ended");
  std::lock_guard<std::mutex> lock(tables_mutex);
  stop_tracking_allocations_without_savepoints();
  std::string key(name);
  if (auto open = tables.open_tables.find(key); open != tables.open_tables.end()) {
    return fail(TableError::table_already_open(key, open->second));
  }
  return tables.directory.delete_table(name);
}

void TableState::check_usable(bool changing) const {
  NB_INVARIANT(!txn->finished, "table '" + name + "' used after its write transaction ended");
  if (changing) {
    std::lock_guard<std::mutex> lock(txn->tables_mutex);
    NB_INVARIANT(!txn->lent_ranges.contains(name),
                 "table '" + name + "' changed while a range over it is still alive");
  }
}

StorageError TableState::note_failed_change(StorageError error) const {
  // A refused size is checked before anything changes.
  if (error.kind() != StorageError::Kind::ValueTooLarge) {
    std::lock_guard<std::mutex> lock(txn->tables_mutex);
    if (!txn->broken_by) txn->broken_by = error;
  }
  return error;
}

std::shared_ptr<void> WriteTransactionState::lend_range(std::shared_ptr<WriteTransactionState> self,
                                                        const std::string& name,
                                                        const SourceLocation& opened_at) {
  {
    std::lock_guard<std::mutex> lock(tables_mutex);
    auto [it, inserted] = lent_ranges.try_emplace(name, 0, opened_at);
    it->second.first += 1;
  }
  return std::shared_ptr<void>(nullptr, [self, name](void*) {
    std::lock_guard<std::mutex> lock(self->tables_mutex);
    auto it = self->lent_ranges.find(name);
    if (it != self->lent_ranges.end() && --it->second.first == 0) self->lent_ranges.erase(it);
  });
}

// ---- Commit

Status<TableError> WriteTransactionState::commit() {
  NB_INVARIANT(!finished, "commit on a write transaction that has ended");
  {
    std::lock_guard<std::mutex> lock(tables_mutex);
    // A table still open would lose its writes (its root reaches the directory only when it is
    // released), and a live range reads pages the commit rewrites.
    if (!tables.open_tables.empty()) {
      const auto& [name, location] = *tables.open_tables.begin();
      return fail(TableError::table_already_open(name, location));
    }
    if (!lent_ranges.empty()) {
      const auto& [name, lent] = *lent_ranges.begin();
      return fail(TableError::table_already_open(name, lent.second));
    }
    // Left live, so that dropping it rolls it back.
    if (broken_by) return fail(TableError(*broken_by));
  }
  completed = true;
  finished = true;
  // A failed file growth inside this transaction left the allocator state unknown.
  Status<StorageError> result =
      mem->needs_recovery() ? fail(StorageError::previous_io()) : commit_inner();
  if (!result) mem->set_needs_recovery();
  // The writer slot is free as soon as the commit is written: the next writer works while this
  // one waits for its sync, which the commits that meet there share.
  guard->end_now();
  if (result) {
    if (DeferredSync* deferred = DeferredSync::current()) {
      result = deferred->defer(mem, transaction_id);
    } else {
      result = mem->wait_durable(transaction_id);
      if (result) mem->release_durable_frees();
    }
  }
  if (!result) return fail(TableError(std::move(result).error()));
  return {};
}

Status<StorageError> WriteTransactionState::commit_inner() {
  if (save_allocator_state) two_phase_commit = true;

  std::optional<BtreeRoot> data_root;
  std::vector<PageNumber> allocated;
  std::vector<PageNumber> freed;
  {
    std::lock_guard<std::mutex> lock(tables_mutex);
    auto flushed = [&]() -> Status<StorageError> {
      NB_CHECK(tables.directory.flush_table_root_updates());
      data_root = NB_TRY(tables.directory.finalize_dirty_checksums());
      return {};
    }();
    std::unordered_set<PageNumber, PageNumberHash> recorded;
    {
      std::lock_guard<std::mutex> tracker_lock(tables.allocated_pages->mutex);
      recorded = tables.allocated_pages->state.close();
    }
    NB_CHECK(flushed);
    allocated.assign(recorded.begin(), recorded.end());
    std::lock_guard<std::mutex> freed_lock(tables.freed_pages->mutex);
    freed = std::move(tables.freed_pages->pages);
    tables.freed_pages->pages.clear();
  }

  if (mem->format_version() == FILE_FORMAT_VERSION3) {
    std::lock_guard<std::mutex> lock(system_mutex);
    SystemTable table = NB_TRY(open_system_table(DATA_PAGES_UNREACHABLE, PAGE_LIST_TABLE_TYPES));
    uint64_t pagination = 0;
    auto written = write_page_list_entries(table.tree, transaction_id, freed,
                                           PAGE_LIST_DATA_CAPACITY, pagination);
    release_system_table(table);
    NB_CHECK(written);
  } else {
    std::lock_guard<std::mutex> lock(legacy_freed_pages->mutex);
    legacy_freed_pages->pages.insert(legacy_freed_pages->pages.end(), freed.begin(), freed.end());
  }

  bool settled = page_list_tables_settled();
  NB_INVARIANT(!settled || allocated.empty(), "a version-2 file tracked its allocations");
  if (!settled) {
    std::lock_guard<std::mutex> lock(system_mutex);
    SystemTable table = NB_TRY(open_system_table(DATA_PAGES_ALLOCATED, PAGE_LIST_TABLE_TYPES));
    auto written = [&]() -> Status<StorageError> {
      uint64_t pagination = 0;
      NB_CHECK(write_page_list_entries(table.tree, transaction_id, allocated,
                                       PAGE_LIST_DATA_CAPACITY, pagination));
      // Allocations older than every savepoint can no longer be rolled back to.
      return remove_page_list_entries_below(table.tree, tracker->oldest_savepoint_transaction(),
                                            nullptr);
    }();
    release_system_table(table);
    NB_CHECK(written);
  }

  NB_CHECK(durable_commit(data_root));
  // The commit just written created whatever definitions were missing.
  if (core && mem->format_version() != FILE_FORMAT_VERSION3) {
    core->page_list_tables_defined.store(true, std::memory_order_relaxed);
  }

  {
    std::lock_guard<std::mutex> lock(savepoints_mutex);
    for (const auto& [savepoint, id] : deleted_persistent_savepoints) {
      tracker->deallocate_savepoint(savepoint, id);
    }
    deleted_persistent_savepoints.clear();
  }

  auto empty = [](const SharedFreedPageList& list) {
    std::lock_guard<std::mutex> lock(list->mutex);
    return list->pages.empty();
  };
  NB_INVARIANT(empty(legacy_freed_pages), "legacy freed pages left after commit");
  NB_INVARIANT(empty(system_tables.system_freed_pages), "system freed pages left after commit");
  NB_INVARIANT(empty(tables.freed_pages), "freed pages left after commit");
  NB_INVARIANT(empty(post_commit_frees), "post-commit frees left after commit");
  return {};
}

Status<StorageError> WriteTransactionState::durable_commit(std::optional<BtreeRoot> data_root) {
  // The allocator state saved below must show the pages the earlier commits gave up as free.
  if (save_allocator_state)
    NB_CHECK(mem->wait_durable(NB_TRY(mem->get_last_committed_transaction_id())));
  mem->release_durable_frees();
  std::optional<TransactionId> oldest_reader = tracker->oldest_live_read_transaction();
  // Pages freed by transactions before this bound are unreachable from every live snapshot, and
  // from the last durable commit, which a power cut falls back to until a later one is durable.
  TransactionId free_until = oldest_reader ? oldest_reader->next() : transaction_id;
  free_until = std::min(free_until, mem->durable_transaction_id().next());

  // The freed tree and the system tables are taken one after the other here; while the commit
  // writes below, the system tables are held first.
  {
    std::lock_guard<std::mutex> freed_lock(freed_tree_mutex);
    NB_CHECK(remove_page_list_entries_below(freed_tree, free_until, mem.get()));
  }
  if (!page_list_tables_settled()) {
    std::lock_guard<std::mutex> system_lock(system_mutex);
    for (std::string_view name : {DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE}) {
      SystemTable table = NB_TRY(open_system_table(name, PAGE_LIST_TABLE_TYPES));
      auto removed = remove_page_list_entries_below(table.tree, free_until, mem.get());
      release_system_table(table);
      NB_CHECK(removed);
    }
  }

  std::lock_guard<std::mutex> system_lock(system_mutex);
  NB_CHECK(system_tables.directory.flush_table_root_updates());
  auto deleted = system_tables.directory.delete_table(ALLOCATOR_STATE_TABLE);
  if (!deleted) {
    if (const StorageError* storage = deleted.error().storage()) return fail(*storage);
    return fail(StorageError::corrupted("Unexpected TableError: " + deleted.error().to_string()));
  }
  if (save_allocator_state) {
    NB_CHECK(store_allocator_state());
  } else {
    NB_CHECK(store_system_freed_pages(tracker->any_savepoint_exists()));
  }
  std::optional<BtreeRoot> system_root = NB_TRY(system_tables.directory.finalize_dirty_checksums());
  std::optional<BtreeRoot> freed_root;
  {
    std::lock_guard<std::mutex> freed_lock(freed_tree_mutex);
    freed_root = NB_TRY(freed_tree.finalize_checksums());
  }
  NB_CHECK(mem->commit(data_root, system_root, freed_root, transaction_id, two_phase_commit));

  std::vector<PageNumber> frees;
  {
    std::lock_guard<std::mutex> lock(post_commit_frees->mutex);
    frees = std::move(post_commit_frees->pages);
    post_commit_frees->pages.clear();
  }
  // The last durable commit may still reach them.
  mem->free_when_durable(transaction_id, std::move(frees));
  return {};
}

// ---- Abort, rollback, drop

Status<StorageError> WriteTransactionState::abort() {
  NB_INVARIANT(!finished, "abort on a write transaction that has ended");
  completed = true;
  finished = true;
  Status<StorageError> result;
  if (mem->needs_recovery()) {
    // Nothing can be given back safely; the next open repairs the file.
    std::lock_guard<std::mutex> lock(tables_mutex);
    tables.directory.clear_updates_and_close();
    result = fail(StorageError::previous_io());
  } else {
    result = rollback();
  }
  guard->end_now();
  return result;
}

Status<StorageError> WriteTransactionState::rollback() {
  {
    std::lock_guard<std::mutex> lock(tables_mutex);
    tables.directory.clear_updates_and_close();
  }
  {
    std::lock_guard<std::mutex> lock(savepoints_mutex);
    std::vector<SavepointId> created(created_persistent_savepoints.begin(),
                                     created_persistent_savepoints.end());
    created_persistent_savepoints.clear();
    std::lock_guard<std::mutex> system_lock(system_mutex);
    for (SavepointId id : created) {
      std::optional<std::pair<SavepointId, TransactionId>> deleted =
          NB_TRY(delete_persistent_savepoint(*this, id));
      if (deleted) deleted_persistent_savepoints.push_back(*deleted);
    }
  }
  return mem->rollback_uncommitted();
}

void WriteTransactionState::finish_on_drop() {
  if (completed) return;
  completed = true;
  finished = true;
  if (!mem->needs_recovery()) {
    (void)rollback();
  } else {
    std::lock_guard<std::mutex> lock(tables_mutex);
    tables.directory.clear_updates_and_close();
  }
  guard->end_now();
}

// ---- System tables

Result<SystemTable, StorageError> WriteTransactionState::open_system_table(
    std::string_view name, const TableTypes& types) {
  BtreeEditor tree = NB_TRY(
      system_tables.directory.open_system_table(name, types, system_tables.system_freed_pages,
                                                system_tables.directory.tree().page_tracker()));
  return SystemTable{std::string(name), std::move(tree)};
}

void WriteTransactionState::release_system_table(SystemTable& table) {
  system_tables.directory.stage_update(table.name, table.tree.get_root(), table.tree.len());
}

bool WriteTransactionState::page_list_tables_settled() const {
  return core && mem->format_version() != FILE_FORMAT_VERSION3 &&
         core->page_list_tables_defined.load(std::memory_order_relaxed);
}

// ---- Deferred syncs

namespace {
thread_local DeferredSync* t_deferred_sync = nullptr;
}  // namespace

DeferredSync::DeferredSync() {
  NB_INVARIANT(t_deferred_sync == nullptr, "deferred syncs nested on one thread");
  t_deferred_sync = this;
}

DeferredSync::~DeferredSync() { (void)wait(); }

DeferredSync* DeferredSync::current() { return t_deferred_sync; }

Status<StorageError> DeferredSync::defer(std::shared_ptr<PageManager> mem, TransactionId id) {
  // A commit to another database: the one recorded so far is waited for first.
  if (mem_ && mem_ != mem) NB_CHECK(mem_->wait_durable(latest_));
  mem_ = std::move(mem);
  latest_ = id;
  return {};
}

Status<StorageError> DeferredSync::wait() {
  if (t_deferred_sync == this) t_deferred_sync = nullptr;
  std::shared_ptr<PageManager> mem = std::move(mem_);
  mem_.reset();
  if (!mem) return {};
  NB_CHECK(mem->wait_durable(latest_));
  mem->release_durable_frees();
  return {};
}

// ---- The public handle

WriteTransaction::WriteTransaction(std::shared_ptr<WriteTransactionState> state)
    : state_(std::move(state)) {}
WriteTransaction::WriteTransaction(WriteTransaction&&) noexcept = default;
WriteTransaction& WriteTransaction::operator=(WriteTransaction&&) noexcept = default;

WriteTransaction::~WriteTransaction() {
  if (state_) state_->finish_on_drop();
}

Result<Table, TableError> WriteTransaction::open_table(std::string_view name,
                                                       std::source_location location) {
  return state_->open_table(state_, name, SourceLocation::from(location));
}

Result<bool, TableError> WriteTransaction::delete_table(std::string_view name) {
  return state_->delete_table(name);
}

Status<TableError> WriteTransaction::commit() { return state_->commit(); }

Status<StorageError> WriteTransaction::abort() { return state_->abort(); }

TransactionId WriteTransaction::id() const { return state_->transaction_id; }

}  // namespace nimbat::tarn
