// Byte layout of B-tree pages, and the page-level readers, writers and in-place editors.
//
// Every integer is little-endian; every offset stored in a page is absolute from the page start.
// Byte 0 is the page kind: 1 = leaf, 2 = branch.
//
// Leaf page, n pairs (K, V = fixed key / value width when the tree's type has one):
//   0      1   kind = 1
//   1      1   reserved (never read, never written by the builders)
//   2      2   n (u16)
//   4      4n  key end offsets (only when keys are variable-width): one past key i's last byte
//   ...    4n  value end offsets (only when values are variable-width)
//   H      ..  the n keys back to back (nK bytes when fixed), H = 4 + 4n[var keys] + 4n[var values]
//   ..     ..  the n values back to back, in the same order
//   data end .. page end: unused, may hold stale bytes, covered by nothing
//
// Branch page, n keys and n + 1 children:
//   0          1        kind = 2
//   1          1        reserved
//   2          2        n (u16), n >= 1
//   4          4        reserved
//   8          16(n+1)  child checksums (XXH3-128, low 64 bits first)
//   16n + 24   8(n+1)   child page numbers (packed u64)
//   24n + 32   4n       key end offsets (only when keys are variable-width)
//   ..         ..       the n keys back to back
// Key i is >= every key under child i and < every key under child i + 1; the used length of a
// branch ends with its last key.
//
// Nothing read from a page is trusted: LeafReader::open and BranchReader::open check the kind,
// the count and every offset against the page length before any accessor reads, so that a
// damaged page is reported as Corrupted instead of read out of bounds. A page buffer remembers
// that its bytes passed (until they are changed), so a page is checked once, not on every visit.
// Pages are named in those messages as r<region>.<index>/<order>.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/key_order.h"
#include "kvstore/tree_store/page_store/base.h"
#include "kvstore/tree_store/page_store/cached_file.h"

namespace nimbat::tarn {

inline constexpr uint8_t PAGE_KIND_LEAF = 1;
inline constexpr uint8_t PAGE_KIND_BRANCH = 2;

// A reference to a tree page as its parent holds it (or, for a root, the tree's BtreeRoot): the
// page and the checksum of its bytes. References written in the running write transaction hold
// DEFERRED_CHECKSUM until its commit.
struct PageLink {
  PageNumber page;
  Checksum checksum;

  static PageLink root_of(const BtreeRoot& root) { return {root.root, root.checksum}; }
};

// r<region>.<index>/<order>, the form in which corruption messages name a page.
std::string page_label(PageNumber page);

// The kind byte of a page, or Corrupted when the page is empty or of an unknown kind.
Result<uint8_t, StorageError> page_kind(ByteView page, PageNumber page_number);

// Asks for the cache lines of a byte range (its first 4 KiB) at once: a binary search otherwise
// waits for each probe's line in turn, an edit that shifts a page's bytes for each line it
// reaches, and a page just taken from the cache is rarely in the CPU caches.
inline void prefetch_range(const uint8_t* at, size_t length) {
  constexpr size_t LINE = 64;
  length = std::min<size_t>(length, 4096);
  for (size_t off = 0; off < length; off += LINE) __builtin_prefetch(at + off);
}

struct SearchResult {
  size_t index;  // the equal key's index, else the insertion point
  bool found;
};

class LeafReader {
 public:
  // Checks kind, count and every offset; a leaf with no pairs is refused too (trees never hold
  // one).
  static Result<LeafReader, StorageError> open(ByteView page, std::optional<uint32_t> key_width,
                                               std::optional<uint32_t> value_width,
                                               PageNumber page_number);
  // The same over a page buffer, which remembers a passed check: a page is checked once when it
  // is read or changed, not on every access.
  static Result<LeafReader, StorageError> open(const PageBuffer& buffer,
                                               std::optional<uint32_t> key_width,
                                               std::optional<uint32_t> value_width,
                                               PageNumber page_number);

  size_t num_pairs() const { return n_; }
  ByteView key(size_t i) const { return page_.subspan(key_start(i), key_end(i) - key_start(i)); }
  ByteView value(size_t i) const {
    return page_.subspan(value_start(i), value_end(i) - value_start(i));
  }
  size_t key_start(size_t i) const { return i == 0 ? header_len_ : key_end(i - 1); }
  size_t key_end(size_t i) const {
    if (key_width_) return header_len_ + (i + 1) * static_cast<size_t>(*key_width_);
    return load_u32_le(page_.data() + 4 + 4 * i);
  }
  size_t value_start(size_t i) const { return i == 0 ? key_end(n_ - 1) : value_end(i - 1); }
  size_t value_end(size_t i) const {
    if (value_width_) return key_end(n_ - 1) + (i + 1) * static_cast<size_t>(*value_width_);
    return load_u32_le(page_.data() + 4 + (key_width_ ? 0 : 4 * n_) + 4 * i);
  }
  // Key and value bytes of pairs start .. end-1 together.
  size_t pairs_length(size_t start, size_t end) const;
  // Offset just past the last value.
  size_t data_end() const { return value_end(n_ - 1); }
  SearchResult find(ByteView key, KeyCompareFn compare) const;
  ByteView page() const { return page_; }
  std::optional<uint32_t> key_width() const { return key_width_; }
  std::optional<uint32_t> value_width() const { return value_width_; }

 private:
  LeafReader(ByteView page, std::optional<uint32_t> key_width, std::optional<uint32_t> value_width,
             size_t n);
  template <class Compare>
  SearchResult search(ByteView key, Compare compare) const;

  ByteView page_;
  std::optional<uint32_t> key_width_;
  std::optional<uint32_t> value_width_;
  size_t n_;
  size_t header_len_;
};

class BranchReader {
 public:
  static Result<BranchReader, StorageError> open(ByteView page, std::optional<uint32_t> key_width,
                                                 PageNumber page_number);
  static Result<BranchReader, StorageError> open(const PageBuffer& buffer,
                                                 std::optional<uint32_t> key_width,
                                                 PageNumber page_number);

  size_t num_keys() const { return n_; }
  size_t num_children() const { return n_ + 1; }
  ByteView key(size_t i) const { return page_.subspan(key_start(i), key_end(i) - key_start(i)); }
  size_t key_start(size_t i) const { return i == 0 ? keys_start_ : key_end(i - 1); }
  size_t key_end(size_t i) const {
    if (key_width_) return keys_start_ + (i + 1) * static_cast<size_t>(*key_width_);
    return load_u32_le(page_.data() + 24 * n_ + 32 + 4 * i);
  }
  PageNumber child_page(size_t i) const {
    return PageNumber::from_le_bytes(page_.data() + 16 * n_ + 24 + 8 * i);
  }
  Checksum child_checksum(size_t i) const {
    return Checksum::from_le_bytes(page_.data() + 8 + 16 * i);
  }
  PageLink child(size_t i) const { return {child_page(i), child_checksum(i)}; }
  // The child whose subtree may hold `key`: the first i with key i >= key, else n.
  size_t child_index_for(ByteView key, KeyCompareFn compare) const;
  // Offset just past the last key.
  size_t used_length() const { return key_end(n_ - 1); }
  ByteView page() const { return page_; }
  std::optional<uint32_t> key_width() const { return key_width_; }

 private:
  BranchReader(ByteView page, std::optional<uint32_t> key_width, size_t n);
  template <class Compare>
  size_t search(ByteView key, Compare compare) const;

  ByteView page_;
  std::optional<uint32_t> key_width_;
  size_t n_;
  size_t keys_start_;
};

// Records that a page the tree code itself has just written or edited (write_leaf,
// write_branch, LeafEditor) holds a valid leaf or branch of these widths, so that its next open
// skips the check.
void mark_leaf_checked(const PageBuffer& buffer, std::optional<uint32_t> key_width,
                       std::optional<uint32_t> value_width);
void mark_branch_checked(const PageBuffer& buffer, std::optional<uint32_t> key_width);

// ---- Writing whole pages.

struct LeafPair {
  ByteView key;
  ByteView value;
};

// Bytes a leaf of n pairs with these key and value byte totals occupies.
size_t leaf_required_size(size_t n, size_t key_bytes, size_t value_bytes,
                          std::optional<uint32_t> key_width, std::optional<uint32_t> value_width);
// Writes the leaf into `page` (at least leaf_required_size bytes). Byte 1 and the bytes after
// the data end are left as they are.
void write_leaf(std::span<uint8_t> page, std::span<const LeafPair> pairs,
                std::optional<uint32_t> key_width, std::optional<uint32_t> value_width);

size_t branch_required_size(size_t num_keys, size_t key_bytes, std::optional<uint32_t> key_width);
// Writes the branch; children.size() must be keys.size() + 1 and keys non-empty.
void write_branch(std::span<uint8_t> page, std::span<const PageLink> children,
                  std::span<const ByteView> keys, std::optional<uint32_t> key_width);

// ---- Editing pages of the running write transaction in place.

class LeafEditor {
 public:
  LeafEditor(std::span<uint8_t> page, std::optional<uint32_t> key_width,
             std::optional<uint32_t> value_width)
      : page_(page), key_width_(key_width), value_width_(value_width) {}
  // With a reader already opened (and so checked) over these very bytes; a reader over other
  // bytes is ignored and the page is checked again.
  LeafEditor(std::span<uint8_t> page, const LeafReader& checked)
      : page_(page),
        key_width_(checked.key_width()),
        value_width_(checked.value_width()),
        checked_(checked) {}

  // Whether pair i can be replaced (overwrite) or a new pair inserted at i without a new page.
  // In a page of order above 0 a new pair fits in place only after the last pair.
  static bool fits_in_place(const LeafReader& leaf, uint8_t page_order, size_t i, bool overwrite,
                            size_t key_len, size_t value_len);
  // The bytes a new pair of these lengths adds to the leaf: the pair and its offsets.
  static size_t added_length(const LeafReader& leaf, size_t key_len, size_t value_len) {
    return key_len + value_len + (leaf.key_width() ? 0 : 4) + (leaf.value_width() ? 0 : 4);
  }

  // Inserts the pair at i, or replaces pair i's value (overwrite; the stored key is kept). The
  // page must have passed fits_in_place.
  void insert(size_t i, bool overwrite, ByteView key, ByteView value);
  // Removes pair i; the leaf must keep at least one pair.
  void remove(size_t i);

 private:
  LeafReader reader() const;

  std::span<uint8_t> page_;
  std::optional<uint32_t> key_width_;
  std::optional<uint32_t> value_width_;
  std::optional<LeafReader> checked_;
};

// Overwrites child i's checksum and page number in a branch of the running transaction.
void branch_write_child(std::span<uint8_t> page, size_t i, PageNumber child, Checksum checksum);

// Rewrites a branch of the running transaction in place with child i replaced by `left` and
// `key` and `right` inserted after it (a split of child i). `branch` reads these very bytes; the
// page must hold branch_required_size of the grown branch.
void branch_insert_child(std::span<uint8_t> page, const BranchReader& branch, size_t i,
                         PageLink left, ByteView key, PageLink right);

// ---- Checksum coverage.

// The end of the bytes a page's checksum covers (up to the last value of a leaf, the last key of
// a branch), with the exact corruption texts of a page that has no such end inside it.
Result<size_t, StorageError> leaf_checksum_end(ByteView page, std::optional<uint32_t> key_width,
                                               std::optional<uint32_t> value_width,
                                               PageNumber page_number);
Result<size_t, StorageError> branch_checksum_end(ByteView page, std::optional<uint32_t> key_width,
                                                 PageNumber page_number);

}  // namespace nimbat::tarn
