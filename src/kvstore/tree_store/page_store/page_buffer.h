// Page buffers: the bytes of a page and the counted references that share them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace nimbat::tarn {

// Memory for page buffers. Blocks of a power-of-two size from 512 bytes to 64 KiB are kept for
// reuse when their buffer goes: a bulk change frees and allocates page buffers all the time, and
// memory that went back to the system costs a page fault and a clearing when it comes back.
namespace page_memory {
// Uninitialised; null for a length of 0. Up to 16 MiB of each size is kept spare.
uint8_t* allocate(size_t len);
void release(uint8_t* block, size_t len);
// A block of `frame + len` bytes aligned to a cache line; those of the sizes above come from
// slabs mapped apart from the malloc heap, of which up to 256 MiB per size is kept spare.
uint8_t* allocate_framed(size_t frame, size_t len);
void release_framed(uint8_t* block, size_t frame, size_t len);
}  // namespace page_memory

class SharedPageBuffer;

// The bytes of one page, shared by reference count between the caches and every reader. They
// change only while exactly one holder (a WritablePage) has them.
//
// A buffer also remembers the layout its bytes last passed a full structural check as (an opaque
// nonzero tag chosen by the tree code), so that a page is checked once when it arrives, not on
// every access. Any change through mutable_bytes() forgets it; mutable_bytes_same_layout() is for
// writes that by construction leave every checked field as it was.
class PageBuffer {
 public:
  // Zero-filled. A buffer made here keeps its bytes in a block of their own; the shared ones
  // (SharedPageBuffer) keep them in the same block as the buffer.
  explicit PageBuffer(size_t len);
  explicit PageBuffer(std::span<const uint8_t> bytes);
  explicit PageBuffer(const std::vector<uint8_t>& bytes)
      : PageBuffer(std::span<const uint8_t>(bytes)) {}
  PageBuffer(const PageBuffer& other) : PageBuffer(other.bytes()) {
    checked_.store(other.checked_layout(), std::memory_order_relaxed);
  }
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() {
    if (!framed_) page_memory::release(data_, size_);
  }

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  std::span<uint8_t> mutable_bytes() {
    checked_.store(0, std::memory_order_relaxed);
    return {data_, size_};
  }
  std::span<uint8_t> mutable_bytes_same_layout() { return {data_, size_}; }
  size_t size() const { return size_; }

  uint64_t checked_layout() const { return checked_.load(std::memory_order_relaxed); }
  // The bytes are shared only while nobody changes them, so a relaxed flag is enough: whoever
  // sees it already sees the bytes it vouches for.
  void set_checked_layout(uint64_t tag) const { checked_.store(tag, std::memory_order_relaxed); }

  // The page manager's mark on the buffer of a page the running write transaction allocated (its
  // allocation epoch); 0 when none. The writer sets it; dropping a freed page's image clears it.
  uint64_t allocation_epoch() const { return epoch_.load(std::memory_order_relaxed); }
  void set_allocation_epoch(uint64_t epoch) const {
    epoch_.store(epoch, std::memory_order_relaxed);
  }

 private:
  friend class SharedPageBuffer;
  struct Framed {};
  PageBuffer(Framed, uint8_t* data, size_t len) : data_(data), size_(len), framed_(true) {}

  uint8_t* data_;
  size_t size_;
  mutable std::atomic<uint64_t> checked_{0};
  mutable std::atomic<uint64_t> epoch_{0};
  // Holders of a framed buffer (see SharedPageBuffer).
  mutable std::atomic<uint64_t> refs_{1};
  bool framed_ = false;
};

// A counted reference to a page buffer whose bytes follow it in the same block, one cache line
// on: a visit to a page then costs one fetch of the buffer (count, length and the start of the
// bytes sit side by side) instead of a control block, a buffer object and the bytes in three
// places, and the bytes can be fetched early from the reference alone.
class SharedPageBuffer {
 public:
  static constexpr size_t FRAME = 64;

  SharedPageBuffer() noexcept = default;
  SharedPageBuffer(std::nullptr_t) noexcept {}  // NOLINT: as a null shared_ptr
  // Zero-filled.
  static SharedPageBuffer zeroed(size_t len);
  static SharedPageBuffer copy_of(std::span<const uint8_t> bytes);
  // Bytes left as the pool hands them out, for a caller that fills all of them before sharing.
  static SharedPageBuffer uninitialized(size_t len) { return make(len); }
  // Also keeps the layout the bytes were checked as.
  static SharedPageBuffer copy_of(const PageBuffer& other);

  SharedPageBuffer(const SharedPageBuffer& other) noexcept : p_(other.p_) {
    if (p_ != nullptr) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  SharedPageBuffer(SharedPageBuffer&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  SharedPageBuffer& operator=(const SharedPageBuffer& other) noexcept {
    SharedPageBuffer(other).swap(*this);
    return *this;
  }
  SharedPageBuffer& operator=(SharedPageBuffer&& other) noexcept {
    SharedPageBuffer(std::move(other)).swap(*this);
    return *this;
  }
  ~SharedPageBuffer() { drop(); }

  void swap(SharedPageBuffer& other) noexcept { std::swap(p_, other.p_); }
  void reset() noexcept {
    drop();
    p_ = nullptr;
  }
  PageBuffer* get() const { return p_; }
  PageBuffer& operator*() const { return *p_; }
  PageBuffer* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Acquire: a holder that sees 1 also sees every change the others made before letting go.
  long use_count() const {
    return p_ == nullptr ? 0 : static_cast<long>(p_->refs_.load(std::memory_order_acquire));
  }
  // Starts loading the first bytes of the page without waiting for the buffer itself.
  void prefetch() const {
    if (p_ != nullptr) __builtin_prefetch(reinterpret_cast<const uint8_t*>(p_) + FRAME);
  }

 private:
  explicit SharedPageBuffer(PageBuffer* p) : p_(p) {}
  static SharedPageBuffer make(size_t len);
  static void destroy(PageBuffer* p) noexcept;
  void drop() noexcept {
    if (p_ != nullptr && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(p_);
  }

  PageBuffer* p_ = nullptr;
};

}  // namespace nimbat::tarn
