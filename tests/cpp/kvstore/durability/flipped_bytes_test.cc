// Single-byte corruptions of a database file and what opening it must then do: fall back to the
// previous commit where the format allows it, refuse with the exact error text where it does not,
// and ignore bytes that no commit depends on.
//
// Three files are used, each holding two commits ("a", then "b" added):
//   crashed        the writer died after its second, one-phase commit (the file is marked as in
//                  use, so the next open verifies the trees and repairs);
//   crashed twice  that file was opened (repaired: a two-phase commit of the same roots) and the
//                  writer died again before any other commit;
//   closed         the database was closed cleanly (the last commit is the close's two-phase one).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "crash/workload.h"
#include "kvstore/db.h"
#include "kvstore/durability/scratch.h"
#include "kvstore/transactions.h"
#include "kvstore/tree_store/table_tree.h"
#include "kvstore/verify.h"

namespace nimbat::tarn::testing {
namespace {

using crash::Model;

constexpr const char* TABLE = "flip_table";
const std::string VALUE_A = "value-a-" + std::string(40, 'a');
const std::string VALUE_B = "value-b-" + std::string(40, 'b');

constexpr size_t SLOT_0 = 64;
constexpr size_t SLOT_1 = 192;
constexpr size_t SLOT_TRANSACTION_ID = 104;

struct Fixture {
  std::vector<uint8_t> bytes;
  uint64_t leaf_offset = 0;       // the table's root leaf in the newest commit
  uint64_t directory_offset = 0;  // the data directory's root page in the newest commit
  size_t primary_slot = 0;        // byte offset of the primary commit slot
  size_t secondary_slot = 0;
};

std::shared_ptr<Database> open_memory(const std::shared_ptr<MemoryFile>& file) {
  auto db = open_database_with_backend(std::make_unique<MemoryBackend>(file));
  EXPECT_TRUE(db) << db.error().to_string();
  return db ? *db : nullptr;
}

void put(Database& db, const std::string& key, const std::string& value) {
  ASSERT_EQ(crash::run_transaction(db, {{crash::Op::Kind::Insert, TABLE, key, value}}), "");
}

// Where the newest commit keeps the directory and the table, and which slot is primary.
void locate(Database& db, Fixture& f) {
  const std::shared_ptr<PageManager>& mem = db.core()->mem;
  DatabaseHeader header = mem->header_snapshot();
  ASSERT_TRUE(header.primary().data_root);
  f.directory_offset = mem->page_offset(header.primary().data_root->root);
  auto directory = BtreeReader::create(header.primary().data_root, false,
                                       TransactionGuard::new_internal(), mem, DIRECTORY_TREE);
  ASSERT_TRUE(directory);
  auto record = TableDirectory::open_bytes_table(*directory, TABLE);
  ASSERT_TRUE(record && *record && (*record)->root);
  f.leaf_offset = mem->page_offset((*record)->root->root);
  f.primary_slot = header.primary_slot == 0 ? SLOT_0 : SLOT_1;
  f.secondary_slot = header.primary_slot == 0 ? SLOT_1 : SLOT_0;
}

Fixture crashed() {
  Fixture f;
  auto file = std::make_shared<MemoryFile>();
  auto db = open_memory(file);
  put(*db, "a", VALUE_A);
  put(*db, "b", VALUE_B);
  locate(*db, f);
  f.bytes = file->snapshot();  // taken while the database is open: what a crash leaves
  return f;
}

Fixture crashed_twice() {
  Fixture first = crashed();
  auto file = std::make_shared<MemoryFile>();
  file->replace(first.bytes);
  OpenReport report;
  auto db = open_database_with_backend(std::make_unique<MemoryBackend>(file), {}, &report);
  EXPECT_TRUE(db && report.repaired);
  Fixture f;
  locate(**db, f);
  f.bytes = file->snapshot();
  return f;
}

Fixture closed() {
  Fixture f;
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = open_memory(file);
    put(*db, "a", VALUE_A);
    put(*db, "b", VALUE_B);
    locate(*db, f);
  }
  f.bytes = file->snapshot();
  // The close committed once more: its slot is now the primary one.
  std::swap(f.primary_slot, f.secondary_slot);
  return f;
}

// The offset of the first byte of `needle` inside the page at `page_offset`.
uint64_t find_in_page(const Fixture& f, uint64_t page_offset, const std::string& needle) {
  auto begin = f.bytes.begin() + static_cast<std::ptrdiff_t>(page_offset);
  auto it = std::search(begin, begin + 4096, needle.begin(), needle.end());
  EXPECT_NE(it, begin + 4096) << "'" << needle << "' is not in the page";
  return static_cast<uint64_t>(it - f.bytes.begin());
}

Model both_commits() { return {{TABLE, {{"a", VALUE_A}, {"b", VALUE_B}}}}; }
Model first_commit() { return {{TABLE, {{"a", VALUE_A}}}}; }

struct Case {
  const char* name;
  std::function<Fixture()> fixture;
  // The byte to change (one or two of them for the cases that damage both slots).
  std::function<std::vector<uint64_t>(const Fixture&)> where;
  // Either the content the file must open with, or the exact error text of the open.
  std::optional<Model> content;
  std::string error;
};

TEST(FlippedBytes, EachCorruptionHasItsOutcome) {
  const std::vector<Case> cases = {
      {"a leaf of the newest one-phase commit: the previous commit is restored", crashed,
       [](const Fixture& f) {
         return std::vector<uint64_t>{find_in_page(f, f.leaf_offset, "value-b")};
       },
       first_commit(), ""},
      {"the data directory page of the newest one-phase commit: the previous commit is restored",
       crashed,
       [](const Fixture& f) {
         return std::vector<uint64_t>{find_in_page(f, f.directory_offset, TABLE)};
       },
       first_commit(), ""},
      {"a byte past the used end of the newest leaf: nothing depends on it", crashed,
       [](const Fixture& f) { return std::vector<uint64_t>{f.leaf_offset + 4095}; }, both_commits(),
       ""},
      {"the primary slot after a one-phase commit: the other slot is used", crashed,
       [](const Fixture& f) { return std::vector<uint64_t>{f.primary_slot + SLOT_TRANSACTION_ID}; },
       first_commit(), ""},
      {"the secondary slot: ignored", crashed,
       [](const Fixture& f) {
         return std::vector<uint64_t>{f.secondary_slot + SLOT_TRANSACTION_ID};
       },
       both_commits(), ""},
      {"the version byte of the secondary slot: the slot's checksum fails first, so ignored",
       closed, [](const Fixture& f) { return std::vector<uint64_t>{f.secondary_slot}; },
       both_commits(), ""},
      {"both slots", crashed,
       [](const Fixture& f) {
         return std::vector<uint64_t>{f.primary_slot + SLOT_TRANSACTION_ID,
                                      f.secondary_slot + SLOT_TRANSACTION_ID};
       },
       std::nullopt, "DB corrupted: Both commit slots are corrupted"},
      {"the primary slot after a two-phase commit", closed,
       [](const Fixture& f) { return std::vector<uint64_t>{f.primary_slot + SLOT_TRANSACTION_ID}; },
       std::nullopt, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {"a leaf of the newest commit, made two-phase by a repair", crashed_twice,
       [](const Fixture& f) {
         return std::vector<uint64_t>{find_in_page(f, f.leaf_offset, "value-b")};
       },
       std::nullopt, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {"the magic of a closed file", closed,
       [](const Fixture&) { return std::vector<uint64_t>{0}; }, std::nullopt,
       "I/O error: invalid data"},
      {"the magic of a crashed file", crashed,
       [](const Fixture&) { return std::vector<uint64_t>{5}; }, std::nullopt,
       "I/O error: invalid data"},
  };

  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = c.fixture();
    std::vector<uint8_t> image = f.bytes;
    for (uint64_t offset : c.where(f)) {
      ASSERT_LT(offset, image.size());
      image[offset] ^= 0x5A;
    }
    std::string path = dir.file("flipped.tarn");
    write_file(path, image);

    auto db = open_database(path);
    if (!c.content) {
      ASSERT_FALSE(db) << "opened a file that must be refused";
      EXPECT_EQ(db.error().to_string(), c.error);
      // A refused file is left as it was.
      EXPECT_EQ(read_file(path), image);
      continue;
    }
    ASSERT_TRUE(db) << db.error().to_string();
    Model got;
    ASSERT_EQ(crash::read_all(**db, got), "");
    EXPECT_EQ(crash::describe_difference(*c.content, got), "");
    auto report = verify_database(**db);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_TRUE(report->ok()) << report->to_string();
  }
}

// A cleanly closed file is opened without a look at its trees; the table's open or its own check
// then finds a damaged leaf, and neither finds anything wrong with a byte no checksum covers.
TEST(FlippedBytes, TableChecksumCheckFindsADamagedLeafOfAClosedFile) {
  ScratchDir dir;
  const Fixture f = closed();
  struct Flip {
    const char* name;
    uint64_t offset;
    bool intact;
  };
  const std::vector<Flip> flips = {
      {"a value byte of the leaf", find_in_page(f, f.leaf_offset, "value-b"), false},
      {"past the used end of the leaf", f.leaf_offset + 4095, true},
  };
  for (const Flip& flip : flips) {
    SCOPED_TRACE(flip.name);
    std::vector<uint8_t> image = f.bytes;
    image[flip.offset] ^= 0x5A;
    const std::string path = dir.file("table_check.tarn");
    write_file(path, image);
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto txn = (*db)->begin_read();
    ASSERT_TRUE(txn);
    auto table = txn->open_table(TABLE);
    if (!table) {
      // The leaf is the table's root, checked as the table opens.
      ASSERT_NE(table.error().storage(), nullptr) << table.error().to_string();
      EXPECT_TRUE(table.error().storage()->is_corrupted());
      EXPECT_FALSE(flip.intact);
      continue;
    }
    auto intact = table->verify_checksums();
    ASSERT_TRUE(intact) << intact.error().to_string();
    EXPECT_EQ(*intact, flip.intact);
  }
}

}  // namespace
}  // namespace nimbat::tarn::testing
