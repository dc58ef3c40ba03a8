// One copy-on-write insert or delete pass over a tree of the running write transaction.
//
// A pass walks from the root to one leaf and back up. Committed pages are never changed: a page
// on the path is replaced by a new one and the old one goes to the freed-page list (it may still
// be visible to readers until a later commit). Pages allocated since the last commit are edited in
// place when `edit_in_place` is set, so that many changes in one transaction do not allocate a new
// path each; a replaced uncommitted page is freed at once. Every page a pass writes or edits is
// referred to with DEFERRED_CHECKSUM until the commit computes the real checksums.
//
// In-place edits need the only handle on a page's buffer. When a caller still holds a guard or a
// range over an uncommitted page, that page is replaced by a copy instead, so the bytes the caller
// holds never change under it.
//
// Splits and merges (P = the file's base page size):
//   leaf split     when a rebuilt leaf needs more than P bytes and has more than one pair; divided
//                  where the left half first holds at least half of the key and value bytes; the
//                  separator is the left leaf's last key. A key past the leaf's last key that does
//                  not fit leaves the leaf untouched (full, for ascending loads) and gets a new
//                  right leaf of its own
//   branch split   when 32 + 28m (24m for fixed-width keys) + key bytes > P with m > 2 keys; the
//                  middle key moves up
//   delete         an uncommitted leaf keeping >= P/2 bytes loses the pair in place; one falling
//                  below P/3 is merged with a sibling (child 0 with child 1, any other child with
//                  its left neighbour); a branch below P/3 is merged likewise; a branch left with a
//                  single child is replaced by that child
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "kvstore/error.h"
#include "kvstore/tree_store/btree_base.h"
#include "kvstore/tree_store/key_order.h"
#include "kvstore/tree_store/page_layout.h"
#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn {

class BtreeMutation {
 public:
  // `freed` is the list of the freed-page list the caller holds locked for the pass.
  BtreeMutation(PageManager& mem, std::vector<PageNumber>& freed, PageTracker& tracker,
                TreeTypes types, bool edit_in_place)
      : mem_(mem),
        freed_(freed),
        tracker_(tracker),
        types_(types),
        edit_in_place_(edit_in_place),
        page_size_(mem.get_page_size()) {}

  struct Inserted {
    // Writable slot over the new value in its leaf.
    EntryGuardMut value;
    // The key's previous value, when it had one.
    std::optional<EntryGuard> previous;
  };
  // Inserts or replaces the pair and updates `root` (checksum DEFERRED_CHECKSUM, length counting
  // a new key once). On error `root` is unchanged, but pages already replaced stay so: the
  // transaction must then be abandoned.
  Result<Inserted, StorageError> insert(std::optional<BtreeRoot>& root, ByteView key,
                                        ByteView value);

  // Builds an empty tree (`root` none) from `pairs`, in strictly ascending key order, bottom-up:
  // leaves packed as `fill` says, then full branches over them, and sets `root`. With full leaves
  // the tree is the one inserting the pairs in that order gives, without a descent per pair. On
  // error `root` stays none and the pages written so far belong to the transaction, which must
  // then be abandoned.
  Status<StorageError> fill_empty(std::optional<BtreeRoot>& root, std::span<const LeafPair> pairs,
                                  LeafFill fill);

  // Removes the key and updates `root`; none when the key is absent (nothing changes then).
  Result<std::optional<EntryGuard>, StorageError> remove(std::optional<BtreeRoot>& root,
                                                         ByteView key);

  // Overwrites the value of an existing key, on a path of uncommitted pages only, without moving
  // any page; the new value may not be longer than the old one.
  Status<StorageError> replace_in_place(std::optional<BtreeRoot>& root, ByteView key,
                                        ByteView value);

  // Disposes of a page this pass replaced: freed at once when it is uncommitted and in-place
  // edits are allowed, else queued on the freed-page list.
  void free_or_queue_page(PageNumber page);

 private:
  struct Sibling {
    std::vector<uint8_t> separator;
    PageNumber page;
    Checksum checksum;
  };
  // What one level of an insert hands to the level above: its page, and a new sibling when it
  // split.
  struct InsertStep {
    PageNumber page;
    Checksum checksum;
    std::optional<Sibling> sibling;
  };
  // Where the pair went and the value it replaced: set once, by the leaf, and handed straight to
  // the caller rather than up through every level.
  struct Placed {
    std::optional<EntryGuardMut> inserted;
    std::optional<EntryGuard> previous;
  };

  struct DeleteOutcome {
    enum class Kind : uint8_t {
      Settled,
      LeafEmptied,
      LeafUnderfull,
      BranchUnderfull,
      BranchCollapsed
    };
    Kind kind = Kind::Settled;
    PageNumber page;    // Settled, BranchUnderfull, BranchCollapsed
    Checksum checksum;  // Settled, BranchUnderfull, BranchCollapsed
    // LeafUnderfull: the old leaf's bytes (it is already disposed of) and the removed pair.
    SharedPageBuffer leaf_bytes;
    size_t removed_index = 0;
  };
  struct DeleteStep {
    DeleteOutcome outcome;
    std::optional<EntryGuard> removed;
  };

  Result<InsertStep, StorageError> insert_step(PageRef page, Checksum checksum, ByteView key,
                                               ByteView value, size_t depth, Placed& placed);
  Result<InsertStep, StorageError> insert_leaf(PageRef page, Checksum checksum, ByteView key,
                                               ByteView value, Placed& placed);
  Result<InsertStep, StorageError> insert_branch(PageRef page, Checksum checksum, ByteView key,
                                                 ByteView value, size_t depth, Placed& placed);

  Result<DeleteStep, StorageError> delete_step(PageRef page, Checksum checksum, ByteView key,
                                               size_t depth);
  Result<DeleteStep, StorageError> delete_leaf(PageRef page, Checksum checksum, ByteView key);
  Result<DeleteStep, StorageError> delete_branch(PageRef page, Checksum checksum, ByteView key,
                                                 size_t depth);
  Result<DeleteOutcome, StorageError> merge_underfull_leaf(const BranchReader& branch, size_t i,
                                                           const DeleteOutcome& child);
  Result<DeleteOutcome, StorageError> merge_into_sibling_branch(const BranchReader& branch,
                                                                size_t i,
                                                                const DeleteOutcome& child);
  Result<DeleteOutcome, StorageError> finish_branch(BranchAssembler& assembler);

  Status<StorageError> replace_step(PageNumber page, ByteView key, ByteView value, size_t depth);

  Result<PageRef, StorageError> read(PageLink link, size_t depth = 0);
  // The page opened for change, or none when another holder still shares its buffer.
  Result<std::optional<PageMut>, StorageError> reopen_exclusive(PageRef page);
  // A new page of the transaction holding the bytes of `page` (and the layout they were checked
  // as), for a change that fits the page: the copy is edited like a page of the transaction.
  Result<PageMut, StorageError> copy_page(const PageRef& page) {
    return copy_page(page, placement_like(page));
  }
  Result<PageMut, StorageError> copy_page(const PageRef& page, PageManager::Placement placement);
  // Points child `i` of a branch the pass holds alone at `below`'s page and, for a child that
  // split, adds its new sibling after it; the grown branch must fit the page.
  Status<StorageError> relink_child(PageMut& branch, size_t i, const InsertStep& below) const;
  bool editable(const PageRef& page) const { return edit_in_place_ && mem_.uncommitted(page); }
  Result<LeafReader, StorageError> leaf_reader(const PageRef& page) const;
  Result<LeafReader, StorageError> leaf_reader(const PageMut& page) const;
  Result<BranchReader, StorageError> branch_reader(const PageRef& page) const;
  // Where the pages that replace `page` go: beside the commit's other pages when `page` itself
  // was written a few commits ago, among the long-lived pages otherwise.
  PageManager::Placement placement_like(const PageRef& page) const {
    return mem_.recently_allocated(page) ? PageManager::Placement::Together
                                         : PageManager::Placement::Apart;
  }
  // Where the copy of `page` that takes the pair at `pos` goes. A pair appended after the last
  // key that leaves no room for another of its size gives the leaf its final form: the next
  // append starts a leaf of its own, and this copy stands among the long-lived pages instead of
  // keeping a block of the extent from coming free with the commit's other pages.
  PageManager::Placement placement_of_copy(const PageRef& page, const LeafReader& leaf,
                                           const SearchResult& pos, ByteView key,
                                           ByteView value) const {
    size_t added = LeafEditor::added_length(leaf, key.size(), value.size());
    if (!pos.found && pos.index == leaf.num_pairs() &&
        leaf.data_end() + 2 * added > leaf.page().size()) {
      return PageManager::Placement::Apart;
    }
    return placement_like(page);
  }
  LeafAssembler leaf_assembler(size_t capacity) {
    return LeafAssembler(mem_, tracker_, capacity, types_.key.fixed_width, types_.value_width);
  }
  // An assembler for the pages that replace `like`.
  LeafAssembler leaf_assembler(size_t capacity, const PageRef& like) {
    LeafAssembler assembler = leaf_assembler(capacity);
    assembler.place(placement_like(like));
    return assembler;
  }
  BranchAssembler branch_assembler(size_t capacity) {
    return BranchAssembler(mem_, tracker_, capacity, types_.key.fixed_width);
  }
  BranchAssembler branch_assembler(size_t capacity, const PageRef& like) {
    BranchAssembler assembler = branch_assembler(capacity);
    assembler.place(placement_like(like));
    return assembler;
  }
  // A writable slot over value `index` of a leaf just written.
  EntryGuardMut value_slot(PageMut page, size_t index) const;
  void free_now(PageNumber page);

  PageManager& mem_;
  std::vector<PageNumber>& freed_;
  PageTracker& tracker_;
  TreeTypes types_;
  bool edit_in_place_;
  uint32_t page_size_;
};

}  // namespace nimbat::tarn
