// B-trees as the rest of the engine sees them: a read-only tree at a fixed root (BtreeReader) and
// the mutable tree of a write transaction (BtreeEditor).
//
// Both are generic over the tree's key order and widths (TreeTypes); the document engine's tables
// use BYTES_TREE, the table directories DIRECTORY_TREE.
//
// Copy-on-write contract of BtreeEditor: committed pages never change. Every change rewrites the
// path from the root to one leaf into pages of the running transaction, or edits pages that the
// transaction already wrote in place; replaced committed pages go to the freed-page list, replaced
// uncommitted ones are freed at once. Rewritten pages carry DEFERRED_CHECKSUM until
// finalize_checksums() computes their checksums at commit.
//
// Guards returned by an editor stay readable however the tree changes afterwards; the guard of a
// remove must be released before the tree is used again (it may still hold the pair's leaf).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/transaction_tracker.h"
#include "kvstore/tree_store/btree_base.h"
#include "kvstore/tree_store/btree_iters.h"
#include "kvstore/tree_store/btree_mutator.h"
#include "kvstore/tree_store/key_order.h"
#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn {

// Limits of one insert through insert_bytes: a key or a value of at most 3 GiB, and at most
// 3.75 GiB together.
inline constexpr uint64_t MAX_VALUE_LENGTH = 0xC0000000;
inline constexpr uint64_t MAX_PAIR_LENGTH = 0xF0000000;

class BtreeReader {
 public:
  // Reads the root page at once; `read_hint` lets lookups skip the write buffer (read
  // transactions of committed snapshots).
  static Result<BtreeReader, StorageError> create(std::optional<BtreeRoot> root, bool read_hint,
                                                  TransactionGuardRef guard,
                                                  std::shared_ptr<PageManager> mem,
                                                  TreeTypes types);

  // The value under `key`, or none.
  Result<std::optional<EntryGuard>, StorageError> get(ByteView key) const;
  // The last pair of the tree (key guard, value guard), or none for an empty tree.
  Result<std::optional<std::pair<EntryGuard, EntryGuard>>, StorageError> last() const;
  Result<BtreeRange, StorageError> range(RangeBound start, RangeBound end) const;

  const std::optional<BtreeRoot>& root() const { return root_; }
  uint64_t len() const { return root_ ? root_->length : 0; }
  const TransactionGuardRef& transaction_guard() const { return guard_; }
  const std::shared_ptr<PageManager>& page_manager() const { return mem_; }
  const TreeTypes& types() const { return types_; }

 private:
  BtreeReader(std::optional<BtreeRoot> root, std::optional<PageRef> root_page, bool read_hint,
              TransactionGuardRef guard, std::shared_ptr<PageManager> mem, TreeTypes types)
      : root_(root),
        root_page_(std::move(root_page)),
        read_hint_(read_hint),
        guard_(std::move(guard)),
        mem_(std::move(mem)),
        types_(types) {}

  // Branch pages a reader of a committed snapshot keeps after its first visit, so that its later
  // lookups go to the shared cache only for the leaf: committed pages never change while the
  // snapshot lives, and the upper levels of a tree are what every lookup passes through.
  struct BranchCache {
    static constexpr size_t MAX_PAGES = 256;
    struct KeyHash {
      size_t operator()(uint64_t x) const noexcept { return PageNumberKeyHash()(x); }
    };
    FlatTable<SharedPageBuffer, KeyHash> pages;
  };

  Result<std::optional<EntryGuard>, StorageError> lookup_cached(ByteView key) const;

  std::optional<BtreeRoot> root_;
  std::optional<PageRef> root_page_;
  bool read_hint_;
  TransactionGuardRef guard_;
  std::shared_ptr<PageManager> mem_;
  TreeTypes types_;
  // Used by one thread at a time, like every handle of a transaction.
  mutable BranchCache branches_;
};

class BtreeEditor {
 public:
  BtreeEditor(std::optional<BtreeRoot> root, TreeTypes types, std::shared_ptr<PageManager> mem,
              SharedFreedPageList freed, std::shared_ptr<PageTracker> tracker)
      : root_(root),
        types_(types),
        mem_(std::move(mem)),
        freed_(std::move(freed)),
        tracker_(std::move(tracker)) {}
  // One editor per tree: a copy changing the same pages would free them twice.
  BtreeEditor(BtreeEditor&&) noexcept = default;
  BtreeEditor& operator=(BtreeEditor&&) noexcept = default;
  BtreeEditor(const BtreeEditor&) = delete;
  BtreeEditor& operator=(const BtreeEditor&) = delete;

  // Inserts or replaces a pair of the document engine's tables, after checking the size limits
  // (ValueTooLarge). Returns the previous value.
  Result<std::optional<EntryGuard>, StorageError> insert_bytes(ByteView key, ByteView value);
  // The same without the size limits, for the engine's own trees.
  Result<std::optional<EntryGuard>, StorageError> insert(ByteView key, ByteView value);
  // Fills an empty tree with `pairs`, which must be in strictly ascending key order within the
  // size limits of insert_bytes, building its pages bottom-up rather than inserting one pair at a
  // time, its leaves packed as `fill` says. False, changing nothing, when the tree is not empty or
  // the pairs are not such.
  Result<bool, StorageError> fill_empty(std::span<const LeafPair> pairs,
                                        LeafFill fill = LeafFill::Full);
  // Inserts the key with a zero-filled value of `value_length` bytes and returns the writable
  // slot over it; drop the slot before the next operation on the tree.
  Result<EntryGuardMut, StorageError> insert_reserve(ByteView key, uint32_t value_length);
  // Overwrites the value of an existing key whose whole path was written in this transaction,
  // without moving any page; the new value may not be longer than the old one.
  Status<StorageError> replace_in_place(ByteView key, ByteView value);

  // Removes the key; returns its value, or none when it was absent.
  Result<std::optional<EntryGuard>, StorageError> remove(ByteView key);
  Result<std::optional<EntryGuard>, StorageError> remove_bytes(ByteView key) { return remove(key); }
  // A removal whose replaced pages all go to `freed` (the caller's list) when `edit_in_place` is
  // off: nothing is changed in place or freed at once. Used while draining the tree.
  Result<std::optional<EntryGuard>, StorageError> remove_with(ByteView key,
                                                              std::vector<PageNumber>& freed,
                                                              bool edit_in_place);

  // Reads of the transaction's own tree (the write buffer is consulted).
  Result<std::optional<EntryGuard>, StorageError> get(ByteView key) const;
  Result<BtreeRange, StorageError> range(RangeBound start, RangeBound end) const;
  Result<BtreeReader, StorageError> reader(TransactionGuardRef guard) const;

  // Computes the deferred checksums of the pages this transaction wrote and stores the root's
  // real checksum; returns the root.
  Result<std::optional<BtreeRoot>, StorageError> finalize_checksums();

  const std::optional<BtreeRoot>& get_root() const { return root_; }
  void set_root(std::optional<BtreeRoot> root) { root_ = root; }
  uint64_t len() const { return root_ ? root_->length : 0; }
  const TreeTypes& types() const { return types_; }
  const std::shared_ptr<PageManager>& page_manager() const { return mem_; }
  const SharedFreedPageList& freed_pages() const { return freed_; }
  const std::shared_ptr<PageTracker>& page_tracker() const { return tracker_; }

 private:
  std::optional<BtreeRoot> root_;
  TreeTypes types_;
  std::shared_ptr<PageManager> mem_;
  SharedFreedPageList freed_;
  std::shared_ptr<PageTracker> tracker_;
};

// A range over a tree whose owner removes each entry it yields (with remove_with and this drain's
// pending list). Pages the removals replace are kept until the drain is released, since the range
// may still be reading them; then uncommitted ones are freed and the rest go to the freed list.
class BtreeDrain {
 public:
  BtreeDrain(BtreeRange range, std::shared_ptr<PageManager> mem, SharedFreedPageList freed,
             std::shared_ptr<PageTracker> tracker)
      : range_(std::move(range)),
        mem_(std::move(mem)),
        freed_(std::move(freed)),
        tracker_(std::move(tracker)) {}
  BtreeDrain(BtreeDrain&&) = default;
  BtreeDrain& operator=(BtreeDrain&&) = delete;
  BtreeDrain(const BtreeDrain&) = delete;
  ~BtreeDrain();

  BtreeRange& range() { return range_; }
  std::vector<PageNumber>& pending_frees() { return pending_; }

 private:
  BtreeRange range_;
  std::vector<PageNumber> pending_;
  std::shared_ptr<PageManager> mem_;
  SharedFreedPageList freed_;
  std::shared_ptr<PageTracker> tracker_;
};

}  // namespace nimbat::tarn
