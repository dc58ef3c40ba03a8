/*
 * Checks the checksums of the primary commit slot, falls back to the other slot where that is
 * allowed, and rebuilds the page allocators from what the chosen roots reach. Verification comes
 * first because marking follows links and decodes records taken from those same trees. After the
 * allocators are reset, the pages of the trees are marked together with the pages that entries
 * list as awaiting release. end_repair is called only once all marking has succeeded.
 */
#include "kvstore/repair.h"

#include <functional>

#include "common/invariant.h"
#include "kvstore/multimap_table.h"
#include "kvstore/system_table_types.h"
#include "kvstore/system_tables.h"
#include "kvstore/transaction_tracker.h"
#include "kvstore/tree_store/btree.h"
#include "kvstore/tree_store/btree_iters.h"
#include "kvstore/tree_store/page_checksum.h"
#include "kvstore/tree_store/table_tree.h"

namespace nimbat::tarn {

namespace {

// A directory editor that may neither allocate nor free: verification only reads.
Result<bool, StorageError> verify_directory(const std::shared_ptr<PageManager>& mem,
                                            std::optional<BtreeRoot> root) {
  // The list starts empty and is handed to the editor, so a page freed during verification would
  // show up in the check below.
  auto freed = std::make_shared<FreedPageList>();
  TableDirectoryEditor directory(root, TransactionGuard::new_internal(), mem, freed,
                                 std::make_shared<PageTracker>(PageTrackerState::Mode::Closed));
  bool ok = NB_TRY(directory.verify_checksums());
  std::lock_guard<std::mutex> lock(freed->mutex);
  NB_INVARIANT(freed->pages.empty(), "verification freed a page");
  return ok;
}

Status<StorageError> mark_tree(const std::shared_ptr<PageManager>& mem, const BtreeRoot& root,
                               const TreeTypes& types) {
  return visit_tree_pages(*mem, types, PageLink::root_of(root), [&](const PageRef& page) {
    return mem->mark_allocated(page.get_page_number());
  });
}

// Every page of a directory and of every table it lists.
Status<StorageError> mark_directory(const std::shared_ptr<PageManager>& mem, BtreeRoot root) {
  // Covers the pages of the directory tree itself; the loop below then covers the trees its
  // records point to.
  NB_CHECK(mark_tree(mem, root, DIRECTORY_TREE));
  BtreeReader directory = NB_TRY(
      BtreeReader::create(root, false, TransactionGuard::new_internal(), mem, DIRECTORY_TREE));
  BtreeRange range = NB_TRY(directory.range(RangeBound::unbounded(), RangeBound::unbounded()));
  while (true) {
    std::optional<RangeItem> item = NB_TRY(range.next());
    if (!item) return {};
    TableDefinitionRecord record = NB_TRY(TableDefinitionRecord::decode(item->value()));
    // A table without a root has no pages to mark.
    if (!record.root) continue;
    // A multimap's leaves hold roots of further trees, which mark_tree does not follow. Marked
    // that way, the sub-tree pages would stay free and could be handed out while in use.
    if (record.kind == TableKind::Multimap) {
      NB_CHECK(mark_multimap_pages(*mem, *record.root,
                                   MultimapWidths{record.fixed_key_size, record.fixed_value_size}));
    } else {
      NB_CHECK(mark_tree(mem, *record.root, record.tree_types()));
    }
  }
}

// Marks the pages named by the tree's entries, not the pages the tree is built from, which
// mark_tree handles.
Status<StorageError> mark_listed_pages(const std::shared_ptr<PageManager>& mem,
                                       const BtreeReader& tree) {
  std::vector<PageNumber> pages = NB_TRY(pages_listed_in(tree));
  for (PageNumber page : pages) NB_CHECK(mem->mark_allocated(page));
  return {};
}

// The pages whose release a page-list table of the system tree still records.
Status<StorageError> mark_page_list_table_pages(const std::shared_ptr<PageManager>& mem,
                                                BtreeRoot system_root, std::string_view name) {
  std::vector<PageNumber> pages = NB_TRY(pages_listed_in_table(mem, system_root, name));
  for (PageNumber page : pages) NB_CHECK(mem->mark_allocated(page));
  return {};
}

}  // namespace

Result<bool, StorageError> verify_primary_checksums(const std::shared_ptr<PageManager>& mem) {
  if (!NB_TRY(verify_directory(mem, mem->get_data_root()))) return false;
  if (!NB_TRY(verify_directory(mem, mem->get_system_root()))) return false;
  // The freed tree is a plain tree and not a directory of tables, so it is checked directly.
  // Without a freed root there is nothing left to verify.
  if (std::optional<BtreeRoot> freed = mem->get_freed_root()) {
    return verify_tree_checksums(*mem, FREED_TREE_TYPES, freed->root, freed->checksum);
  }
  return true;
}

Result<CommitRoots, OpenError> repair_database(const std::shared_ptr<PageManager>& mem) {
  // This engine's repair has no progress callback to consult: it never aborts.
  bool intact = NB_TRY(verify_primary_checksums(mem));
  if (!intact) {
    // A one-phase commit can leave a primary slot whose pages did not all reach the disk, so the
    // other slot is worth trying. After a two-phase commit a mismatch has no such explanation, and
    // it is reported instead of falling back to another commit.
    if (mem->two_phase_commit_flag()) {
      return fail(
          OpenError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    }
    mem->swap_primary_slot();
    // Drops pages cached during the first check, so the second one reads them from storage again.
    mem->storage().clear_read_cache();
    intact = NB_TRY(verify_primary_checksums(mem));
    if (!intact) {
      return fail(
          OpenError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    }
  }

  // Marking only adds pages, so it has to start from cleared allocators; whatever is not marked
  // afterwards counts as free.
  mem->reset_allocators();
  // Read after the possible swap, so these are the roots of the slot that passed verification.
  CommitRoots roots{mem->get_data_root(), mem->get_system_root(), mem->get_freed_root()};
  auto mark = [&]() -> Status<StorageError> {
    if (roots.data_root) NB_CHECK(mark_directory(mem, *roots.data_root));
    if (roots.freed_root) {
      NB_CHECK(mark_tree(mem, *roots.freed_root, FREED_TREE_TYPES));
      // The tree's own pages are marked by now; its entries name further pages that no longer
      // belong to a live tree but are not yet released.
      BtreeReader freed = NB_TRY(BtreeReader::create(
          roots.freed_root, false, TransactionGuard::new_internal(), mem, FREED_TREE_TYPES));
      NB_CHECK(mark_listed_pages(mem, freed));
    }
    if (roots.system_root) {
      NB_CHECK(mark_directory(mem, *roots.system_root));
      // mark_directory has already covered the pages these two tables occupy. These calls add the
      // pages listed in their entries.
      NB_CHECK(mark_page_list_table_pages(mem, *roots.system_root, DATA_PAGES_UNREACHABLE));
      NB_CHECK(mark_page_list_table_pages(mem, *roots.system_root, SYSTEM_PAGES_UNREACHABLE));
    }
    return mem->end_repair();
  };
  NB_CHECK(mark());
  mem->storage().clear_read_cache();
  return roots;
}

}  // namespace nimbat::tarn
