/*
 * Turns the page queues and allocator state of a write transaction into entries of the system
 * trees at commit, and reads that bookkeeping back when a file is opened. The difficulty is that
 * editing these trees itself allocates and frees pages, which changes the very data being stored.
 * The commit code therefore drains its queues in loops, reserves space first and writes the final
 * bytes in place at the end. The functions run at open register stored savepoints with the tracker
 * and refuse page lists that do not fit the file's format version.
 */
#include "kvstore/system_tables.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "kvstore/transactions.h"

namespace nimbat::tarn {

namespace {

// The view borrows the characters of `name` and must not outlive them; the callers here pass
// table-name constants.
ByteView name_bytes(std::string_view name) {
  return ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

// Moves every page of `from` onto `to`.
void move_pages(FreedPageList& from, FreedPageList& to) {
  // The pages pass through a local vector so that the two list mutexes are not held together, and
  // no lock order between lists is needed.
  std::vector<PageNumber> pages;
  {
    std::lock_guard<std::mutex> lock(from.mutex);
    pages = std::move(from.pages);
    from.pages.clear();
  }
  std::lock_guard<std::mutex> lock(to.mutex);
  to.pages.insert(to.pages.end(), pages.begin(), pages.end());
}

// Takes the last min(capacity, size) pages of the list, in list order. The list's mutex is not
// held afterwards, so the caller may edit a tree that queues pages on the same list.
std::vector<PageNumber> take_last(FreedPageList& list, size_t capacity) {
  std::lock_guard<std::mutex> lock(list.mutex);
  size_t take = std::min(capacity, list.pages.size());
  std::vector<PageNumber> out(list.pages.end() - static_cast<std::ptrdiff_t>(take),
                              list.pages.end());
  list.pages.resize(list.pages.size() - take);
  return out;
}

// The answer holds only until the lock is dropped. The drain loops ask again after each insert,
// which picks up pages that insert has queued.
bool is_empty(FreedPageList& list) {
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.pages.empty();
}

// Frees the pages named by one stored list. Each page is checked just before it is freed, so when
// a bad page ends the call, the pages listed ahead of it have already been freed.
Status<StorageError> free_listed_pages(PageManager& mem, ByteView value) {
  std::vector<PageNumber> pages = NB_TRY(decode_page_list(value));
  PageTracker ignore(PageTrackerState::Mode::Ignore);
  std::lock_guard<std::mutex> lock(ignore.mutex);
  for (PageNumber page : pages) {
    if (!mem.is_allocated(page)) {
      return fail(StorageError::corrupted("Freed-page list names page " + page.to_string() +
                                          ", which is not allocated"));
    }
    mem.free(page, ignore.state);
  }
  return {};
}

}  // namespace

Status<StorageError> write_page_list_entries(BtreeEditor& tree, TransactionId transaction,
                                             std::vector<PageNumber>& pages, size_t capacity,
                                             uint64_t& pagination) {
  // Each pass takes up to `capacity` pages off the tail and moves to the next key. For example,
  // 250 pages at capacity 100, starting at pagination 0, give entry 0 pages 150 to 249, entry 1
  // pages 50 to 149 and entry 2 pages 0 to 49. The caller must carry `pagination` from call to
  // call within a transaction, or a later call would reuse a key.
  while (!pages.empty()) {
    auto key = TransactionIdWithPagination{transaction.value, pagination}.to_bytes();
    EntryGuardMut slot =
        NB_TRY(tree.insert_reserve(key, static_cast<uint32_t>(page_list_bytes(capacity))));
    fill_page_list(slot.value_mut(), capacity, pages);
    ++pagination;
  }
  return {};
}

Status<StorageError> remove_page_list_entries_below(BtreeEditor& tree, TransactionId bound,
                                                    PageManager* free_listed) {
  // Pagination 0 is the lowest value, so the excluded end keeps all entries of `bound` itself:
  // with bound 7, (6, 5) is removed and (7, 0) stays.
  auto end = TransactionIdWithPagination{bound.value, 0}.to_bytes();
  std::vector<std::vector<uint8_t>> keys;
  {
    BtreeRange range = NB_TRY(tree.range(RangeBound::unbounded(), RangeBound::excluded(end)));
    while (true) {
      std::optional<RangeItem> item = NB_TRY(range.next());
      if (!item) break;
      if (free_listed) NB_CHECK(free_listed_pages(*free_listed, item->value()));
      // The key is copied because it is needed after the item and the range are gone. Listed pages
      // are freed during this walk, before the first entry is removed.
      keys.emplace_back(item->key().begin(), item->key().end());
    }
  }  // the range is gone before the tree changes
  for (const auto& key : keys) {
    std::optional<EntryGuard> removed = NB_TRY(tree.remove(key));
    if (removed) removed->release();
  }
  return {};
}

Result<std::vector<PageNumber>, StorageError> pages_listed_in(const BtreeReader& tree) {
  std::vector<PageNumber> pages;
  BtreeRange range = NB_TRY(tree.range(RangeBound::unbounded(), RangeBound::unbounded()));
  while (true) {
    std::optional<RangeItem> item = NB_TRY(range.next());
    if (!item) return pages;
    std::vector<PageNumber> listed = NB_TRY(decode_page_list(item->value()));
    pages.insert(pages.end(), listed.begin(), listed.end());
  }
}

Result<std::vector<PageNumber>, StorageError> pages_listed_in_table(
    const std::shared_ptr<PageManager>& mem, BtreeRoot system_root, std::string_view name) {
  BtreeReader directory = NB_TRY(BtreeReader::create(
      system_root, false, TransactionGuard::new_internal(), mem, DIRECTORY_TREE));
  auto record = TableDirectory::open_typed(directory, name, PAGE_LIST_TABLE_TYPES);
  // A storage error is passed on unchanged; other failures to open the table, which carry no
  // storage error, are reported as corruption.
  if (!record) {
    if (const StorageError* storage = record.error().storage()) return fail(*storage);
    return fail(StorageError::corrupted("Unable to open " + std::string(name)));
  }
  if (!*record) return std::vector<PageNumber>();
  BtreeReader table =
      NB_TRY(BtreeReader::create((*record)->root, false, TransactionGuard::new_internal(), mem,
                                 PAGE_LIST_TABLE_TYPES.tree_types()));
  return pages_listed_in(table);
}

// ---- Commit: system pages and the freed tree

Status<StorageError> WriteTransactionState::store_system_freed_pages(bool keep) {
  // Chooses where the replaced system pages go. Version 3 with `keep` records them in a table,
  // version 3 without it leaves them on post_commit_frees, and version 2 sends them through the
  // freed tree. The call may be repeated within one commit, because the pagination counters live
  // outside it and carry on from the last entry written.
  FreedPageList& system_freed = *system_tables.system_freed_pages;
  if (mem->format_version() == FILE_FORMAT_VERSION3 && keep) {
    NB_INVARIANT(system_tables.directory.pending_updates().empty(),
                 "system pages recorded while system table roots are pending");
    // Writing the definition makes the directory's path to it uncommitted, so that the final
    // root can be written back in place below without allocating or freeing a page.
    auto existing =
        system_tables.directory.open_typed(SYSTEM_PAGES_UNREACHABLE, PAGE_LIST_TABLE_TYPES);
    if (!existing) {
      if (const StorageError* storage = existing.error().storage()) return fail(*storage);
      return fail(StorageError::corrupted("Internal error. System table is corrupted: " +
                                          existing.error().to_string()));
    }
    // An existing record is reused so that its root, and with it the entries of earlier
    // transactions, stays reachable; a new record is made only when none is stored.
    TableDefinitionRecord record =
        existing->value_or(TableDefinitionRecord::for_types(PAGE_LIST_TABLE_TYPES));
    NB_CHECK(system_tables.directory.create_definition(SYSTEM_PAGES_UNREACHABLE, record));
    SystemTable table = NB_TRY(open_system_table(SYSTEM_PAGES_UNREACHABLE, PAGE_LIST_TABLE_TYPES));
    // Each edit of the table may replace more system pages, queued on the same list.
    while (!is_empty(system_freed)) {
      // The chunk is detached from the queue before the insert, so pages the insert queues wait
      // for a later entry. With 450 pages and none added meanwhile, the entries hold 200, 200 and
      // 50.
      std::vector<PageNumber> chunk = take_last(system_freed, PAGE_LIST_SYSTEM_CAPACITY);
      NB_CHECK(write_page_list_entries(table.tree, transaction_id, chunk, PAGE_LIST_SYSTEM_CAPACITY,
                                       next_system_pagination));
    }
    // The root and length are final only once the loop has ended, so the record stored above is
    // now overwritten with them.
    record.root = NB_TRY(table.tree.finalize_checksums());
    record.table_length = table.tree.len();
    NB_CHECK(system_tables.directory.tree().replace_in_place(name_bytes(SYSTEM_PAGES_UNREACHABLE),
                                                             record.encode()));
  } else if (mem->format_version() == FILE_FORMAT_VERSION3) {
    move_pages(system_freed, *post_commit_frees);
  } else {
    move_pages(system_freed, *legacy_freed_pages);
  }

  // Held for the whole drain, while the list mutexes are taken briefly inside it.
  std::lock_guard<std::mutex> lock(freed_tree_mutex);
  // With `keep`, pages waiting on post_commit_frees are recorded in the freed tree instead of
  // staying on that list.
  if (keep) move_pages(*post_commit_frees, *legacy_freed_pages);
  while (!is_empty(*legacy_freed_pages)) {
    std::vector<PageNumber> chunk = take_last(*legacy_freed_pages, PAGE_LIST_FREED_CAPACITY);
    NB_CHECK(write_page_list_entries(freed_tree, transaction_id, chunk, PAGE_LIST_FREED_CAPACITY,
                                     next_freed_pagination));
    // While system pages are kept, the freed tree's own replaced pages are kept too.
    if (keep) move_pages(*post_commit_frees, *legacy_freed_pages);
  }
  return {};
}

// ---- Commit: the allocator state

namespace {

// Inserts one zero-filled entry per region, the tracker entry and the transaction-id entry;
// returns the number of regions reserved.
Result<uint32_t, StorageError> reserve_allocator_entries(PageManager& mem, BtreeEditor& table,
                                                         TransactionId id) {
  uint32_t regions = mem.num_regions();
  for (uint32_t region = 0; region < regions; ++region) {
    // The zeros have the length of the region's present serialised state, so the tree takes its
    // space now. The real bytes can then be written without an allocation that would make them out
    // of date.
    std::vector<uint8_t> zeros(mem.serialize_region_allocator(region).size(), 0);
    NB_TRY(table.insert(AllocatorStateKey::for_region(region).to_bytes(), zeros));
  }
  std::vector<uint8_t> zeros(mem.serialize_region_tracker().size(), 0);
  NB_TRY(table.insert(AllocatorStateKey::region_tracker().to_bytes(), zeros));
  uint8_t id_bytes[8];
  store_u64_le(id_bytes, id.value);
  // The id is already known and does not change, so it is written for real here and the later fill
  // leaves it alone.
  NB_TRY(table.insert(AllocatorStateKey::transaction_id().to_bytes(), id_bytes));
  return regions;
}

Status<StorageError> fill_allocator_entries(PageManager& mem, BtreeEditor& table,
                                            uint32_t regions) {
  // Each state is serialised again here rather than reused from the reservation, because
  // allocations made since then have changed it.
  for (uint32_t region = 0; region < regions; ++region) {
    NB_CHECK(table.replace_in_place(AllocatorStateKey::for_region(region).to_bytes(),
                                    mem.serialize_region_allocator(region)));
  }
  return table.replace_in_place(AllocatorStateKey::region_tracker().to_bytes(),
                                mem.serialize_region_tracker());
}

}  // namespace

Status<StorageError> WriteTransactionState::store_allocator_state() {
  NB_INVARIANT(system_tables.directory.pending_updates().empty(),
               "allocator state saved while system table roots are pending");
  SystemTable table = NB_TRY(open_system_table(ALLOCATOR_STATE_TABLE, ALLOCATOR_STATE_TABLE_TYPES));
  // Repeats until the reserved entries match the allocator. If 2 regions were reserved and storing
  // the freed pages grew the file to 3, the entries for both regions, the tracker and the id are
  // removed, and the next pass reserves for 3.
  while (true) {
    uint32_t reserved = NB_TRY(reserve_allocator_entries(*mem, table.tree, transaction_id));
    // This must come after the reservation, whose inserts may queue replaced system pages, and
    // before the fill, because its own inserts may allocate.
    NB_CHECK(store_system_freed_pages(true));
    // The entries were sized before the last allocations; they fit only while the number of
    // regions is unchanged.
    if (mem->num_regions() == reserved) {
      bool legacy = mem->format_version() != FILE_FORMAT_VERSION3;
      PageNumber tracker_page = mem->header_snapshot().region_tracker_page;
      PageTracker ignore(PageTrackerState::Mode::Ignore);
      // A version-2 file keeps its region tracker in a page of its own, which the saved state
      // must show free: the close frees and takes it again when it writes the region headers.
      if (legacy) {
        std::lock_guard<std::mutex> lock(ignore.mutex);
        mem->free(tracker_page, ignore.state);
      }
      // The status is held back so that the tracker page is marked allocated again even when the
      // fill fails; only then is the error returned.
      Status<StorageError> filled = fill_allocator_entries(*mem, table.tree, reserved);
      if (legacy) NB_CHECK(mem->mark_allocated(tracker_page));
      NB_CHECK(filled);
      break;
    }
    std::vector<std::array<uint8_t, AllocatorStateKey::SERIALIZED_SIZE>> keys;
    keys.push_back(AllocatorStateKey::transaction_id().to_bytes());
    keys.push_back(AllocatorStateKey::region_tracker().to_bytes());
    // The decrement happens in the condition, so an unsigned counter can run down to 0: `reserved`
    // of 3 visits 2, 1 and 0, and 0 visits nothing. The keys are thus removed from the highest to
    // the lowest.
    for (uint32_t region = reserved; region-- > 0;) {
      keys.push_back(AllocatorStateKey::for_region(region).to_bytes());
    }
    for (const auto& key : keys) {
      std::optional<EntryGuard> removed = NB_TRY(table.tree.remove(key));
      if (removed) removed->release();
    }
  }
  TableDefinitionRecord record = TableDefinitionRecord::for_types(ALLOCATOR_STATE_TABLE_TYPES);
  // Checksums are computed after the fill, since the fill changes bytes in the pages they cover.
  record.root = NB_TRY(table.tree.finalize_checksums());
  record.table_length = table.tree.len();
  return system_tables.directory.tree().replace_in_place(name_bytes(ALLOCATOR_STATE_TABLE),
                                                         record.encode());
}

// ---- Savepoints and the open-time checks

Status<StorageError> load_persistent_savepoints(WriteTransactionState& txn) {
  std::optional<SavepointId> next;
  std::vector<SavepointId> ids;
  {
    std::lock_guard<std::mutex> lock(txn.system_mutex);
    SystemTable counter =
        NB_TRY(txn.open_system_table(NEXT_SAVEPOINT_ID_TABLE, NEXT_SAVEPOINT_ID_TYPES));
    // The table has a zero-length key, so the empty view addresses its single possible entry.
    // Without one, `next` stays unset and the tracker's counter is left as it is.
    std::optional<EntryGuard> stored = NB_TRY(counter.tree.get(ByteView()));
    if (stored) next = NB_TRY(decode_savepoint_id(stored->value()));
    txn.release_system_table(counter);
  }
  if (next) txn.tracker->restore_savepoint_counter(*next);

  std::lock_guard<std::mutex> lock(txn.system_mutex);
  SystemTable table =
      NB_TRY(txn.open_system_table(PERSISTENT_SAVEPOINTS_TABLE, PERSISTENT_SAVEPOINTS_TYPES));
  // Pairs are collected first and registered after the whole table has been read, so a damaged
  // record ends the call before any savepoint is registered.
  std::vector<std::pair<SavepointId, TransactionId>> found;
  {
    BtreeRange range = NB_TRY(table.tree.range(RangeBound::unbounded(), RangeBound::unbounded()));
    while (true) {
      std::optional<RangeItem> item = NB_TRY(range.next());
      if (!item) break;
      SavepointId id = NB_TRY(decode_savepoint_id(item->key()));
      Savepoint savepoint = NB_TRY(Savepoint::decode(item->value(), txn.tracker));
      // The id is stored both in the key and in the record. They must agree, or the snapshot would
      // be registered under an id that its record contradicts.
      if (savepoint.id() != id) {
        return fail(StorageError::corrupted("Savepoint " + std::to_string(id) +
                                            " is stored as savepoint " +
                                            std::to_string(savepoint.id())));
      }
      found.emplace_back(id, savepoint.transaction_id());
    }
  }
  txn.release_system_table(table);
  for (const auto& [id, transaction] : found) {
    txn.tracker->register_persistent_savepoint(id, transaction);
  }
  return {};
}

Result<std::optional<std::pair<SavepointId, TransactionId>>, StorageError>
delete_persistent_savepoint(WriteTransactionState& txn, SavepointId id) {
  SystemTable table =
      NB_TRY(txn.open_system_table(PERSISTENT_SAVEPOINTS_TABLE, PERSISTENT_SAVEPOINTS_TYPES));
  uint8_t key[8];
  store_u64_le(key, id);
  // The result is kept instead of returning at once on error, so that the table is released on
  // this path too.
  auto removed = table.tree.remove(key);
  std::optional<std::pair<SavepointId, TransactionId>> result;
  std::optional<StorageError> damaged;
  if (removed && *removed) {
    // A record that does not decode is damage to report, not a savepoint that was never stored.
    auto savepoint = Savepoint::decode((*removed)->value(), txn.tracker);
    (*removed)->release();
    if (savepoint) {
      result.emplace(id, savepoint->transaction_id());
    } else {
      damaged = std::move(savepoint).error();
    }
  }
  txn.release_system_table(table);
  // A failed removal is reported first, then a damaged record, whose entry has by then left the
  // tree. An empty result means that no entry had this id.
  if (!removed) return fail(std::move(removed).error());
  if (damaged) return fail(std::move(*damaged));
  return result;
}

Status<StorageError> check_page_list_tables(WriteTransactionState& txn) {
  if (txn.mem->format_version() == FILE_FORMAT_VERSION3) {
    std::lock_guard<std::mutex> lock(txn.freed_tree_mutex);
    if (txn.freed_tree.len() != 0) {
      return fail(StorageError::corrupted("A version-3 file has entries in its freed tree"));
    }
    return {};
  }
  std::lock_guard<std::mutex> lock(txn.system_mutex);
  bool all_defined = true;
  for (std::string_view name :
       {DATA_PAGES_ALLOCATED, DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE}) {
    // A missing definition is allowed and yields an empty optional; it only keeps the flag below
    // from being set. This lookup records whether the table was defined before it is opened.
    auto stored = txn.system_tables.directory.open_typed(name, PAGE_LIST_TABLE_TYPES);
    if (!stored) {
      if (const StorageError* storage = stored.error().storage()) return fail(*storage);
      return fail(StorageError::corrupted("Internal error. System table is corrupted: " +
                                          stored.error().to_string()));
    }
    if (!*stored) all_defined = false;
    SystemTable table = NB_TRY(txn.open_system_table(name, PAGE_LIST_TABLE_TYPES));
    // The length is read before the table is released, and the release comes before the check, so
    // the error return leaves no table open.
    bool empty = table.tree.len() == 0;
    txn.release_system_table(table);
    if (!empty) {
      return fail(StorageError::corrupted("A version-2 file has entries in " + std::string(name)));
    }
  }
  // A file whose first commit is still to come gets the definitions from that commit.
  if (all_defined && txn.core) {
    // Relaxed order makes the flag itself atomic but publishes no other data, so a reader may rely
    // on the flag's value alone.
    txn.core->page_list_tables_defined.store(true, std::memory_order_relaxed);
  }
  return {};
}

}  // namespace nimbat::tarn
