// Commit, rollback, the recovery flags and the close of the page manager.
//
// Commits alternate the slots: each header write puts the latest written commit in the slot that
// does not hold the last durable commit and makes it primary, so the file's primary slot is the
// latest commit whose pages a sync covers, and the other slot a durable commit. The header's
// recovery_required flag is set durably while a writer has the file open and cleared on a clean
// close; the in-memory needs_recovery flag marks an allocator state that may differ from what the
// file holds (a failed commit, growth or sync), after which nothing more is written. It may be set
// by a committer's failed sync while the writer is anywhere in its transaction: commit and
// rollback check it under the state lock and refuse, they never take it for a broken invariant.
#include <cstring>

#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn {

Status<StorageError> PageManager::write_header(const DatabaseHeader& header) {
  WritablePage page = NB_TRY(storage_->write(0, DB_HEADER_SIZE, true));
  auto bytes = header.encode(true);
  std::memcpy(page.memory_mut().data(), bytes.data(), bytes.size());
  return {};
}

std::optional<DatabaseLayout> PageManager::shrink_layout(const PageStoreState& state) const {
  const DatabaseHeader& h = state.header;
  DatabaseLayout layout = h.layout();
  const BuddyAllocator& last = state.allocators.region_allocators.back();
  uint32_t free_pages = last.trailing_free_pages();
  uint32_t pages = last.len();
  if (free_pages < pages / 2) return std::nullopt;
  uint32_t remove = layout.num_regions() >= 2 && free_pages == pages ? free_pages : free_pages / 2;
  if (remove == 0) return std::nullopt;
  std::optional<DatabaseLayout> shrunk;
  if (const auto& trailing = layout.trailing_region()) {
    NB_INVARIANT(remove <= trailing->num_pages,
                 "shrinking more pages than the trailing region has");
    std::optional<RegionLayout> t;
    if (trailing->num_pages - remove > 0) {
      t = RegionLayout{trailing->num_pages - remove, trailing->header_pages, trailing->page_size};
    }
    shrunk.emplace(layout.full_region_layout(), layout.full_region_count(), t);
  } else {
    const RegionLayout& full = layout.full_region_layout();
    std::optional<RegionLayout> t;
    if (full.num_pages - remove > 0) {
      t = RegionLayout{full.num_pages - remove, full.header_pages, full.page_size};
    }
    shrunk.emplace(full, layout.full_region_count() - 1, t);
  }
  NB_INVARIANT(shrunk->num_regions() != 0, "region index beyond the layout");
  NB_INVARIANT(shrunk->len() <= layout.len(), "shrinking would lengthen the file");
  return shrunk;
}

Status<StorageError> PageManager::commit(std::optional<BtreeRoot> data_root,
                                         std::optional<BtreeRoot> system_root,
                                         std::optional<BtreeRoot> freed_root,
                                         TransactionId transaction_id, bool two_phase) {
  if (needs_recovery()) return fail(StorageError::previous_io());
  CommitSlot slot{data_root, system_root, freed_root, transaction_id, format_version_};
  bool shrinks;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    shrinks = shrink_layout(state_).has_value();
  }
  if (two_phase || shrinks) return commit_alone(slot, two_phase);

  // The pages go to the file now; the header that names them waits for the group sync.
  auto written = storage_->flush_write_buffer();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    end_transaction_allocation_locked();
  }
  if (!written) {
    // The file takes no more writes: the commits written before this one never get their sync.
    if (take_sync_role()) {
      withdraw_unsynced(written.error());
      give_sync_role();
    }
    set_needs_recovery();
    return written;
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  // A sync that failed since this writer began withdrew the commit it builds on.
  if (needs_recovery()) return fail(StorageError::previous_io());
  {
    std::lock_guard<std::mutex> uncommitted_lock(uncommitted_mutex_);
    uncommitted_pages_.clear();
  }
  const uint8_t latest = durable_slot_ ^ 1;
  state_.header.slots[latest] = slot;
  state_.header.primary_slot = latest;
  state_.header.two_phase_commit = false;
  return {};
}

bool PageManager::take_sync_role() {
  std::unique_lock<std::mutex> lock(sync_mutex_);
  synced_.wait(lock, [&] { return !syncing_; });
  if (sync_failure_) return false;
  syncing_ = true;
  return true;
}

void PageManager::give_sync_role() {
  {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    syncing_ = false;
  }
  synced_.notify_all();
}

void PageManager::mark_durable_locked(uint8_t slot, const CommitSlot& commit) {
  // A commit written while this one synced took the same slot in memory, since it was then the
  // one not holding the durable commit: the two change places.
  if (state_.header.primary().transaction_id != commit.transaction_id) {
    CommitSlot latest = state_.header.slots[slot];
    state_.header.slots[slot] = commit;
    state_.header.slots[slot ^ 1] = latest;
    state_.header.primary_slot = slot ^ 1;
  }
  durable_slot_ = slot;
  durable_id_.store(commit.transaction_id.raw_id(), std::memory_order_release);
}

Status<StorageError> PageManager::sync_latest() {
  DatabaseHeader header;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    header = state_.header;
  }
  const CommitSlot& latest = header.primary();
  if (latest.transaction_id <= durable_transaction_id()) return {};
  // Written past the write buffer: the writer may be filling it with its next commit's pages.
  auto bytes = header.encode(true);
  NB_CHECK(storage_->write_direct(0, bytes));
  NB_CHECK(storage_->sync_data());
  std::lock_guard<std::mutex> lock(state_mutex_);
  mark_durable_locked(header.primary_slot, latest);
  return {};
}

Status<StorageError> PageManager::wait_durable(TransactionId id) {
  std::unique_lock<std::mutex> lock(sync_mutex_);
  while (true) {
    if (durable_transaction_id() >= id) return {};
    if (sync_failure_) return fail(*sync_failure_);
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    syncing_ = true;
    lock.unlock();
    if (auto synced = sync_latest(); !synced) withdraw_unsynced(synced.error());
    lock.lock();
    syncing_ = false;
    synced_.notify_all();
  }
}

void PageManager::withdraw_unsynced(const StorageError& error) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    set_needs_recovery();
    state_.header.primary_slot = durable_slot_;
  }
  std::lock_guard<std::mutex> lock(sync_mutex_);
  if (!sync_failure_) sync_failure_ = error;
}

Status<StorageError> PageManager::commit_alone(CommitSlot slot, bool two_phase) {
  // Holding the sync role, nothing else writes the header meanwhile. The commits written before
  // this one are made durable first: the slot this commit writes is the one the header keeps for
  // the durable commit while later ones wait for their sync.
  if (!take_sync_role()) return fail(StorageError::previous_io());
  if (auto drained = sync_latest(); !drained) {
    withdraw_unsynced(drained.error());
    give_sync_role();
    return drained;
  }
  DatabaseHeader header;
  std::optional<DatabaseLayout> shrunk;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    shrunk = shrink_layout(state_);
    if (shrunk) {
      if (auto cut = state_.allocators.resize_to(*shrunk); !cut) {
        set_needs_recovery();
        give_sync_role();
        return cut;
      }
      state_.header.set_layout(*shrunk);
    }
    header = state_.header;
  }
  const TransactionId transaction_id = slot.transaction_id;

  auto durable = [&]() -> Status<StorageError> {
    header.secondary() = slot;
    NB_CHECK(write_header(header));
    if (two_phase) NB_CHECK(storage_->flush_and_sync());
    header.swap_primary_slot();
    header.two_phase_commit = two_phase;
    NB_CHECK(write_header(header));
    NB_CHECK(storage_->flush_and_sync());
    // The file is cut only once the header that describes the smaller layout is durable.
    if (shrunk) {
      NB_CHECK(storage_->resize(shrunk->len()));
      layout_len_.store(shrunk->len(), std::memory_order_release);
    }
    return {};
  };
  auto result = durable();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    end_transaction_allocation_locked();
  }
  if (!result) {
    withdraw_unsynced(result.error());
    give_sync_role();
    return result;
  }

  {
    std::lock_guard<std::mutex> lock(uncommitted_mutex_);
    uncommitted_pages_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_.header = header;
    durable_slot_ = header.primary_slot;
    durable_id_.store(transaction_id.raw_id(), std::memory_order_release);
  }
  give_sync_role();
  return {};
}

void PageManager::free_when_durable(TransactionId id, std::vector<PageNumber> pages) {
  if (pages.empty()) return;
  if (durable_transaction_id() < id) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A sync that ends right after the check leaves them to the next writer's release.
    durable_frees_.emplace_back(id, std::move(pages));
    return;
  }
  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  for (PageNumber page : pages) free(page, ignore);
}

void PageManager::release_durable_frees() {
  std::vector<PageNumber> due;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    const TransactionId durable = durable_transaction_id();
    auto it = durable_frees_.begin();
    for (; it != durable_frees_.end() && it->first <= durable; ++it) {
      due.insert(due.end(), it->second.begin(), it->second.end());
    }
    durable_frees_.erase(durable_frees_.begin(), it);
  }
  PageTrackerState ignore(PageTrackerState::Mode::Ignore);
  for (PageNumber page : due) free(page, ignore);
}

Status<StorageError> PageManager::rollback_uncommitted() {
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  // The repair at the next open rebuilds the allocator state: nothing is given back to one that
  // may be damaged.
  if (needs_recovery()) return fail(StorageError::previous_io());
  std::lock_guard<std::mutex> lock(uncommitted_mutex_);
  for (PageNumber page : uncommitted_pages_) {
    state_.allocators.region_allocators[page.region].free(page.page_index, page.page_order);
    state_.allocators.region_tracker.mark_free(page.page_order, page.region);
    uint64_t offset = page_offset(page);
    uint64_t len = page.page_length(page_size_);
    storage_->invalidate(offset, len);
    if (!storage_->cancel_pending_write(offset, len)) set_needs_recovery();
  }
  uncommitted_pages_.clear();
  end_transaction_allocation_locked();
  return {};
}

Status<StorageError> PageManager::begin_writable() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  NB_INVARIANT(!state_.header.recovery_required, "file made writable twice");
  state_.header.recovery_required = true;
  NB_CHECK(write_header(state_.header));
  return storage_->flush_and_sync();
}

Status<StorageError> PageManager::write_allocator_headers_locked(const PageStoreState& state,
                                                                 PageNumber tracker_page,
                                                                 const DatabaseLayout& layout) {
  {
    std::vector<uint8_t> tracker = state.allocators.region_tracker.to_bytes();
    WritablePage page = NB_TRY(
        storage_->write(page_offset(tracker_page), tracker_page.page_length(page_size_), false));
    NB_INVARIANT(page.len() >= tracker.size(), "region tracker page too small for the tracker");
    std::memcpy(page.memory_mut().data(), tracker.data(), tracker.size());
  }
  NB_INVARIANT(state.allocators.region_allocators.size() == layout.num_regions(),
               "allocator count differs from the layout's region count");
  for (uint32_t r = 0; r < layout.num_regions(); ++r) {
    RegionLayout region = layout.region_layout(r);
    WritablePage page =
        NB_TRY(storage_->write(layout.region_base_offset(r), region.data_section_offset(), false));
    write_region_header(page.memory_mut(), state.allocators.region_allocators[r]);
  }
  return {};
}

Status<StorageError> PageManager::write_region_allocator_headers(PageNumber tracker_page,
                                                                 const DatabaseLayout& layout) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return write_allocator_headers_locked(state_, tracker_page, layout);
}

Status<StorageError> PageManager::ensure_region_tracker_page() {
  size_t needed;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    needed = state_.allocators.region_tracker.to_bytes().size();
    NB_INVARIANT(state_.header.primary().version != FILE_FORMAT_VERSION3,
                 "region tracker page of a version-3 file");
    PageNumber page = state_.header.region_tracker_page;
    auto& regions = state_.allocators.region_allocators;
    bool reusable = page.region < regions.size() &&
                    page.page_order <= regions[page.region].max_order() &&
                    page.page_length(page_size_) >= needed &&
                    (static_cast<uint64_t>(page.page_index) + 1) << page.page_order <=
                        regions[page.region].len() &&
                    !regions[page.region].is_allocated(page.page_index, page.page_order) &&
                    regions[page.region].mark_allocated(page.page_index, page.page_order);
    if (reusable) return {};
  }
  PageNumber fresh;
  {
    PageMut page = NB_TRY(allocate_or_grow(needed, false));
    fresh = page.get_page_number();
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  NB_INVARIANT(state_.header.primary().version != FILE_FORMAT_VERSION3,
               "region tracker page of a version-3 file");
  state_.header.region_tracker_page = fresh;
  NB_CHECK(write_header(state_.header));
  return storage_->flush_and_sync();
}

Status<StorageError> PageManager::end_repair() {
  if (format_version_ != FILE_FORMAT_VERSION3) NB_CHECK(ensure_region_tracker_page());
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (format_version_ != FILE_FORMAT_VERSION3) {
    NB_INVARIANT(state_.header.primary().version != FILE_FORMAT_VERSION3,
                 "region tracker page of a version-3 file");
    NB_CHECK(write_allocator_headers_locked(state_, state_.header.region_tracker_page,
                                            state_.header.layout()));
    // The rebuilt state must be durable before the header that declares it valid: within one
    // flush a device may keep the header write and lose the region headers, and the next open
    // would then trust the stale ones.
    NB_CHECK(storage_->flush_and_sync());
  }
  state_.header.recovery_required = false;
  NB_CHECK(write_header(state_.header));
  auto result = storage_->flush_write_buffer();
  if (result) result = storage_->sync_data();
  clear_needs_recovery();
  return result;
}

void PageManager::close() {
  if (closed_) return;
  closed_ = true;
  if (needs_recovery()) return;
  auto run = [&]() -> Status<StorageError> {
    if (format_version_ != FILE_FORMAT_VERSION3) {
      PageNumber tracker_page;
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        NB_INVARIANT(state_.header.primary().version != FILE_FORMAT_VERSION3,
                     "region tracker page of a version-3 file");
        tracker_page = state_.header.region_tracker_page;
      }
      PageTrackerState ignore(PageTrackerState::Mode::Ignore);
      free(tracker_page, ignore);
      NB_CHECK(ensure_region_tracker_page());
    }
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (format_version_ != FILE_FORMAT_VERSION3) {
      NB_CHECK(write_allocator_headers_locked(state_, state_.header.region_tracker_page,
                                              state_.header.layout()));
    }
    NB_CHECK(storage_->flush_and_sync());
    if (needs_recovery()) return {};
    state_.header.recovery_required = false;
    NB_CHECK(write_header(state_.header));
    return storage_->flush_and_sync();
  };
  (void)run();
}

std::optional<BtreeRoot> PageManager::get_data_root() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_.header.primary().data_root;
}

std::optional<BtreeRoot> PageManager::get_system_root() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_.header.primary().system_root;
}

std::optional<BtreeRoot> PageManager::get_freed_root() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_.header.primary().freed_root;
}

Result<TransactionId, StorageError> PageManager::get_last_committed_transaction_id() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_.header.primary().transaction_id;
}

bool PageManager::two_phase_commit_flag() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_.header.two_phase_commit;
}

bool PageManager::recovery_required() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_.header.recovery_required;
}

void PageManager::set_recovery_required_in_memory(bool value) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  state_.header.recovery_required = value;
}

void PageManager::swap_primary_slot() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  state_.header.swap_primary_slot();
  // The repair that falls back writes this header as the durable one.
  durable_slot_ = state_.header.primary_slot;
  durable_id_.store(state_.header.primary().transaction_id.raw_id(), std::memory_order_release);
}

}  // namespace nimbat::tarn
