/*
 * Reads a stored B-tree in key order or page by page, without changing it. TreeCursor keeps the
 * path from root to leaf as a stack of levels, each with its page, a reader over it and a
 * position. BtreeRange runs two such cursors over one root page, one from each bound, and ends
 * when they meet or pass the opposite bound. BtreePageWalk and visit_tree_pages go through pages
 * instead of entries, a branch before its children. On a failed read the cursor and the walk empty
 * their stacks and a range marks itself done, so later calls find nothing more.
 */
#include "kvstore/tree_store/btree_iters.h"

#include <utility>

namespace nimbat::tarn {

// ---- TreeCursor

Status<StorageError> TreeCursor::push(PageLink link) {
  // The number of levels already stacked is the depth of the page to be read: 0 for a root, 1 for
  // its child. A failed read drops the whole path, so advance() and retreat() then return false
  // rather than go on from half a path.
  auto page = read_tree_page(*mem_, link, types_, levels_.size());
  if (!page) {
    levels_.clear();
    return fail(std::move(page).error());
  }
  return push_page(std::move(*page));
}

Result<TreeCursor::Level, StorageError> TreeCursor::make_level(PageRef page) const {
  PageNumber number = page.get_page_number();
  uint8_t kind = NB_TRY(page_kind(page.memory(), number));
  // The page moves into the level first and the readers are opened on the level's own buffer, so a
  // reader travels with the page it reads. Either leaf or branch gets set, and the descending
  // loops test branch to see whether to go deeper.
  Level level{std::move(page), std::nullopt, std::nullopt, 0};
  ByteView bytes = level.page.memory();
  if (kind == PAGE_KIND_LEAF) {
    level.leaf = NB_TRY(
        LeafReader::open(*level.page.buffer(), types_.key.fixed_width, types_.value_width, number));
  } else {
    level.branch = NB_TRY(BranchReader::open(*level.page.buffer(), types_.key.fixed_width, number));
  }
  return level;
}

Status<StorageError> TreeCursor::push_page(PageRef page) {
  auto level = make_level(std::move(page));
  if (!level) {
    levels_.clear();
    return fail(std::move(level).error());
  }
  levels_.push_back(std::move(*level));
  return {};
}

// Goes down from the top level, whose index must already be set, to a leaf. Each new level starts
// at index 0, or at its last child or pair when first is false. A branch with 3 keys has children
// 0 to 3, so its last index is num_keys().
Status<StorageError> TreeCursor::descend_edge(bool first) {
  while (levels_.back().branch) {
    Level& top = levels_.back();
    NB_CHECK(push(top.branch->child(top.index)));
    Level& child = levels_.back();
    if (child.branch) {
      child.index = first ? 0 : child.branch->num_keys();
    } else {
      child.index = first ? 0 : child.leaf->num_pairs() - 1;
    }
  }
  return {};
}

Result<bool, StorageError> TreeCursor::seek_first(const PageRef& root) {
  levels_.clear();
  NB_CHECK(push_page(root));
  levels_.back().index = 0;
  NB_CHECK(descend_edge(true));
  return true;
}

Result<bool, StorageError> TreeCursor::seek_last(const PageRef& root) {
  levels_.clear();
  NB_CHECK(push_page(root));
  Level& top = levels_.back();
  top.index = top.branch ? top.branch->num_keys() : top.leaf->num_pairs() - 1;
  NB_CHECK(descend_edge(false));
  return true;
}

// Finds the first entry at or after key, or strictly after it. In a leaf holding 10, 20 and 30,
// key 20 gives index 1, or 2 if strict; key 25 gives 2 either way.
Result<bool, StorageError> TreeCursor::seek_ge(const PageRef& root, ByteView key, bool strict) {
  levels_.clear();
  NB_CHECK(push_page(root));
  while (levels_.back().branch) {
    Level& top = levels_.back();
    top.index = top.branch->child_index_for(key, types_.key.compare);
    NB_CHECK(push(top.branch->child(top.index)));
  }
  Level& leaf = levels_.back();
  SearchResult found = leaf.leaf->find(key, types_.key.compare);
  size_t index = found.index + (strict && found.found ? 1 : 0);
  if (index < leaf.leaf->num_pairs()) {
    leaf.index = index;
    return true;
  }
  // No pair in this leaf qualifies, so the cursor parks on the last one and lets step_leaf cross
  // into the next leaf. This can happen because a branch key may be larger than the keys left in
  // the child before it.
  leaf.index = leaf.leaf->num_pairs() - 1;
  return step_leaf(true);
}

// Mirror of seek_ge: past counts the entries of the leaf that qualify, and the last of them is the
// target. With 10, 20 and 30, key 20 gives past = 2 and lands on 20; if strict, past = 1 and it
// lands on 10. Key 5 gives 0, so the search moves to the previous leaf.
Result<bool, StorageError> TreeCursor::seek_le(const PageRef& root, ByteView key, bool strict) {
  levels_.clear();
  NB_CHECK(push_page(root));
  while (levels_.back().branch) {
    Level& top = levels_.back();
    top.index = top.branch->child_index_for(key, types_.key.compare);
    NB_CHECK(push(top.branch->child(top.index)));
  }
  Level& leaf = levels_.back();
  SearchResult found = leaf.leaf->find(key, types_.key.compare);
  // found.index is the equal entry, or the first entry greater than the key.
  size_t past = found.index + (found.found && !strict ? 1 : 0);
  if (past > 0) {
    leaf.index = past - 1;
    return true;
  }
  leaf.index = 0;
  return step_leaf(false);
}

Result<bool, StorageError> TreeCursor::advance() {
  if (levels_.empty()) return false;
  return step_leaf(true);
}

Result<bool, StorageError> TreeCursor::retreat() {
  if (levels_.empty()) return false;
  return step_leaf(false);
}

// Moves one pair either way; levels_ must not be empty. At the edge of a leaf it pops levels until
// a branch has a further child on that side, then descends to the nearest pair there. If none has,
// the stack ends up empty, so after false there is no current entry and key(), view() and item()
// must not be called.
Result<bool, StorageError> TreeCursor::step_leaf(bool forward) {
  Level& leaf = levels_.back();
  if (forward && leaf.index + 1 < leaf.leaf->num_pairs()) {
    ++leaf.index;
    return true;
  }
  if (!forward && leaf.index > 0) {
    --leaf.index;
    return true;
  }
  levels_.pop_back();
  while (!levels_.empty()) {
    Level& branch = levels_.back();
    if (forward && branch.index < branch.branch->num_keys()) {
      ++branch.index;
      NB_CHECK(descend_edge(true));
      return true;
    }
    if (!forward && branch.index > 0) {
      --branch.index;
      NB_CHECK(descend_edge(false));
      return true;
    }
    levels_.pop_back();
  }
  return false;
}

Result<bool, StorageError> TreeCursor::next_leaf() {
  if (levels_.empty()) return false;
  Level& leaf = levels_.back();
  // From the last pair, step_leaf has to leave this leaf, whatever the position was before.
  leaf.index = leaf.leaf->num_pairs() - 1;
  return step_leaf(true);
}

ByteView TreeCursor::key() const {
  const Level& leaf = levels_.back();
  return leaf.leaf->key(leaf.index);
}

RangeView TreeCursor::view() const {
  const Level& leaf = levels_.back();
  return RangeView{leaf.leaf->key(leaf.index), leaf.leaf->value(leaf.index)};
}

RangeItem TreeCursor::item() const {
  const Level& leaf = levels_.back();
  const LeafReader& reader = *leaf.leaf;
  size_t i = leaf.index;
  // Hands over the leaf's page with offsets and lengths, where view() gives the reader's own key
  // and value. A key from offset 40 to 46 becomes 40 and 6.
  return RangeItem{leaf.page, reader.key_start(i), reader.key_end(i) - reader.key_start(i),
                   reader.value_start(i), reader.value_end(i) - reader.value_start(i)};
}

// ---- BtreeRange

BtreeRange::BtreeRange(RangeBound start, RangeBound end, std::shared_ptr<PageManager> mem,
                       TreeTypes types, std::optional<PageRef> root_page)
    : start_(std::move(start)),
      end_(std::move(end)),
      types_(types),
      root_page_(std::move(root_page)),
      front_(mem, types),
      back_(std::move(mem), types) {}

Result<BtreeRange, StorageError> BtreeRange::create(RangeBound start, RangeBound end,
                                                    const std::optional<BtreeRoot>& root,
                                                    std::shared_ptr<PageManager> mem,
                                                    TreeTypes types) {
  std::optional<PageRef> root_page;
  if (root) root_page = NB_TRY(read_tree_page(*mem, PageLink::root_of(*root), types, 0));
  BtreeRange range(std::move(start), std::move(end), std::move(mem), types, std::move(root_page));
  // Without a root there is no root_page_, and done_ keeps the stepping calls from reaching the
  // seeks that dereference it.
  if (!root) range.done_ = true;
  return range;
}

bool BtreeRange::beyond_end(ByteView key) const {
  if (end_.kind == RangeBound::Kind::Unbounded) return false;
  int c = types_.key.compare(key, end_.key);
  // A result of 0 means the key equals the bound, which Included lets through and Excluded does
  // not.
  return end_.kind == RangeBound::Kind::Included ? c > 0 : c >= 0;
}

bool BtreeRange::before_start(ByteView key) const {
  if (start_.kind == RangeBound::Kind::Unbounded) return false;
  int c = types_.key.compare(key, start_.key);
  return start_.kind == RangeBound::Kind::Included ? c < 0 : c <= 0;
}

Result<bool, StorageError> BtreeRange::move_front() {
  if (front_started_) return front_.advance();
  // Only the first call seeks from the bound; later ones advance. An Excluded start asks for a
  // strict seek, which passes over an equal key.
  front_started_ = true;
  switch (start_.kind) {
    case RangeBound::Kind::Unbounded:
      return front_.seek_first(*root_page_);
    case RangeBound::Kind::Included:
      return front_.seek_ge(*root_page_, start_.key, false);
    case RangeBound::Kind::Excluded:
      return front_.seek_ge(*root_page_, start_.key, true);
  }
  return false;
}

Result<bool, StorageError> BtreeRange::move_back() {
  if (back_started_) return back_.retreat();
  back_started_ = true;
  switch (end_.kind) {
    case RangeBound::Kind::Unbounded:
      return back_.seek_last(*root_page_);
    case RangeBound::Kind::Included:
      return back_.seek_le(*root_page_, end_.key, false);
    case RangeBound::Kind::Excluded:
      return back_.seek_le(*root_page_, end_.key, true);
  }
  return false;
}

Result<bool, StorageError> BtreeRange::step_front() {
  if (done_) return false;
  // The order of the tests below matters: key() needs a positioned cursor, so a move that found
  // nothing is ruled out first, and back_.key() is read only once the back end has started.
  auto moved = move_front();
  if (!moved) {
    done_ = true;
    return fail(std::move(moved).error());
  }
  // Stop at the end bound, or where the back end has already been.
  if (!*moved || beyond_end(front_.key()) ||
      (back_started_ && types_.key.compare(front_.key(), back_.key()) >= 0)) {
    done_ = true;
    return false;
  }
  return true;
}

Result<bool, StorageError> BtreeRange::step_back() {
  if (done_) return false;
  auto moved = move_back();
  if (!moved) {
    done_ = true;
    return fail(std::move(moved).error());
  }
  // Keys are compared because the two cursors hold separate paths. With keys 1 to 4, after the
  // front gave 1 and 2 and the back gave 4 and 3, the next step back lands on 2, equal to the
  // front, and ends the range.
  if (!*moved || before_start(back_.key()) ||
      (front_started_ && types_.key.compare(back_.key(), front_.key()) <= 0)) {
    done_ = true;
    return false;
  }
  return true;
}

Result<std::optional<RangeItem>, StorageError> BtreeRange::next() {
  if (!NB_TRY(step_front())) return std::nullopt;
  return front_.item();
}

Result<std::optional<RangeItem>, StorageError> BtreeRange::next_back() {
  if (!NB_TRY(step_back())) return std::nullopt;
  return back_.item();
}

Result<std::optional<RangeView>, StorageError> BtreeRange::next_view(bool forward) {
  if (forward) {
    // A scan's common step, to the next entry of the same leaf, needs none of the cursor's climb.
    if (front_started_ && !done_ && !back_started_ && front_.advance_in_leaf()) {
      // This path runs only while the back end has not started, so the end bound is the one limit
      // to test and step_front's comparison with back_ can be left out.
      if (end_.kind == RangeBound::Kind::Unbounded || !beyond_end(front_.key())) {
        return front_.view();
      }
      done_ = true;
      return std::nullopt;
    }
    if (!NB_TRY(step_front())) return std::nullopt;
    return front_.view();
  }
  if (!NB_TRY(step_back())) return std::nullopt;
  return back_.view();
}

Result<uint64_t, StorageError> BtreeRange::count() {
  if (done_ || front_started_ || back_started_) {
    // Counting continues only a range that has not moved yet; a moved one is stepped.
    uint64_t n = 0;
    while (NB_TRY(step_front())) ++n;
    return n;
  }
  // Counting uses up the front cursor, so the range is spent from here on, even if a read fails.
  // move_front is called directly because step_front would stop at done_.
  done_ = true;
  if (!NB_TRY(move_front())) return 0;
  uint64_t n = 0;
  while (true) {
    const LeafReader& leaf = front_.leaf();
    const size_t from = front_.leaf_index();
    const size_t pairs = leaf.num_pairs();
    // A leaf without entries (only a damaged file holds one) counts nothing.
    if (pairs == 0 || !beyond_end(leaf.key(pairs - 1))) {
      // If the last key is within the bound so are those before it, and the leaf counts as a
      // whole. Only the first leaf can be entered past index 0: 50 pairs entered at 12 add 38.
      n += pairs > from ? pairs - from : 0;
      if (!NB_TRY(front_.next_leaf())) return n;
      continue;
    }
    // The end bound falls in this leaf: the entries before the first one beyond it count.
    SearchResult found = leaf.find(end_.key, types_.key.compare);
    // With 10, 20, 30 and 40, from = 1 and an end of 30, found.index is 2. Included gives stop = 3
    // and adds 2; Excluded gives stop = 2 and adds 1. A start bound past the end can put stop at
    // or before from, which must add 0 rather than wrap.
    size_t stop = found.index + (found.found && end_.kind == RangeBound::Kind::Included ? 1 : 0);
    return n + (stop > from ? stop - from : 0);
  }
}

// ---- BtreePageWalk

Result<BtreePageWalk, StorageError> BtreePageWalk::create(const BtreeRoot& root, TreeTypes types,
                                                          std::shared_ptr<PageManager> mem) {
  return BtreePageWalk(PageLink::root_of(root), types, std::move(mem));
}

// Each branch is stacked with the index of its next child, so a call resumes where the last one
// left off and only one path of branches is held.
Result<std::optional<PageRef>, StorageError> BtreePageWalk::next() {
  PageLink link;
  if (!root_returned_) {
    root_returned_ = true;
    link = root_;
  } else {
    // Children are numbered 0 to num_keys(), so a branch with 2 keys is finished once next_child
    // is 3.
    while (!stack_.empty() && stack_.back().next_child > stack_.back().branch.num_keys()) {
      stack_.pop_back();
    }
    if (stack_.empty()) return std::nullopt;
    Level& top = stack_.back();
    link = top.branch.child(top.next_child++);
  }
  // The stack holds just the ancestors of this page, so its size is the page's depth; that holds
  // only until the page itself is pushed.
  auto ref = read_tree_page(*mem_, link, types_, stack_.size());
  if (!ref) {
    // root_returned_ stays true, so a call after an error finds the stack empty and returns
    // nullopt instead of starting over.
    stack_.clear();
    return fail(std::move(ref).error());
  }
  auto kind = page_kind(ref->memory(), link.page);
  if (!kind) {
    stack_.clear();
    return fail(std::move(kind).error());
  }
  if (*kind == PAGE_KIND_BRANCH) {
    auto branch = BranchReader::open(*ref->buffer(), types_.key.fixed_width, link.page);
    if (!branch) {
      stack_.clear();
      return fail(std::move(branch).error());
    }
    // The level gets its own copy of the ref, since the other goes to the caller while later calls
    // still read child links from this branch.
    stack_.push_back(Level{*ref, *branch, 0});
  }
  return std::move(*ref);
}

// ---- Visiting every page

namespace {

Status<StorageError> visit_below(
    PageManager& mem, const TreeTypes& types, PageLink link, size_t depth,
    const std::function<Status<StorageError>(const PageRef&)>& visitor) {
  PageRef ref = NB_TRY(read_tree_page(mem, link, types, depth));
  // The visitor runs before the children are read, so an error from it ends the walk with nothing
  // below touched. ref stays held during the recursion, one page for each level.
  NB_CHECK(visitor(ref));
  uint8_t kind = NB_TRY(page_kind(ref.memory(), link.page));
  if (kind == PAGE_KIND_LEAF) return {};
  BranchReader branch = NB_TRY(BranchReader::open(*ref.buffer(), types.key.fixed_width, link.page));
  for (size_t i = 0; i < branch.num_children(); ++i) {
    NB_CHECK(visit_below(mem, types, branch.child(i), depth + 1, visitor));
  }
  return {};
}

}  // namespace

Status<StorageError> visit_tree_pages(
    PageManager& mem, const TreeTypes& types, PageLink root,
    const std::function<Status<StorageError>(const PageRef&)>& visitor) {
  return visit_below(mem, types, root, 0, visitor);
}

}  // namespace nimbat::tarn
