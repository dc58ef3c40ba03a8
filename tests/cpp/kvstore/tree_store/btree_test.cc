#include "kvstore/tree_store/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tree_harness.h"

namespace nimbat::tarn {
namespace {

using testing::bytes_of;
using testing::entries_of;
using testing::string_of;
using testing::TreeHarness;

constexpr size_t PAGE = 4096;

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%04d", i);
  return buf;
}

void put(BtreeEditor& tree, const std::string& key, const std::string& value) {
  auto r = tree.insert_bytes(bytes_of(key), bytes_of(value));
  ASSERT_TRUE(r) << r.error();
}

std::optional<std::string> get(const BtreeEditor& tree, const std::string& key) {
  auto r = tree.get(bytes_of(key));
  EXPECT_TRUE(r) << r.error();
  if (!r || !*r) return std::nullopt;
  return string_of((*r)->value());
}

TEST(BtreeTest, EmptyTreeFindsNothing) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  EXPECT_EQ(get(tree, "a"), std::nullopt);
  auto removed = tree.remove(bytes_of("a"));
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(entries_of(tree).empty());
  auto range = tree.range(RangeBound::unbounded(), RangeBound::unbounded());
  ASSERT_TRUE(range);
  EXPECT_FALSE(*range->next_back());
  EXPECT_FALSE(tree.get_root());
}

TEST(BtreeTest, InsertOverwriteRemoveReturnPreviousValues) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  auto first = tree.insert_bytes(bytes_of("k"), bytes_of("one"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(tree.len(), 1u);
  EXPECT_EQ(tree.get_root()->checksum, DEFERRED_CHECKSUM);

  auto second = tree.insert_bytes(bytes_of("k"), bytes_of("two"));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(string_of((*second)->value()), "one");
  EXPECT_EQ(tree.len(), 1u);
  EXPECT_EQ(get(tree, "k"), "two");

  auto removed = tree.remove(bytes_of("k"));
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(string_of((*removed)->value()), "two");
  EXPECT_EQ(tree.len(), 0u);
  EXPECT_FALSE(tree.get_root()) << "removing the only key leaves no root";
}

TEST(BtreeTest, SizeLimitsAreCheckedBeforeAnythingIsTouched) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  uint8_t byte = 0;
  // Only the lengths are looked at: the views are never read.
  auto span_of = [&](uint64_t length) { return ByteView(&byte, length); };
  struct Case {
    uint64_t key;
    uint64_t value;
    uint64_t reported;
  };
  for (Case c :
       {Case{1, 0xC0000001, 0xC0000001}, Case{0xC0000001, 1, 0xC0000001},
        Case{0x80000000, 0x80000000, 0x100000000}, Case{0xC0000002, 0xC0000001, 0xC0000001}}) {
    auto r = tree.insert_bytes(span_of(c.key), span_of(c.value));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::ValueTooLarge);
    EXPECT_EQ(r.error().length(), c.reported);
  }
  EXPECT_FALSE(tree.get_root());
}

// Many inserts in one transaction edit the pages it already wrote instead of copying the path.
TEST(BtreeTest, RepeatedInsertsEditTheTransactionsPagesInPlace) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  for (int i = 0; i < 400; ++i) put(tree, key_of(i), std::string(40, 'v'));
  h.commit({&tree});
  PageNumber committed_root = tree.get_root()->root;
  ASSERT_EQ(h.mem->get_page(committed_root)->memory()[0], PAGE_KIND_BRANCH);

  put(tree, key_of(1000), "x");
  PageNumber new_root = tree.get_root()->root;
  EXPECT_NE(new_root, committed_root) << "a committed root is never changed";
  for (int i = 1001; i < 1020; ++i) put(tree, key_of(i), "x");
  EXPECT_EQ(tree.get_root()->root, new_root);
  {
    std::lock_guard<std::mutex> lock(h.freed->mutex);
    // The committed root and leaf were replaced once, not once per key.
    EXPECT_EQ(h.freed->pages.size(), 2u);
  }
  h.commit({&tree});
}

TEST(BtreeTest, LargeValuesGetPagesOfHigherOrderAndAreNotCopied) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  std::string big(10000, 'B');
  put(tree, "m", big);
  PageNumber big_leaf = tree.get_root()->root;
  EXPECT_EQ(big_leaf.page_order, 2) << "10 KB need a page of four base pages";
  h.commit({&tree});
  Checksum big_checksum = tree.get_root()->checksum;

  // A leaf whose single pair fills a page keeps its page and checksum when neighbours arrive.
  put(tree, "a", "small");
  put(tree, "z", "small");
  EXPECT_EQ(entries_of(tree).size(), 3u);
  {
    auto root = h.mem->get_page(tree.get_root()->root);
    auto branch = BranchReader::open(root->memory(), std::nullopt, tree.get_root()->root);
    ASSERT_TRUE(branch);
    bool kept = false;
    for (size_t i = 0; i < branch->num_children(); ++i) {
      if (branch->child_page(i) == big_leaf) {
        kept = true;
        EXPECT_EQ(branch->child_checksum(i), big_checksum);
      }
    }
    EXPECT_TRUE(kept);
  }
  EXPECT_EQ(get(tree, "m"), big);
  h.commit({&tree});
}

TEST(BtreeTest, TwoPairsThatDoNotFitSplitIntoOnePairEach) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  put(tree, "a", std::string(3000, 'a'));
  put(tree, "b", std::string(3000, 'b'));
  {
    auto root = h.mem->get_page(tree.get_root()->root);
    auto branch = BranchReader::open(root->memory(), std::nullopt, tree.get_root()->root);
    ASSERT_TRUE(branch);
    ASSERT_EQ(branch->num_keys(), 1u);
    EXPECT_EQ(string_of(branch->key(0)), "a") << "the separator is the left leaf's last key";
  }
  h.commit({&tree});
}

// Leaves of the tree in key order.
std::vector<PageNumber> leaves_of(TreeHarness& h, const BtreeEditor& tree) {
  std::vector<PageNumber> leaves;
  for (PageNumber p : h.reachable(tree)) {
    if (h.mem->get_page(p)->memory()[0] == PAGE_KIND_LEAF) leaves.push_back(p);
  }
  return leaves;
}

// Ascending keys fill each leaf before the next one starts, in one transaction and across
// commits; a key arriving past the last key of a full committed leaf leaves that leaf where it is
// (same page, same checksum) and starts a leaf of its own.
TEST(BtreeTest, AscendingKeysLeaveFullLeavesBehind) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  const std::string value(40, 'v');
  const size_t pair_bytes = key_of(0).size() + value.size() + 8;  // with its two end offsets
  for (int i = 0; i < 1000; ++i) put(tree, key_of(i), value);
  h.commit({&tree});
  for (int i = 1000; i < 2000; ++i) put(tree, key_of(i), value);
  h.commit({&tree});

  std::vector<PageNumber> leaves = leaves_of(h, tree);
  for (size_t i = 0; i + 1 < leaves.size(); ++i) {
    auto page = h.mem->get_page(leaves[i]);
    auto leaf = LeafReader::open(page->memory(), std::nullopt, std::nullopt, leaves[i]);
    ASSERT_TRUE(leaf);
    EXPECT_LT(PAGE - leaf->data_end(), pair_bytes) << "leaf " << i << " has room for more";
  }
  size_t per_leaf = (PAGE - 4) / pair_bytes;
  EXPECT_EQ(leaves.size(), (2000 + per_leaf - 1) / per_leaf);

  // The first leaf is full and committed; a key between its last key and the next leaf's first.
  PageNumber full = leaves.front();
  std::string last_key;
  {
    auto page = h.mem->get_page(full);
    auto leaf = LeafReader::open(page->memory(), std::nullopt, std::nullopt, full);
    last_key = string_of(leaf->key(leaf->num_pairs() - 1));
  }
  put(tree, last_key + "+", value);
  std::vector<PageNumber> after = leaves_of(h, tree);
  ASSERT_EQ(after.size(), leaves.size() + 1);
  EXPECT_EQ(after[0], full);
  EXPECT_FALSE(h.mem->uncommitted(after[0]));
  EXPECT_TRUE(h.mem->uncommitted(after[1]));
  EXPECT_EQ(get(tree, last_key + "+"), value);
  h.commit({&tree});
  EXPECT_EQ(entries_of(tree).size(), 2001u);
}

TEST(BtreeTest, ReserveAndReplaceInPlace) {
  TreeHarness h;
  BtreeEditor tree = h.editor(std::nullopt, TreeTypes{PAGINATED_KEY_ORDER, std::nullopt});
  std::vector<uint8_t> key(16, 0);
  for (uint64_t i = 0; i < 300; ++i) {
    store_u64_le(key.data(), i);
    auto slot = tree.insert_reserve(key, 24);
    ASSERT_TRUE(slot) << slot.error();
    auto bytes = slot->value_mut();
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(bytes[0], 0);
    store_u64_le(bytes.data(), i * 3);
  }
  store_u64_le(key.data(), 77);
  auto value = tree.get(key);
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(load_u64_le((*value)->value().data()), 231u);
  value->reset();

  std::vector<PageNumber> pages_before = h.reachable(tree);
  std::vector<uint8_t> shorter(10, 0x5A);
  ASSERT_TRUE(tree.replace_in_place(key, shorter));
  EXPECT_EQ(h.reachable(tree), pages_before);
  EXPECT_EQ(tree.get_root()->checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(tree.len(), 300u);
  auto replaced = tree.get(key);
  EXPECT_EQ(std::vector<uint8_t>((*replaced)->value().begin(), (*replaced)->value().end()),
            shorter);
  replaced->reset();
  h.commit({&tree});
}

// Guards keep their bytes whatever happens to the page afterwards.
TEST(BtreeTest, GuardsStayReadableAfterTheirPageWasFreedAndRewritten) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  put(tree, "a", std::string(3000, '1'));
  put(tree, "b", std::string(3000, '2'));  // two leaves, both of this transaction
  PageNumber leaf_of_a = h.reachable(tree)[1];

  // Rebuilding the underfull leaf frees it at once; the guard keeps the old buffer.
  auto removed = tree.remove(bytes_of("a"));
  ASSERT_TRUE(removed && *removed);
  EXPECT_FALSE(h.mem->uncommitted(leaf_of_a));
  bool reused = false;
  for (int i = 0; i < 50 && !reused; ++i) {
    put(tree, key_of(i), std::string(2500, 'x'));
    for (PageNumber p : h.reachable(tree)) reused |= p == leaf_of_a;
  }
  ASSERT_TRUE(reused) << "the freed page number was allocated again";
  EXPECT_EQ(string_of((*removed)->value()), std::string(3000, '1'));

  // A previous value overwritten in place is a copy.
  auto previous = tree.insert_bytes(bytes_of(key_of(0)), bytes_of("short"));
  ASSERT_TRUE(previous && *previous);
  put(tree, key_of(0), std::string(100, 'z'));
  EXPECT_EQ(string_of((*previous)->value()), std::string(2500, 'x'));

  // A committed leaf is queued, and its guard holds the page itself.
  h.commit({&tree});
  auto committed = tree.insert_bytes(bytes_of(key_of(0)), bytes_of("new"));
  ASSERT_TRUE(committed && *committed);
  h.commit({&tree});
  for (int i = 100; i < 140; ++i) put(tree, key_of(i), std::string(2500, 'y'));
  EXPECT_EQ(string_of((*committed)->value()), std::string(100, 'z'));
  h.commit({&tree});
}

// A caller still holding a guard into an uncommitted leaf must not see it change: the tree then
// copies that leaf instead of editing it.
TEST(BtreeTest, HeldGuardsForceACopyInsteadOfAnInPlaceEdit) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  put(tree, "a", "first");
  put(tree, "b", "second");
  PageNumber leaf = tree.get_root()->root;
  auto held = tree.get(bytes_of("a"));
  ASSERT_TRUE(held && *held);
  put(tree, "a", "changed!");
  put(tree, "c", "third");
  EXPECT_EQ(string_of((*held)->value()), "first");
  EXPECT_NE(tree.get_root()->root, leaf);
  EXPECT_EQ(get(tree, "a"), "changed!");
  held->reset();
  h.commit({&tree});
}

TEST(BtreeTest, InPlaceDeleteRemovesThePairWhenTheGuardIsReleased) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  for (int i = 0; i < 30; ++i)
    put(tree, key_of(i), std::string(100, static_cast<char>('a' + i % 26)));
  PageNumber leaf = tree.get_root()->root;
  auto removed = tree.remove(bytes_of(key_of(3)));
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(tree.get_root()->root, leaf) << "no new page for an in-place delete";
  EXPECT_EQ(string_of((*removed)->value()), std::string(100, 'd'));
  removed->reset();
  {
    auto page = h.mem->get_page(leaf);
    auto reader = LeafReader::open(page->memory(), std::nullopt, std::nullopt, leaf);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->num_pairs(), 29u);
  }
  EXPECT_EQ(get(tree, key_of(3)), std::nullopt);
  EXPECT_EQ(tree.len(), 29u);
  h.commit({&tree});
}

struct BoundCase {
  const char* name;
  RangeBound start;
  RangeBound end;
  std::vector<int> expected;  // key numbers, ascending
};

// Keys k0000, k0002, ..., k0398 (even numbers only), spread over many leaves.
TEST(BtreeTest, RangeBoundsForwardAndReverse) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  for (int i = 0; i < 400; i += 2) put(tree, key_of(i), std::string(60, 'v'));
  h.commit({&tree});
  auto inc = [](int i) { return RangeBound::included(bytes_of(key_of(i))); };
  auto exc = [](int i) { return RangeBound::excluded(bytes_of(key_of(i))); };
  auto all = RangeBound::unbounded();
  auto evens = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; i += 2) v.push_back(i);
    return v;
  };
  std::vector<BoundCase> cases = {
      {"whole tree", all, all, evens(0, 398)},
      {"included start on a key", inc(100), all, evens(100, 398)},
      {"included start between keys", inc(101), all, evens(102, 398)},
      {"excluded start on a key", exc(100), all, evens(102, 398)},
      {"included end on a key", all, inc(50), evens(0, 50)},
      {"excluded end on a key", all, exc(50), evens(0, 48)},
      {"excluded end between keys", all, exc(51), evens(0, 50)},
      {"both included on one key", inc(200), inc(200), {200}},
      {"included and excluded on one key", inc(200), exc(200), {}},
      {"start after every key", inc(999), all, {}},
      {"end before every key", all, exc(0), {}},
      {"end below every key", all, inc(-1), {}},
      {"start after end", inc(300), inc(100), {}},
      {"bounded both sides", exc(120), inc(160), evens(122, 160)},
  };
  for (const BoundCase& c : cases) {
    for (bool reverse : {false, true}) {
      auto range = tree.range(c.start, c.end);
      ASSERT_TRUE(range) << c.name;
      std::vector<int> got;
      while (true) {
        auto item = reverse ? range->next_back() : range->next();
        ASSERT_TRUE(item) << c.name;
        if (!*item) break;
        got.push_back(std::stoi(string_of((*item)->key()).substr(1)));
      }
      std::vector<int> expected = c.expected;
      if (reverse) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(got, expected) << c.name << (reverse ? " (reverse)" : "");
      auto again = reverse ? range->next_back() : range->next();
      EXPECT_TRUE(again && !*again) << "an ended range stays ended";
    }
  }

  // Both ends of one range meet without yielding an entry twice.
  auto range = tree.range(inc(10), inc(30));
  std::vector<int> got;
  for (int step = 0;; ++step) {
    auto item = step % 2 ? range->next_back() : range->next();
    ASSERT_TRUE(item);
    if (!*item) break;
    got.push_back(std::stoi(string_of((*item)->key()).substr(1)));
  }
  EXPECT_EQ(got, (std::vector<int>{10, 30, 12, 28, 14, 26, 16, 24, 18, 22, 20}));
}

TEST(BtreeTest, ReaderLookupsAndLastEntry) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  for (int i = 0; i < 300; ++i) put(tree, key_of(i), "v" + std::to_string(i));
  h.commit({&tree});
  auto reader = BtreeReader::create(tree.get_root(), true, TransactionGuard::new_internal(), h.mem,
                                    BYTES_TREE);
  ASSERT_TRUE(reader);
  auto found = reader->get(bytes_of(key_of(123)));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(string_of((*found)->value()), "v123");
  EXPECT_FALSE(*reader->get(bytes_of("nope")));
  auto last = reader->last();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(string_of((*last)->first.bytes()), key_of(299));
  EXPECT_EQ(string_of((*last)->second.bytes()), "v299");

  // The reader keeps its snapshot while the tree changes.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(tree.remove(bytes_of(key_of(i))));
  h.commit({&tree});
  EXPECT_EQ(string_of((*found)->value()), "v123");
}

TEST(BtreeTest, DamagedPagesAreErrorsNotCrashes) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  for (int i = 0; i < 200; ++i) put(tree, key_of(i), std::string(50, 'v'));
  h.commit({&tree});
  std::vector<PageNumber> pages = h.reachable(tree);
  ASSERT_GE(pages.size(), 3u);
  PageNumber leaf = pages[1];
  {
    auto page = h.mem->get_page_mut(leaf);
    ASSERT_TRUE(page);
    page->memory_mut()[0] = 9;
  }
  auto lookup = tree.get(bytes_of(key_of(0)));
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().to_string(),
            "DB corrupted: Page " + page_label(leaf) + " corrupted. Unknown page kind 9");
  auto insert = tree.insert_bytes(bytes_of(key_of(0)), bytes_of("x"));
  EXPECT_FALSE(insert);
  auto remove = tree.remove(bytes_of(key_of(0)));
  EXPECT_FALSE(remove);
  auto range = tree.range(RangeBound::unbounded(), RangeBound::unbounded());
  ASSERT_TRUE(range);
  EXPECT_FALSE(range->next());
  auto ok =
      verify_tree_checksums(*h.mem, BYTES_TREE, tree.get_root()->root, tree.get_root()->checksum);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);

  // A branch pointing at itself is a cycle, not an endless descent.
  PageNumber root = tree.get_root()->root;
  {
    auto page = h.mem->get_page_mut(root);
    branch_write_child(page->memory_mut(), 0, root, Checksum());
  }
  auto cycle = tree.get(bytes_of(key_of(0)));
  ASSERT_FALSE(cycle);
  EXPECT_TRUE(cycle.error().is_corrupted());
}

TEST(BtreeTest, DrainQueuesReplacedPagesUntilItIsReleased) {
  TreeHarness h;
  BtreeEditor tree = h.editor(std::nullopt, TreeTypes{PAGINATED_KEY_ORDER, std::nullopt});
  std::vector<uint8_t> key(16, 0);
  for (uint64_t i = 0; i < 200; ++i) {
    store_u64_le(key.data(), i);
    ASSERT_TRUE(tree.insert(key, std::vector<uint8_t>(40, 1)));
  }
  h.commit({&tree});
  for (uint64_t i = 200; i < 220; ++i) {  // some pages of this transaction too
    store_u64_le(key.data(), i);
    ASSERT_TRUE(tree.insert(key, std::vector<uint8_t>(40, 1)));
  }
  std::vector<uint8_t> end_key(16, 0);
  store_u64_le(end_key.data(), 150);
  size_t queued_before = h.freed->pages.size();
  {
    auto range = tree.range(RangeBound::unbounded(), RangeBound::excluded(end_key));
    ASSERT_TRUE(range);
    BtreeDrain drain(std::move(*range), h.mem, h.freed, h.tracker);
    int drained = 0;
    while (true) {
      auto item = drain.range().next();
      ASSERT_TRUE(item);
      if (!*item) break;
      std::vector<uint8_t> k((*item)->key().begin(), (*item)->key().end());
      auto removed = tree.remove_with(k, drain.pending_frees(), false);
      ASSERT_TRUE(removed && *removed);
      ++drained;
    }
    EXPECT_EQ(drained, 150);
    std::lock_guard<std::mutex> lock(h.freed->mutex);
    EXPECT_EQ(h.freed->pages.size(), queued_before) << "nothing is released while the drain lives";
    EXPECT_FALSE(drain.pending_frees().empty());
  }
  EXPECT_EQ(tree.len(), 70u);
  h.commit({&tree});
}

}  // namespace
}  // namespace nimbat::tarn

namespace nimbat::tarn {
namespace {

// Keys so long that a branch holds only one to three of them: trees get deep quickly, and
// deleting makes branches collapse into a single child and merge into their siblings.
TEST(BtreeTest, DeepTreesOfLongKeysShrinkBackToEmpty) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  std::mt19937 rng(5);
  std::map<std::string, std::string> model;
  for (int i = 0; i < 120; ++i) {
    std::string key = key_of(static_cast<int>(rng() % 100000)) + std::string(1400, 'k');
    std::string value = std::to_string(i);
    put(tree, key, value);
    model[key] = value;
    if (i % 40 == 39) h.commit({&tree});
  }
  h.commit({&tree});
  std::vector<std::string> order;
  for (const auto& [k, v] : model) order.push_back(k);
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < order.size(); ++i) {
    auto removed = tree.remove(bytes_of(order[i]));
    ASSERT_TRUE(removed && *removed) << i;
    EXPECT_EQ(string_of((*removed)->value()), model[order[i]]);
    removed->reset();
    model.erase(order[i]);
    std::vector<std::pair<std::string, std::string>> expected(model.begin(), model.end());
    ASSERT_EQ(entries_of(tree), expected) << "after removing " << i + 1;
    if (i % 7 == 6) h.commit({&tree});
  }
  EXPECT_FALSE(tree.get_root());
  h.commit({&tree});
  EXPECT_EQ(h.allocated_base_pages(), h.baseline_pages);
}

}  // namespace
}  // namespace nimbat::tarn

namespace nimbat::tarn {
namespace {

// A view of the string's own bytes (bytes_of copies them).
ByteView view_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A tree filled at once reads, verifies and goes on changing as the tree the same pairs
// inserted one by one give: one leaf, several levels, pairs of a leaf each, pairs larger than a
// page, and keys so long that a branch holds only two or three.
TEST(BtreeTest, FillingAnEmptyTreeGivesWhatInsertingGives) {
  struct FillCase {
    int pairs;
    size_t key_padding;
    size_t value_length;
  };
  const FillCase cases[] = {
      {0, 0, 10},     {1, 0, 10},    {40, 0, 10},    {2000, 0, 40},
      {300, 0, 3000}, {30, 0, 6000}, {120, 1400, 8}, {7, 1400, 8},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pairs << " pairs, key padding " << c.key_padding
                                      << ", values of " << c.value_length);
    TreeHarness h;
    BtreeEditor filled = h.editor();
    BtreeEditor inserted = h.editor();
    std::map<std::string, std::string> model;
    for (int i = 0; i < c.pairs; ++i) {
      model[key_of(i) + std::string(c.key_padding, 'k')] =
          std::string(c.value_length, static_cast<char>('a' + i % 26));
    }
    std::vector<LeafPair> pairs;
    for (const auto& [k, v] : model) {
      pairs.push_back({view_of(k), view_of(v)});
      put(inserted, k, v);
    }
    auto done = filled.fill_empty(pairs);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(*done);
    EXPECT_EQ(filled.len(), model.size());
    h.commit({&filled, &inserted});
    std::vector<std::pair<std::string, std::string>> expected(model.begin(), model.end());
    EXPECT_EQ(entries_of(filled), expected);
    EXPECT_EQ(entries_of(inserted), expected);

    // Then random changes to the filled tree, through more commits.
    std::mt19937 rng(static_cast<unsigned>(c.pairs));
    for (int i = 0; i < 150; ++i) {
      std::string key =
          key_of(static_cast<int>(rng() % (2 * c.pairs + 10))) + std::string(c.key_padding, 'k');
      if (rng() % 3 == 0) {
        auto removed = filled.remove(bytes_of(key));
        ASSERT_TRUE(removed) << removed.error();
        model.erase(key);
      } else {
        std::string value(rng() % (c.value_length + 1), 'z');
        put(filled, key, value);
        model[key] = value;
      }
      if (i % 50 == 49) h.commit({&filled, &inserted});
    }
    h.commit({&filled, &inserted});
    EXPECT_EQ(entries_of(filled),
              (std::vector<std::pair<std::string, std::string>>(model.begin(), model.end())));
  }
}

// A filled tree's leaves are as full as an ascending load leaves them, or keep a sixteenth of the
// page free when built with room. A key that then lands in each leaf splits every full leaf and
// none of those with room.
TEST(BtreeTest, AFilledTreesLeavesAreFullOrKeepRoom) {
  const std::string value(40, 'v');
  const size_t pair_bytes = key_of(0).size() + value.size() + 8;
  for (LeafFill fill : {LeafFill::Full, LeafFill::WithRoom}) {
    SCOPED_TRACE(fill == LeafFill::Full ? "full" : "with room");
    TreeHarness h;
    BtreeEditor tree = h.editor();
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; ++i) keys.push_back(key_of(2 * i));
    std::vector<LeafPair> pairs;
    for (const std::string& k : keys) pairs.push_back({view_of(k), view_of(value)});
    ASSERT_TRUE(tree.fill_empty(pairs, fill));
    h.commit({&tree});
    const size_t usable = fill == LeafFill::Full ? PAGE : PAGE - PAGE / 16;
    const size_t per_leaf = (usable - 4) / pair_bytes;
    const size_t built = leaves_of(h, tree).size();
    EXPECT_EQ(built, (keys.size() + per_leaf - 1) / per_leaf);

    // An odd key right after the first key of each leaf.
    for (size_t first = 0; first < keys.size(); first += per_leaf) {
      put(tree, key_of(2 * static_cast<int>(first) + 1), value);
    }
    h.commit({&tree});
    const size_t after = leaves_of(h, tree).size();
    if (fill == LeafFill::Full) {
      EXPECT_GE(after, 2 * built - 1);
    } else {
      EXPECT_EQ(after, built);
    }
  }
}

// Pairs out of order, a repeated key or a tree that is not empty: nothing is filled or changed.
TEST(BtreeTest, FillingRefusesWhatItCannotBuild) {
  TreeHarness h;
  BtreeEditor tree = h.editor();
  const std::string a = "a", b = "b", v = "v";
  for (const std::vector<LeafPair>& pairs :
       {std::vector<LeafPair>{{view_of(b), view_of(v)}, {view_of(a), view_of(v)}},
        std::vector<LeafPair>{{view_of(a), view_of(v)}, {view_of(a), view_of(v)}}}) {
    auto done = tree.fill_empty(pairs);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(*done);
    EXPECT_FALSE(tree.get_root());
  }
  put(tree, "k", "old");
  auto done = tree.fill_empty(std::vector<LeafPair>{{view_of(a), view_of(v)}});
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  h.commit({&tree});
  EXPECT_EQ(entries_of(tree), (std::vector<std::pair<std::string, std::string>>{{"k", "old"}}));
}

}  // namespace
}  // namespace nimbat::tarn
