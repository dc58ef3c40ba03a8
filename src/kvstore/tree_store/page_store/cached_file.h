// The database file behind two caches keyed by file offset.
//
// Read cache: 131 stripes (offset mod 131), each an LruCache of page buffers under its own
// reader-writer lock, sharing one byte budget. A hit takes one shared stripe lock and hands out a
// new reference to the buffer; nothing is copied. Bytes read from the file pass the caller's
// PageCheck before they enter the cache, so a page is checked once per cache fill and a warm read
// checks nothing.
//
// Write buffer: the pages changed since the last flush, under one mutex, with a byte budget of its
// own. A page is lent out as a WritablePage (its entry is then empty) and comes back when the
// handle is dropped. Pages reach the file at a flush, sorted by offset, each contiguous run of
// pages in one backend call; they then move to the read cache, in place of its least recently used
// pages when it is full.
//
// The two budgets are one amount of memory. A write buffer past its own budget first takes what
// the read cache leaves unused, then what clean pages free when they give way (down to a quarter
// of the read budget, kept for readers): a transaction's own changed pages are not written out
// and read back while they fit in the memory of both caches together. Only a transaction larger
// than that spills: a batch of its least recently used pages goes to the file early, in offset
// order and contiguous runs.
//
// I/O failure rule: the first failed backend call sets io_failed; from then on every operation
// that would touch the file returns PreviousIo without touching it. Cache hits are still served.
// The one exception is a growth the device refuses (a full disk) that left the file's length as
// it was: nothing changed, so the error is returned and the file stays usable.
//
// Lock order: write-buffer mutex, then at most one stripe lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/page_store/backend.h"
#include "kvstore/tree_store/page_store/lru_cache.h"
#include "kvstore/tree_store/page_store/page_buffer.h"

namespace nimbat::tarn {

// What a page read from the file must satisfy before anyone sees it (its checksum against the one
// its parent holds). Called on a cache miss only, with no lock of the cached file held; a failure
// keeps the bytes out of the cache and is the read's error.
class PageCheck {
 public:
  virtual Status<StorageError> check(std::span<const uint8_t> bytes) const = 0;

 protected:
  ~PageCheck() = default;
};

// The write buffer: pages changed since the last flush. An empty optional marks a page that is
// lent out. Shared by the cached file and every WritablePage it lent out.
struct WriteBuffer {
  std::mutex mutex;
  LruCache<std::optional<SharedPageBuffer>> cache;  // guarded by mutex

  // Puts a lent-out page back.
  void return_buffer(uint64_t offset, SharedPageBuffer buffer);
};

// A page of the write buffer, lent out for change. Read access is always allowed; write access
// requires that no one else holds the buffer. Dropping it gives the buffer back.
class WritablePage {
 public:
  WritablePage(std::shared_ptr<WriteBuffer> write_buffer, SharedPageBuffer buffer, uint64_t offset);
  WritablePage(WritablePage&& other) noexcept = default;
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  // Most WritablePages end moved from, holding nothing to give back.
  ~WritablePage() {
    if (write_buffer_ || buffer_) give_back();
  }

  std::span<const uint8_t> memory() const { return buffer_->bytes(); }
  // Aborts when another holder shares the buffer.
  std::span<uint8_t> memory_mut();
  // The same, for a write that leaves the page's checked layout valid.
  std::span<uint8_t> memory_mut_same_layout();
  uint64_t offset() const { return offset_; }
  uint64_t len() const { return buffer_->size(); }
  const SharedPageBuffer& buffer() const { return buffer_; }

 private:
  void give_back();

  std::shared_ptr<WriteBuffer> write_buffer_;
  SharedPageBuffer buffer_;
  uint64_t offset_ = 0;
};

class CachedFile {
 public:
  static constexpr uint64_t DEFAULT_MAX_READ_CACHE_BYTES = 966367638;
  static constexpr uint64_t DEFAULT_MAX_WRITE_BUFFER_BYTES = 107374182;
  static constexpr size_t READ_CACHE_STRIPES = 131;

  CachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
             uint64_t max_read_cache_bytes = DEFAULT_MAX_READ_CACHE_BYTES,
             uint64_t max_write_buffer_bytes = DEFAULT_MAX_WRITE_BUFFER_BYTES);
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;
  ~CachedFile();

  Result<uint64_t, StorageError> raw_file_len() const;
  // `hint`: the page is committed and unchanged, so the write buffer need not be consulted.
  // `check`, when given, judges bytes that come from the file (not those of either cache).
  Result<SharedPageBuffer, StorageError> read(uint64_t offset, uint64_t len, bool hint,
                                              const PageCheck* check = nullptr);
  // Reads past both caches.
  Result<std::vector<uint8_t>, StorageError> read_direct(uint64_t offset, uint64_t len) const;
  // Takes the page into the write buffer and lends it out. With `overwrite`, the caller will
  // overwrite the whole page and its old bytes need not be read.
  Result<WritablePage, StorageError> write(uint64_t offset, uint64_t len, bool overwrite);
  // Writes bytes straight to the file, past both caches (the header, while the write buffer
  // holds the next commit's pages); drops what the read cache holds at `offset`.
  Status<StorageError> write_direct(uint64_t offset, std::span<const uint8_t> bytes);
  void invalidate(uint64_t offset, uint64_t len);
  // Drops a page's pending write. False, leaving it, when the page is lent out for change: a page
  // freed while in use, which only a damaged allocator state leads to.
  [[nodiscard]] bool cancel_pending_write(uint64_t offset, uint64_t len);
  void clear_read_cache();
  Status<StorageError> flush_write_buffer();
  Status<StorageError> flush_and_sync();
  // Sets the file's length without reserving space: for cutting it.
  Status<StorageError> resize(uint64_t len);
  // Extends the file to `len` bytes with their space reserved on the device (see the I/O
  // failure rule for a refusal). What of the new range the next flush leaves unwritten is then
  // handed to the backend's fill_grown, at most MAX_FILLED_GROWTH bytes of it: a transaction
  // that grew the file for its own pages writes them there once, not over zeros written first.
  Status<StorageError> grow(uint64_t len);
  static constexpr uint64_t MAX_FILLED_GROWTH = uint64_t{64} << 20;

  // Sync alone (after a flush): PreviousIo once io_failed is set.
  Status<StorageError> sync_data();

  bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }
  uint64_t page_size() const { return page_size_; }
  uint64_t read_cache_bytes() const { return read_cache_bytes_.load(std::memory_order_relaxed); }
  uint64_t write_buffer_bytes() const {
    return write_buffer_bytes_.load(std::memory_order_relaxed);
  }
  bool in_read_cache(uint64_t offset) const;
  bool in_write_buffer(uint64_t offset) const;

 private:
  struct Stripe {
    mutable std::shared_mutex lock;
    LruCache<SharedPageBuffer> cache;  // guarded by lock
  };

  Stripe& stripe(uint64_t offset) { return stripes_[offset % READ_CACHE_STRIPES]; }
  const Stripe& stripe(uint64_t offset) const { return stripes_[offset % READ_CACHE_STRIPES]; }
  StorageError fail_io(IoError error) const;
  Result<SharedPageBuffer, StorageError> read_from_file(uint64_t offset, uint64_t len) const;
  // The budget both caches share.
  uint64_t combined_budget() const { return max_read_cache_bytes_ + max_write_buffer_bytes_; }
  bool over_combined_budget() const {
    return read_cache_bytes_.load(std::memory_order_relaxed) +
               write_buffer_bytes_.load(std::memory_order_relaxed) >
           combined_budget();
  }
  // Called with the write-buffer mutex held once the write buffer passed its own budget: makes
  // both caches fit their shared budget again, by dropping clean pages and, when that is not
  // enough, by spilling at least `needed` bytes of changed pages.
  Status<StorageError> make_room_locked(uint64_t needed);
  // Drops least recently used clean pages, a stripe at a time, until `bytes` are gone or the
  // read cache is down to `floor` bytes.
  void shrink_read_cache_locked(uint64_t bytes, uint64_t floor);
  // Writes at least `needed` bytes of the least recently used changed pages that are not lent
  // out, in offset order, and takes them out of the write buffer.
  Status<StorageError> spill_locked(uint64_t needed);
  struct PendingWrite {
    uint64_t offset;
    const PageBuffer* buffer;
  };
  // Writes the pages (sorted by offset here) as contiguous runs, one backend call per run.
  Status<StorageError> write_runs(std::vector<PendingWrite>& pages);
  // Under the write-buffer mutex: [start, end) was written; it leaves unwritten_growth_.
  void note_written_locked(uint64_t start, uint64_t end);
  // Puts a page whose bytes are on file into the read cache, unless that would exceed its
  // budget (then false).
  bool keep_in_read_cache(uint64_t offset, SharedPageBuffer buffer);
  // Puts a clean page into the read cache, dropping the least recently used pages of its stripe
  // when the cache is over its budget.
  void cache_in_place_of_oldest(uint64_t offset, SharedPageBuffer buffer);

  std::array<Stripe, READ_CACHE_STRIPES> stripes_;
  std::unique_ptr<StorageBackend> backend_;
  mutable std::atomic<bool> io_failed_{false};
  std::shared_ptr<WriteBuffer> write_buffer_;
  uint64_t page_size_;
  uint64_t max_read_cache_bytes_;
  std::atomic<uint64_t> read_cache_bytes_{0};
  uint64_t max_write_buffer_bytes_;
  std::atomic<uint64_t> write_buffer_bytes_{0};
  size_t next_stripe_to_shrink_ = 0;  // guarded by write_buffer_->mutex
  // Ranges the file grew by that no write has reached since: start -> end. Guarded by
  // write_buffer_->mutex.
  std::map<uint64_t, uint64_t> unwritten_growth_;
};

}  // namespace nimbat::tarn
