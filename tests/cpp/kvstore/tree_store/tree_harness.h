// A page store in memory with just enough of a transaction around it to exercise trees: a
// tracker of the pages the running "transaction" allocates, its freed-page list, and a commit that
// finalises checksums, makes the roots durable and then frees what no tree reaches any more.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kvstore/tree_store/btree.h"
#include "kvstore/tree_store/page_checksum.h"
#include "kvstore/tree_store/page_store/backend.h"
#include "kvstore/tree_store/page_store/buddy_allocator.h"
#include "kvstore/tree_store/page_store/page_manager.h"

namespace nimbat::tarn::testing {

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string string_of(ByteView v) { return {v.begin(), v.end()}; }

class TreeHarness {
 public:
  // A new database in `file` (a fresh in-memory file by default), or the one it already holds.
  explicit TreeHarness(std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>()) {
    auto opened = PageManager::open(std::make_unique<MemoryBackend>(std::move(file)));
    if (!opened) ADD_FAILURE() << opened.error();
    mem = std::move(*opened);
    baseline_pages = allocated_base_pages();
  }

  BtreeEditor editor(std::optional<BtreeRoot> root = std::nullopt,
                     TreeTypes types = BYTES_TREE) const {
    return BtreeEditor(root, types, mem, freed, tracker);
  }

  // Base pages handed out by the region allocators.
  uint64_t allocated_base_pages() const {
    uint64_t total = 0;
    for (uint32_t r = 0; r < mem->num_regions(); ++r) {
      auto allocator = BuddyAllocator::from_bytes(mem->serialize_region_allocator(r));
      if (!allocator) {
        ADD_FAILURE() << allocator.error();
        return 0;
      }
      total += allocator->len() - allocator->count_free_pages();
    }
    return total;
  }

  // Every page reachable from `root`, gathered with the page walk.
  std::vector<PageNumber> reachable(const BtreeEditor& tree) const {
    std::vector<PageNumber> pages;
    if (!tree.get_root()) return pages;
    auto walk = BtreePageWalk::create(*tree.get_root(), tree.types(), mem);
    EXPECT_TRUE(walk);
    while (true) {
      auto next = walk->next();
      EXPECT_TRUE(next) << next.error();
      if (!next || !*next) break;
      pages.push_back((*next)->get_page_number());
    }
    return pages;
  }

  // The checks a commit must pass, then the commit itself:
  //  - the pages the transaction still records are exactly its uncommitted pages that are
  //    reachable or queued (a deleted table's pages are queued even when uncommitted);
  //  - allocated pages = reachable pages of every tree + the freed list, with no page shared;
  //  - after finalising, every tree verifies and no reference holds DEFERRED_CHECKSUM.
  // Then the freed list is released, as a commit does once no reader can see those pages.
  void commit(const std::vector<BtreeEditor*>& trees) {
    std::set<std::pair<uint32_t, uint64_t>> base_pages;
    std::set<PageNumber> uncommitted_reachable;
    uint64_t claimed = 0;
    auto claim = [&](PageNumber p, const char* what) {
      for (uint64_t b = 0; b < (1ull << p.page_order); ++b) {
        uint64_t base = (static_cast<uint64_t>(p.page_index) << p.page_order) + b;
        EXPECT_TRUE(base_pages.insert({p.region, base}).second)
            << what << " page " << p.to_string() << " is used twice";
      }
      claimed += 1ull << p.page_order;
    };
    for (BtreeEditor* tree : trees) {
      for (PageNumber p : reachable(*tree)) {
        claim(p, "reachable");
        if (mem->uncommitted(p)) uncommitted_reachable.insert(p);
      }
    }
    {
      std::lock_guard<std::mutex> lock(freed->mutex);
      for (PageNumber p : freed->pages) {
        claim(p, "freed");
        if (mem->uncommitted(p)) uncommitted_reachable.insert(p);
      }
    }
    EXPECT_EQ(allocated_base_pages(), baseline_pages + claimed) << "allocated pages leaked";
    {
      std::lock_guard<std::mutex> lock(tracker->mutex);
      std::set<PageNumber> tracked(tracker->state.pages().begin(), tracker->state.pages().end());
      EXPECT_EQ(tracked, uncommitted_reachable);
    }

    std::optional<BtreeRoot> first_root;
    for (BtreeEditor* tree : trees) {
      auto root = tree->finalize_checksums();
      ASSERT_TRUE(root) << root.error();
      if (!first_root) first_root = *root;
    }
    ASSERT_TRUE(mem->commit(first_root, std::nullopt, std::nullopt, TransactionId(++txn), false));
    for (BtreeEditor* tree : trees) verify(*tree);

    std::lock_guard<std::mutex> lock(freed->mutex);
    PageTrackerState ignore(PageTrackerState::Mode::Ignore);
    for (PageNumber p : freed->pages) mem->free(p, ignore);
    freed->pages.clear();
    std::lock_guard<std::mutex> tracker_lock(tracker->mutex);
    tracker->state = PageTrackerState(PageTrackerState::Mode::Tracking);
  }

  void verify(const BtreeEditor& tree) {
    if (!tree.get_root()) return;
    const BtreeRoot& root = *tree.get_root();
    EXPECT_NE(root.checksum, DEFERRED_CHECKSUM);
    auto ok = verify_tree_checksums(*mem, tree.types(), root.root, root.checksum);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(*ok) << "tree does not verify against its checksums";
    for (PageNumber p : reachable(tree)) {
      auto page = mem->get_page(p);
      ASSERT_TRUE(page);
      if (page->memory()[0] != PAGE_KIND_BRANCH) continue;
      auto branch = BranchReader::open(page->memory(), tree.types().key.fixed_width, p);
      ASSERT_TRUE(branch);
      for (size_t i = 0; i < branch->num_children(); ++i) {
        EXPECT_NE(branch->child_checksum(i), DEFERRED_CHECKSUM);
      }
    }
  }

  std::shared_ptr<PageManager> mem;
  SharedFreedPageList freed = std::make_shared<FreedPageList>();
  std::shared_ptr<PageTracker> tracker = PageTracker::make_tracking();
  uint64_t baseline_pages = 0;
  uint64_t txn = 0;
};

// All entries of a tree in ascending order, through a full range.
inline std::vector<std::pair<std::string, std::string>> entries_of(const BtreeEditor& tree) {
  std::vector<std::pair<std::string, std::string>> out;
  auto range = tree.range(RangeBound::unbounded(), RangeBound::unbounded());
  EXPECT_TRUE(range);
  while (true) {
    auto item = range->next();
    EXPECT_TRUE(item) << item.error();
    if (!item || !*item) break;
    out.emplace_back(string_of((*item)->key()), string_of((*item)->value()));
  }
  return out;
}

}  // namespace nimbat::tarn::testing
