// Shared pieces of the B-tree code: the deferred checksum, the write transaction's freed-page
// list, entry guards (the handles through which keys and values leave a tree) and the page
// builders that allocate new leaf and branch pages.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/key_order.h"
#include "kvstore/tree_store/page_layout.h"
#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn {

// The checksum placeholder of a page rewritten in the running write transaction; the commit
// replaces it by the real checksum, bottom-up. A committed tree never holds it.
inline constexpr Checksum DEFERRED_CHECKSUM{999, 0};

// Deeper than any tree this engine builds (every level at least doubles the leaves); a deeper
// chain of pages can only be a cycle in a damaged file.
inline constexpr size_t MAX_TREE_DEPTH = 64;

// Reads the page a link refers to, `depth` levels below the root of a tree of these types,
// refusing a descent deeper than MAX_TREE_DEPTH. Bytes that come from the file (a cache miss) are
// checked against the link's checksum before anyone uses or caches them, except those of a page
// the running write transaction allocated (its link holds DEFERRED_CHECKSUM): a mismatch is
// Corrupted "Page r<region>.<index>/<order> corrupted. Checksum does not match the page's
// reference". Every page of every tree is read through here.
Result<PageRef, StorageError> read_tree_page(PageManager& mem, PageLink link,
                                             const TreeTypes& types, size_t depth,
                                             bool read_hint = false);

// Pages a write transaction replaced that may still be visible to readers: they are freed only
// after a later commit made them unreachable. A tree pass holds the mutex for its whole length.
struct FreedPageList {
  std::mutex mutex;
  std::vector<PageNumber> pages;  // guarded by mutex
};
using SharedFreedPageList = std::shared_ptr<FreedPageList>;

// A key or value handed out by a tree. It keeps the bytes it points at alive, whatever happens
// to the page afterwards (replaced, freed, allocated again and rewritten): it holds either the
// page's own buffer, a copy, or, for an in-place delete, the writable page itself.
//
// The guard of an in-place delete carries the removal: the pair is still in the leaf and leaves
// it when the guard is released. Its holder releases it before the tree is used again.
class EntryGuard {
 public:
  // Over bytes of a page read through the page manager.
  static EntryGuard over_page(PageRef page, size_t offset, size_t length);
  // Over a buffer whose page was freed at once (the buffer outlives the page).
  static EntryGuard over_shared(SharedPageBuffer buffer, size_t offset, size_t length);
  // Over a copy owned by the guard.
  static EntryGuard over_owned(std::vector<uint8_t> bytes);
  // The value of pair `pair_index` of an uncommitted leaf, removed from the leaf on release.
  static EntryGuard removing(PageMut page, size_t offset, size_t length, size_t pair_index,
                             std::optional<uint32_t> key_width,
                             std::optional<uint32_t> value_width);

  EntryGuard(EntryGuard&& other) noexcept;
  EntryGuard& operator=(EntryGuard&& other) noexcept;
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  ~EntryGuard();

  ByteView bytes() const;
  // The same view; the name reads better where the guard holds a value.
  ByteView value() const { return bytes(); }
  // Releases now (runs the removal, if any); later calls do nothing.
  void release();
  // When the guard only holds a page buffer (no copy, no pending removal), hands that buffer over
  // and leaves the guard empty; else null and the guard is unchanged. The bytes stay where
  // bytes() said they were, kept alive by the returned buffer.
  SharedPageBuffer take_page_buffer();

 private:
  struct RemovePair {
    size_t pair_index;
    std::optional<uint32_t> key_width;
    std::optional<uint32_t> value_width;
  };
  using Handle =
      std::variant<std::monostate, PageRef, PageMut, std::vector<uint8_t>, SharedPageBuffer>;

  EntryGuard(Handle handle, size_t offset, size_t length, std::optional<RemovePair> on_release)
      : handle_(std::move(handle)), offset_(offset), length_(length), on_release_(on_release) {}

  Handle handle_;
  size_t offset_ = 0;
  size_t length_ = 0;
  std::optional<RemovePair> on_release_;
};

// A writable value slot in an uncommitted leaf (the reserve insert hands one out). It holds the
// page's buffer until it is dropped.
class EntryGuardMut {
 public:
  EntryGuardMut(PageMut page, size_t offset, size_t length)
      : page_(std::move(page)), offset_(offset), length_(length) {}

  // Value bytes are not part of the checked layout.
  std::span<uint8_t> value_mut() {
    return page_.memory_mut_same_layout().subspan(offset_, length_);
  }
  ByteView value() const { return page_.memory().subspan(offset_, length_); }
  PageNumber page_number() const { return page_.get_page_number(); }

 private:
  PageMut page_;
  size_t offset_;
  size_t length_;
};

// Storage for the assemblers' lists, kept per thread between passes: a tree pass builds one or
// two lists per level, and allocating and freeing them each time showed in bulk loads.
template <class T>
std::vector<std::vector<T>>& scratch_stash() {
  thread_local std::vector<std::vector<T>> stash;
  return stash;
}

template <class T>
std::vector<T> take_scratch(size_t capacity) {
  auto& stash = scratch_stash<T>();
  std::vector<T> v;
  if (!stash.empty()) {
    v = std::move(stash.back());
    stash.pop_back();
  }
  v.reserve(capacity);
  return v;
}

template <class T>
void give_back_scratch(std::vector<T>&& v) {
  constexpr size_t MAX_STASHED = 8;
  constexpr size_t MAX_CAPACITY = 4096;
  auto& stash = scratch_stash<T>();
  if (v.capacity() == 0 || v.capacity() > MAX_CAPACITY || stash.size() >= MAX_STASHED) return;
  v.clear();
  stash.push_back(std::move(v));
}

// Collects pairs in key order and writes them into one new leaf, or two when split. The pairs
// are views: whatever they point into must outlive the build.
class LeafAssembler {
 public:
  LeafAssembler(PageManager& mem, PageTracker& tracker, size_t capacity,
                std::optional<uint32_t> key_width, std::optional<uint32_t> value_width);
  LeafAssembler(LeafAssembler&&) noexcept = default;
  LeafAssembler& operator=(LeafAssembler&&) = delete;
  ~LeafAssembler() { give_back_scratch(std::move(pairs_)); }

  void push(ByteView key, ByteView value);
  // Every pair of `leaf` except pair `except` (none: all of them).
  void push_all_except(const LeafReader& leaf, std::optional<size_t> except);

  // Where the built pages go (see PageManager::Placement); together unless said otherwise.
  void place(PageManager::Placement placement) { placement_ = placement; }
  size_t size() const { return pairs_.size(); }
  const LeafPair& pair(size_t i) const { return pairs_[i]; }
  size_t required_size() const;

  Result<PageMut, StorageError> build();

  struct Split {
    PageMut left;
    PageMut right;
    size_t left_count;  // pairs in the left leaf; the separator is pair(left_count - 1).key
  };
  // Divides at the first pair where the left half holds at least half the key and value bytes,
  // keeping at least one pair on each side.
  Result<Split, StorageError> build_split();

 private:
  Result<PageMut, StorageError> build_range(size_t begin, size_t end, size_t key_bytes,
                                            size_t value_bytes);

  PageManager& mem_;
  PageTracker& tracker_;
  std::optional<uint32_t> key_width_;
  std::optional<uint32_t> value_width_;
  std::vector<LeafPair> pairs_;
  size_t key_bytes_ = 0;
  size_t value_bytes_ = 0;
  PageManager::Placement placement_ = PageManager::Placement::Together;
};

// Collects children and separator keys (child 0, key 0, child 1, ..., key n-1, child n) and writes
// one new branch, or two when split.
class BranchAssembler {
 public:
  BranchAssembler(PageManager& mem, PageTracker& tracker, size_t capacity,
                  std::optional<uint32_t> key_width);
  BranchAssembler(BranchAssembler&&) noexcept = default;
  BranchAssembler& operator=(BranchAssembler&&) = delete;
  ~BranchAssembler() {
    give_back_scratch(std::move(children_));
    give_back_scratch(std::move(keys_));
  }

  // Where the built pages go (see PageManager::Placement); together unless said otherwise.
  void place(PageManager::Placement placement) { placement_ = placement; }
  void push_child(PageNumber page, Checksum checksum);
  void push_key(ByteView key);
  // Every child and key of `branch`.
  void push_all(const BranchReader& branch);

  size_t num_children() const { return children_.size(); }
  size_t num_keys() const { return keys_.size(); }
  size_t key_bytes() const { return key_bytes_; }
  const PageLink& child(size_t i) const { return children_[i]; }
  // Whether a branch of these keys is larger than `page_size` and has enough keys to split.
  bool should_split(uint32_t page_size) const;

  Result<PageMut, StorageError> build();

  struct Split {
    PageMut left;
    PageMut right;
    ByteView middle_key;  // a view into the pushed keys
  };
  Result<Split, StorageError> build_split();

  // The only child itself when there is one (nothing is written), else a new branch.
  struct Finished {
    PageNumber page;
    Checksum checksum;
    bool built;      // a new branch was written (its checksum is DEFERRED_CHECKSUM)
    bool underfull;  // the new branch uses less than a third of `page_size`
  };
  Result<Finished, StorageError> build_or_single_child(uint32_t page_size);

 private:
  Result<PageMut, StorageError> build_range(size_t child_begin, size_t child_end);

  PageManager& mem_;
  PageTracker& tracker_;
  std::optional<uint32_t> key_width_;
  std::vector<PageLink> children_;
  std::vector<ByteView> keys_;
  size_t key_bytes_ = 0;
  PageManager::Placement placement_ = PageManager::Placement::Together;
};

}  // namespace nimbat::tarn
