// TarnCursor over a real tarn: scans, seeks, point lookups, writes, the buffered overlay, and the
// cost of a short scan over a large table.
#include <gtest/gtest.h>
#include <malloc.h>

#include "engine/storage/storage_test_support.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::engine {
namespace {

using testing::bytes;
using testing::committed_rows;
using testing::put_committed;
using testing::Rows;
using testing::text;
using testing::walk;

std::string error_text(const BackendError& e) { return e.to_string(); }

// Each way of reading reports the missing table with its own not-found text, so callers can handle
// it like an empty one. The checks at the end show that none of these reads created the table as a
// side effect.
TEST(CursorTest, MissingTableReadsAsEmptyAndIsNotCreated) {
  testing::FileDb file;
  TarnBackend backend(file.db());
  TarnCursor cursor = backend.open_cursor("absent");
  // Without a key, search() would stop at "no key set on cursor" and never get as far as reporting
  // the table.
  cursor.set_key("k");

  auto next = cursor.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(error_text(next.error()), "Storage error: not found: end of cursor");
  auto near = cursor.search_near();
  ASSERT_FALSE(near);
  EXPECT_EQ(error_text(near.error()), "Storage error: not found: table is empty");
  auto search = cursor.search();
  ASSERT_FALSE(search);
  EXPECT_EQ(error_text(search.error()), "Storage error: not found: table does not exist");
  // Setting bounds on an absent table succeeds; the emptiness shows only when next() is called.
  ASSERT_TRUE(cursor.seek(tarn::Bound::unbounded(), tarn::Bound::unbounded()));
  EXPECT_FALSE(cursor.next());

  EXPECT_FALSE(*backend.table_exists("absent"));
  EXPECT_EQ(*backend.list_tables(), std::vector<std::string>{});
}

// Writes buffered into a table the file does not have yet are seen by the transaction's scans and
// counts, and the table comes with the commit (not before, not after an abort).
TEST(CursorTest, BufferedWritesShowInATableTheFileLacks) {
  testing::FileDb file;
  TarnBackend backend(file.db());
  // The abort pass has to run first. A commit leaves "new" in the file, so in the opposite order
  // the later pass would start with the table already there and the check that it is absent before
  // the commit would fail.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    ASSERT_TRUE(backend.begin_transaction());
    ASSERT_TRUE(backend.apply("new", TxnOp::put(bytes("b"), bytes("b1"))));
    ASSERT_TRUE(backend.apply("new", TxnOp::put(bytes("a"), bytes("a1"))));
    // The last write of a key wins inside the buffer too: "a" is put and then removed, so the scan
    // gives b and c and the count is 2, although four writes were buffered.
    ASSERT_TRUE(backend.apply("new", TxnOp::remove(bytes("a"))));
    ASSERT_TRUE(backend.apply("new", TxnOp::put(bytes("c"), bytes("c1"))));
    TarnCursor cursor = backend.open_cursor("new");
    EXPECT_EQ(walk(cursor).first, (Rows{{"b", "b1"}, {"c", "c1"}}));
    TarnCursor counter = backend.open_cursor("new");
    EXPECT_EQ(*counter.count_range(tarn::Bound::unbounded(), tarn::Bound::unbounded()), 2u);
    EXPECT_FALSE(*backend.table_exists("new"));
    ASSERT_TRUE(commit ? backend.commit_transaction() : backend.abort_transaction());
    EXPECT_EQ(*backend.table_exists("new"), commit);
  }
}

TEST(CursorTest, ScanInBytewiseKeyOrderThenEnd) {
  testing::FileDb file;
  // The length 2 is passed explicitly because a string built from the bare literal would end at
  // the zero byte and be a second "a".
  for (std::string key : {std::string("a"), std::string("B"), std::string("a\0", 2)}) {
    put_committed(*file.db(), "t", key, "v" + key);
  }
  TarnBackend backend(file.db());
  TarnCursor cursor = backend.open_cursor("t");
  auto [rows, end] = walk(cursor);
  // Order is by byte value, not alphabet: B is 0x42 and a is 0x61, so B comes first. A key that is
  // a prefix of another sorts before it, which puts "a" ahead of "a" plus a zero byte.
  EXPECT_EQ(rows,
            (Rows{{"B", "vB"}, {"a", "va"}, {std::string("a\0", 2), std::string("va\0", 3)}}));
  EXPECT_EQ(error_text(end), "Storage error: not found: end of cursor");
  // Past the end nothing changes: still on the last row, still at the end.
  EXPECT_FALSE(cursor.next());
  EXPECT_EQ(text(*cursor.get_key()), std::string("a\0", 2));
  // reset starts over.
  cursor.reset();
  ASSERT_TRUE(cursor.next());
  EXPECT_EQ(text(*cursor.get_key()), "B");
}

TEST(CursorTest, SearchNear) {
  struct Case {
    std::string key;
    // How the row found compares with the key asked for: 0 is an exact match, 1 a row after the
    // key, -1 a row before it.
    int8_t answer;
    std::string row;
    std::optional<std::string> then_next;  // the row next() moves to afterwards
  };
  // The table holds a and c. A search for "b" lands on the next larger row, c, and answers 1. For
  // "d" there is no larger row, so it falls back to the last one, again c, and answers -1. The
  // empty key sorts before everything and lands on a with 1.
  const std::vector<Case> cases = {
      {"b", 1, "c", std::nullopt}, {"d", -1, "c", std::nullopt}, {"a", 0, "a", "c"},
      {"", 1, "a", "c"},           {"c", 0, "c", std::nullopt},
  };
  testing::FileDb file;
  put_committed(*file.db(), "t", "a", "va");
  put_committed(*file.db(), "t", "c", "vc");
  TarnBackend backend(file.db());
  // A new cursor for each case keeps the position and key of one search from affecting the next.
  for (const Case& c : cases) {
    SCOPED_TRACE("key '" + c.key + "'");
    TarnCursor cursor = backend.open_cursor("t");
    cursor.set_key(c.key);
    auto answer = cursor.search_near();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(text(*cursor.get_key()), c.row);
    EXPECT_EQ(text(*cursor.get_value()), "v" + c.row);
    EXPECT_EQ(text(*cursor.op_key()), c.key);  // search_near leaves the set key alone
    // The scan goes on from the row landed on, not from the key asked for. After "b" the cursor is
    // on c, so next() reports the end and does not return c a second time; after "a" it moves on
    // to c.
    auto next = cursor.next();
    if (c.then_next) {
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(text(*cursor.get_key()), *c.then_next);
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(error_text(next.error()), "Storage error: not found: end of cursor");
    }
  }
}

TEST(CursorTest, MisuseTexts) {
  testing::FileDb file;
  put_committed(*file.db(), "t", "k", "v");
  TarnBackend backend(file.db());
  TarnCursor cursor = backend.open_cursor("t");
  EXPECT_EQ(error_text(cursor.get_key().error()),
            "Storage error: not found: cursor not positioned");
  EXPECT_EQ(error_text(cursor.get_value_str().error()),
            "Storage error: not found: cursor not positioned");
  // Neither key nor value is set here, and the key is the one reported: insert() checks it first.
  // The missing value is named only once a key is there, as the later insert shows.
  EXPECT_EQ(error_text(cursor.insert().error()), "Storage error: no key set on cursor");
  EXPECT_EQ(error_text(cursor.search().error()), "Storage error: no key set on cursor");
  cursor.set_key("x");
  EXPECT_EQ(error_text(cursor.insert().error()), "Storage error: no value set on cursor");
  cursor.set_key("missing");
  EXPECT_EQ(error_text(cursor.search().error()), "Storage error: not found: key not found");
  EXPECT_FALSE(cursor.get_key());  // a failed search leaves no current row
}

// No transaction is open in this test, so insert() and remove() through a cursor commit at once
// and committed_rows sees them straight away.
TEST(CursorTest, NextThenInsertRewritesTheCurrentRowAndSearchFindsCommittedRows) {
  testing::FileDb file;
  put_committed(*file.db(), "t", "k", "v");
  TarnBackend backend(file.db());
  TarnCursor cursor = backend.open_cursor("t");
  // Moving onto a row also supplies the key for a following insert(), which is why only a value is
  // set below. Without this step insert() would fail with "no key set on cursor".
  ASSERT_TRUE(cursor.next());
  cursor.set_value("v2");
  ASSERT_TRUE(cursor.insert());  // the key is the row's
  EXPECT_EQ(*committed_rows(*file.db(), "t"), (Rows{{"k", "v2"}}));
  // The view is fixed: the cursor still holds the value it read.
  EXPECT_EQ(text(*cursor.get_value()), "v");

  // A cursor opened after the write gets a newer view and reads v2, while the first one still
  // holds v.
  TarnCursor other = backend.open_cursor("t");
  other.set_key("k");
  ASSERT_TRUE(other.search());
  EXPECT_EQ(text(*other.get_key()), "k");
  EXPECT_EQ(text(*other.get_value()), "v2");
  ASSERT_TRUE(other.remove());
  EXPECT_EQ(*committed_rows(*file.db(), "t"), Rows{});
}

TEST(CursorTest, Utf8Texts) {
  struct Case {
    std::string bytes;
    std::optional<std::string> message;
  };
  // The byte count in a message is the length of the part that was still well formed when decoding
  // stopped. In "a", e2, 82, "x" the bytes e2 82 begin a three-byte sequence and x breaks it, so 2
  // bytes are invalid from index 1. If the text ends at that point instead, the sequence is called
  // incomplete and has no count. After ed, the byte a0 is already not allowed, so only 1 byte is
  // counted.
  const std::vector<Case> cases = {
      {"plain", std::nullopt},
      {"h\xc3\xa9", std::nullopt},
      {"\xf0\x9f\x98\x80", std::nullopt},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8_error_message(as_bytes(c.bytes)), c.message);
  }

  testing::FileDb file;
  // Key and value are malformed in different ways, so the two messages below cannot be mixed up:
  // the key has an invalid byte, the value ends in the middle of a sequence.
  put_committed(*file.db(), "t", "\xff", "a\xe2\x82");
  TarnBackend backend(file.db());
  TarnCursor cursor = backend.open_cursor("t");
  ASSERT_TRUE(cursor.next());
  EXPECT_EQ(
      error_text(cursor.get_key_str().error()),
      "Storage error: key is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(error_text(cursor.get_value_str().error()),
            "Storage error: value is not valid UTF-8: incomplete utf-8 byte sequence from index 1");
  // Only the text getters check the encoding; the raw getter still returns the bytes, so such rows
  // remain readable.
  EXPECT_EQ(text(*cursor.get_key()), "\xff");
}

// Committed rows a, c, e and g; the open transaction puts b, replaces c, removes e and puts f.
class OverlayTest : public ::testing::Test {
 protected:
  // The digit in a value tells where the row came from: 0 for committed, 1 for buffered. Expected
  // rows such as c1 or e0 therefore show which layer answered.
  void SetUp() override {
    for (std::string_view key : {"a", "c", "e", "g"}) {
      put_committed(*file_.db(), "t", key, std::string(key) + "0");
    }
    // The transaction is left open on purpose; each test chooses whether to commit it, abort it or
    // leave it as it is.
    ASSERT_TRUE(backend_.begin_transaction());
    ASSERT_TRUE(backend_.apply("t", TxnOp::put(bytes("b"), bytes("b1"))));
    ASSERT_TRUE(backend_.apply("t", TxnOp::put(bytes("c"), bytes("c1"))));
    ASSERT_TRUE(backend_.apply("t", TxnOp::remove(bytes("e"))));
    ASSERT_TRUE(backend_.apply("t", TxnOp::put(bytes("f"), bytes("f1"))));
  }

  testing::FileDb file_;
  // Must stay declared after file_: members are constructed in declaration order, and this one is
  // built from file_.db(). It is also destroyed first, before the file it uses.
  TarnBackend backend_{file_.db()};
};

// All three kinds of overlay show in one walk: b and f are slotted in between committed rows, c1
// replaces c0, and the buffered removal hides e.
TEST_F(OverlayTest, ScansMergeTheBufferInKeyOrder) {
  TarnCursor cursor = backend_.open_cursor("t");
  EXPECT_EQ(walk(cursor).first,
            (Rows{{"a", "a0"}, {"b", "b1"}, {"c", "c1"}, {"f", "f1"}, {"g", "g0"}}));
}

// Unlike a scan, search() passes over the buffer, even for the transaction's own writes. The
// buffered b is not found, the removed e still gives e0, and c gives the old c0. Code that needs
// to see its own writes at one key cannot rely on it.
TEST_F(OverlayTest, PointSearchSeesCommittedRowsOnly) {
  TarnCursor cursor = backend_.open_cursor("t");
  cursor.set_key("b");
  EXPECT_EQ(error_text(cursor.search().error()), "Storage error: not found: key not found");
  cursor.set_key("e");
  ASSERT_TRUE(cursor.search());
  EXPECT_EQ(text(*cursor.get_value()), "e0");
  cursor.set_key("c");
  ASSERT_TRUE(cursor.search());
  EXPECT_EQ(text(*cursor.get_value()), "c0");
}

TEST_F(OverlayTest, SearchNearSeesTheBuffer) {
  struct Case {
    std::string key;
    int8_t answer;
    std::string row;
  };
  // The removed e can't be landed on: searching for "e" or "d" goes on to the buffered f and
  // answers 1. Nothing follows "h", so the answer there is g with -1.
  for (const Case& c : std::vector<Case>{
           {"b", 0, "b"}, {"e", 1, "f"}, {"d", 1, "f"}, {"c", 0, "c"}, {"h", -1, "g"}}) {
    SCOPED_TRACE(c.key);
    TarnCursor cursor = backend_.open_cursor("t");
    cursor.set_key(c.key);
    auto answer = cursor.search_near();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(text(*cursor.get_key()), c.row);
  }
}

TEST_F(OverlayTest, AViewIsFixedWhenMade) {
  TarnCursor cursor = backend_.open_cursor("t");
  // The view exists from this step on, which is what makes the writes below late ones. The cursor
  // already stands on a, so the walk further down begins at b.
  ASSERT_TRUE(cursor.next());  // on "a"
  // Later buffered writes and later commits are not seen by this view.
  ASSERT_TRUE(backend_.apply("t", TxnOp::put(bytes("bb"), bytes("late"))));
  // Together the late changes cover an added row, a removal, a replacement and an outside commit.
  // If any of them leaked into the open view, the walk would show bb, lose f, give c2 or show d.
  ASSERT_TRUE(backend_.apply("t", TxnOp::remove(bytes("f"))));
  ASSERT_TRUE(backend_.apply("t", TxnOp::put(bytes("c"), bytes("c2"))));
  put_committed(*file_.db(), "t", "d", "committed-late");
  EXPECT_EQ(walk(cursor).first, (Rows{{"b", "b1"}, {"c", "c1"}, {"f", "f1"}, {"g", "g0"}}));

  // Resetting drops the old view as well as the position: the next walk starts again at a and
  // takes in every late change, buffered or committed.
  cursor.reset();
  EXPECT_EQ(walk(cursor).first, (Rows{{"a", "a0"},
                                      {"b", "b1"},
                                      {"bb", "late"},
                                      {"c", "c2"},
                                      {"d", "committed-late"},
                                      {"g", "g0"}}));
}

TEST_F(OverlayTest, AViewOutlivesTheTransactionThatItSaw) {
  TarnCursor cursor = backend_.open_cursor("t");
  // Makes the view without moving the cursor, so the walk below still starts at the first row. The
  // view has to exist before the abort, or there would be no buffered rows left for it to see.
  ASSERT_TRUE(cursor.materialize());
  ASSERT_TRUE(backend_.abort_transaction());
  ASSERT_TRUE(backend_.begin_transaction());
  // The new transaction on the same backend writes a1, which would sort right after a. Its absence
  // from the walk shows that the old view doesn't read the new buffer.
  ASSERT_TRUE(backend_.apply("t", TxnOp::put(bytes("a1"), bytes("other"))));
  EXPECT_EQ(walk(cursor).first,
            (Rows{{"a", "a0"}, {"b", "b1"}, {"c", "c1"}, {"f", "f1"}, {"g", "g0"}}));
}

// The commit gives back each buffered row once it is written, but not the rows of a table a view
// still walks: the walk goes on over what it saw.
TEST_F(OverlayTest, AViewMidWalkKeepsTheRowsItSawThroughTheCommit) {
  TarnCursor cursor = backend_.open_cursor("t");
  ASSERT_TRUE(cursor.next());
  EXPECT_EQ(text(*cursor.get_key()), "a");
  // Commits while the cursor is in the middle of its walk, with b, c and f still to come from the
  // buffer. The rest of the walk must neither lose them nor return them twice now that they are in
  // the table too.
  ASSERT_TRUE(backend_.commit_transaction());
  Rows rest;
  while (cursor.next()) rest.emplace_back(text(*cursor.get_key()), text(*cursor.get_value()));
  EXPECT_EQ(rest, (Rows{{"b", "b1"}, {"c", "c1"}, {"f", "f1"}, {"g", "g0"}}));
  // The fresh view finds the same rows, but now all of them come from the committed table, with e
  // really gone.
  cursor.reset();
  EXPECT_EQ(walk(cursor).first,
            (Rows{{"a", "a0"}, {"b", "b1"}, {"c", "c1"}, {"f", "f1"}, {"g", "g0"}}));
}

TEST_F(OverlayTest, SeekAndCountWithinBoundsBothWays) {
  using tarn::Bound;
  using tarn::Direction;
  struct Case {
    const char* name;
    Bound start, end;
    Direction direction;
    std::string keys;  // the keys walked, one letter each
  };
  // Start is the lower bound and end the upper one in both directions; Reverse changes only the
  // order of the walk. For (b, f] reversed, the walk begins at f, skips the removed e, gives c and
  // stops before b. A bound may name a removed row: from e in reverse the first row is c. A start
  // beyond the end is an empty range, not an error.
  const std::vector<Case> cases = {
      {"all forward", Bound::unbounded(), Bound::unbounded(), Direction::Forward, "abcfg"},
      {"all reverse", Bound::unbounded(), Bound::unbounded(), Direction::Reverse, "gfcba"},
      {"[b, f]", Bound::included(bytes("b")), Bound::included(bytes("f")), Direction::Forward,
       "bcf"},
      {"(b, f)", Bound::excluded(bytes("b")), Bound::excluded(bytes("f")), Direction::Forward, "c"},
      {"(b, f] reverse", Bound::excluded(bytes("b")), Bound::included(bytes("f")),
       Direction::Reverse, "fc"},
      {"[c, g) reverse", Bound::included(bytes("c")), Bound::excluded(bytes("g")),
       Direction::Reverse, "fc"},
      {"[d, e] (removed rows only)", Bound::included(bytes("d")), Bound::included(bytes("e")),
       Direction::Forward, ""},
      {"from e reverse", Bound::unbounded(), Bound::included(bytes("e")), Direction::Reverse,
       "cba"},
      {"start after end", Bound::included(bytes("f")), Bound::included(bytes("b")),
       Direction::Forward, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarnCursor cursor = backend_.open_cursor("t");
    ASSERT_TRUE(cursor.seek(c.start, c.end, c.direction));
    std::string keys;
    for (const auto& [key, value] : walk(cursor).first) keys += key;
    EXPECT_EQ(keys, c.keys);
    // A count over the same bounds sees the same rows without walking them.
    TarnCursor counter = backend_.open_cursor("t");
    // No direction is passed, as the order can't change a count. The expected number is the length
    // of the string because each key is one letter.
    auto counted = counter.count_range(c.start, c.end);
    ASSERT_TRUE(counted) << error_text(counted.error());
    EXPECT_EQ(*counted, c.keys.size());
  }
}

// A failing read is a storage error with its text, never "end" or "absent".
TEST(CursorTest, StorageFailuresAreNotEnds) {
  // The memory file and its counters outlive the first database, so the second one opens the same
  // bytes without the pages the first had cached. Otherwise the scan might be served from memory
  // and never meet the failing read.
  auto memory = std::make_shared<tarn::MemoryFile>();
  auto stats = std::make_shared<testing::IoStats>();
  {
    auto db = testing::open_instrumented(memory, stats);
    auto txn = db->begin_write();
    {
      auto t = txn->open_table("t");
      for (int i = 0; i < 2000; ++i) {
        // Adding 100000 gives all numbers six digits, so byte order and number order agree. The
        // keys run from key100000 to key101999.
        std::string key = "key" + std::to_string(100000 + i);
        ASSERT_TRUE(t->insert(as_bytes(key), as_bytes(std::string(100, 'v'))));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  auto db = testing::open_instrumented(memory, stats);
  TarnBackend backend(db);
  // Set only after the database is open, so that opening succeeds and the first read to fail is
  // one made for the cursor.
  stats->fail_reads = true;
  TarnCursor cursor = backend.open_cursor("t");
  auto next = cursor.next();
  ASSERT_FALSE(next);
  // The storage engine's kinds survive: the failed read is Io, and every later use of the
  // database that saw it is PreviousIo.
  EXPECT_EQ(next.error().kind(), BackendError::Kind::Io);
  EXPECT_TRUE(error_text(next.error()).starts_with("Storage error: I/O error: ")) << next.error();
  // This key was committed above, so a "key not found" answer would be false and not merely a
  // different error.
  cursor.set_key("key101000");
  auto search = cursor.search();
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().kind(), BackendError::Kind::PreviousIo) << search.error();
  auto near = cursor.search_near();
  ASSERT_FALSE(near);
  EXPECT_EQ(near.error().kind(), BackendError::Kind::PreviousIo) << near.error();
}

// A short scan of a large table reads a few pages, not the table: the view walks the live tree.
TEST(CursorTest, ShortScanOfALargeTableReadsFewPages) {
  constexpr int ROWS = 200000;
  auto memory = std::make_shared<tarn::MemoryFile>();
  auto stats = std::make_shared<testing::IoStats>();
  {
    auto db = testing::open_instrumented(memory, stats);
    auto txn = db->begin_write();
    {
      auto t = txn->open_table("big");
      for (int i = 0; i < ROWS; ++i) {
        std::string key = "doc" + std::to_string(1000000 + i);
        ASSERT_TRUE(t->insert(as_bytes(key), as_bytes(std::string(40, 'x'))));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  const uint64_t file_bytes = memory->size();
  auto db = testing::open_instrumented(memory, stats);  // a cold cache
  TarnBackend backend(db);
  ASSERT_TRUE(backend.begin_transaction());
  // Sorts directly after doc1000003 and before doc1000004, which places it within the first ten
  // rows of the forward walk and makes that walk use the buffer as well as the tree.
  ASSERT_TRUE(backend.apply("big", TxnOp::put(bytes("doc1000003x"), bytes("buffered"))));

  // Taken after opening and buffering, so that only the reads of the three walks are counted.
  const uint64_t before = stats->bytes_read;
  // Heap bytes in use as glibc counts them (near zero under sanitizers, which keep their own).
  auto heap_in_use = [] { return mallinfo2().uordblks; };
  const size_t heap_before = heap_in_use();
  TarnCursor forward = backend.open_cursor("big");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(forward.next());
  TarnCursor reverse = backend.open_cursor("big");
  ASSERT_TRUE(
      reverse.seek(tarn::Bound::unbounded(), tarn::Bound::unbounded(), tarn::Direction::Reverse));
  // Starting from the last key, doc1199999, the tenth row in reverse is doc1199990.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(reverse.next());
  TarnCursor middle = backend.open_cursor("big");
  middle.set_key("doc1100000");
  // The search already stands on doc1100000, so ten more steps end on doc1100010, not doc1100009.
  ASSERT_EQ(*middle.search_near(), 0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(middle.next());
  const uint64_t read = stats->bytes_read - before;
  // Measured while all three views are still open: none holds a copy of the table.
  const size_t heap_after = heap_in_use();
  // The sizes are unsigned, so a heap that shrank would wrap round to a huge growth; it is counted
  // as none.
  const size_t heap_growth = heap_after > heap_before ? heap_after - heap_before : 0;

  // Four rows up to doc1000003, the buffered one, then doc1000004 to doc1000008 make ten.
  EXPECT_EQ(text(*forward.get_key()), "doc1000008");  // the buffered row is one of the ten
  EXPECT_EQ(text(*reverse.get_key()), "doc1199990");
  EXPECT_EQ(text(*middle.get_key()), "doc1100010");
  // Three walks of ten rows: a root-to-leaf path or two each.
  EXPECT_LT(read, 64u * 4096u) << "read " << read << " of " << file_bytes << " bytes";
  // Ties the reads to the size of the file: the walks together may read less than a hundredth of
  // it.
  EXPECT_GT(file_bytes, 100u * read);
  // The limit is 1 MiB. A row has a 10-byte key and a 40-byte value, so 200000 rows hold
  // 10,000,000 bytes before any overhead, and a view that copied the table would go far past it.
  EXPECT_LT(heap_growth, 1u << 20)
      << "the walks hold " << heap_growth << " bytes of a " << file_bytes << "-byte file";
}

}  // namespace
}  // namespace nimbat::engine
