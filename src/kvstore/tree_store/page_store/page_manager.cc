// Page access, allocation and freeing, and the loading of the allocator state at open.
#include "kvstore/tree_store/page_store/page_manager.h"

#include <bit>

namespace nimbat::tarn {

namespace {

// The order of the smallest block of at least `size` bytes (which may exceed MAX_PAGE_ORDER).
uint8_t order_for_size(size_t size, uint32_t page_size) {
  uint64_t pages = (static_cast<uint64_t>(size) + page_size - 1) / page_size;
  if (pages <= 1) return 0;
  return static_cast<uint8_t>(std::bit_width(pages - 1));
}

}  // namespace

// ---- PageTrackerState

Status<StorageError> PageTrackerState::record_allocated(PageNumber page) {
  NB_INVARIANT(mode_ != Mode::Closed, "page allocated through a closed page tracker");
  if (mode_ == Mode::Tracking && !pages_.insert(page).second) {
    return fail(StorageError::corrupted("Page " + page.to_string() +
                                        " handed out twice: the allocator state is damaged"));
  }
  return {};
}

void PageTrackerState::record_freed(PageNumber page) {
  NB_INVARIANT(mode_ != Mode::Closed, "page freed through a closed page tracker");
  if (mode_ == Mode::Tracking) {
    bool recorded = pages_.erase(page) != 0;
    NB_INVARIANT(recorded, "freed page missing from its page tracker");
  }
}

std::unordered_set<PageNumber, PageNumberHash> PageTrackerState::close() {
  NB_INVARIANT(mode_ != Mode::Closed, "page tracker closed twice");
  mode_ = Mode::Closed;
  return std::exchange(pages_, {});
}

void PageTrackerState::set_ignore() {
  if (mode_ == Mode::Closed) return;
  mode_ = Mode::Ignore;
  pages_.clear();
}

// ---- Construction

PageManager::PageManager(std::unique_ptr<CachedFile> storage, PageStoreState state,
                         bool needs_recovery)
    : storage_(std::move(storage)),
      state_(std::move(state)),
      needs_recovery_(needs_recovery),
      layout_len_(0),
      durable_slot_(state_.header.primary_slot),
      durable_id_(state_.header.primary().transaction_id.raw_id()) {
  const DatabaseHeader& h = state_.header;
  page_size_ = h.page_size;
  region_header_size_ = static_cast<uint64_t>(h.region_header_pages) * h.page_size;
  region_size_ = (static_cast<uint64_t>(h.region_header_pages) + h.region_max_data_pages) *
                 static_cast<uint64_t>(h.page_size);
  region_data_pages_ = h.region_max_data_pages;
  format_version_ = h.primary().version;
  layout_len_.store(h.layout().len(), std::memory_order_release);
}

PageManager::~PageManager() { close(); }

// ---- Page access

uint64_t PageManager::page_offset(PageNumber page) const {
  return page_size_ + page.region * region_size_ + region_header_size_ +
         static_cast<uint64_t>(page.page_index) *
             (static_cast<uint64_t>(page_size_) << page.page_order);
}

Status<StorageError> PageManager::check_page_bounds(PageNumber page) const {
  bool inside =
      page.page_order <= MAX_PAGE_ORDER &&
      (static_cast<uint64_t>(page.page_index) + 1) << page.page_order <= region_data_pages_;
  if (inside) {
    uint64_t end = page_offset(page) + page.page_length(page_size_);
    inside = end <= layout_len_.load(std::memory_order_acquire);
  }
  if (!inside) {
    return fail(
        StorageError::corrupted("Page " + page.to_string() + " lies outside the database file"));
  }
  return {};
}

Result<PageRef, StorageError> PageManager::get_page(PageNumber page, bool read_hint,
                                                    const PageCheck* check) {
  NB_CHECK(check_page_bounds(page));
  auto buffer =
      NB_TRY(storage_->read(page_offset(page), page.page_length(page_size_), read_hint, check));
  return PageRef(std::move(buffer), page);
}

Result<PageMut, StorageError> PageManager::get_page_mut(PageNumber page) {
  NB_CHECK(check_page_bounds(page));
  auto writable = NB_TRY(storage_->write(page_offset(page), page.page_length(page_size_), false));
  return PageMut(std::move(writable), page);
}

bool PageManager::uncommitted(PageNumber page) const {
  std::lock_guard<std::mutex> lock(uncommitted_mutex_);
  return uncommitted_pages_.contains(page);
}

PageNumberSet PageManager::uncommitted_snapshot() const {
  std::lock_guard<std::mutex> lock(uncommitted_mutex_);
  return uncommitted_pages_;
}

// ---- Allocation

Result<PageMut, StorageError> PageManager::allocate(size_t size, PageTrackerState& tracker,
                                                    Placement placement) {
  NB_INVARIANT(tracker.mode() != PageTrackerState::Mode::Closed,
               "page allocated through a closed page tracker");
  PageMut page = NB_TRY(allocate_or_grow(size, true, placement));
  NB_CHECK(tracker.record_allocated(page.get_page_number()));
  return page;
}

bool PageManager::recently_allocated(const PageRef& page) const {
  // Epochs rise by one a write transaction (of any file in the process, which only shortens the
  // window).
  constexpr uint64_t RECENT_EPOCHS = 4;
  const uint64_t epoch = page.buffer()->allocation_epoch();
  return epoch != 0 && allocation_epoch_.load(std::memory_order_relaxed) - epoch <= RECENT_EPOCHS;
}

Result<PageMut, StorageError> PageManager::allocate_or_grow(size_t size, bool record,
                                                            Placement placement) {
  uint8_t order = order_for_size(size, page_size_);
  std::lock_guard<std::mutex> lock(state_mutex_);
  // A block larger than a region (a file with small regions, or separator keys of gigabytes)
  // can never be handed out.
  if (order > MAX_PAGE_ORDER || (uint64_t{1} << order) > state_.header.region_max_data_pages) {
    return fail(StorageError::value_too_large(size));
  }
  PageNumber page = NB_TRY(allocate_locked(state_, order, placement));
  if (record) {
    std::lock_guard<std::mutex> uncommitted_lock(uncommitted_mutex_);
    uncommitted_pages_.insert(page);
  }
  auto writable = NB_TRY(storage_->write(page_offset(page), page.page_length(page_size_), true));
  if (record) writable.buffer()->set_allocation_epoch(allocation_epoch_.load());
  return PageMut(std::move(writable), page);
}

Result<PageNumber, StorageError> PageManager::allocate_locked(PageStoreState& state, uint8_t order,
                                                              Placement placement) {
  if (order == 0 && placement == Placement::Apart) {
    if (auto page = take_lone_page_locked(state)) return *page;
  }
  if (order == 0) {
    if (auto page = allocate_single_locked(state)) return *page;
  }
  if (auto page = state.allocators.alloc(order)) return *page;
  NB_CHECK(grow_locked(state, order));
  auto page = state.allocators.alloc(order);
  NB_INVARIANT(page, "allocation failed after the file grew");
  // The new space follows: later single pages continue there.
  if (order == 0) extent_ = ExtentCursor{page->region, page->page_index, page->page_index + 1};
  return *page;
}

namespace {

uint64_t single_page_key(uint32_t region, uint32_t index) {
  return (static_cast<uint64_t>(region) << 32) | index;
}

}  // namespace

std::optional<PageNumber> PageManager::allocate_single_locked(PageStoreState& state) {
  auto& regions = state.allocators.region_allocators;
  // Pages freed again first: they lie among the pages this transaction already wrote.
  while (!reusable_pages_.empty()) {
    uint64_t key = reusable_pages_.top();
    reusable_pages_.pop();
    uint32_t region = static_cast<uint32_t>(key >> 32);
    uint32_t index = static_cast<uint32_t>(key);
    // A larger block may have taken it meanwhile.
    if (region < regions.size() && regions[region].mark_allocated(index, 0)) {
      return PageNumber(region, index, 0);
    }
  }
  if (scattered_) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (extent_ && extent_->region < regions.size() &&
        regions[extent_->region].mark_allocated(extent_->next, 0)) {
      return PageNumber(extent_->region, extent_->next++, 0);
    }
    if (open_extent_locked(state)) continue;
    if (!grow_for_extent_locked(state) || !open_extent_locked(state)) {
      scattered_ = true;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool PageManager::grow_for_extent_locked(PageStoreState& state) {
  // Once the free space has come apart into single pages, a commit that takes them writes each
  // page as a run of its own, and a sync costs about as much per run as per page. Worse, nothing
  // ever mends it: the pages such a commit frees later are scattered again, so a file that filled
  // up once keeps its commits scattered for good. Growing the file gives the commits whole blocks
  // again. Only while the free pages are at most a quarter of the file, so that the space left
  // unused is bounded by a share of the file, not by how long the workload runs: under updates
  // that free as much as they take, the free share stays where the growth put it.
  //
  // Counting the free pages reads every region's bitmaps; the share changes slowly, so a count
  // that found too many stands for the next transactions too.
  if (scattered_counts_skipped_ > 0) {
    --scattered_counts_skipped_;
    return false;
  }
  uint64_t free_pages = 0;
  for (const BuddyAllocator& region : state.allocators.region_allocators) {
    free_pages += region.count_free_pages();
  }
  const uint64_t usable_pages = state.header.layout().usable_bytes() / page_size_;
  if (free_pages > usable_pages / SCATTERED_GROWTH_SHARE) {
    scattered_counts_skipped_ = SCATTERED_COUNT_EVERY - 1;
    return false;
  }
  // A refused growth (a full disk) leaves the lone pages to be used as they are; a failed one
  // has marked the store as needing recovery, and the commit fails with it.
  return grow_locked(state, EXTENT_ORDER).has_value();
}

bool PageManager::open_extent_locked(PageStoreState& state) {
  for (int order = EXTENT_ORDER; order >= 1; --order) {
    auto block = state.allocators.alloc(static_cast<uint8_t>(order));
    if (!block) continue;
    // Taken only to find it: it goes back at once, and its pages are claimed one by one.
    state.allocators.region_allocators[block->region].free(block->page_index, block->page_order);
    state.allocators.region_tracker.mark_free(block->page_order, block->region);
    extent_ = ExtentCursor{block->region, block->page_index << order, block->page_index << order};
    return true;
  }
  extent_.reset();
  return false;
}

std::optional<PageNumber> PageManager::take_lone_page_locked(PageStoreState& state) {
  auto& regions = state.allocators.region_allocators;
  // Lowest first, as everywhere, so that the end of the file can come free and be cut.
  for (size_t r = 0; r < regions.size(); ++r) {
    std::optional<uint32_t> index = regions[r].first_lone_free_page();
    if (!index) continue;
    // From the extent's first page to a block beyond its cursor the pages are the extent's: the
    // ones it freed again go back to it, the ones ahead are its next.
    if (extent_ && extent_->region == r && *index >= extent_->start &&
        *index <= extent_->next + (uint32_t{1} << EXTENT_ORDER)) {
      return std::nullopt;
    }
    if (!regions[r].mark_allocated(*index, 0)) return std::nullopt;
    return PageNumber(static_cast<uint32_t>(r), *index, 0);
  }
  return std::nullopt;
}

void PageManager::end_transaction_allocation_locked() {
  extent_.reset();
  scattered_ = false;
  reusable_pages_ = {};
  allocation_epoch_.store(next_allocation_epoch());
}

uint64_t PageManager::next_allocation_epoch() {
  // 0 is the mark of no transaction.
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

uint64_t grown_usable_bytes(const DatabaseHeader& h, uint8_t order) {
  uint64_t p = h.page_size;
  uint64_t m = h.region_max_data_pages;
  uint64_t n = h.full_region_count;
  uint64_t t = h.trailing_region_pages;
  uint64_t full = m * p;
  uint64_t trailing = t * p;
  uint64_t request = p << order;
  uint64_t usable = n * full + trailing;
  if (usable < GROWTH_STEP_FROM) {
    if (n == 0) return std::max(2 * trailing, trailing + 2 * request);
    if (t == 0) return (n + 1) * full;
    return (m - t) * p > 2 * request ? (n + 1) * full : (n + 2) * full;
  }
  // At least two blocks: when the room left at the end of the last region is less than a block,
  // the next region then starts with one (a region's end is aligned to every block order).
  return usable + std::max(2 * request, std::min(usable / 8, MAX_GROWTH_STEP));
}

Status<StorageError> PageManager::grow_locked(PageStoreState& state, uint8_t order) {
  const DatabaseHeader& h = state.header;
  uint64_t p = h.page_size;
  uint64_t m = h.region_max_data_pages;
  uint64_t n = h.full_region_count;
  uint64_t t = h.trailing_region_pages;
  uint64_t full = m * p;
  uint64_t request = p << order;
  uint64_t desired = grown_usable_bytes(h, order);
  // On a device too full for that, the least growth that still holds an aligned block of the
  // order asked for: the end of the trailing region rounded up to the block, plus the block.
  std::optional<uint64_t> least;
  uint64_t block_pages = uint64_t{1} << order;
  uint64_t block_end = (t + block_pages - 1) / block_pages * block_pages + block_pages;
  if (t == 0 && n > 0) {
    least = n * full + request;
  } else if (block_end <= m) {
    least = n * full + block_end * p;
  }
  DatabaseLayout old_layout = h.layout();
  DatabaseLayout new_layout =
      DatabaseLayout::calculate(desired, h.region_max_data_pages, h.page_size);
  NB_INVARIANT(new_layout.len() >= old_layout.len(), "file growth would shorten the file");
  auto grown = storage_->grow(new_layout.len());
  if (!grown && !storage_->io_failed() && least && *least < desired) {
    new_layout = DatabaseLayout::calculate(*least, h.region_max_data_pages, h.page_size);
    grown = storage_->grow(new_layout.len());
  }
  if (!grown) {
    // A refused reservation (a full disk) left the file and the allocator state as they were:
    // the caller's change fails, and writes that fit in the free pages still work.
    if (storage_->io_failed()) set_needs_recovery();
    return grown;
  }
  NB_INVARIANT(state.allocators.resize_to(new_layout), "growing the allocators failed");
  state.header.set_layout(new_layout);
  layout_len_.store(new_layout.len(), std::memory_order_release);
  return {};
}

// ---- Freeing

void PageManager::release_page(PageNumber page, PageTrackerState& tracker, bool reusable) {
  tracker.record_freed(page);
  std::lock_guard<std::mutex> lock(state_mutex_);
  auto& allocators = state_.allocators;
  // A page outside every region can only come from a damaged reference; there is nothing to
  // give back.
  if (page.region >= allocators.region_allocators.size() || page.page_order > MAX_PAGE_ORDER) {
    return;
  }
  BuddyAllocator& allocator = allocators.region_allocators[page.region];
  if (page.page_order > allocator.max_order() ||
      (static_cast<uint64_t>(page.page_index) + 1) << page.page_order > allocator.len()) {
    return;
  }
  allocator.free(page.page_index, page.page_order);
  allocators.region_tracker.mark_free(page.page_order, page.region);
  if (reusable && page.page_order == 0) {
    reusable_pages_.push(single_page_key(page.region, page.page_index));
  }
  uint64_t offset = page_offset(page);
  uint64_t len = page.page_length(page_size_);
  storage_->invalidate(offset, len);
  // A page freed while in use: nothing of this state may reach the file any more.
  if (!storage_->cancel_pending_write(offset, len)) set_needs_recovery();
}

void PageManager::free(PageNumber page, PageTrackerState& tracker) {
  bool uncommitted;
  {
    std::lock_guard<std::mutex> lock(uncommitted_mutex_);
    uncommitted = uncommitted_pages_.erase(page) != 0;
  }
  release_page(page, tracker, uncommitted);
}

bool PageManager::free_if_uncommitted(PageNumber page, PageTrackerState& tracker) {
  {
    std::lock_guard<std::mutex> lock(uncommitted_mutex_);
    if (uncommitted_pages_.erase(page) == 0) return false;
  }
  release_page(page, tracker, true);
  return true;
}

Status<StorageError> PageManager::mark_allocated(PageNumber page) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  auto& allocators = state_.allocators.region_allocators;
  bool ok = page.region < allocators.size() && page.page_order <= MAX_PAGE_ORDER &&
            page.page_order <= allocators[page.region].max_order() &&
            (static_cast<uint64_t>(page.page_index) + 1) << page.page_order <=
                allocators[page.region].len() &&
            allocators[page.region].mark_allocated(page.page_index, page.page_order);
  if (!ok) {
    return fail(StorageError::corrupted("Page " + page.to_string() +
                                        " is referenced twice or lies outside the file"));
  }
  return {};
}

bool PageManager::is_allocated(PageNumber page) const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  const auto& allocators = state_.allocators.region_allocators;
  if (page.region >= allocators.size() || page.page_order > allocators[page.region].max_order()) {
    return false;
  }
  const BuddyAllocator& a = allocators[page.region];
  if (page.page_index >= (a.capacity() >> page.page_order)) return false;
  return a.is_allocated(page.page_index, page.page_order);
}

// ---- Allocator state

Result<Allocators, StorageError> load_allocator_state(const DatabaseHeader& header,
                                                      CachedFile& storage, uint8_t format_version) {
  DatabaseLayout layout = header.layout();
  if (format_version >= FILE_FORMAT_VERSION3 || header.recovery_required) {
    return Allocators::new_for_layout(layout);
  }
  NB_INVARIANT(header.region_max_data_pages != 0, "region size is zero");
  NB_INVARIANT(header.primary().version != FILE_FORMAT_VERSION3,
               "version-3 file read as version 2");

  PageNumber tracker_page = header.region_tracker_page;
  uint64_t page_size = header.page_size;
  bool tracker_inside =
      tracker_page.region < layout.num_regions() && tracker_page.page_order <= MAX_PAGE_ORDER &&
      (static_cast<uint64_t>(tracker_page.page_index) + 1) << tracker_page.page_order <=
          layout.region_layout(tracker_page.region).num_pages;
  if (!tracker_inside) {
    return fail(StorageError::corrupted("Region tracker page lies outside the database file"));
  }
  uint64_t tracker_offset =
      layout.region_base_offset(tracker_page.region) +
      layout.full_region_layout().data_section_offset() +
      static_cast<uint64_t>(tracker_page.page_index) * (page_size << tracker_page.page_order);
  auto tracker_bytes =
      NB_TRY(storage.read_direct(tracker_offset, tracker_page.page_length(header.page_size)));

  Allocators allocators;
  uint64_t region_header_len = layout.full_region_layout().data_section_offset();
  for (uint32_t r = 0; r < layout.num_regions(); ++r) {
    auto bytes = NB_TRY(storage.read_direct(layout.region_base_offset(r), region_header_len));
    auto allocator = NB_TRY(read_region_header(bytes));
    if (allocator.capacity() != header.region_max_data_pages ||
        allocator.len() != layout.region_layout(r).num_pages) {
      return fail(StorageError::corrupted("Region " + std::to_string(r) +
                                          " allocator does not match the file layout"));
    }
    allocators.region_allocators.push_back(std::move(allocator));
  }
  allocators.region_tracker = NB_TRY(RegionTracker::from_bytes(tracker_bytes));
  while (allocators.region_tracker.len() < layout.num_regions()) {
    allocators.region_tracker.resize(allocators.region_tracker.capacity() * 2);
  }
  return allocators;
}

uint32_t PageManager::num_regions() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return static_cast<uint32_t>(state_.allocators.region_allocators.size());
}

std::vector<uint8_t> PageManager::serialize_region_tracker() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_.allocators.region_tracker.to_bytes();
}

std::vector<uint8_t> PageManager::serialize_region_allocator(uint32_t region) const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  NB_INVARIANT(region < state_.allocators.region_allocators.size(),
               "allocator state asked of a region the file does not have");
  return state_.allocators.region_allocators[region].to_bytes();
}

Status<StorageError> PageManager::restore_allocators(Allocators allocators) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  DatabaseLayout layout = state_.header.layout();
  auto& regions = allocators.region_allocators;
  auto mismatch = [] {
    return StorageError::corrupted("Saved allocator state does not match the file layout");
  };
  if (regions.empty()) return fail(mismatch());
  for (const BuddyAllocator& a : regions) {
    if (a.capacity() != state_.header.region_max_data_pages) return fail(mismatch());
  }
  // Fitting the state to the layout may only add pages or drop free ones.
  uint32_t keep = std::min<uint32_t>(layout.num_regions(), static_cast<uint32_t>(regions.size()));
  for (uint32_t r = 0; r < keep; ++r) {
    uint32_t pages = layout.region_layout(r).num_pages;
    const BuddyAllocator& a = regions[r];
    bool last_kept = r + 1 == keep && layout.num_regions() <= regions.size();
    if (a.len() > pages && (!last_kept || a.trailing_free_pages() < a.len() - pages)) {
      return fail(mismatch());
    }
    if (a.len() < pages && r + 1 != keep) return fail(mismatch());
  }
  for (size_t r = keep; r < regions.size(); ++r) {
    if (regions[r].trailing_free_pages() != regions[r].len()) return fail(mismatch());
  }
  while (allocators.region_tracker.len() < layout.num_regions()) {
    allocators.region_tracker.resize(allocators.region_tracker.capacity() * 2);
  }
  NB_CHECK(allocators.resize_to(layout));
  state_.allocators = std::move(allocators);
  return {};
}

void PageManager::reset_allocators() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  state_.allocators = Allocators::new_for_layout(state_.header.layout());
}

DatabaseHeader PageManager::header_snapshot() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_.header;
}

DatabaseLayout PageManager::layout() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_.header.layout();
}

}  // namespace nimbat::tarn
