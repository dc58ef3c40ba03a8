// The delete pass of BtreeMutation: removing one key, merging what becomes underfull.
#include <algorithm>
#include <utility>

#include "kvstore/tree_store/btree_mutator.h"

namespace nimbat::tarn {
namespace {

// Pushes `branch` with child `i` replaced by `replacement`.
void push_copy_replacing(BranchAssembler& out, const BranchReader& branch, size_t i,
                         PageLink replacement) {
  // A branch of n keys has n + 1 children, so c runs through n itself and the test on key(c) ends
  // the copy on a child. With n = 2 the pushes go child 0, key 0, child 1, key 1, child 2.
  size_t n = branch.num_keys();
  for (size_t c = 0; c <= n; ++c) {
    if (c == i) {
      out.push_child(replacement.page, replacement.checksum);
    } else {
      out.push_child(branch.child_page(c), branch.child_checksum(c));
    }
    if (c < n) out.push_key(branch.key(c));
  }
}

// Pushes `branch` with children i and m (neighbours) replaced by `merged` (one page, or two with
// `separator` between them); the key that stood between i and m is dropped.
void push_copy_merging(BranchAssembler& out, const BranchReader& branch, size_t i, size_t m,
                       const std::vector<PageLink>& merged, ByteView separator) {
  size_t n = branch.num_keys();
  // Key c stands between children c and c + 1, so the dropped key is high - 1 and the key that
  // follows the merged pair is key(high). With n = 3, i = 2 and m = 1 the pushes are child 0, key
  // 0, merged, key 2, child 3; key 1 is gone. When high equals n the pair was last and no key
  // follows it.
  size_t high = std::max(i, m);
  for (size_t c = 0; c <= n; ++c) {
    // Skipping i skips its key as well: for i < m that is the dropped key, and for i > m it is
    // key(high), already pushed at step m.
    if (c == i) continue;
    if (c == m) {
      out.push_child(merged[0].page, merged[0].checksum);
      if (merged.size() == 2) {
        out.push_key(separator);
        out.push_child(merged[1].page, merged[1].checksum);
      }
      if (high < n) out.push_key(branch.key(high));
      continue;
    }
    out.push_child(branch.child_page(c), branch.child_checksum(c));
    if (c < n) out.push_key(branch.key(c));
  }
}

}  // namespace

// Descends from the root, then turns the outcome reported for the top page into the new root. An
// empty tree or an absent key returns nullopt with root as it was. Root is assigned only after the
// reads and builds have succeeded, so an error leaves the caller's value unchanged.
Result<std::optional<EntryGuard>, StorageError> BtreeMutation::remove(
    std::optional<BtreeRoot>& root, ByteView key) {
  if (!root) return std::nullopt;
  PageRef page = NB_TRY(read(PageLink::root_of(*root)));
  DeleteStep step = NB_TRY(delete_step(std::move(page), root->checksum, key, 0));
  if (!step.removed) return std::nullopt;
  // Clamped at 0, since an unsigned 0 minus 1 would wrap to the largest uint64_t.
  uint64_t length = root->length > 0 ? root->length - 1 : 0;
  const DeleteOutcome& outcome = step.outcome;
  switch (outcome.kind) {
    case DeleteOutcome::Kind::Settled:
    case DeleteOutcome::Kind::BranchUnderfull:
    case DeleteOutcome::Kind::BranchCollapsed:
      // The top page has no sibling to merge with, so an underfull branch is accepted as it is. A
      // collapsed one hands over the page of its lone child, and the tree becomes one level
      // shorter.
      root = BtreeRoot{outcome.page, outcome.checksum, length};
      break;
    case DeleteOutcome::Kind::LeafEmptied:
      root.reset();
      break;
    // delete_leaf has already given up the page without writing a new one, so the pairs come from
    // leaf_bytes, with the removed pair still among them.
    case DeleteOutcome::Kind::LeafUnderfull: {
      // A root leaf has no sibling: it is simply rebuilt without the pair.
      LeafReader leaf = NB_TRY(LeafReader::open(outcome.leaf_bytes->bytes(), types_.key.fixed_width,
                                                types_.value_width, outcome.page));
      LeafAssembler assembler = leaf_assembler(leaf.num_pairs() - 1);
      assembler.push_all_except(leaf, outcome.removed_index);
      PageMut built = NB_TRY(assembler.build());
      root = BtreeRoot{built.get_page_number(), DEFERRED_CHECKSUM, length};
      break;
    }
  }
  return std::move(step.removed);
}

// delete_branch calls back here for its child, so the recursion runs down one path and ends at a
// leaf.
Result<BtreeMutation::DeleteStep, StorageError> BtreeMutation::delete_step(PageRef page,
                                                                           Checksum checksum,
                                                                           ByteView key,
                                                                           size_t depth) {
  uint8_t kind = NB_TRY(page_kind(page.memory(), page.get_page_number()));
  if (kind == PAGE_KIND_LEAF) return delete_leaf(std::move(page), checksum, key);
  return delete_branch(std::move(page), checksum, key, depth);
}

// Chooses a route by the size that would remain. With a page_size_ of 4096, an editable leaf left
// with 2048 bytes or more is edited in place if it can be reopened. Below 1365 bytes nothing is
// written and LeafUnderfull leaves the merge to the parent. Otherwise the leaf is rebuilt without
// the pair. A leaf whose single pair goes reports LeafEmptied.
Result<BtreeMutation::DeleteStep, StorageError> BtreeMutation::delete_leaf(PageRef page,
                                                                           Checksum checksum,
                                                                           ByteView key) {
  using K = DeleteOutcome::Kind;
  PageNumber number = page.get_page_number();
  LeafReader leaf = NB_TRY(leaf_reader(page));
  SearchResult pos = leaf.find(key, types_.key.compare);
  if (!pos.found) return DeleteStep{{K::Settled, number, checksum, nullptr, 0}, std::nullopt};

  size_t n = leaf.num_pairs();
  size_t d = pos.index;
  // A key or value without a fixed width costs 4 more bytes per pair. With both variable, n = 3
  // and 100 bytes of data in each pair, remaining is 4 + 2 * 8 + (300 - 100) = 220.
  size_t per_pair = (types_.key.fixed_width ? 0 : 4) + (types_.value_width ? 0 : 4);
  // The size of a leaf holding the other n - 1 pairs.
  size_t remaining =
      4 + (n - 1) * per_pair + (leaf.pairs_length(0, n) - leaf.pairs_length(d, d + 1));
  bool can_edit = editable(page);

  if (can_edit && n != 1 && remaining >= page_size_ / 2) {
    // Taken from the reader before reopen_exclusive consumes the page.
    size_t offset = leaf.value_start(d);
    size_t length = leaf.value_end(d) - offset;
    std::optional<PageMut> mut = NB_TRY(reopen_exclusive(std::move(page)));
    if (mut) {
      // The pair leaves the page when the caller releases the guard.
      return DeleteStep{{K::Settled, number, DEFERRED_CHECKSUM, nullptr, 0},
                        EntryGuard::removing(std::move(*mut), offset, length, d,
                                             types_.key.fixed_width, types_.value_width)};
    }
    // No exclusive page came back and the old ref has been moved from, so the page is read again
    // under its unchanged checksum and the reader reopened before the rebuilding route goes on.
    page = NB_TRY(read({number, checksum}));
    leaf = NB_TRY(leaf_reader(page));
  }

  DeleteOutcome outcome{K::Settled, number, DEFERRED_CHECKSUM, nullptr, 0};
  if (n == 1) {
    outcome.kind = K::LeafEmptied;
  } else if (remaining < page_size_ / 3) {
    outcome.kind = K::LeafUnderfull;
    // The page is released further down, so the outcome carries its buffer: whoever rebuilds or
    // merges the leaf still needs the pairs, and removed_index tells which one to leave out.
    outcome.leaf_bytes = page.buffer();
    outcome.removed_index = d;
  } else {
    LeafAssembler assembler = leaf_assembler(n - 1, page);
    assembler.push_all_except(leaf, d);
    PageMut built = NB_TRY(assembler.build());
    outcome.page = built.get_page_number();
  }

  size_t offset = leaf.value_start(d);
  size_t length = leaf.value_end(d) - offset;
  std::optional<EntryGuard> removed;
  if (can_edit) {
    // The buffer is taken out and the PageRef dropped before free_now, so the page number can go
    // at once while the guard still reads the value from the buffer. In the other branch the
    // number only joins freed_ and the guard keeps the page itself.
    SharedPageBuffer buffer = page.buffer();
    { PageRef released = std::move(page); }
    free_now(number);
    removed = EntryGuard::over_shared(std::move(buffer), offset, length);
  } else {
    freed_.push_back(number);
    removed = EntryGuard::over_page(std::move(page), offset, length);
  }
  return DeleteStep{std::move(outcome), std::move(removed)};
}

// Deletes below child i, then repairs this branch according to what the child reports. The
// in-place route returns early because the page number stays in use. The other routes that removed
// a key move the content elsewhere and go on to give up the old number at the end.
Result<BtreeMutation::DeleteStep, StorageError> BtreeMutation::delete_branch(PageRef page,
                                                                             Checksum checksum,
                                                                             ByteView key,
                                                                             size_t depth) {
  using K = DeleteOutcome::Kind;
  PageNumber number = page.get_page_number();
  BranchReader branch = NB_TRY(branch_reader(page));
  size_t i = branch.child_index_for(key, types_.key.compare);
  PageRef child = NB_TRY(read(branch.child(i), depth + 1));
  DeleteStep below =
      NB_TRY(delete_step(std::move(child), branch.child_checksum(i), key, depth + 1));
  // The key was absent, so the page goes back with its own number and checksum, and no branch
  // further up is rewritten either.
  if (!below.removed) return DeleteStep{{K::Settled, number, checksum, nullptr, 0}, std::nullopt};

  size_t n = branch.num_keys();
  DeleteOutcome outcome;
  switch (below.outcome.kind) {
    case K::Settled: {
      if (editable(page)) {
        std::optional<PageMut> mut = NB_TRY(reopen_exclusive(std::move(page)));
        if (mut) {
          // Needed even when the child kept its page number: its content changes, so the checksum
          // in the link has to change with it.
          branch_write_child(mut->memory_mut_same_layout(), i, below.outcome.page,
                             below.outcome.checksum);
          return DeleteStep{{K::Settled, number, DEFERRED_CHECKSUM, nullptr, 0},
                            std::move(below.removed)};
        }
        page = NB_TRY(read({number, checksum}));
        branch = NB_TRY(branch_reader(page));
      }
      PageNumber replaced;
      if (number.page_order == 0) {
        PageMut copy = NB_TRY(copy_page(page));
        branch_write_child(copy.memory_mut_same_layout(), i, below.outcome.page,
                           below.outcome.checksum);
        replaced = copy.get_page_number();
      } else {
        BranchAssembler assembler = branch_assembler(n + 1);
        push_copy_replacing(assembler, branch, i, {below.outcome.page, below.outcome.checksum});
        PageMut built = NB_TRY(assembler.build());
        replaced = built.get_page_number();
      }
      outcome = DeleteOutcome{K::Settled, replaced, DEFERRED_CHECKSUM, nullptr, 0};
      break;
    }
    case K::LeafEmptied: {
      BranchAssembler assembler = branch_assembler(n);
      // One child goes, so one key must go too: the key after it, or the key before it if the
      // child was last. With n = 3 and i = 1 this leaves child 0, key 0, child 2, key 2, child 3;
      // with i = 3 key 2 is dropped. With n = 1 a single child remains, which finish_branch
      // reports as collapsed.
      size_t dropped_key = i < n ? i : n - 1;
      for (size_t c = 0; c <= n; ++c) {
        if (c != i) assembler.push_child(branch.child_page(c), branch.child_checksum(c));
        if (c < n && c != dropped_key) assembler.push_key(branch.key(c));
      }
      outcome = NB_TRY(finish_branch(assembler));
      break;
    }
    case K::LeafUnderfull:
      outcome = NB_TRY(merge_underfull_leaf(branch, i, below.outcome));
      break;
    case K::BranchUnderfull:
    case K::BranchCollapsed:
      outcome = NB_TRY(merge_into_sibling_branch(branch, i, below.outcome));
      break;
  }
  free_or_queue_page(number);
  return DeleteStep{std::move(outcome), std::move(below.removed)};
}

// Joins the underfull leaf with a neighbour and rebuilds the branch around the result; the pair is
// left out here, by push_all_except. Child 0 pairs with child 1 and a later child i with i - 1, so
// the branch must have at least two children.
Result<BtreeMutation::DeleteOutcome, StorageError> BtreeMutation::merge_underfull_leaf(
    const BranchReader& branch, size_t i, const DeleteOutcome& child) {
  size_t m = i == 0 ? 1 : i - 1;
  PageNumber sibling_number = branch.child_page(m);
  PageRef sibling_page = NB_TRY(read(branch.child(m)));
  LeafReader sibling = NB_TRY(leaf_reader(sibling_page));
  LeafReader underfull = NB_TRY(LeafReader::open(child.leaf_bytes->bytes(), types_.key.fixed_width,
                                                 types_.value_width, child.page));

  // A sibling whose single pair fills a page is not copied: the underfull leaf stays on its own.
  if (sibling.num_pairs() == 1 && sibling.data_end() >= page_size_) {
    LeafAssembler assembler = leaf_assembler(underfull.num_pairs() - 1);
    assembler.push_all_except(underfull, child.removed_index);
    PageMut built = NB_TRY(assembler.build());
    BranchAssembler parent = branch_assembler(branch.num_children());
    push_copy_replacing(parent, branch, i, {built.get_page_number(), DEFERRED_CHECKSUM});
    // The sibling keeps its place and page number on this route, so it returns before the call
    // that frees the sibling.
    return finish_branch(parent);
  }

  LeafAssembler assembler =
      leaf_assembler(underfull.num_pairs() - 1 + sibling.num_pairs(), sibling_page);
  // Pairs must go in by ascending key, so the leaf with the lower child index is pushed first.
  if (i < m) {
    assembler.push_all_except(underfull, child.removed_index);
    assembler.push_all_except(sibling, std::nullopt);
  } else {
    assembler.push_all_except(sibling, std::nullopt);
    assembler.push_all_except(underfull, child.removed_index);
  }
  std::vector<PageLink> merged;
  ByteView separator;
  // A split needs at least two pairs to divide. Its separator is the last key of the left leaf,
  // pair 3 for a left_count of 4, and that pair also stays in the leaf.
  if (assembler.required_size() > page_size_ && assembler.size() > 1) {
    LeafAssembler::Split split = NB_TRY(assembler.build_split());
    merged.push_back({split.left.get_page_number(), DEFERRED_CHECKSUM});
    merged.push_back({split.right.get_page_number(), DEFERRED_CHECKSUM});
    separator = assembler.pair(split.left_count - 1).key;
  } else {
    PageMut built = NB_TRY(assembler.build());
    merged.push_back({built.get_page_number(), DEFERRED_CHECKSUM});
  }
  BranchAssembler parent = branch_assembler(branch.num_children() + 1);
  push_copy_merging(parent, branch, i, m, merged, separator);
  DeleteOutcome outcome = NB_TRY(finish_branch(parent));
  // An error while building the leaves or the parent returns before this point, with the sibling
  // not yet given up.
  free_or_queue_page(sibling_number);
  return outcome;
}

// Does for branches what merge_underfull_leaf does for leaves. The children of an underfull child,
// like the lone child of a collapsed one, sit at the same depth as the sibling's children, so one
// branch can hold both runs and the leaves stay level.
Result<BtreeMutation::DeleteOutcome, StorageError> BtreeMutation::merge_into_sibling_branch(
    const BranchReader& branch, size_t i, const DeleteOutcome& child) {
  size_t m = i == 0 ? 1 : i - 1;
  PageNumber sibling_number = branch.child_page(m);
  PageRef sibling_page = NB_TRY(read(branch.child(m)));
  BranchReader sibling = NB_TRY(branch_reader(sibling_page));
  bool underfull = child.kind == DeleteOutcome::Kind::BranchUnderfull;
  // An underfull child is a branch built in this pass; a collapsed one is its lone child.
  std::optional<PageRef> child_page;
  std::optional<BranchReader> child_branch;
  if (underfull) {
    child_page = NB_TRY(read({child.page, child.checksum}));
    child_branch = NB_TRY(branch_reader(*child_page));
  }
  // This key comes down from the parent to stand between the two runs, since each run ends on a
  // child and a key must precede the next one. A sibling with 3 children and 2 keys plus a
  // collapsed child gives 4 children and 3 keys.
  ByteView between = branch.key(std::min(i, m));

  BranchAssembler assembler = branch_assembler(
      sibling.num_children() + (underfull ? child_branch->num_children() : 1), sibling_page);
  auto push_child_part = [&] {
    if (underfull) {
      assembler.push_all(*child_branch);
    } else {
      assembler.push_child(child.page, child.checksum);
    }
  };
  if (i < m) {
    push_child_part();
    assembler.push_key(between);
    assembler.push_all(sibling);
  } else {
    assembler.push_all(sibling);
    assembler.push_key(between);
    push_child_part();
  }

  std::vector<PageLink> merged;
  ByteView separator;
  if (assembler.should_split(page_size_)) {
    BranchAssembler::Split split = NB_TRY(assembler.build_split());
    merged.push_back({split.left.get_page_number(), DEFERRED_CHECKSUM});
    merged.push_back({split.right.get_page_number(), DEFERRED_CHECKSUM});
    separator = split.middle_key;
  } else {
    PageMut built = NB_TRY(assembler.build());
    merged.push_back({built.get_page_number(), DEFERRED_CHECKSUM});
  }
  BranchAssembler parent = branch_assembler(branch.num_children() + 1);
  push_copy_merging(parent, branch, i, m, merged, separator);
  DeleteOutcome outcome = NB_TRY(finish_branch(parent));
  free_or_queue_page(sibling_number);
  // An underfull child's entries have been copied, so its own page is no longer needed. For a
  // collapsed child, child.page is the surviving lone child that the merged branch now links to,
  // and it must not be freed.
  if (underfull) {
    child_page.reset();
    free_or_queue_page(child.page);
  }
  return outcome;
}

// Turns the assembled children into the outcome that the next level up acts on. If one child is
// left no page is built, and that child's own page and checksum pass up as BranchCollapsed. An
// underfull branch is still a complete page, which is why the root can take it unmerged.
Result<BtreeMutation::DeleteOutcome, StorageError> BtreeMutation::finish_branch(
    BranchAssembler& assembler) {
  using K = DeleteOutcome::Kind;
  BranchAssembler::Finished finished = NB_TRY(assembler.build_or_single_child(page_size_));
  if (!finished.built) {
    return DeleteOutcome{K::BranchCollapsed, finished.page, finished.checksum, nullptr, 0};
  }
  return DeleteOutcome{finished.underfull ? K::BranchUnderfull : K::Settled, finished.page,
                       DEFERRED_CHECKSUM, nullptr, 0};
}

}  // namespace nimbat::tarn
