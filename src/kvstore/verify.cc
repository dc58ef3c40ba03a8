/*
 * Compares the pages the latest commit needs with those the page allocator has handed out. A walk
 * from the roots in the commit slot gathers the needed pages into one list, each with a label
 * saying what reached it. That list is then checked for overlaps, for pages that are not
 * allocated, and by its total against the allocator. Mismatches become lines in the report, while
 * a failed read or decode ends the check with a StorageError.
 */
#include "kvstore/verify.h"

#include <algorithm>
#include <map>
#include <optional>

#include "kvstore/multimap_table.h"
#include "kvstore/repair.h"
#include "kvstore/system_tables.h"
#include "kvstore/transactions.h"
#include "kvstore/tree_store/btree.h"
#include "kvstore/tree_store/btree_iters.h"
#include "kvstore/tree_store/table_tree.h"

namespace nimbat::tarn {

namespace {

constexpr size_t MAX_LISTED_PROBLEMS = 40;

// The pages the latest commit needs, each with what reached it (for the problem texts).
struct NeededPage {
  PageNumber page;
  std::string what;
};

// Keeps duplicates on purpose of the checks: a page reached by two routes stays as two entries,
// which check_overlaps then reports as sharing space.
class NeededPages {
 public:
  void add(PageNumber page, std::string what) { pages_.push_back({page, std::move(what)}); }
  const std::vector<NeededPage>& pages() const { return pages_; }

 private:
  std::vector<NeededPage> pages_;
};

// The callback always succeeds, so the walk ends early only on an error from visit_tree_pages
// itself.
Status<StorageError> collect_tree(PageManager& mem, const BtreeRoot& root, const TreeTypes& types,
                                  const std::string& what, NeededPages& out) {
  return visit_tree_pages(mem, types, PageLink::root_of(root),
                          [&](const PageRef& page) -> Status<StorageError> {
                            out.add(page.get_page_number(), what);
                            return {};
                          });
}

// The pages of a directory tree and of every table it lists.
Status<StorageError> collect_directory(const std::shared_ptr<PageManager>& mem, BtreeRoot root,
                                       const std::string& what, NeededPages& out) {
  // The directory is gone through twice: first for the pages of its own tree, then entry by entry
  // for the tables it lists.
  NB_CHECK(collect_tree(*mem, root, DIRECTORY_TREE, what + " directory", out));
  BtreeReader directory = NB_TRY(
      BtreeReader::create(root, false, TransactionGuard::new_internal(), mem, DIRECTORY_TREE));
  BtreeRange range = NB_TRY(directory.range(RangeBound::unbounded(), RangeBound::unbounded()));
  while (true) {
    std::optional<RangeItem> item = NB_TRY(range.next());
    if (!item) return {};
    std::string name(item->key().begin(), item->key().end());
    TableDefinitionRecord record = NB_TRY(TableDefinitionRecord::decode(item->value()));
    // A table without a root has no tree, so it adds no pages of its own.
    if (!record.root) continue;
    std::string label = what + " table '" + name + "'";
    if (record.kind == TableKind::Multimap) {
      std::vector<PageNumber> pages;
      // The widths come straight from the record, because tree_types() leaves out the value width
      // of a multimap table.
      NB_CHECK(collect_multimap_pages(
          *mem, *record.root, MultimapWidths{record.fixed_key_size, record.fixed_value_size},
          pages));
      for (PageNumber page : pages) out.add(page, label);
    } else {
      NB_CHECK(collect_tree(*mem, *record.root, record.tree_types(), label, out));
    }
  }
}

Status<StorageError> collect_page_list_table(const std::shared_ptr<PageManager>& mem,
                                             BtreeRoot system_root, std::string_view name,
                                             NeededPages& out) {
  // The table's own tree pages were already added by the system directory walk; this adds the
  // pages its entries name, which no tree walk would reach as nodes.
  std::vector<PageNumber> pages = NB_TRY(pages_listed_in_table(mem, system_root, name));
  for (PageNumber page : pages) out.add(page, "pending release in " + std::string(name));
  return {};
}

Result<NeededPages, StorageError> collect_needed_pages(const std::shared_ptr<PageManager>& mem) {
  NeededPages needed;
  // One snapshot supplies all the roots, so they belong to the same commit. slot refers into this
  // local copy. A missing root is simply skipped.
  DatabaseHeader header = mem->header_snapshot();
  const CommitSlot& slot = header.primary();
  if (slot.data_root) NB_CHECK(collect_directory(mem, *slot.data_root, "data", needed));
  if (slot.freed_root) {
    NB_CHECK(collect_tree(*mem, *slot.freed_root, FREED_TREE_TYPES, "freed tree", needed));
    BtreeReader freed = NB_TRY(BtreeReader::create(
        slot.freed_root, false, TransactionGuard::new_internal(), mem, FREED_TREE_TYPES));
    std::vector<PageNumber> pages = NB_TRY(pages_listed_in(freed));
    for (PageNumber page : pages) needed.add(page, "pending release in the freed tree");
  }
  if (slot.system_root) {
    NB_CHECK(collect_directory(mem, *slot.system_root, "system", needed));
    NB_CHECK(collect_page_list_table(mem, *slot.system_root, DATA_PAGES_UNREACHABLE, needed));
    NB_CHECK(collect_page_list_table(mem, *slot.system_root, SYSTEM_PAGES_UNREACHABLE, needed));
  }
  if (mem->format_version() != FILE_FORMAT_VERSION3) {
    needed.add(header.region_tracker_page, "region tracker page");
  }
  return needed;
}

// Lists 40 problems, then a single "..." as the 41st line; at size 41 neither branch applies and
// later problems are dropped. The list stays non-empty, so ok() still fails.
void note(VerifyReport& report, std::string problem) {
  if (report.problems.size() < MAX_LISTED_PROBLEMS) {
    report.problems.push_back(std::move(problem));
  } else if (report.problems.size() == MAX_LISTED_PROBLEMS) {
    report.problems.push_back("...");
  }
}

// Overlaps between needed pages, per region, in base-page units.
void check_overlaps(const NeededPages& needed, VerifyReport& report) {
  struct Span {
    uint64_t start;
    uint64_t end;
    size_t entry;
  };
  std::map<uint32_t, std::vector<Span>> by_region;
  const auto& pages = needed.pages();
  for (size_t i = 0; i < pages.size(); ++i) {
    PageNumber p = pages[i].page;
    // A page index counts pages of that page's own size, so it is scaled to base pages: index 3 at
    // order 2 starts at 12 and covers the half-open span 12 to 16.
    uint64_t start = static_cast<uint64_t>(p.page_index) << p.page_order;
    by_region[p.region].push_back({start, start + (uint64_t{1} << p.page_order), i});
  }
  for (auto& [region, spans] : by_region) {
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    // Comparing neighbours is enough to find out whether a region has an overlap: if a later span
    // starts before an earlier one ends, so does the span right after the earlier one. Not every
    // overlapping pair gets its own line.
    for (size_t i = 1; i < spans.size(); ++i) {
      if (spans[i].start < spans[i - 1].end) {
        const auto& a = pages[spans[i - 1].entry];
        const auto& b = pages[spans[i].entry];
        note(report, "page " + b.page.to_string() + " (" + b.what + ") overlaps page " +
                         a.page.to_string() + " (" + a.what + ")");
      }
    }
  }
}

}  // namespace

std::string VerifyReport::to_string() const {
  std::string text = std::string("trees ") + (trees_intact ? "intact" : "DAMAGED") + ", " +
                     std::to_string(needed_pages) + " pages needed, " +
                     std::to_string(allocated_pages) + " allocated";
  for (const std::string& problem : problems) text += "\n  " + problem;
  return text;
}

Result<VerifyReport, StorageError> verify_database(Database& db) {
  // Holding the writer slot keeps commits out while the state is read.
  WriteTransaction writer = NB_TRY(db.begin_write());
  const std::shared_ptr<PageManager>& mem = db.core()->mem;

  VerifyReport report;
  // A false result is recorded but does not stop the check; the trees are still walked below.
  report.trees_intact = NB_TRY(verify_primary_checksums(mem));
  NeededPages needed = NB_TRY(collect_needed_pages(mem));
  check_overlaps(needed, report);

  for (const auto& entry : needed.pages()) {
    // Counts base pages, so an order 3 page adds 8. A page listed twice is counted twice.
    report.needed_pages += uint64_t{1} << entry.page.page_order;
    if (!mem->is_allocated(entry.page)) {
      note(report, "page " + entry.page.to_string() + " (" + entry.what + ") is not allocated");
    }
  }
  for (uint32_t r = 0; r < mem->num_regions(); ++r) {
    // The free count is taken from an allocator rebuilt from the region's serialized state.
    BuddyAllocator allocator =
        NB_TRY(BuddyAllocator::from_bytes(mem->serialize_region_allocator(r)));
    report.allocated_pages += allocator.len() - allocator.count_free_pages();
  }
  // The totals reveal leaks, which the loop over needed pages cannot see: with 10 pages needed and
  // 12 allocated, each needed page may pass and only this line reports the difference.
  if (report.allocated_pages != report.needed_pages) {
    note(report, "the allocator hands out " + std::to_string(report.allocated_pages) +
                     " pages but the file needs " + std::to_string(report.needed_pages));
  }
  (void)writer.abort();
  return report;
}

}  // namespace nimbat::tarn
