/*
 * Exercises the table directory, a tree that maps table names to encoded records of each table's
 * root, length and types. The record tests pin the encoding and its errors, and the others run
 * transactions against a page store. There, a table's own BtreeEditor changes its root,
 * stage_update notes that root in the directory editor, flush_table_root_updates writes it into
 * the directory tree, and the harness commits the trees together. The order matters: a root that
 * is not staged and flushed leaves the stored record as it was.
 */
#include "kvstore/tree_store/table_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree_harness.h"

namespace nimbat::tarn {
namespace {

using testing::bytes_of;
using testing::string_of;
using testing::TreeHarness;

// Keys are a fixed 16 bytes and values have no fixed width. Both the type names and the key width
// differ from BYTES_TABLE_TYPES, which the type checks below depend on.
constexpr TableTypes PAGE_LIST_TABLE{TYPE_NAME_PAGINATED_KEY, 16, TYPE_NAME_PAGE_LIST, std::nullopt,
                                     PAGINATED_KEY_ORDER};

TEST(TableDefinitionTest, EngineTableRecordGoldenBytes) {
  std::vector<uint8_t> expected = {0x03};
  expected.insert(expected.end(), 8, 0x00);   // table length
  expected.push_back(0x00);                   // no root
  expected.insert(expected.end(), 32, 0x00);  // root bytes
  expected.push_back(0x00);                   // no fixed key width
  expected.insert(expected.end(), 4, 0x00);
  expected.push_back(0x00);  // no fixed value width
  expected.insert(expected.end(), 4, 0x00);
  // Three little-endian 32-bit numbers: two alignments of 1, then the length of the key type name.
  // That length is 6 because it counts the class byte as well as the five characters of &[u8]. The
  // value type name has no stored length and takes the rest of the record.
  for (uint8_t b : {1, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0}) expected.push_back(b);
  for (int i = 0; i < 2; ++i) {
    expected.push_back(0x01);
    for (char c : std::string("&[u8]")) expected.push_back(static_cast<uint8_t>(c));
  }
  // 1 + 8 + 33 + 5 + 5 + 12 + 12 = 76. The damaged records below rely on these positions: the key
  // type name's length is at 60 and its class byte at 64.
  ASSERT_EQ(expected.size(), 76u);
  EXPECT_EQ(TableDefinitionRecord::for_types(BYTES_TABLE_TYPES).encode(), expected);
}

TEST(TableDefinitionTest, RecordsRoundTrip) {
  TableDefinitionRecord record = TableDefinitionRecord::for_types(PAGE_LIST_TABLE);
  // These fields are moved away from what for_types gives, so one that encode or decode dropped
  // would show up as a difference.
  record.kind = TableKind::Multimap;
  record.root = BtreeRoot{PageNumber(2, 77, 3), Checksum(5, 6), 1234};
  record.table_length = 1234;
  record.value_type.type_class = 1;
  auto decoded = TableDefinitionRecord::decode(record.encode());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->kind, TableKind::Multimap);
  EXPECT_EQ(decoded->root, record.root);
  EXPECT_EQ(decoded->table_length, 1234u);
  EXPECT_EQ(decoded->fixed_key_size, std::optional<uint32_t>(16));
  EXPECT_EQ(decoded->fixed_value_size, std::nullopt);
  EXPECT_EQ(decoded->key_type, TypeName::internal(TYPE_NAME_PAGINATED_KEY));
  EXPECT_EQ(decoded->value_type, (TypeName{1, std::string(TYPE_NAME_PAGE_LIST)}));
}

TEST(TableDefinitionTest, DamagedRecordsAreCorruptNotFatal) {
  std::vector<uint8_t> good = TableDefinitionRecord::for_types(BYTES_TABLE_TYPES).encode();
  // Copies the good record and changes one byte, so that such a case has a single fault to report.
  auto with = [&](size_t at, uint8_t value) {
    auto bytes = good;
    bytes[at] = value;
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  std::vector<uint8_t> long_name = good;
  // Added to 64 in 32 bits, this length would wrap round to 48 and seem to fit in 76 bytes, so the
  // bounds check has to hold near the top of the range.
  store_u32_le(&long_name[60], 0xFFFFFFF0);
  std::vector<uint8_t> bad_utf8 = good;
  // The last byte belongs to the value type name, and 0xFF does not occur in UTF-8.
  bad_utf8.back() = 0xFF;
  std::vector<Case> cases = {
      {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 40),
       "Record of 40 bytes is too short"},
      {"legacy kind", with(0, 1), "Record of the legacy format (kind 1)"},
      {"unknown kind", with(0, 9), "Unknown table kind 9"},
      {"key type name past the end", long_name,
       "Key type name of 4294967280 bytes runs past the record's 76 bytes"},
      {"type name class", with(64, 3), "Unknown type name class 3"},
      {"type name not UTF-8", bad_utf8, "Type name is not UTF-8"},
  };
  for (const Case& c : cases) {
    auto decoded = TableDefinitionRecord::decode(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().to_string(), "DB corrupted: Table definition corrupted. " + c.text)
        << c.name;
  }
}

// The test framework builds a new fixture, and with it a new harness, for each test, so no test
// sees the tables of another. Within a test the helpers hand the same page store, freed list and
// tracker to the editors they make.
class DirectoryTest : public ::testing::Test {
 protected:
  TreeHarness h;

  // Without a root the editor starts from an empty directory; passing a committed root plays the
  // part of the next transaction.
  TableDirectoryEditor editor(std::optional<BtreeRoot> root = std::nullopt) {
    return TableDirectoryEditor(root, TransactionGuard::new_internal(), h.mem, h.freed, h.tracker);
  }

  BtreeReader reader(std::optional<BtreeRoot> root) {
    auto r =
        BtreeReader::create(root, true, TransactionGuard::new_internal(), h.mem, DIRECTORY_TREE);
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  // The returned editor works on the tree at record.root and is not tied to the directory, so the
  // caller has to stage its root after changing it.
  BtreeEditor table_tree(const TableDefinitionRecord& record) {
    return BtreeEditor(record.root, record.tree_types(), h.mem, h.freed, h.tracker);
  }

  // Adds rows from up to but not including to, so a call with the next range extends the table. A
  // failed assertion ends this helper, not the test that called it.
  void fill(BtreeEditor& tree, int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(
          tree.insert_bytes(bytes_of("row" + std::to_string(i)), bytes_of(std::string(80, 'r'))));
    }
  }

  // Writes the pending updates and commits the directory and the given tables.
  void commit(TableDirectoryEditor& dir, std::vector<BtreeEditor*> tables = {}) {
    // The flush has to come first: it changes the directory tree, and those changes must be part
    // of the commit below.
    ASSERT_TRUE(dir.flush_table_root_updates());
    tables.insert(tables.begin(), &dir.tree());
    h.commit(tables);
  }
};

TEST_F(DirectoryTest, CreateListDeleteAndReopen) {
  TableDirectoryEditor dir = editor();
  // Created out of order, so the sorted listing below has to come from the directory tree. Names
  // sort by bytes, which puts Z before a.
  for (std::string name : {"b", "ab", "a", "Z", "abc"}) {
    auto record = dir.open_or_create(name, BYTES_TABLE_TYPES);
    ASSERT_TRUE(record) << record.error();
    // A new table has a record but no root until rows are inserted and staged.
    EXPECT_FALSE(record->root);
  }
  // A multimap table and a system-typed table are there too, but only plain tables are listed.
  TableDefinitionRecord multimap = TableDefinitionRecord::for_types(BYTES_TABLE_TYPES);
  multimap.kind = TableKind::Multimap;
  ASSERT_TRUE(dir.create_definition("m", multimap));
  auto listed = dir.list_tables(TableKind::Normal);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"Z", "a", "ab", "abc", "b"}));

  auto opened = dir.open_or_create("a", BYTES_TABLE_TYPES);
  ASSERT_TRUE(opened);
  BtreeEditor a = table_tree(*opened);
  fill(a, 0, 300);
  // The inserts changed the root inside the editor a. Without this line the record would keep its
  // missing root and a length of 0.
  dir.stage_update("a", a.get_root(), a.len());
  commit(dir, {&a});

  auto deleted = dir.delete_table("b");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  // Deleting a name that is already gone is a successful call with the answer false, not an error.
  auto again = dir.delete_table("b");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  commit(dir, {&a});

  // A new transaction's editor and a reader over the committed root see the same directory.
  std::optional<BtreeRoot> committed = dir.root();
  TableDirectoryEditor next = editor(committed);
  auto found = next.get_definition("a");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->table_length, 300u);
  EXPECT_EQ((*found)->root, a.get_root());
  // A stored root has to carry a computed checksum, not the placeholder for one still to be worked
  // out.
  EXPECT_NE((*found)->root->checksum, DEFERRED_CHECKSUM);
  BtreeReader committed_reader = reader(committed);
  auto listed_again = TableDirectory::list_tables(committed_reader, TableKind::Normal);
  EXPECT_EQ(*listed_again, (std::vector<std::string>{"Z", "a", "ab", "abc"}));
  auto via_reader = TableDirectory::open_bytes_table(committed_reader, "a");
  ASSERT_TRUE(via_reader && *via_reader);
  EXPECT_EQ((*via_reader)->root, a.get_root());
  // The call succeeds and the optional inside it is empty: for a reader, a missing table is no
  // error.
  EXPECT_FALSE(*TableDirectory::open_bytes_table(committed_reader, "b"));
  auto verified = next.verify_checksums();
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);
}

// The directory and its tables read back the same after the page store is closed and opened.
TEST(DirectoryReopenTest, TablesSurviveClosingAndReopeningTheFile) {
  // Held outside both harnesses, so it outlives the first and the second opens the same content.
  auto file = std::make_shared<MemoryFile>();
  std::vector<std::pair<std::string, std::string>> rows;
  {
    // The inner scope ends this harness together with its editors before the file is opened again.
    TreeHarness h(file);
    TableDirectoryEditor dir(std::nullopt, TransactionGuard::new_internal(), h.mem, h.freed,
                             h.tracker);
    auto record = dir.open_or_create("docs", BYTES_TABLE_TYPES);
    ASSERT_TRUE(record);
    BtreeEditor docs(record->root, record->tree_types(), h.mem, h.freed, h.tracker);
    for (int i = 0; i < 500; ++i) {
      std::string key = "doc" + std::to_string(i);
      // Lengths run from 50 to 349 and letters repeat every 26 rows, so no two of the 500 values
      // are alike and a value returned under the wrong key would be noticed.
      std::string value(50 + i % 300, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(docs.insert_bytes(bytes_of(key), bytes_of(value)));
    }
    // This table gets no rows and no staged root, yet it has to be listed after reopening.
    ASSERT_TRUE(dir.open_or_create("empty", BYTES_TABLE_TYPES));
    dir.stage_update("docs", docs.get_root(), docs.len());
    ASSERT_TRUE(dir.flush_table_root_updates());
    h.commit({&dir.tree(), &docs});
    rows = testing::entries_of(docs);
  }
  TreeHarness reopened(file);
  // The root is read from the store, not carried over from the first harness. It belongs to the
  // directory tree, which was first in the list given to commit.
  std::optional<BtreeRoot> root = reopened.mem->get_data_root();
  ASSERT_TRUE(root);
  auto directory = BtreeReader::create(root, true, TransactionGuard::new_internal(), reopened.mem,
                                       DIRECTORY_TREE);
  ASSERT_TRUE(directory);
  EXPECT_EQ(*TableDirectory::list_tables(*directory, TableKind::Normal),
            (std::vector<std::string>{"docs", "empty"}));
  auto docs = TableDirectory::open_bytes_table(*directory, "docs");
  ASSERT_TRUE(docs && *docs);
  EXPECT_EQ((*docs)->table_length, 500u);
  BtreeEditor tree((*docs)->root, BYTES_TREE, reopened.mem, reopened.freed, reopened.tracker);
  EXPECT_EQ(testing::entries_of(tree), rows);
  TableDirectoryEditor dir(root, TransactionGuard::new_internal(), reopened.mem, reopened.freed,
                           reopened.tracker);
  auto verified = dir.verify_checksums();
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);
}

TEST_F(DirectoryTest, TypeChecksAndTheirOrder) {
  TableDirectoryEditor dir = editor();
  // A multimap table with an unusual alignment and foreign types: the multimap kind is reported
  // before anything else.
  TableDefinitionRecord multimap = TableDefinitionRecord::for_types(PAGE_LIST_TABLE);
  multimap.kind = TableKind::Multimap;
  multimap.key_alignment = 8;
  ASSERT_TRUE(dir.create_definition("mm", multimap));
  TableDefinitionRecord wide = TableDefinitionRecord::for_types(BYTES_TABLE_TYPES);
  // The type names still match BYTES_TABLE_TYPES, so the key width is the sole mismatch. The
  // record "aligned" below does the same for an alignment.
  wide.fixed_key_size = 8;
  ASSERT_TRUE(dir.create_definition("wide", wide));
  ASSERT_TRUE(dir.create_definition("pages", TableDefinitionRecord::for_types(PAGE_LIST_TABLE)));
  TableDefinitionRecord aligned = TableDefinitionRecord::for_types(BYTES_TABLE_TYPES);
  aligned.value_alignment = 4;
  ASSERT_TRUE(dir.create_definition("aligned", aligned));
  commit(dir);

  struct Case {
    const char* name;
    std::string text;
  };
  // "pages" differs from BYTES_TABLE_TYPES in its type names and in its key width, 16 against
  // none, and the names are what gets reported. The kind is thus checked first, then the type
  // names, and width and alignment after them.
  std::vector<Case> cases = {
      {"mm", "mm is a multimap table"},
      {"wide",
       "Current definition of &[u8] does not match stored definition (width=Some(8), "
       "alignment=1)"},
      {"pages", "pages is of type Table<tarn::TransactionIdWithPagination, tarn::PageList>"},
      {"aligned",
       "Current definition of &[u8] does not match stored definition (width=None, "
       "alignment=4)"},
  };
  // The reader can see the definitions because they were committed above. It has to refuse each
  // table with the same text as the editor.
  BtreeReader committed = reader(dir.root());
  for (const Case& c : cases) {
    auto via_editor = dir.open_typed(c.name, BYTES_TABLE_TYPES);
    ASSERT_FALSE(via_editor) << c.name;
    EXPECT_EQ(via_editor.error().to_string(), c.text);
    auto via_reader = TableDirectory::open_bytes_table(committed, c.name);
    ASSERT_FALSE(via_reader) << c.name;
    EXPECT_EQ(via_reader.error().to_string(), c.text);
  }
  // The same name opened with its own types is fine.
  EXPECT_TRUE(dir.open_typed("pages", PAGE_LIST_TABLE));

  // A system table whose definition does not fit is a damaged system directory.
  auto system = dir.open_system_table("wide", BYTES_TABLE_TYPES, h.freed, h.tracker);
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().to_string(),
            "DB corrupted: Internal error. System table is corrupted: Current definition of &[u8] "
            "does not match stored definition (width=Some(8), alignment=1)");
  // The directory has no table of this name, so the call creates it. The key width of 16 shows
  // that the given types reached the returned tree.
  auto created = dir.open_system_table("data_pages_allocated", PAGE_LIST_TABLE, h.freed, h.tracker);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->types().key.fixed_width, std::optional<uint32_t>(16));
  commit(dir);
}

TEST_F(DirectoryTest, PendingRootsBeatStoredOnes) {
  TableDirectoryEditor dir = editor();
  BtreeEditor t = table_tree(*dir.open_or_create("t", BYTES_TABLE_TYPES));
  fill(t, 0, 100);
  dir.stage_update("t", t.get_root(), t.len());
  commit(dir, {&t});
  // Taken after the commit, so it is the root that the stored record is expected to hold.
  std::optional<BtreeRoot> stored = t.get_root();
  PageNumber committed_directory_root = dir.root()->root;

  // Staged but not yet written: every lookup in the transaction sees the pending root.
  BtreeEditor reopened = table_tree(*dir.open_or_create("t", BYTES_TABLE_TYPES));
  EXPECT_EQ(reopened.get_root(), stored);
  fill(reopened, 100, 400);
  dir.stage_update("t", reopened.get_root(), reopened.len());
  auto seen = dir.get_definition("t");
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->root, reopened.get_root());
  EXPECT_EQ((*seen)->table_length, 400u);
  // ... but the directory tree itself still holds the stored record.
  EXPECT_EQ(dir.root()->root, committed_directory_root);

  // Deleting now frees the pending tree's pages, not the stored tree's.
  std::vector<PageNumber> pending_pages = h.reachable(reopened);
  size_t queued_before = h.freed->pages.size();
  ASSERT_TRUE(*dir.delete_table("t"));
  // (The directory's own replaced leaf follows them on the list.)
  ASSERT_GE(h.freed->pages.size(), queued_before + pending_pages.size());
  // The order counts too: delete_table has to queue the table's pages as h.reachable lists them,
  // ahead of what the change to the directory adds.
  std::vector<PageNumber> queued(h.freed->pages.begin() + queued_before,
                                 h.freed->pages.begin() + queued_before + pending_pages.size());
  EXPECT_EQ(queued, pending_pages);
  // A staged root left behind would refer to a deleted table at the next flush.
  EXPECT_TRUE(dir.pending_updates().empty());
  commit(dir);
  EXPECT_FALSE(*TableDirectory::open_bytes_table(reader(dir.root()), "t"));
}

TEST_F(DirectoryTest, UnchangedRootsAreNotRewrittenAndAbortDiscardsUpdates) {
  TableDirectoryEditor dir = editor();
  BtreeEditor t = table_tree(*dir.open_or_create("t", BYTES_TABLE_TYPES));
  fill(t, 0, 50);
  dir.stage_update("t", t.get_root(), t.len());
  commit(dir, {&t});
  PageNumber directory_root = dir.root()->root;

  dir.stage_update("t", t.get_root(), t.len());  // released without a change
  // The staged root and length equal the stored ones, so the flush skips the table. A rewrite of
  // the record would have moved the directory to another root page.
  ASSERT_TRUE(dir.flush_table_root_updates());
  EXPECT_EQ(dir.root()->root, directory_root) << "nothing was written";

  fill(t, 50, 60);
  dir.stage_update("t", t.get_root(), t.len());
  // Comes before any flush, so the staged root is dropped unwritten. The lookup then falls back to
  // the stored record with 50 rows, although t itself already holds 60.
  dir.clear_updates_and_close();
  EXPECT_TRUE(dir.pending_updates().empty());
  auto stored = dir.get_definition("t");
  EXPECT_EQ((*stored)->table_length, 50u);
  // Gives up the changes of the last fill, which no commit will take over.
  ASSERT_TRUE(h.mem->rollback_uncommitted());
}

TEST_F(DirectoryTest, VerificationFindsADamagedTable) {
  TableDirectoryEditor dir = editor();
  BtreeEditor t = table_tree(*dir.open_or_create("t", BYTES_TABLE_TYPES));
  fill(t, 0, 200);
  dir.stage_update("t", t.get_root(), t.len());
  commit(dir, {&t});
  // Shows that the tables verify before the damage, so the later false comes from the flipped bit.
  ASSERT_TRUE(*dir.verify_checksums());
  PageNumber leaf = h.reachable(t).back();
  {
    // The block releases the writable page before the verification reads it.
    auto page = h.mem->get_page_mut(leaf);
    ASSERT_TRUE(page);
    // XOR with a nonzero mask changes the byte whatever it held, which storing a constant would
    // not ensure.
    page->memory_mut()[30] ^= 0x40;
  }
  auto verified = dir.verify_checksums();
  // Damage comes back as the value false inside a successful result, so both levels are checked.
  ASSERT_TRUE(verified);
  EXPECT_FALSE(*verified);
}

}  // namespace
}  // namespace nimbat::tarn
