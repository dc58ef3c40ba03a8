// The transactional page store every B-tree works on.
//
// It owns the cached file, the in-memory database header and the allocator state, hands out
// read-only pages (PageRef), writable pages of the current write transaction (PageMut) and new
// pages (growing the file when no region has room), and remembers which pages were allocated
// since the last commit: those may be changed in place or freed at once, every other page is only
// ever replaced by a copy.
//
// Commit guarantee: a commit is written (its pages in the file, its roots the latest that writers
// and readers start from) when commit() returns, and durable once wait_durable() for its id
// returned success. A one-phase commit leaves the header to the group sync: whichever committer
// waits first writes the header naming the latest written commit in the slot that does not hold
// the last durable one, and syncs once for every commit written before it (group commit). The
// durable commit's slot is never overwritten before a later commit is durable, and no page it
// reaches is reused before then, so a power cut at any moment leaves either the header of the
// commit being synced with every page it reaches, or the last durable commit to fall back on.
// A two-phase commit, and one that shrinks the file, run alone: the new slot is made durable
// first, then the primary bit flipped and synced again, so the slot the flag byte names as
// primary has always been synced completely.
//
// Failure guarantee: a failed sync (or a write the file refused, after which no sync can succeed)
// never stops the process and never leaves readers on a commit that is not durable. Under the
// lock every publication takes, it sends readers back to the last durable commit, withdrawing
// every commit written after it, and marks the store as needing recovery; no commit is published
// after that, so no reader ever sees a commit built on a withdrawn one. Every committer waiting
// for a sync that would have covered its commit gets the error; a writer that began before the
// failure gets PreviousIo from its commit or rollback, as does every later writer, until the file
// is opened again and repaired. Read transactions begun earlier keep their snapshots.
//
// Where a write transaction's pages go: its single pages come one after the other from a free
// extent (a free block found without growing the file, continued past its end while the pages
// there are free), and pages it frees again are handed out first, so that its commit writes few
// contiguous runs. When the free space has come apart into single pages and is a small part of
// the file, the file grows to give the transaction an extent. Copies of pages that had stood for
// several commits go apart, into the gaps single pages left among pages in use: they tend to stand
// as long again, and among the extent's pages they would keep its block from coming free as a
// whole. Larger pages come from the buddy allocators as they are.
//
// Lock order: PageTracker mutex, then `state_`, then `uncommitted_pages_`, then the cached
// file's locks. `sync_mutex_` is never held while another of them is taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/page_store/backend.h"
#include "kvstore/tree_store/page_store/base.h"
#include "kvstore/tree_store/page_store/cached_file.h"
#include "kvstore/tree_store/page_store/flat_table.h"
#include "kvstore/tree_store/page_store/header.h"
#include "kvstore/tree_store/page_store/layout.h"
#include "kvstore/tree_store/page_store/region.h"

namespace nimbat::tarn {

inline constexpr uint32_t DEFAULT_PAGE_SIZE = 4096;
inline constexpr uint32_t DEFAULT_REGION_MAX_DATA_PAGES = 1u << 20;

// Usable bytes (data pages of every region) the file grows to when no region has a free block of
// `order`. A small file doubles, so that a growing database grows the file rarely; from
// GROWTH_STEP_FROM on it grows by an eighth of its size (at most MAX_GROWTH_STEP), so the space
// reserved ahead of the data stays a small part of a large file instead of as much again. Either
// way the new space holds an aligned block of `order`.
inline constexpr uint64_t GROWTH_STEP_FROM = uint64_t{64} << 20;
inline constexpr uint64_t MAX_GROWTH_STEP = uint64_t{1} << 30;
// How much longer than its file a header found after a crash may describe and still be repaired
// by extending the file, besides twice the file's own length (what one growth may add).
inline constexpr uint64_t MAX_UNSYNCED_GROWTH = uint64_t{256} << 20;
uint64_t grown_usable_bytes(const DatabaseHeader& header, uint8_t order);

struct PageNumberKeyHash {
  size_t operator()(uint64_t x) const noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
};

// A set of page numbers in one flat table: the pages allocated since the last commit, asked
// about on every page a write pass touches.
class PageNumberSet {
 public:
  // Inserting a page number no allocator hands out (fields beyond the packed widths) is fatal;
  // such a number is never a member.
  bool insert(PageNumber page) {
    uint64_t k = key(page);
    NB_INVARIANT(k != Table::EMPTY_KEY, "page number outside every region");
    return table_.try_emplace(k, 1).second;
  }
  size_t erase(PageNumber page) { return table_.erase(key(page)) ? 1 : 0; }
  bool contains(PageNumber page) const { return table_.find(key(page)) != nullptr; }
  void clear() { table_.clear(); }
  void swap(PageNumberSet& other) noexcept { table_.swap(other.table_); }
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }

  class iterator {
   public:
    explicit iterator(FlatTable<uint8_t, PageNumberKeyHash>::KeyIterator at) : at_(at) {}
    PageNumber operator*() const { return page(*at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    FlatTable<uint8_t, PageNumberKeyHash>::KeyIterator at_;
  };
  iterator begin() const { return iterator(table_.keys_begin()); }
  iterator end() const { return iterator(table_.keys_end()); }

 private:
  using Table = FlatTable<uint8_t, PageNumberKeyHash>;
  static uint64_t key(PageNumber page) {
    if (page.page_index >= (1u << 30) || page.region >= (1u << 28) || page.page_order >= 32) {
      return Table::EMPTY_KEY;
    }
    return (static_cast<uint64_t>(page.page_order) << 58) |
           (static_cast<uint64_t>(page.region) << 30) | page.page_index;
  }
  static PageNumber page(uint64_t key) {
    return PageNumber(static_cast<uint32_t>((key >> 30) & ((1u << 28) - 1)),
                      static_cast<uint32_t>(key & ((1u << 30) - 1)),
                      static_cast<uint8_t>(key >> 58));
  }

  Table table_;
};

// A read-only page: a shared buffer and its page number. Copies share the buffer.
class PageRef {
 public:
  PageRef(SharedPageBuffer buffer, PageNumber page) : buffer_(std::move(buffer)), page_(page) {}

  std::span<const uint8_t> memory() const { return buffer_->bytes(); }
  PageNumber get_page_number() const { return page_; }
  const SharedPageBuffer& buffer() const { return buffer_; }
  // Moves the buffer out; the page is empty afterwards.
  SharedPageBuffer take_buffer() { return std::move(buffer_); }

 private:
  SharedPageBuffer buffer_;
  PageNumber page_;
};

// A writable page of the current write transaction. Dropping it gives the buffer back to the
// write buffer; the page reaches the file at the next flush.
class PageMut {
 public:
  PageMut(WritablePage page, PageNumber number) : page_(std::move(page)), number_(number) {}

  std::span<const uint8_t> memory() const { return page_.memory(); }
  // Aborts when the buffer is shared with another holder.
  std::span<uint8_t> memory_mut() { return page_.memory_mut(); }
  // The same, for a write that leaves the page's checked layout valid (a child reference of a
  // branch, the bytes of a value).
  std::span<uint8_t> memory_mut_same_layout() { return page_.memory_mut_same_layout(); }
  PageNumber get_page_number() const { return number_; }
  const SharedPageBuffer& buffer() const { return page_.buffer(); }

 private:
  WritablePage page_;
  PageNumber number_;
};

// What a write transaction records of the pages it allocates. Shared by the parts of one write
// transaction through PageTracker; every access holds PageTracker::mutex.
class PageTrackerState {
 public:
  enum class Mode : uint8_t { Ignore, Tracking, Closed };

  explicit PageTrackerState(Mode mode) : mode_(mode) {}

  Mode mode() const { return mode_; }
  // Tracking: adds the page; a page already present was handed out twice, which only a damaged
  // allocator state does (Corrupted). Ignore: nothing. Closed: a broken invariant.
  Status<StorageError> record_allocated(PageNumber page);
  // Tracking: removes the page (absent is fatal). Ignore: nothing. Closed: fatal.
  void record_freed(PageNumber page);
  // The recorded pages (empty unless Tracking).
  const std::unordered_set<PageNumber, PageNumberHash>& pages() const { return pages_; }
  // Closes the tracker and returns what it recorded. Closing twice is fatal.
  std::unordered_set<PageNumber, PageNumberHash> close();
  // Stops recording, discarding what was recorded (a closed tracker stays closed).
  void set_ignore();

 private:
  Mode mode_;
  std::unordered_set<PageNumber, PageNumberHash> pages_;
};

struct PageTracker {
  explicit PageTracker(PageTrackerState::Mode mode) : state(mode) {}
  static std::shared_ptr<PageTracker> make_ignore() {
    return std::make_shared<PageTracker>(PageTrackerState::Mode::Ignore);
  }
  static std::shared_ptr<PageTracker> make_tracking() {
    return std::make_shared<PageTracker>(PageTrackerState::Mode::Tracking);
  }

  std::mutex mutex;
  PageTrackerState state;  // guarded by mutex
};

struct PageStoreState {
  DatabaseHeader header;
  Allocators allocators;
};

struct PageManagerOptions {
  uint64_t max_read_cache_bytes = CachedFile::DEFAULT_MAX_READ_CACHE_BYTES;
  uint64_t max_write_buffer_bytes = CachedFile::DEFAULT_MAX_WRITE_BUFFER_BYTES;
  uint32_t region_max_data_pages = DEFAULT_REGION_MAX_DATA_PAGES;
};

// How opening found the file.
struct PageStoreOpenInfo {
  // The file was created by this open.
  bool created = false;
  // The header's recovery flag was set (or the layout had to be recomputed, or the region headers
  // of a version-2 file were damaged): the allocator state is fresh and must be restored or
  // rebuilt before the first commit.
  bool needs_recovery = false;
};

class PageManager {
 public:
  // Opens the page store over a backend: opens and locks the file (open_backend), creates a new
  // database when the file is empty (or holds an unfinished creation), otherwise reads and checks
  // the header, chooses the commit slot after an unclean shutdown and loads the allocator state.
  static Result<std::shared_ptr<PageManager>, OpenError> open(
      std::unique_ptr<StorageBackend> backend, const PageManagerOptions& options = {},
      PageStoreOpenInfo* info = nullptr);

  // Assembles a page manager from its parts (the open does this after reading the header).
  PageManager(std::unique_ptr<CachedFile> storage, PageStoreState state, bool needs_recovery);
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;
  // The close: best-effort clean shutdown (see close()).
  ~PageManager();

  // ---- Page access, allocation and freeing.

  // A page, from either cache or the file; bytes from the file must pass `check` first (the tree
  // code checks every page it reads against the checksum its parent holds).
  Result<PageRef, StorageError> get_page(PageNumber page, bool read_hint = false,
                                         const PageCheck* check = nullptr);
  // The caller guarantees the page is uncommitted.
  Result<PageMut, StorageError> get_page_mut(PageNumber page);
  // Where a new single page goes. The pages copied at nearly every commit (roots, upper
  // branches, the ends of trees that grow at one end, the engine's own tables) go side by side,
  // so that a commit writes them as one run and they come free together. A copy of a page that had
  // stood for several commits (a leaf among many) will most likely stand as long again: it fills
  // a free page among others instead of splitting that run when it stays behind.
  enum class Placement { Together, Apart };
  // A new page of at least `size` bytes (a power-of-two number of base pages), recorded as
  // uncommitted and in the tracker. The caller holds the tracker's mutex.
  Result<PageMut, StorageError> allocate(size_t size, PageTrackerState& tracker,
                                         Placement placement = Placement::Together);
  Result<PageMut, StorageError> allocate_or_grow(size_t size, bool record,
                                                 Placement placement = Placement::Together);
  // Whether a page read through this page manager was allocated by one of the last few write
  // transactions (as far as its cached image tells; a page read from the file was not).
  bool recently_allocated(const PageRef& page) const;
  // The caller holds the tracker's mutex.
  void free(PageNumber page, PageTrackerState& tracker);
  // Frees the page only when it was allocated since the last commit.
  bool free_if_uncommitted(PageNumber page, PageTrackerState& tracker);
  bool uncommitted(PageNumber page) const;
  // A copy of the pages allocated since the last commit, for a pass that asks about every child
  // of every changed branch and allocates nothing meanwhile: it asks the copy without a lock.
  PageNumberSet uncommitted_snapshot() const;
  // The same for a page read through this page manager: a buffer it marked when the running
  // transaction allocated the page answers without a lookup.
  bool uncommitted(const PageRef& page) const {
    if (page.buffer()->allocation_epoch() == allocation_epoch_.load(std::memory_order_relaxed)) {
      return true;
    }
    return uncommitted(page.get_page_number());
  }
  // Marks the page as in use without touching the file. A page that is already in use or lies
  // outside the file (only possible with damaged page references) gives Corrupted.
  Status<StorageError> mark_allocated(PageNumber page);
  // Whether the page's block is handed out in its region allocator.
  bool is_allocated(PageNumber page) const;

  uint32_t get_page_size() const { return page_size_; }
  uint64_t page_offset(PageNumber page) const;

  // ---- Commit, rollback and recovery state.

  // Writes the commit: its pages reach the file and its roots become the latest; a two-phase
  // commit, or one that shrinks the file, is also durable when this returns. Only the writer
  // calls it. PreviousIo once the store needs recovery (also when a sync failed meanwhile).
  Status<StorageError> commit(std::optional<BtreeRoot> data_root,
                              std::optional<BtreeRoot> system_root,
                              std::optional<BtreeRoot> freed_root, TransactionId transaction_id,
                              bool two_phase);
  // Returns once the commit `id` (and every commit written before it) is durable: when no sync is
  // under way the caller writes the header of the latest written commit and syncs; otherwise it
  // waits for that sync, and for the next one if the running sync began before `id` was written.
  // Once a sync failed, every call for a commit that is not durable returns that sync's error
  // (see the failure guarantee above). Any thread may call it, holding no lock of the engine.
  Status<StorageError> wait_durable(TransactionId id);
  // The last commit known to be on stable storage.
  TransactionId durable_transaction_id() const {
    return TransactionId(durable_id_.load(std::memory_order_acquire));
  }
  // Pages that stop being reachable with the commit `id` but that the last durable commit may
  // still reach: they are freed once `id` is durable (at once when it is already), by the next
  // release_durable_frees(). The writer calls this after its commit; the committer calls the
  // release once its commit is durable, and every writer before its own commit. Pages freed
  // beside a running writer are none it can reach: its commit's trees no longer hold them.
  void free_when_durable(TransactionId id, std::vector<PageNumber> pages);
  void release_durable_frees();
  // Gives back the pages allocated since the last commit; PreviousIo, giving back nothing, once
  // the store needs recovery.
  Status<StorageError> rollback_uncommitted();
  Status<StorageError> begin_writable();
  Status<StorageError> end_repair();
  Status<StorageError> ensure_region_tracker_page();
  // Writes the version-2 region headers and the region tracker page into the write buffer.
  Status<StorageError> write_region_allocator_headers(PageNumber tracker_page,
                                                      const DatabaseLayout& layout);

  // The roots and id of the latest written commit (durable or not): what a new write transaction
  // builds on and what a new read transaction sees.
  std::optional<BtreeRoot> get_data_root() const;
  std::optional<BtreeRoot> get_system_root() const;
  std::optional<BtreeRoot> get_freed_root() const;
  Result<TransactionId, StorageError> get_last_committed_transaction_id() const;
  bool two_phase_commit_flag() const;
  bool recovery_required() const;
  // Sets or clears the in-memory recovery flag without writing it.
  void set_recovery_required_in_memory(bool value);
  // Makes the other commit slot the primary one in memory (repair falling back to the previous
  // commit); written to the file by end_repair.
  void swap_primary_slot();

  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  void set_needs_recovery() { needs_recovery_.store(true, std::memory_order_release); }
  void clear_needs_recovery() { needs_recovery_.store(false, std::memory_order_release); }
  uint8_t format_version() const { return format_version_; }
  bool io_failed() const { return storage_->io_failed(); }

  // ---- Allocator state, for the allocator-state table and the repair.

  uint32_t num_regions() const;
  // Serialised region tracker and region allocators, read under the state lock.
  std::vector<uint8_t> serialize_region_tracker() const;
  std::vector<uint8_t> serialize_region_allocator(uint32_t region) const;
  // Replaces the allocator state (restored from the allocator-state table) and fits it to the
  // header's layout. A state that cannot be fitted without losing pages in use gives Corrupted.
  Status<StorageError> restore_allocators(Allocators allocators);
  // Fresh allocators for the current layout, every page free (start of a repair).
  void reset_allocators();
  // Copies of the in-memory state, for checks and tests.
  DatabaseHeader header_snapshot() const;
  DatabaseLayout layout() const;

  CachedFile& storage() { return *storage_; }

  // Runs the close sequence now instead of at destruction; later calls do nothing.
  void close();

 private:
  // The bytes of a new file made with `options`, as its creation leaves them.
  static Result<std::vector<uint8_t>, StorageError> new_file_image(
      const PageManagerOptions& options);
  // Under state_: a block of `order`, growing the file when no region has one.
  Result<PageNumber, StorageError> allocate_locked(PageStoreState& state, uint8_t order,
                                                   Placement placement);
  // Under state_: a single page from the running transaction's freed pages or its extent; none
  // when no free extent is left without growing the file.
  std::optional<PageNumber> allocate_single_locked(PageStoreState& state);
  // Under state_: moves the extent cursor to the lowest free block of the largest order up to
  // EXTENT_ORDER that the regions have; false when they have none above a single page.
  bool open_extent_locked(PageStoreState& state);
  // Under state_, when no free block above a single page is left: grows the file so that the
  // running transaction's pages can lie together, unless the free pages are more than a share of
  // the file. False when it did not grow.
  bool grow_for_extent_locked(PageStoreState& state);
  // A page placed apart: the lowest free page on its own (in a gap long-lived pages left), unless
  // it lies in the running extent's reach; none when there is none.
  std::optional<PageNumber> take_lone_page_locked(PageStoreState& state);
  // Under state_: the running transaction ended; its cursor and freed pages are forgotten.
  void end_transaction_allocation_locked();
  Status<StorageError> grow_locked(PageStoreState& state, uint8_t order);
  // `reusable`: the page was allocated by the running transaction, which may take it again.
  void release_page(PageNumber page, PageTrackerState& tracker, bool reusable);
  Status<StorageError> write_header(const DatabaseHeader& header);
  // A commit that runs alone (two-phase, or shrinking the file), holding the sync role.
  Status<StorageError> commit_alone(CommitSlot slot, bool two_phase);
  // The sync role's work: writes the header of the latest written commit and syncs.
  Status<StorageError> sync_latest();
  // Takes the sync role (waits while another holder has it) and gives it back. Once a sync
  // failed the role is not taken (false).
  bool take_sync_role();
  void give_sync_role();
  // Holding the sync role, after a sync or write the file refused: readers go back to the last
  // durable commit, the store needs recovery, and `error` is what the committers still waiting
  // for their sync get (the first such error stays).
  void withdraw_unsynced(const StorageError& error);
  // Under state_: the durable commit now lies in `slot` of the file's header.
  void mark_durable_locked(uint8_t slot, const CommitSlot& commit);
  // The shrink decision of a commit; returns the smaller layout, if any.
  std::optional<DatabaseLayout> shrink_layout(const PageStoreState& state) const;
  Status<StorageError> write_allocator_headers_locked(const PageStoreState& state,
                                                      PageNumber tracker_page,
                                                      const DatabaseLayout& layout);
  // A page that lies inside the file as it is now: a damaged page reference gives Corrupted
  // instead of a read past the end (which would count as a failed I/O).
  Status<StorageError> check_page_bounds(PageNumber page) const;

  std::unique_ptr<CachedFile> storage_;
  mutable std::mutex uncommitted_mutex_;
  PageNumberSet uncommitted_pages_;  // guarded by uncommitted_mutex_
  mutable std::mutex state_mutex_;
  PageStoreState state_;  // guarded by state_mutex_
  // The running transaction's next single page, when it has an extent.
  struct ExtentCursor {
    uint32_t region;
    uint32_t start;  // its first page
    uint32_t next;
  };
  static constexpr uint8_t EXTENT_ORDER = 4;
  std::optional<ExtentCursor> extent_;  // guarded by state_mutex_
  // The running transaction found no extent and could not grow the file for one: its single
  // pages come from the free pages as they lie, without looking again.
  bool scattered_ = false;  // guarded by state_mutex_
  // The file grows for an extent only while at most 1/SCATTERED_GROWTH_SHARE of it is free.
  static constexpr uint64_t SCATTERED_GROWTH_SHARE = 4;
  // Transactions that take the free pages as they lie without counting them again, after a count
  // found more than that share free.
  static constexpr uint32_t SCATTERED_COUNT_EVERY = 64;
  uint32_t scattered_counts_skipped_ = 0;  // guarded by state_mutex_
  // Marks the buffers of the running transaction's new pages; a new value for every transaction,
  // drawn from one counter for the whole process, so that no mark outlives the transaction that
  // made it nor matches another file's. A page it frees loses its mark as it leaves the caches.
  std::atomic<uint64_t> allocation_epoch_{next_allocation_epoch()};
  static uint64_t next_allocation_epoch();
  // Single pages the running transaction allocated and freed again, lowest first.
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>>
      reusable_pages_;  // guarded by state_mutex_
  uint64_t region_size_;
  uint64_t region_header_size_;
  uint64_t region_data_pages_;  // (region_size_ - region_header_size_) / page_size_
  uint32_t page_size_;
  std::atomic<bool> needs_recovery_;
  // Length of the file as the current layout describes it; changes only under state_.
  std::atomic<uint64_t> layout_len_;
  uint8_t format_version_;
  bool closed_ = false;

  // ---- Group commit.
  // The slot of the file's header that holds the last durable commit. While later commits are
  // written and not yet durable, state_.header names the latest of them as primary in the other
  // slot and keeps the durable one in this one: that header is what the next sync writes.
  uint8_t durable_slot_;  // guarded by state_mutex_
  std::atomic<uint64_t> durable_id_;
  // Pages each commit left to be freed once it is durable, oldest first.
  std::vector<std::pair<TransactionId, std::vector<PageNumber>>>
      durable_frees_;  // guarded by state_mutex_
  // One holder at a time writes a header and syncs: sync_mutex_ guards `syncing_` and
  // `sync_failure_`, `synced_` is signalled whenever the holder gives the role back.
  std::mutex sync_mutex_;
  std::condition_variable synced_;
  bool syncing_ = false;
  std::optional<StorageError> sync_failure_;
};

// The allocator state of a freshly opened file: fresh allocators for version 3 or a file that
// needs recovery, else the version-2 region headers and region tracker page.
Result<Allocators, StorageError> load_allocator_state(const DatabaseHeader& header,
                                                      CachedFile& storage, uint8_t format_version);

}  // namespace nimbat::tarn
