// Damage to a database file is an error, never different data.
//
// The fixture is a file holding a few hundred documents' worth of rows in several tables
// (documents, two index tables, one table with values of several pages), after deletes and a
// dropped table, so that every kind of page is there: leaves and branches of the user tables, of
// the data directory, of the system directory and of the system tables, leaves of several pages,
// region headers, the region tracker page, the commit slots and free pages. Each trial damages
// the file in one way (a flipped byte among the bytes a page's checksum covers, a flipped byte
// anywhere in the page, the page zeroed, the file cut short or lengthened), opens it and reads
// everything, by range and by point lookup. For a cleanly closed file the outcome must be the exact
// original content or a Corrupted error. A file left by a crash is repaired when it is opened,
// which falls back to the previous commit when the latest one is damaged (its commit was
// one-phase): its outcome may also be the previous commit's content.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crash/workload.h"
#include "kvstore/db.h"
#include "kvstore/transactions.h"
#include "kvstore/tree_store/btree_iters.h"
#include "kvstore/tree_store/table_tree.h"

namespace nimbat::tarn::testing {
namespace {

using crash::Model;
using crash::Op;

// Where a page lies and how many of its bytes its checksum covers (0 for pages without one).
struct PageSpan {
  uint64_t offset;
  uint64_t length;
  uint64_t covered;
};

struct Fixture {
  std::vector<uint8_t> bytes;
  Model model;                                         // the latest commit
  Model previous;                                      // the commit before it
  std::map<std::string, std::vector<PageSpan>> pages;  // by kind
};

std::string document(uint64_t i) {
  // Mostly small documents, some near a page, a few of several pages.
  size_t size = 80 + (i * 7919) % 1500;
  if (i % 37 == 0) size = 3900 + i % 300;
  if (i % 97 == 0) size = 9000 + i * 10;
  std::string doc(size, '\0');
  for (size_t b = 0; b < size; ++b) doc[b] = static_cast<char>('a' + (i * 31 + b * 7) % 26);
  return doc;
}

std::string padded(uint64_t i) {
  std::string s = std::to_string(1000000 + i);
  return s;
}

// Writes the fixture's content; `previous` gets the content of the commit before the last.
Model build(Database& db, Model& previous) {
  Model model;
  auto commit = [&](const std::vector<Op>& ops) {
    ASSERT_EQ(crash::run_transaction(db, ops), "");
    previous = model;
    crash::apply_ops(model, ops);
  };
  for (uint64_t batch = 0; batch < 20; ++batch) {
    std::vector<Op> ops;
    for (uint64_t i = batch * 20; i < batch * 20 + 20; ++i) {
      ops.push_back({Op::Kind::Insert, "docs", "id-" + padded(i), document(i)});
      ops.push_back(
          {Op::Kind::Insert, "idx_name", "name-" + std::to_string(i % 53) + "-" + padded(i), ""});
      ops.push_back({Op::Kind::Insert, "idx_age", padded(i % 90) + padded(i), padded(i)});
      if (i % 10 == 0) {
        ops.push_back({Op::Kind::Insert, "blobs", "blob-" + padded(i), std::string(20000, 'z')});
      }
      ops.push_back({Op::Kind::Insert, "scratch", padded(i), std::string(100, 's')});
    }
    commit(ops);
  }
  std::vector<Op> removals;
  for (uint64_t i = 0; i < 400; i += 9) {
    removals.push_back({Op::Kind::Remove, "docs", "id-" + padded(i), ""});
    removals.push_back({Op::Kind::Remove, "idx_age", padded(i % 90) + padded(i), ""});
  }
  removals.push_back({Op::Kind::DeleteTable, "scratch", "", ""});
  commit(removals);
  return model;
}

// Every page of the tree at `root`, filed under `name` and its page kind.
void collect_tree(PageManager& mem, const BtreeRoot& root, const TreeTypes& types,
                  const std::string& name, Fixture& f) {
  auto visited = visit_tree_pages(
      mem, types, PageLink::root_of(root), [&](const PageRef& page) -> Status<StorageError> {
        ByteView bytes = page.memory();
        PageNumber number = page.get_page_number();
        bool leaf = bytes[0] == PAGE_KIND_LEAF;
        auto end = leaf ? leaf_checksum_end(bytes, types.key.fixed_width, types.value_width, number)
                        : branch_checksum_end(bytes, types.key.fixed_width, number);
        EXPECT_TRUE(end);
        std::string kind = name + (leaf ? " leaf" : " branch");
        if (number.page_order > 0) kind += " of several pages";
        f.pages[kind].push_back({mem.page_offset(number), bytes.size(), end ? *end : 0});
        return {};
      });
  ASSERT_TRUE(visited) << visited.error();
}

void collect_directory(const std::shared_ptr<PageManager>& mem, const BtreeRoot& root,
                       const std::string& directory, const std::string& tables, Fixture& f) {
  collect_tree(*mem, root, DIRECTORY_TREE, directory, f);
  auto reader =
      BtreeReader::create(root, false, TransactionGuard::new_internal(), mem, DIRECTORY_TREE);
  ASSERT_TRUE(reader);
  auto range = reader->range(RangeBound::unbounded(), RangeBound::unbounded());
  ASSERT_TRUE(range);
  while (true) {
    auto item = range->next();
    ASSERT_TRUE(item);
    if (!*item) break;
    auto record = TableDefinitionRecord::decode((*item)->value());
    ASSERT_TRUE(record);
    if (record->root) collect_tree(*mem, *record->root, record->tree_types(), tables, f);
  }
}

// The file after the fixture's commits: closed cleanly, or as a crash leaves it (taken while the
// database is open).
Fixture make_fixture(bool crashed) {
  Fixture f;
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = open_database_with_backend(std::make_unique<MemoryBackend>(file));
    EXPECT_TRUE(db);
    f.model = build(**db, f.previous);
    if (crashed) f.bytes = file->snapshot();
  }
  if (!crashed) f.bytes = file->snapshot();

  // The pages, read from a copy of the closed file.
  auto copy = std::make_shared<MemoryFile>();
  copy->replace(f.bytes);
  auto db = open_database_with_backend(std::make_unique<MemoryBackend>(copy));
  EXPECT_TRUE(db);
  const std::shared_ptr<PageManager>& mem = (*db)->core()->mem;
  DatabaseHeader header = mem->header_snapshot();
  EXPECT_TRUE(header.primary().data_root && header.primary().system_root);
  collect_directory(mem, *header.primary().data_root, "data directory", "user table", f);
  collect_directory(mem, *header.primary().system_root, "system directory", "system table", f);

  const uint64_t page = mem->get_page_size();
  f.pages["commit slots"].push_back({9, DB_HEADER_SIZE - 9, 0});
  DatabaseLayout layout = mem->layout();
  for (uint32_t r = 0; r < layout.num_regions(); ++r) {
    uint64_t header_len = layout.region_layout(r).data_section_offset();
    f.pages["region header"].push_back({layout.region_base_offset(r), header_len, 0});
  }
  // The bits of region 0's order-0 free bitmap that describe the file's own pages: the one place
  // where a flipped bit still decodes (every other word is all ones, which its summary bit
  // vouches for).
  {
    uint64_t region = layout.region_base_offset(0) + 8;  // the allocator's bytes
    uint8_t max_order = f.bytes[region];
    uint64_t bitmap = region + 8 + 8 * (uint64_t{max_order} + 1);
    uint32_t height = load_u32_le(&f.bytes[bitmap]);
    uint64_t leaf = bitmap + load_u32_le(&f.bytes[bitmap + 4 + 4 * (height - 2)]) + 4;
    uint64_t words = (layout.region_layout(0).num_pages + 63) / 64;
    for (uint64_t w = 0; w < words; ++w) {
      f.pages["region header, free bits of the file's pages"].push_back({leaf + 8 * w, 8, 0});
    }
  }
  PageNumber tracker = header.region_tracker_page;
  f.pages["region tracker page"].push_back(
      {mem->page_offset(tracker), tracker.page_length(mem->get_page_size()), 0});
  // Free pages: base pages of region 0 that no page above covers.
  std::set<uint64_t> used;
  for (const auto& [kind, spans] : f.pages) {
    for (const PageSpan& s : spans) {
      for (uint64_t o = s.offset / page * page; o < s.offset + s.length; o += page) used.insert(o);
    }
  }
  uint64_t data = layout.region_base_offset(0) + layout.region_layout(0).data_section_offset();
  for (uint32_t i = 0; i < layout.region_layout(0).num_pages; ++i) {
    uint64_t offset = data + i * page;
    if (!used.contains(offset) && offset + page <= f.bytes.size()) {
      f.pages["free page"].push_back({offset, page, 0});
    }
  }
  return f;
}

bool corrupted(const std::string& text) { return text.find("DB corrupted: ") != std::string::npos; }

// Reads everything, by range and by point lookup. Empty when the content is exactly one of the
// acceptable ones (`*match` is set to it) or a Corrupted error stopped a read; else what went
// wrong.
std::string read_back(Database& db, const std::vector<const Model*>& acceptable,
                      const Model** match) {
  Model got;
  if (std::string e = crash::read_all(db, got); !e.empty()) {
    return corrupted(e) ? std::string() : "read failed with a non-corruption error: " + e;
  }
  std::string diff;
  for (const Model* model : acceptable) {
    std::string d = crash::describe_difference(*model, got);
    if (d.empty()) {
      *match = model;
      break;
    }
    if (diff.empty()) diff = d;
  }
  if (!*match) return "different data: " + diff;
  auto txn = db.begin_read();
  if (!txn) return "begin_read: " + txn.error().to_string();
  for (const auto& [name, rows] : **match) {
    auto table = txn->open_table(name);
    if (!table) return corrupted(table.error().to_string()) ? "" : table.error().to_string();
    for (const auto& [key, value] : rows) {
      auto found = table->get(crash::as_bytes(key));
      if (!found) {
        if (corrupted(found.error().to_string())) return {};
        return "get failed with a non-corruption error: " + found.error().to_string();
      }
      if (!*found) return "get: " + key + " is missing";
      if ((*found)->as_string_view() != value) return "get: " + key + " has different bytes";
    }
  }
  return {};
}

// Opens the damaged image and reads everything; then writes (damage must not make a write hand out
// a page in use either), opens the file again and reads everything once more. Empty when every
// step gave the exact content or a Corrupted error; else what went wrong.
std::string judge(const std::vector<uint8_t>& image, const std::vector<const Model*>& acceptable) {
  auto file = std::make_shared<MemoryFile>();
  file->replace(image);
  Model after;
  {
    auto db = open_database_with_backend(std::make_unique<MemoryBackend>(file));
    if (!db) {
      const StorageError* storage = db.error().storage();
      if (storage && storage->is_corrupted()) return {};
      return "open failed with a non-corruption error: " + db.error().to_string();
    }
    const Model* match = nullptr;
    if (std::string wrong = read_back(**db, acceptable, &match); !wrong.empty() || !match) {
      return wrong;
    }
    std::vector<Op> ops = {{Op::Kind::Insert, "docs", "id-new", document(7)},
                           {Op::Kind::Remove, "idx_name", match->at("idx_name").begin()->first, ""},
                           {Op::Kind::Insert, "blobs", "blob-new", std::string(30000, 'n')}};
    if (std::string e = crash::run_transaction(**db, ops); !e.empty()) {
      return corrupted(e) ? std::string() : "write failed with a non-corruption error: " + e;
    }
    after = *match;
    crash::apply_ops(after, ops);
  }
  auto db = open_database_with_backend(std::make_unique<MemoryBackend>(file));
  if (!db) {
    const StorageError* storage = db.error().storage();
    if (storage && storage->is_corrupted()) return {};
    return "reopen after the write failed with a non-corruption error: " + db.error().to_string();
  }
  const Model* match = nullptr;
  std::string wrong = read_back(**db, {&after}, &match);
  return wrong.empty() ? wrong : "after the write: " + wrong;
}

class CorruptionTrials : public ::testing::TestWithParam<bool> {};

TEST_P(CorruptionTrials, DamageIsAnErrorOrChangesNothing) {
  const bool crashed = GetParam();
  Fixture f = make_fixture(crashed);
  std::vector<const Model*> acceptable = {&f.model};
  if (crashed) acceptable.push_back(&f.previous);
  std::vector<std::string> kinds = {
      "user table leaf",     "user table branch",     "user table leaf of several pages",
      "data directory leaf", "system directory leaf", "region header",
      "region tracker page", "commit slots",          "free page"};
  // The close adds the saved allocator state.
  if (!crashed) kinds.push_back("system table leaf");
  for (const std::string& kind : kinds) {
    EXPECT_TRUE(f.pages.contains(kind)) << "the fixture has no " << kind;
  }

  std::mt19937_64 rng(20240611);
  auto below = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  size_t trials = 0;
  auto trial = [&](const std::string& what, const std::vector<uint8_t>& image) {
    SCOPED_TRACE(what);
    ++trials;
    std::string wrong = judge(image, acceptable);
    EXPECT_EQ(wrong, "");
  };

  for (const auto& [kind, spans] : f.pages) {
    std::vector<PageSpan> picked = spans;
    std::shuffle(picked.begin(), picked.end(), rng);
    picked.resize(std::min<size_t>(picked.size(), 8));
    for (const PageSpan& s : picked) {
      std::string where = kind + " at " + std::to_string(s.offset);
      if (s.covered > 0) {
        std::vector<uint8_t> image = f.bytes;
        uint64_t at = s.offset + below(s.covered);
        image[at] ^= static_cast<uint8_t>(1 + below(255));
        trial(where + ", a checksummed byte flipped at " + std::to_string(at), image);
      }
      std::vector<uint8_t> image = f.bytes;
      uint64_t at = s.offset + below(s.length);
      image[at] ^= static_cast<uint8_t>(1 + below(255));
      trial(where + ", a byte flipped at " + std::to_string(at), image);

      image = f.bytes;
      std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(s.offset), s.length, 0);
      trial(where + ", zeroed", image);
    }
  }

  const uint64_t len = f.bytes.size();
  for (uint64_t cut : {len - 1, len - 4096, len - 3 * 4096 - 100, len / 2, uint64_t{4096},
                       uint64_t{DB_HEADER_SIZE}}) {
    std::vector<uint8_t> image(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    trial("cut to " + std::to_string(cut) + " bytes", image);
  }
  std::vector<uint8_t> longer = f.bytes;
  longer.resize(len + 4096 + 7, 0x33);
  trial("lengthened by a page and a bit", longer);

  EXPECT_GT(trials, 100u);
}

INSTANTIATE_TEST_SUITE_P(Files, CorruptionTrials, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Crashed" : "ClosedCleanly";
                         });

}  // namespace
}  // namespace nimbat::tarn::testing
