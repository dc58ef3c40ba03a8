// Counting the entries of a key range without stepping them must give exactly what stepping a
// range over the same bounds gives, in committed snapshots and in a write transaction's own tree,
// and a damaged page on the way must be an error, never a different count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "kvstore/db.h"
#include "kvstore/transactions.h"
#include "kvstore/tree_store/btree_iters.h"
#include "kvstore/tree_store/table_tree.h"
#include "test_support.h"

namespace nimbat::tarn {
namespace {

using testing::bytes;

// Long keys make few entries per page, so a few thousand keys give a tree of three levels.
std::string key(int i) {
  char head[16];
  std::snprintf(head, sizeof head, "k%06d", i);
  return std::string(head) + std::string(300, 'p');
}

// A key sorting just after key(i) and before key(i + 1).
std::string between(int i) { return key(i) + "m"; }

template <class T>
uint64_t stepped(const T& table, const Bound& start, const Bound& end) {
  auto range = table.range(start, end);
  EXPECT_TRUE(range) << range.error();
  uint64_t n = 0;
  while (true) {
    auto entry = range->next();
    EXPECT_TRUE(entry) << entry.error();
    if (!entry || !*entry) return n;
    ++n;
  }
}

// Every start and end drawn from the unbounded end and from each probe included and excluded.
std::vector<Bound> bounds_of(const std::vector<std::string>& probes) {
  std::vector<Bound> out{Bound::unbounded()};
  for (const std::string& p : probes) {
    out.push_back(Bound::included(bytes(p)));
    out.push_back(Bound::excluded(bytes(p)));
  }
  return out;
}

std::string describe(const Bound& b) {
  const std::string head(b.key.begin(), b.key.begin() + std::min<size_t>(b.key.size(), 7));
  switch (b.kind) {
    case Bound::Kind::Unbounded:
      return "unbounded";
    case Bound::Kind::Included:
      return "[" + head + (b.key.size() > 307 ? "+" : "");
    case Bound::Kind::Excluded:
      return "(" + head + (b.key.size() > 307 ? "+" : "");
  }
  return "";
}

template <class T>
void expect_counts_match(const T& table, const std::vector<std::string>& probes) {
  const std::vector<Bound> bounds = bounds_of(probes);
  for (const Bound& start : bounds) {
    for (const Bound& end : bounds) {
      auto counted = table.count_range(start, end);
      ASSERT_TRUE(counted) << counted.error();
      ASSERT_EQ(*counted, stepped(table, start, end))
          << "from " << describe(start) << " to " << describe(end);
    }
  }
}

// Probes around the present keys: before the first, after the last, on keys at leaf and branch
// edges and between keys, including keys that were removed.
std::vector<std::string> probes_for(int upto) {
  std::vector<std::string> out{"", "a", key(0), "z"};
  for (int i : {1, 2, 7, 8, 9, 10, 63, 64, 100, 299, 300, 301, 1000, 1499, upto - 2, upto - 1}) {
    if (i < 0 || i >= upto) continue;
    out.push_back(key(i));
    out.push_back(between(i));
  }
  return out;
}

void apply(Table& table, int from, int to, int step, bool insert) {
  for (int i = from; i < to; i += step) {
    if (insert) {
      ASSERT_TRUE(table.insert(bytes(key(i)), bytes("v")));
    } else {
      ASSERT_TRUE(table.remove(bytes(key(i))));
    }
  }
}

// The same change to table "t", committed in a write transaction of its own.
void commit_change(Database& db, int from, int to, int step, bool insert) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn) << txn.error();
  {
    auto table = txn->open_table("t");
    ASSERT_TRUE(table) << table.error();
    apply(*table, from, to, step, insert);
  }
  ASSERT_TRUE(txn->commit());
}

TEST(CountRange, MatchesSteppingOverEveryBoundInEveryTreeShape) {
  constexpr int MANY = 3000;
  struct Stage {
    const char* name;
    int from, to, step;
    bool insert;
  };
  // Each stage changes the committed table, then every pair of bounds is checked.
  const std::vector<Stage> stages = {
      {"empty table", 0, 0, 1, true},
      {"one entry", 5, 6, 1, true},
      {"one leaf", 0, 8, 1, true},
      {"many leaves and levels", 0, MANY, 1, true},
      {"every third removed", 0, MANY, 3, false},
      {"a block removed", 200, 1600, 1, false},
      {"all but a few removed", 0, MANY - 4, 1, false},
      {"all removed", MANY - 4, MANY, 1, false},
  };
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  ASSERT_TRUE(db);
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    commit_change(*db, stage.from, stage.to, stage.step, stage.insert);
    auto txn = db->begin_read();
    ASSERT_TRUE(txn) << txn.error();
    auto table = txn->open_table("t");
    ASSERT_TRUE(table) << table.error();
    auto all = table->count_range(Bound::unbounded(), Bound::unbounded());
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(*all, table->len());
    expect_counts_match(*table, probes_for(MANY));
  }
}

TEST(CountRange, AWriteTransactionCountsItsOwnChanges) {
  constexpr int MANY = 2000;
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  ASSERT_TRUE(db);
  commit_change(*db, 0, MANY, 2, true);
  auto reader = db->begin_read();
  ASSERT_TRUE(reader);
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  auto table = txn->open_table("t");
  ASSERT_TRUE(table);
  apply(*table, 1, MANY, 2, true);     // the odd keys join the even ones
  apply(*table, 300, 1300, 1, false);  // and a block goes
  expect_counts_match(*table, probes_for(MANY));
  auto all = table->count_range(Bound::unbounded(), Bound::unbounded());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, MANY - 1000);

  // A reader of the last commit still counts what that commit holds.
  auto committed = reader->open_table("t");
  ASSERT_TRUE(committed);
  auto old = committed->count_range(Bound::included(bytes(key(300))), Bound::unbounded());
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, (MANY - 300) / 2);
}

// Where the pages of the table `name` start in the file, as of the last commit.
std::vector<uint64_t> table_page_offsets(Database& db, std::string_view name) {
  std::vector<uint64_t> out;
  const std::shared_ptr<PageManager>& mem = db.core()->mem;
  DatabaseHeader header = mem->header_snapshot();
  EXPECT_TRUE(header.primary().data_root);
  auto directory = BtreeReader::create(header.primary().data_root, false,
                                       TransactionGuard::new_internal(), mem, DIRECTORY_TREE);
  EXPECT_TRUE(directory);
  auto record = TableDirectory::open_bytes_table(*directory, name);
  EXPECT_TRUE(record && *record && (*record)->root);
  if (!record || !*record || !(*record)->root) return out;
  auto visited = visit_tree_pages(*mem, BYTES_TREE, PageLink::root_of(*(*record)->root),
                                  [&](const PageRef& page) -> Status<StorageError> {
                                    out.push_back(mem->page_offset(page.get_page_number()));
                                    return {};
                                  });
  EXPECT_TRUE(visited);
  return out;
}

TEST(CountRange, ADamagedPageIsAnErrorNeverAnotherCount) {
  constexpr int ROWS = 600;
  std::vector<uint8_t> image;
  std::vector<uint64_t> pages;
  {
    auto file = std::make_shared<MemoryFile>();
    auto db = testing::open_memory(file);
    ASSERT_TRUE(db);
    commit_change(*db, 0, ROWS, 1, true);
    pages = table_page_offsets(*db, "t");
    db.reset();
    image = file->snapshot();
  }
  ASSERT_GT(pages.size(), 10u);
  const Bound start = Bound::excluded(bytes(between(17)));
  const Bound end = Bound::included(bytes(key(ROWS - 20)));
  const uint64_t expected = ROWS - 20 - 17;
  int corrupted = 0;
  // One flipped byte in the body of each page of the table in turn.
  for (uint64_t page : pages) {
    SCOPED_TRACE("page at " + std::to_string(page));
    std::vector<uint8_t> damaged = image;
    damaged.at(page + 100) ^= 0x5a;
    auto file = std::make_shared<MemoryFile>();
    file->replace(image);
    auto db = open_database_with_backend(std::make_unique<MemoryBackend>(file));
    ASSERT_TRUE(db) << db.error();
    auto txn = (*db)->begin_read();
    ASSERT_TRUE(txn) << txn.error();
    auto table = txn->open_table("t");
    ASSERT_TRUE(table) << table.error();
    // Damaged under the open database: the pages not read yet are read from the damaged bytes.
    file->replace(damaged);
    auto counted = table->count_range(start, end);
    if (counted) {
      // Only the root, read before the damage, and leaves wholly outside the range go unread.
      EXPECT_EQ(*counted, expected);
      continue;
    }
    EXPECT_EQ(counted.error().kind(), StorageError::Kind::Corrupted) << counted.error();
    ++corrupted;
  }
  // Every leaf but the few at the ends lies inside the range.
  EXPECT_GT(corrupted, static_cast<int>(pages.size()) / 2);
}

}  // namespace
}  // namespace nimbat::tarn
