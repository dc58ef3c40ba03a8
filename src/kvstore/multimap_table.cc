/*
 * Encodes and decodes multimap value collections, and runs the page walks, checksum updates and
 * verification that have to look inside them. Each operation pairs a traversal of the outer tree
 * with a step per leaf that decodes the values and descends into the sub-tree roots found there.
 * Collecting and marking share one walker and differ only in the callback. Finalizing does its own
 * recursion, because it follows only uncommitted pages and writes new checksums back into the
 * leaves. It has to run before the outer tree is checksummed, since rewriting a value changes the
 * bytes of its leaf.
 */
#include "kvstore/multimap_table.h"

#include <algorithm>
#include <functional>
#include <string>

#include "kvstore/tree_store/btree_iters.h"
#include "kvstore/tree_store/page_checksum.h"
#include "kvstore/tree_store/page_layout.h"

namespace nimbat::tarn {

std::array<uint8_t, MULTIMAP_SUBTREE_VALUE_BYTES> encode_multimap_subtree_value(
    const BtreeRoot& root) {
  // The kind byte takes offset 0 and the 32-byte root follows from offset 1, 33 bytes in all. The
  // fixed length is what lets a finalized root overwrite its old value.
  std::array<uint8_t, MULTIMAP_SUBTREE_VALUE_BYTES> out{};
  out[0] = MULTIMAP_SUBTREE_KIND;
  root.to_le_bytes(out.data() + 1);
  return out;
}

Result<std::optional<BtreeRoot>, StorageError> decode_multimap_value(ByteView value) {
  // Checked first because the kind is read from byte 0.
  if (value.empty()) return fail(StorageError::corrupted("Empty multimap value collection"));
  switch (value[0]) {
    case MULTIMAP_INLINE_KIND:
      // An inline collection owns no pages, so it yields success with no root, which callers keep
      // apart from a failed decode.
      return std::optional<BtreeRoot>();
    case MULTIMAP_SUBTREE_KIND:
      // The root is read from bytes 1 to 32, so a value of, say, 20 bytes has to be refused before
      // from_le_bytes reads beyond its end.
      if (value.size() < MULTIMAP_SUBTREE_VALUE_BYTES) {
        return fail(StorageError::corrupted("Multimap sub-tree value of " +
                                            std::to_string(value.size()) + " bytes"));
      }
      return std::optional<BtreeRoot>(BtreeRoot::from_le_bytes(value.data() + 1));
    default:
      return fail(StorageError::corrupted("Multimap value collection of unknown kind " +
                                          std::to_string(value[0])));
  }
}

Result<std::vector<BtreeRoot>, StorageError> multimap_leaf_subtree_roots(
    ByteView page, PageNumber page_number, std::optional<uint32_t> outer_key_width) {
  std::vector<BtreeRoot> roots;
  uint8_t kind = NB_TRY(page_kind(page, page_number));
  // A branch page gives an empty list and no error, so walkers can pass in each page they meet
  // without checking its kind.
  if (kind != PAGE_KIND_LEAF) return roots;
  // No fixed value width is given because collections differ in length from key to key.
  LeafReader leaf = NB_TRY(LeafReader::open(page, outer_key_width, std::nullopt, page_number));
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    // One undecodable value fails the whole page, and the roots gathered so far are dropped.
    std::optional<BtreeRoot> root = NB_TRY(decode_multimap_value(leaf.value(i)));
    if (root) roots.push_back(*root);
  }
  return roots;
}

namespace {

// A sub-tree's keys are the multimap's values; its own values are empty. The key order is never
// consulted by the walks, checksums and verification below.
TreeTypes subtree_types(const MultimapWidths& widths) {
  return TreeTypes{KeyOrder{widths.value_width, compare_bytes}, 0};
}

// The outer tree maps keys to value collections, of variable width.
TreeTypes outer_types(const MultimapWidths& widths) {
  return TreeTypes{KeyOrder{widths.key_width, compare_bytes}, std::nullopt};
}

// Walks the outer tree from `root`: calls `on_page` for each outer page, then, for a leaf, for
// every page of each of its sub-trees (root first); a branch's children follow the branch.
Status<StorageError> walk_multimap(PageManager& mem, const BtreeRoot& root,
                                   const MultimapWidths& widths,
                                   const std::function<Status<StorageError>(PageNumber)>& on_page) {
  TreeTypes outer = outer_types(widths);
  TreeTypes inner = subtree_types(widths);
  return visit_tree_pages(
      mem, outer, PageLink::root_of(root), [&](const PageRef& page) -> Status<StorageError> {
        PageNumber number = page.get_page_number();
        // The outer page is reported before its values are decoded, which gives the order of an
        // outer page first and then its sub-trees.
        NB_CHECK(on_page(number));
        auto roots = NB_TRY(multimap_leaf_subtree_roots(page.memory(), number, widths.key_width));
        for (const BtreeRoot& sub : roots) {
          // The inner visitor hands on only the page number, so the callback cannot tell sub-tree
          // pages from outer ones. An error it returns ends the sub-tree walk and then leaves the
          // outer visitor too.
          NB_CHECK(visit_tree_pages(mem, inner, PageLink::root_of(sub), [&](const PageRef& p) {
            return on_page(p.get_page_number());
          }));
        }
        return {};
      });
}

}  // namespace

Status<StorageError> collect_multimap_pages(PageManager& mem, const BtreeRoot& root,
                                            const MultimapWidths& widths,
                                            std::vector<PageNumber>& out) {
  // Pages are appended as they are met, so after a failure `out` still holds those reached before
  // it.
  return walk_multimap(mem, root, widths, [&](PageNumber page) -> Status<StorageError> {
    out.push_back(page);
    return {};
  });
}

Status<StorageError> mark_multimap_pages(PageManager& mem, const BtreeRoot& root,
                                         const MultimapWidths& widths) {
  return walk_multimap(mem, root, widths,
                       [&](PageNumber page) { return mem.mark_allocated(page); });
}

namespace {

// Works in two steps: it reads the page and notes what has to change, then recurses or writes once
// the read handle is released. Children outside `uncommitted` are skipped with everything below
// them, which relies on a changed page having changed ancestors up to the root.
Status<StorageError> finalize_multimap_page(PageManager& mem, const PageNumberSet& uncommitted,
                                            PageNumber page, size_t depth,
                                            const MultimapWidths& widths) {
  struct Rewrite {
    // Counted from the start of the page, not from the start of the value area.
    size_t value_offset;
    BtreeRoot root;
  };
  std::vector<Rewrite> rewrites;
  std::vector<PageNumber> changed_children;
  {
    // Only pages of the running transaction are finalised: their links hold no checksum yet.
    PageRef ref =
        NB_TRY(read_tree_page(mem, {page, DEFERRED_CHECKSUM}, outer_types(widths), depth));
    uint8_t kind = NB_TRY(page_kind(ref.memory(), page));
    if (kind == PAGE_KIND_LEAF) {
      LeafReader leaf =
          NB_TRY(LeafReader::open(ref.memory(), widths.key_width, std::nullopt, page));
      for (size_t i = 0; i < leaf.num_pairs(); ++i) {
        std::optional<BtreeRoot> root = NB_TRY(decode_multimap_value(leaf.value(i)));
        // A sub-tree whose root is already committed keeps the checksum stored in its value.
        if (!root || !uncommitted.contains(root->root)) continue;
        Checksum checksum = NB_TRY(finalize_tree_checksums(mem, subtree_types(widths), root->root));
        // Only the checksum is new; the root page and the number of values are carried over.
        rewrites.push_back({leaf.value_start(i), BtreeRoot{root->root, checksum, root->length}});
      }
    } else {
      BranchReader branch = NB_TRY(BranchReader::open(ref.memory(), widths.key_width, page));
      for (size_t i = 0; i < branch.num_children(); ++i) {
        if (uncommitted.contains(branch.child_page(i))) {
          changed_children.push_back(branch.child_page(i));
        }
      }
    }
  }  // the read handle is gone before the page is opened for writing
  for (PageNumber child : changed_children) {
    NB_CHECK(finalize_multimap_page(mem, uncommitted, child, depth + 1, widths));
  }
  // Branches and leaves without changed sub-trees stop here and are not opened for writing.
  if (rewrites.empty()) return {};
  // The new value has the length of the old one, so it is rewritten where it stands.
  PageMut writable = NB_TRY(mem.get_page_mut(page));
  std::span<uint8_t> bytes = writable.memory_mut();
  for (const Rewrite& rewrite : rewrites) {
    auto value = encode_multimap_subtree_value(rewrite.root);
    // With a value_offset of 200, this replaces bytes 200 to 232 of the page.
    std::copy(value.begin(), value.end(), bytes.begin() + rewrite.value_offset);
  }
  return {};
}

}  // namespace

Status<StorageError> finalize_multimap_checksums(PageManager& mem, PageNumber root,
                                                 const MultimapWidths& widths) {
  if (!mem.uncommitted(root)) return {};
  // The snapshot is taken once and passed by reference through the recursion, so each level tests
  // against the same set.
  return finalize_multimap_page(mem, mem.uncommitted_snapshot(), root, 0, widths);
}

Result<bool, StorageError> verify_multimap_subtrees(const std::shared_ptr<PageManager>& mem,
                                                    const BtreeRoot& root,
                                                    const MultimapWidths& widths) {
  auto walk = NB_TRY(BtreePageWalk::create(root, outer_types(widths), mem));
  while (true) {
    std::optional<PageRef> page = NB_TRY(walk.next());
    if (!page) return true;
    auto roots =
        multimap_leaf_subtree_roots(page->memory(), page->get_page_number(), widths.key_width);
    // A damaged value collection fails verification; it is not an error of the reader.
    if (!roots) return false;
    for (const BtreeRoot& sub : *roots) {
      // A mismatch makes the answer false, while a failure of the check itself is passed on as an
      // error. The first mismatch ends the walk.
      bool ok = NB_TRY(verify_tree_checksums(*mem, subtree_types(widths), sub.root, sub.checksum));
      if (!ok) return false;
    }
  }
}

}  // namespace nimbat::tarn
