// Reading whole key ranges and every page of a tree.
//
// A BtreeRange yields the entries between two bounds (each open, included or excluded) in key
// order, from the front (ascending) and from the back (descending); the two directions never
// yield an entry twice and stop where they meet. Each end is a cursor: the chain of pages from the
// root to its current leaf, each held by a PageRef, so the range keeps reading the tree as it was
// when it was built even while a writer replaces those pages. A range over a write transaction's
// own tree must not outlive the next change of that tree: pages it has not reached yet may be
// edited in place or freed by that change.
//
// A BtreePageWalk returns every page of a tree once, a branch before its children, children from
// left to right. Every page is read against the checksum its parent holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/btree_base.h"
#include "kvstore/tree_store/key_order.h"
#include "kvstore/tree_store/page_layout.h"
#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn {

struct RangeBound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };

  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;

  static RangeBound unbounded() { return {}; }
  static RangeBound included(ByteView key) { return {Kind::Included, {key.begin(), key.end()}}; }
  static RangeBound excluded(ByteView key) { return {Kind::Excluded, {key.begin(), key.end()}}; }
};

// One entry of a range: the leaf it lives in and where its key and value are.
struct RangeItem {
  PageRef page;
  size_t key_offset;
  size_t key_length;
  size_t value_offset;
  size_t value_length;

  ByteView key() const { return page.memory().subspan(key_offset, key_length); }
  ByteView value() const { return page.memory().subspan(value_offset, value_length); }
  PageNumber page_number() const { return page.get_page_number(); }
  // Guards that each keep the page alive on their own.
  EntryGuard key_guard() const { return EntryGuard::over_page(page, key_offset, key_length); }
  EntryGuard value_guard() const { return EntryGuard::over_page(page, value_offset, value_length); }
};

// One entry of a range as plain views into the leaf the range's cursor holds: valid until the
// range moves on or goes away.
struct RangeView {
  ByteView key;
  ByteView value;
};

// One end of a range: the pages from the root down to a leaf entry.
class TreeCursor {
 public:
  TreeCursor(std::shared_ptr<PageManager> mem, TreeTypes types)
      : mem_(std::move(mem)), types_(types) {}

  // Each positioning returns false when there is no such entry (the cursor is then exhausted).
  Result<bool, StorageError> seek_first(const PageRef& root);
  Result<bool, StorageError> seek_last(const PageRef& root);
  // The first entry >= key (> key when `strict`).
  Result<bool, StorageError> seek_ge(const PageRef& root, ByteView key, bool strict);
  // The last entry <= key (< key when `strict`).
  Result<bool, StorageError> seek_le(const PageRef& root, ByteView key, bool strict);
  Result<bool, StorageError> advance();
  Result<bool, StorageError> retreat();
  // Moves to the first entry of the next leaf; false when the current leaf is the last.
  Result<bool, StorageError> next_leaf();
  // Moves to the next entry of the current leaf of a positioned cursor; false, without moving,
  // at the leaf's last entry.
  bool advance_in_leaf() {
    Level& leaf = levels_.back();
    if (leaf.index + 1 >= leaf.leaf->num_pairs()) return false;
    ++leaf.index;
    return true;
  }

  bool positioned() const { return !levels_.empty(); }
  ByteView key() const;
  RangeItem item() const;
  RangeView view() const;
  // The current leaf: its entries and the current entry's place among them.
  const LeafReader& leaf() const { return *levels_.back().leaf; }
  size_t leaf_index() const { return levels_.back().index; }

 private:
  struct Level {
    PageRef page;
    std::optional<LeafReader> leaf;
    std::optional<BranchReader> branch;
    size_t index;  // leaf: the current entry; branch: the child the cursor is under
  };

  Result<Level, StorageError> make_level(PageRef page) const;
  Status<StorageError> push(PageLink link);
  Status<StorageError> push_page(PageRef page);
  // From the branch on top, descends to the first or last entry under its current child.
  Status<StorageError> descend_edge(bool first);
  // Moves to the entry after (forward) or before the leaf's current range, through the parents.
  Result<bool, StorageError> step_leaf(bool forward);

  std::shared_ptr<PageManager> mem_;
  TreeTypes types_;
  std::vector<Level> levels_;
};

class BtreeRange {
 public:
  // A range over a tree with no root is empty.
  static Result<BtreeRange, StorageError> create(RangeBound start, RangeBound end,
                                                 const std::optional<BtreeRoot>& root,
                                                 std::shared_ptr<PageManager> mem, TreeTypes types);

  // The next entry in ascending order, or none at the end. After an error the range is over.
  Result<std::optional<RangeItem>, StorageError> next();
  // The next entry in descending order, or none at the end.
  Result<std::optional<RangeItem>, StorageError> next_back();
  // The same steps without a page reference per entry: the views are valid until the next call
  // or the range's destruction.
  Result<std::optional<RangeView>, StorageError> next_view(bool forward);
  // The number of entries of a range not yet stepped: reads each leaf of the range once and
  // counts it by its entry count, searching only the last leaf for the end bound. The range is
  // over afterwards.
  Result<uint64_t, StorageError> count();

 private:
  BtreeRange(RangeBound start, RangeBound end, std::shared_ptr<PageManager> mem, TreeTypes types,
             std::optional<PageRef> root_page);

  // Moves one end on; false at the end of the range.
  Result<bool, StorageError> step_front();
  Result<bool, StorageError> step_back();
  bool beyond_end(ByteView key) const;
  bool before_start(ByteView key) const;
  Result<bool, StorageError> move_front();
  Result<bool, StorageError> move_back();

  RangeBound start_;
  RangeBound end_;
  TreeTypes types_;
  // Holds the root as it was when the range was built.
  std::optional<PageRef> root_page_;
  TreeCursor front_;
  TreeCursor back_;
  bool front_started_ = false;
  bool back_started_ = false;
  bool done_ = false;
};

class BtreePageWalk {
 public:
  static Result<BtreePageWalk, StorageError> create(const BtreeRoot& root, TreeTypes types,
                                                    std::shared_ptr<PageManager> mem);
  // The next page of the tree, or none when every page was returned.
  Result<std::optional<PageRef>, StorageError> next();

 private:
  struct Level {
    PageRef page;
    BranchReader branch;
    size_t next_child;
  };

  BtreePageWalk(PageLink root, TreeTypes types, std::shared_ptr<PageManager> mem)
      : root_(root), types_(types), mem_(std::move(mem)) {}

  PageLink root_;
  TreeTypes types_;
  std::shared_ptr<PageManager> mem_;
  bool root_returned_ = false;
  std::vector<Level> stack_;
};

// Calls `visitor` with every page of the tree below `root` (itself included), a branch before its
// children; stops at the first error of a read or of the visitor.
Status<StorageError> visit_tree_pages(
    PageManager& mem, const TreeTypes& types, PageLink root,
    const std::function<Status<StorageError>(const PageRef&)>& visitor);

}  // namespace nimbat::tarn
