#include "kvstore/db.h"

#include "kvstore/repair.h"
#include "kvstore/system_tables.h"
#include "kvstore/transactions.h"

namespace nimbat::tarn {

namespace {

// Whether the tag-2 entry of the table names the last committed transaction. A missing or
// malformed entry makes the state invalid, which leads to a repair.
Result<bool, StorageError> is_valid_allocator_state(PageManager& mem, const BtreeReader& table) {
  std::optional<EntryGuard> stored =
      NB_TRY(table.get(AllocatorStateKey::transaction_id().to_bytes()));
  if (!stored || stored->value().size() != 8) return false;
  TransactionId saved(load_u64_le(stored->value().data()));
  TransactionId last = NB_TRY(mem.get_last_committed_transaction_id());
  return saved == last;
}

// The allocators saved in the table: one entry per region from region 0, then the tracker.
Result<Allocators, StorageError> read_saved_allocators(const BtreeReader& table) {
  std::vector<BuddyAllocator> regions;
  std::optional<RegionTracker> tracker;
  BtreeRange range = NB_TRY(table.range(RangeBound::unbounded(), RangeBound::unbounded()));
  while (true) {
    std::optional<RangeItem> item = NB_TRY(range.next());
    if (!item) break;
    AllocatorStateKey key = NB_TRY(AllocatorStateKey::from_bytes(item->key()));
    if (key.tag == AllocatorStateKey::REGION) {
      if (key.region != regions.size()) {
        return fail(StorageError::corrupted("Saved allocator state skips region " +
                                            std::to_string(regions.size())));
      }
      regions.push_back(NB_TRY(BuddyAllocator::from_bytes(item->value())));
    } else if (key.tag == AllocatorStateKey::REGION_TRACKER) {
      tracker = NB_TRY(RegionTracker::from_bytes(item->value()));
    }
  }
  if (!tracker) return fail(StorageError::corrupted("Saved allocator state has no region tracker"));
  return Allocators(std::move(*tracker), std::move(regions));
}

// Restores the allocator state after an unclean shutdown: from the table when it belongs to the
// last commit, else by repair followed by a new commit of the repaired roots.
Status<OpenError> recover_allocator_state(const std::shared_ptr<PageManager>& mem,
                                          OpenReport& report) {
  std::optional<BtreeReader> table = NB_TRY(valid_allocator_state_table(mem));
  if (!table) {
    CommitRoots roots = NB_TRY(repair_database(mem));
    TransactionId last = NB_TRY(mem->get_last_committed_transaction_id());
    NB_CHECK(mem->commit(roots.data_root, roots.system_root, roots.freed_root, last.next(), true));
    report.repaired = true;
    return {};
  }
  Allocators allocators = NB_TRY(read_saved_allocators(*table));
  NB_CHECK(mem->restore_allocators(std::move(allocators)));
  if (mem->format_version() != FILE_FORMAT_VERSION3) NB_CHECK(mem->ensure_region_tracker_page());
  mem->set_recovery_required_in_memory(false);
  mem->clear_needs_recovery();
  report.restored_from_allocator_state = true;
  return {};
}

// A cleanly closed version-2 file keeps its allocator state twice: in the region headers, which
// carry no checksum, and in the allocator-state table its close saved, whose pages are checked
// like every tree's. The table is taken whenever it belongs to the last commit, so that damage to
// a region header can never hand out a page in use.
Status<StorageError> take_saved_allocator_state(const std::shared_ptr<PageManager>& mem) {
  std::optional<BtreeReader> table = NB_TRY(valid_allocator_state_table(mem));
  if (!table) return {};
  Allocators allocators = NB_TRY(read_saved_allocators(*table));
  NB_CHECK(mem->restore_allocators(std::move(allocators)));
  return mem->ensure_region_tracker_page();
}

// The open's internal write transaction: registers the stored savepoints and checks the
// freed-page bookkeeping; nothing of it is committed.
Status<StorageError> load_savepoints_and_check(const std::shared_ptr<DatabaseCore>& core) {
  auto txn = NB_TRY(WriteTransactionState::begin(core, core->mem, core->tracker));
  NB_CHECK(load_persistent_savepoints(*txn));
  NB_CHECK(check_page_list_tables(*txn));
  return txn->abort();
}

}  // namespace

Result<std::optional<BtreeReader>, StorageError> valid_allocator_state_table(
    const std::shared_ptr<PageManager>& mem) {
  if (!mem->two_phase_commit_flag()) return std::nullopt;
  BtreeReader system = NB_TRY(BtreeReader::create(
      mem->get_system_root(), false, TransactionGuard::new_internal(), mem, DIRECTORY_TREE));
  auto record =
      TableDirectory::open_typed(system, ALLOCATOR_STATE_TABLE, ALLOCATOR_STATE_TABLE_TYPES);
  if (!record) {
    if (const StorageError* storage = record.error().storage()) return fail(*storage);
    return fail(StorageError::corrupted("Unexpected TableError: " + record.error().to_string()));
  }
  if (!*record) return std::nullopt;
  BtreeReader table =
      NB_TRY(BtreeReader::create((*record)->root, false, TransactionGuard::new_internal(), mem,
                                 ALLOCATOR_STATE_TABLE_TYPES.tree_types()));
  if (!NB_TRY(is_valid_allocator_state(*mem, table))) return std::nullopt;
  return std::optional<BtreeReader>(std::move(table));
}

Result<std::shared_ptr<Database>, OpenError> open_database_with_backend(
    std::unique_ptr<StorageBackend> backend, const PageManagerOptions& options,
    OpenReport* report) {
  OpenReport found;
  PageStoreOpenInfo info;
  std::shared_ptr<PageManager> mem = NB_TRY(PageManager::open(std::move(backend), options, &info));
  found.created = info.created;
  if (mem->recovery_required() || mem->needs_recovery() ||
      mem->format_version() == FILE_FORMAT_VERSION3) {
    NB_CHECK(recover_allocator_state(mem, found));
  } else {
    NB_CHECK(take_saved_allocator_state(mem));
  }
  NB_CHECK(mem->begin_writable());
  TransactionId last = NB_TRY(mem->get_last_committed_transaction_id());
  auto core = std::make_shared<DatabaseCore>(mem, std::make_shared<TransactionTracker>(last));
  mem.reset();
  // From here a failure releases the core, which runs the close.
  NB_CHECK(load_savepoints_and_check(core));
  if (report) *report = found;
  return std::make_shared<Database>(std::move(core));
}

Result<std::shared_ptr<Database>, OpenError> open_database(const std::string& path) {
  return open_database_with_backend(std::make_unique<FileBackend>(path));
}

// ---- Close

DatabaseCore::~DatabaseCore() {
  if (opened_by != current_process_id()) {
    // A forked child's copy: marking it for recovery makes the page manager's close skip its
    // header and allocator writes, and the file backend neither writes nor unlocks from here.
    mem->set_needs_recovery();
    return;
  }
  auto saved = valid_allocator_state_table(mem);
  if (saved && !*saved && !mem->needs_recovery() && !mem->io_failed()) {
    auto txn = WriteTransactionState::begin(nullptr, mem, tracker);
    if (txn) {
      (*txn)->save_allocator_state = true;
      (*txn)->completed = true;
      (*txn)->finished = true;
      // A failed final commit leaves the file marked for recovery; the next open repairs it.
      if (!(*txn)->commit_inner()) mem->set_needs_recovery();
    }
  }
  // The page manager's own close runs when its last reference (this one) goes.
}

// ---- Database

Database::Database(std::shared_ptr<DatabaseCore> core) : core_(std::move(core)) {}
Database::~Database() = default;

bool opened_in_this_process(const Database& db) {
  return db.core()->opened_by == current_process_id();
}

namespace {

StorageError opened_in_another_process() {
  return StorageError::io(IoError::invalid_input(OPENED_IN_ANOTHER_PROCESS_TEXT));
}

}  // namespace

Result<ReadTransaction, StorageError> Database::begin_read() {
  if (!opened_in_this_process(*this)) return fail(opened_in_another_process());
  const std::shared_ptr<PageManager>& mem = core_->mem;
  std::optional<BtreeRoot> data_root;
  // The snapshot's id and root are read together, while the tracker registers the reader.
  TransactionId id =
      NB_TRY(core_->tracker->register_read_of([&]() -> Result<TransactionId, StorageError> {
        DatabaseHeader header = mem->header_snapshot();
        data_root = header.primary().data_root;
        return header.primary().transaction_id;
      }));
  TransactionGuardRef guard = TransactionGuard::new_read(id, core_->tracker);
  BtreeReader directory =
      NB_TRY(BtreeReader::create(data_root, true, std::move(guard), mem, DIRECTORY_TREE));
  return ReadTransaction(std::make_unique<ReadTransactionState>(
      ReadTransactionState{core_, std::move(directory), data_root}));
}

Result<WriteTransaction, StorageError> Database::begin_write() {
  if (!opened_in_this_process(*this)) return fail(opened_in_another_process());
  auto state = NB_TRY(WriteTransactionState::begin(core_, core_->mem, core_->tracker));
  return WriteTransaction(std::move(state));
}

// ---- TableDefinitionCache

namespace {

bool cacheable(const std::optional<BtreeRoot>& root) {
  return root && root->checksum != DEFERRED_CHECKSUM;
}

}  // namespace

std::optional<TableDefinitionRecord> TableDefinitionCache::find(
    const std::optional<BtreeRoot>& root, std::string_view name) const {
  if (!cacheable(root)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  if (root != root_) return std::nullopt;
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

void TableDefinitionCache::remember(const std::optional<BtreeRoot>& root, std::string_view name,
                                    const TableDefinitionRecord& record) {
  if (!cacheable(root)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (root != root_) {
    by_name_.clear();
    root_ = root;
  }
  if (by_name_.size() >= MAX_ENTRIES) by_name_.clear();
  by_name_.insert_or_assign(std::string(name), record);
}

// ---- ReadTransaction

ReadTransaction::ReadTransaction(std::unique_ptr<ReadTransactionState> state)
    : state_(std::move(state)) {}
ReadTransaction::ReadTransaction(ReadTransaction&&) noexcept = default;
ReadTransaction& ReadTransaction::operator=(ReadTransaction&&) noexcept = default;
ReadTransaction::~ReadTransaction() = default;

Result<ReadOnlyTable, TableError> ReadTransaction::open_table(std::string_view name) const {
  std::optional<TableDefinitionRecord> record =
      state_->core->definitions.find(state_->data_root, name);
  if (!record) {
    record = NB_TRY(TableDirectory::open_bytes_table(state_->directory, name));
    if (!record) return fail(TableError::table_does_not_exist(std::string(name)));
    state_->core->definitions.remember(state_->data_root, name, *record);
  }
  BtreeReader tree = NB_TRY(BtreeReader::create(
      record->root, true, state_->directory.transaction_guard(), state_->core->mem, BYTES_TREE));
  return ReadOnlyTable(std::make_unique<ReadOnlyTableState>(
      ReadOnlyTableState{state_->core, std::string(name), std::move(tree)}));
}

Result<std::vector<std::string>, StorageError> ReadTransaction::list_tables() const {
  return TableDirectory::list_tables(state_->directory, TableKind::Normal);
}

}  // namespace nimbat::tarn
