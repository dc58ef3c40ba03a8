#include "kvstore/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "kvstore/tree_store/page_store/base.h"

namespace nimbat::tarn {

namespace {

// Two page numbers of different orders name the same offset only in a damaged file (a freed page
// leaves both caches before its space is reused), so a size mismatch on a hit is corruption.
// A page is lent out for change to one holder at a time; a second one asking for it means the
// allocator handed it out twice, which only a damaged allocator state does.
StorageError handed_out_twice(uint64_t offset) {
  return StorageError::corrupted("Page at offset " + std::to_string(offset) +
                                 " handed out twice: the allocator state is damaged");
}

StorageError size_mismatch(uint64_t offset, uint64_t wanted, uint64_t cached) {
  return StorageError::corrupted("Page at offset " + std::to_string(offset) + " read as " +
                                 std::to_string(wanted) + " bytes but it holds " +
                                 std::to_string(cached));
}

}  // namespace

PageBuffer::PageBuffer(size_t len) : data_(page_memory::allocate(len)), size_(len) {
  if (len > 0) std::memset(data_, 0, len);
}

PageBuffer::PageBuffer(std::span<const uint8_t> bytes)
    : data_(page_memory::allocate(bytes.size())), size_(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

static_assert(sizeof(PageBuffer) <= SharedPageBuffer::FRAME);

SharedPageBuffer SharedPageBuffer::make(size_t len) {
  uint8_t* block = page_memory::allocate_framed(FRAME, len);
  return SharedPageBuffer(new (block) PageBuffer(PageBuffer::Framed{}, block + FRAME, len));
}

void SharedPageBuffer::destroy(PageBuffer* p) noexcept {
  size_t len = p->size_;
  p->~PageBuffer();
  page_memory::release_framed(reinterpret_cast<uint8_t*>(p), FRAME, len);
}

SharedPageBuffer SharedPageBuffer::zeroed(size_t len) {
  SharedPageBuffer buffer = make(len);
  if (len > 0) std::memset(buffer->data_, 0, len);
  return buffer;
}

SharedPageBuffer SharedPageBuffer::copy_of(std::span<const uint8_t> bytes) {
  SharedPageBuffer buffer = make(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer->data_, bytes.data(), bytes.size());
  return buffer;
}

SharedPageBuffer SharedPageBuffer::copy_of(const PageBuffer& other) {
  SharedPageBuffer buffer = copy_of(other.bytes());
  buffer->set_checked_layout(other.checked_layout());
  return buffer;
}

void WriteBuffer::return_buffer(uint64_t offset, SharedPageBuffer buffer) {
  std::lock_guard<std::mutex> lock(mutex);
  auto* entry = cache.get_mut(offset);
  NB_INVARIANT(entry != nullptr, "returned a page that has no write-buffer entry");
  NB_INVARIANT(!entry->has_value(), "returned a page that was not lent out");
  *entry = std::move(buffer);
}

WritablePage::WritablePage(std::shared_ptr<WriteBuffer> write_buffer, SharedPageBuffer buffer,
                           uint64_t offset)
    : write_buffer_(std::move(write_buffer)), buffer_(std::move(buffer)), offset_(offset) {}

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    give_back();
    write_buffer_ = std::move(other.write_buffer_);
    buffer_ = std::move(other.buffer_);
    offset_ = other.offset_;
  }
  return *this;
}

void WritablePage::give_back() {
  if (write_buffer_ && buffer_) write_buffer_->return_buffer(offset_, std::move(buffer_));
  write_buffer_.reset();
  buffer_.reset();
}

std::span<uint8_t> WritablePage::memory_mut() {
  NB_INVARIANT(buffer_.use_count() == 1, "write access to a page buffer that is shared");
  return buffer_->mutable_bytes();
}

std::span<uint8_t> WritablePage::memory_mut_same_layout() {
  NB_INVARIANT(buffer_.use_count() == 1, "write access to a page buffer that is shared");
  return buffer_->mutable_bytes_same_layout();
}

CachedFile::CachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                       uint64_t max_read_cache_bytes, uint64_t max_write_buffer_bytes)
    : backend_(std::move(backend)),
      write_buffer_(std::make_shared<WriteBuffer>()),
      page_size_(page_size),
      max_read_cache_bytes_(max_read_cache_bytes),
      max_write_buffer_bytes_(max_write_buffer_bytes) {}

CachedFile::~CachedFile() = default;

StorageError CachedFile::fail_io(IoError error) const {
  io_failed_.store(true, std::memory_order_release);
  return StorageError::io(std::move(error));
}

Result<uint64_t, StorageError> CachedFile::raw_file_len() const {
  if (io_failed()) return fail(StorageError::previous_io());
  auto len = backend_->len();
  if (!len) return fail(fail_io(std::move(len).error()));
  return *len;
}

// Straight into a pooled buffer: a page read needs no allocation of its own once the caches
// have given buffers back.
Result<SharedPageBuffer, StorageError> CachedFile::read_from_file(uint64_t offset,
                                                                  uint64_t len) const {
  SharedPageBuffer buffer = SharedPageBuffer::uninitialized(len);
  if (auto r = backend_->read_into(offset, buffer->mutable_bytes()); !r) {
    return fail(fail_io(std::move(r).error()));
  }
  return buffer;
}

Result<SharedPageBuffer, StorageError> CachedFile::read(uint64_t offset, uint64_t len, bool hint,
                                                        const PageCheck* check) {
  if (!hint) {
    std::lock_guard<std::mutex> lock(write_buffer_->mutex);
    if (auto* entry = write_buffer_->cache.get_mut(offset)) {
      if (!entry->has_value()) return fail(handed_out_twice(offset));
      (*entry)->prefetch();
      if ((**entry)->size() != len) return fail(size_mismatch(offset, len, (**entry)->size()));
      return **entry;
    }
  }
  Stripe& s = stripe(offset);
  {
    std::shared_lock<std::shared_mutex> lock(s.lock);
    if (const SharedPageBuffer* cached = s.cache.get(offset)) {
      cached->prefetch();
      if ((*cached)->size() != len) return fail(size_mismatch(offset, len, (*cached)->size()));
      return *cached;
    }
  }
  if (io_failed()) return fail(StorageError::previous_io());
  SharedPageBuffer buffer = NB_TRY(read_from_file(offset, len));
  if (check) NB_CHECK(check->check(buffer->bytes()));
  cache_in_place_of_oldest(offset, buffer);
  return buffer;
}

void CachedFile::cache_in_place_of_oldest(uint64_t offset, SharedPageBuffer buffer) {
  uint64_t len = buffer->size();
  read_cache_bytes_.fetch_add(len, std::memory_order_relaxed);
  Stripe& s = stripe(offset);
  std::unique_lock<std::shared_mutex> lock(s.lock);
  if (auto old = s.cache.insert(offset, std::move(buffer))) {
    read_cache_bytes_.fetch_sub((*old)->size(), std::memory_order_relaxed);
  }
  if (len > 0 && (read_cache_bytes_.load(std::memory_order_relaxed) > max_read_cache_bytes_ ||
                  over_combined_budget())) {
    uint64_t evicted = 0;
    while (evicted < len) {
      auto victim = s.cache.evict_one();
      if (!victim) break;
      evicted += victim->second->size();
    }
    read_cache_bytes_.fetch_sub(evicted, std::memory_order_relaxed);
  }
}

Result<std::vector<uint8_t>, StorageError> CachedFile::read_direct(uint64_t offset,
                                                                   uint64_t len) const {
  if (io_failed()) return fail(StorageError::previous_io());
  auto bytes = backend_->read(offset, len);
  if (!bytes) return fail(fail_io(std::move(bytes).error()));
  return std::move(*bytes);
}

Status<StorageError> CachedFile::write_runs(std::vector<PendingWrite>& pages) {
  std::sort(pages.begin(), pages.end(),
            [](const PendingWrite& a, const PendingWrite& b) { return a.offset < b.offset; });
  std::vector<std::span<const uint8_t>> parts;
  for (size_t i = 0; i < pages.size();) {
    uint64_t start = pages[i].offset;
    uint64_t end = start;
    parts.clear();
    while (i < pages.size() && pages[i].offset == end) {
      parts.push_back(pages[i].buffer->bytes());
      end += pages[i].buffer->size();
      ++i;
    }
    if (parts.empty()) {
      // Overlapping pages (only a damaged allocator state hands them out): each on its own.
      parts.push_back(pages[i].buffer->bytes());
      ++i;
    }
    if (io_failed()) return fail(StorageError::previous_io());
    if (auto r = backend_->write_vectored(start, parts); !r) {
      return fail(fail_io(std::move(r).error()));
    }
    note_written_locked(start, end > start ? end : start + parts.front().size());
  }
  return {};
}

void CachedFile::note_written_locked(uint64_t start, uint64_t end) {
  if (unwritten_growth_.empty()) return;
  auto it = unwritten_growth_.upper_bound(start);
  if (it != unwritten_growth_.begin()) --it;
  while (it != unwritten_growth_.end() && it->first < end) {
    const uint64_t from = it->first;
    const uint64_t to = it->second;
    if (to <= start) {
      ++it;
      continue;
    }
    it = unwritten_growth_.erase(it);
    if (from < start) unwritten_growth_.emplace(from, start);
    if (to > end) it = unwritten_growth_.emplace(end, to).first;
  }
}

Status<StorageError> CachedFile::make_room_locked(uint64_t needed) {
  if (!over_combined_budget()) return {};
  uint64_t excess = read_cache_bytes_.load(std::memory_order_relaxed) +
                    write_buffer_bytes_.load(std::memory_order_relaxed) - combined_budget();
  // A little more than the excess, so that the next pages do not each come back here.
  shrink_read_cache_locked(excess + 64 * page_size_, max_read_cache_bytes_ / 4);
  if (!over_combined_budget()) return {};
  return spill_locked(std::max(needed, max_write_buffer_bytes_ / 8));
}

void CachedFile::shrink_read_cache_locked(uint64_t bytes, uint64_t floor) {
  uint64_t freed = 0;
  for (size_t visited = 0; visited < READ_CACHE_STRIPES && freed < bytes; ++visited) {
    Stripe& s = stripes_[next_stripe_to_shrink_];
    next_stripe_to_shrink_ = (next_stripe_to_shrink_ + 1) % READ_CACHE_STRIPES;
    std::unique_lock<std::shared_mutex> lock(s.lock);
    while (freed < bytes && read_cache_bytes_.load(std::memory_order_relaxed) > floor) {
      auto victim = s.cache.evict_one();
      if (!victim) break;
      uint64_t size = victim->second->size();
      read_cache_bytes_.fetch_sub(size, std::memory_order_relaxed);
      freed += size;
    }
    if (read_cache_bytes_.load(std::memory_order_relaxed) <= floor) return;
  }
}

Status<StorageError> CachedFile::spill_locked(uint64_t needed) {
  auto& cache = write_buffer_->cache;
  std::vector<std::pair<uint64_t, SharedPageBuffer>> victims;
  uint64_t collected = 0;
  // Every entry is looked at once at most: lent-out pages go back at once.
  for (size_t tries = cache.size(); tries > 0 && collected < needed; --tries) {
    auto victim = cache.evict_one();
    if (!victim) break;
    auto& [offset, entry] = *victim;
    if (!entry.has_value()) {
      cache.insert(offset, std::nullopt);
      continue;
    }
    collected += (*entry)->size();
    victims.emplace_back(offset, std::move(*entry));
  }
  if (victims.empty()) return {};
  std::vector<PendingWrite> pending;
  pending.reserve(victims.size());
  for (const auto& [offset, buffer] : victims) pending.push_back({offset, buffer.get()});
  if (auto written = write_runs(pending); !written) {
    // Nothing left the buffer: the pages stay pending, as a failed flush leaves them.
    for (auto& [offset, buffer] : victims) cache.insert(offset, std::move(buffer));
    return written;
  }
  write_buffer_bytes_.fetch_sub(collected, std::memory_order_relaxed);
  // The file holds exactly these bytes now; they stay cached only where memory allows, which a
  // spill rarely leaves.
  // An older image of one of these offsets in the read cache (only a damaged file's overlapping
  // references put one there) must not outlive the bytes the file now holds.
  for (auto& [offset, buffer] : victims) {
    if (over_combined_budget() || !keep_in_read_cache(offset, std::move(buffer))) {
      invalidate(offset, 0);
    }
  }
  return {};
}

bool CachedFile::keep_in_read_cache(uint64_t offset, SharedPageBuffer buffer) {
  uint64_t size = buffer->size();
  if (read_cache_bytes_.fetch_add(size, std::memory_order_relaxed) + size > max_read_cache_bytes_) {
    read_cache_bytes_.fetch_sub(size, std::memory_order_relaxed);
    return false;
  }
  Stripe& s = stripe(offset);
  std::unique_lock<std::shared_mutex> stripe_lock(s.lock);
  if (auto old = s.cache.insert(offset, std::move(buffer))) {
    read_cache_bytes_.fetch_sub((*old)->size(), std::memory_order_relaxed);
  }
  return true;
}

Result<WritablePage, StorageError> CachedFile::write(uint64_t offset, uint64_t len,
                                                     bool overwrite) {
  NB_INVARIANT(offset % page_size_ == 0, "offset is not a multiple of the page size");
  std::lock_guard<std::mutex> lock(write_buffer_->mutex);
  auto& cache = write_buffer_->cache;

  // A page in the write buffer is in no stripe: a flush or a spill moves it, a write takes it.
  if (auto* entry = cache.get_mut(offset)) {
    if (!entry->has_value()) return fail(handed_out_twice(offset));
    if ((**entry)->size() != len) return fail(size_mismatch(offset, len, (**entry)->size()));
    SharedPageBuffer buffer = std::move(**entry);
    entry->reset();
    return WritablePage(write_buffer_, std::move(buffer), offset);
  }

  std::optional<SharedPageBuffer> from_read_cache;
  {
    Stripe& s = stripe(offset);
    std::unique_lock<std::shared_mutex> stripe_lock(s.lock);
    if (auto removed = s.cache.remove(offset)) {
      // Only a damaged file gets here (a page handed out while a tree still reads it as a page
      // of another size, e.g. after a corrupted allocator state): an error, not an abort.
      if ((*removed)->size() != len) {
        read_cache_bytes_.fetch_sub((*removed)->size(), std::memory_order_relaxed);
        return fail(size_mismatch(offset, len, (*removed)->size()));
      }
      read_cache_bytes_.fetch_sub(len, std::memory_order_relaxed);
      from_read_cache = std::move(*removed);
    }
  }

  uint64_t total = write_buffer_bytes_.fetch_add(len, std::memory_order_relaxed) + len;
  if (len > 0 && total > max_write_buffer_bytes_) {
    if (auto r = make_room_locked(len); !r) {
      write_buffer_bytes_.fetch_sub(len, std::memory_order_relaxed);
      return fail(std::move(r).error());
    }
  }

  SharedPageBuffer buffer;
  if (from_read_cache) {
    buffer = std::move(*from_read_cache);
    // A reader may still hold the cached image; the writer gets a copy of its own rather than
    // changing bytes under that reader.
    if (buffer.use_count() > 1) buffer = SharedPageBuffer::copy_of(*buffer);
  } else if (overwrite) {
    buffer = SharedPageBuffer::zeroed(len);
  } else {
    if (io_failed()) {
      write_buffer_bytes_.fetch_sub(len, std::memory_order_relaxed);
      return fail(StorageError::previous_io());
    }
    auto read = read_from_file(offset, len);
    if (!read) {
      write_buffer_bytes_.fetch_sub(len, std::memory_order_relaxed);
      return fail(std::move(read).error());
    }
    buffer = std::move(*read);
  }
  bool replaced = cache.insert(offset, std::nullopt).has_value();
  NB_INVARIANT(!replaced, "page already in the write buffer");
  cache.get_mut(offset);  // marks it used, as taking a page out of the buffer does
  return WritablePage(write_buffer_, std::move(buffer), offset);
}

Status<StorageError> CachedFile::write_direct(uint64_t offset, std::span<const uint8_t> bytes) {
  invalidate(offset, bytes.size());
  if (io_failed()) return fail(StorageError::previous_io());
  if (auto r = backend_->write(offset, bytes); !r) return fail(fail_io(std::move(r).error()));
  return {};
}

void CachedFile::invalidate(uint64_t offset, uint64_t len) {
  Stripe& s = stripe(offset);
  std::unique_lock<std::shared_mutex> lock(s.lock);
  // The cached image goes whatever its length: a different one only comes from a damaged file,
  // whose page references overlap, and dropping a cached image is always safe.
  (void)len;
  if (auto removed = s.cache.remove(offset)) {
    // A holder that still has the image must not take it for a page of the running transaction.
    (*removed)->set_allocation_epoch(0);
    read_cache_bytes_.fetch_sub((*removed)->size(), std::memory_order_relaxed);
  }
}

bool CachedFile::cancel_pending_write(uint64_t offset, uint64_t len) {
  (void)len;
  NB_INVARIANT(offset % page_size_ == 0, "offset is not a multiple of the page size");
  std::lock_guard<std::mutex> lock(write_buffer_->mutex);
  auto* entry = write_buffer_->cache.get_mut(offset);
  if (entry == nullptr) return true;
  // Its holder gives it back later; the page is both freed and in use.
  if (!entry->has_value()) return false;
  (**entry)->set_allocation_epoch(0);
  write_buffer_bytes_.fetch_sub((**entry)->size(), std::memory_order_relaxed);
  write_buffer_->cache.remove(offset);
  return true;
}

void CachedFile::clear_read_cache() {
  for (Stripe& s : stripes_) {
    std::unique_lock<std::shared_mutex> lock(s.lock);
    while (auto victim = s.cache.evict_one()) {
      read_cache_bytes_.fetch_sub(victim->second->size(), std::memory_order_relaxed);
    }
  }
}

Status<StorageError> CachedFile::flush_write_buffer() {
  std::lock_guard<std::mutex> lock(write_buffer_->mutex);
  auto& cache = write_buffer_->cache;
  std::vector<PendingWrite> pending;
  pending.reserve(cache.size());
  cache.for_each([&](uint64_t offset, std::optional<SharedPageBuffer>& entry) {
    NB_INVARIANT(entry.has_value(), "flush of a page that is lent out for change");
    pending.push_back({offset, entry->get()});
  });
  NB_CHECK(write_runs(pending));

  // What the pages left of the ranges grown since the last flush is free; at most
  // MAX_FILLED_GROWTH of it is prepared for the commits that will write there.
  uint64_t budget = MAX_FILLED_GROWTH;
  for (const auto& [from, to] : unwritten_growth_) {
    const uint64_t length = std::min(to - from, budget);
    if (length == 0) break;
    backend_->fill_grown(from, length);
    budget -= length;
  }
  unwritten_growth_.clear();

  // A page just committed is the one most likely read next (the next commit copies the same
  // paths, a new index is queried), so it takes the place of the least recently used clean
  // pages rather than being dropped when the read cache is full.
  write_buffer_bytes_.store(0, std::memory_order_relaxed);
  cache.for_each([&](uint64_t offset, std::optional<SharedPageBuffer>& entry) {
    SharedPageBuffer buffer = std::move(*entry);
    entry.reset();
    cache_in_place_of_oldest(offset, std::move(buffer));
  });
  cache.clear();
  return {};
}

Status<StorageError> CachedFile::sync_data() {
  if (io_failed()) return fail(StorageError::previous_io());
  if (auto r = backend_->sync_data(); !r) return fail(fail_io(std::move(r).error()));
  return {};
}

Status<StorageError> CachedFile::flush_and_sync() {
  NB_CHECK(flush_write_buffer());
  return sync_data();
}

Status<StorageError> CachedFile::resize(uint64_t len) {
  clear_read_cache();
  {
    std::lock_guard<std::mutex> lock(write_buffer_->mutex);
    note_written_locked(len, UINT64_MAX);  // nothing past the end is left to prepare
  }
  if (io_failed()) return fail(StorageError::previous_io());
  if (auto r = backend_->set_len(len); !r) return fail(fail_io(std::move(r).error()));
  return {};
}

Status<StorageError> CachedFile::grow(uint64_t len) {
  if (io_failed()) return fail(StorageError::previous_io());
  auto before = backend_->len();
  if (!before) return fail(fail_io(std::move(before).error()));
  auto grown = backend_->grow(len);
  if (grown) {
    if (len > *before) {
      std::lock_guard<std::mutex> lock(write_buffer_->mutex);
      unwritten_growth_.emplace(*before, len);
    }
    return {};
  }
  auto after = backend_->len();
  if (after && *after == *before) return fail(StorageError::io(std::move(grown).error()));
  return fail(fail_io(std::move(grown).error()));
}

bool CachedFile::in_read_cache(uint64_t offset) const {
  const Stripe& s = stripe(offset);
  std::shared_lock<std::shared_mutex> lock(s.lock);
  return s.cache.contains(offset);
}

bool CachedFile::in_write_buffer(uint64_t offset) const {
  std::lock_guard<std::mutex> lock(write_buffer_->mutex);
  return write_buffer_->cache.contains(offset);
}

}  // namespace nimbat::tarn
