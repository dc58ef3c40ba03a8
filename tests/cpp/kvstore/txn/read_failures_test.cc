// A failed read is an error on every path of the interface, never an absent key, an empty range,
// a missing table or a table created afresh. (Damaged pages, the other cause, are covered by the
// corruption trials.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kvstore/page_store/test_backends.h"
#include "test_support.h"

namespace nimbat::tarn {
namespace {

using testing::bytes;

// Makes one page read fail inside each of ten database operations and checks that the caller gets
// the I/O error itself. make_image builds a populated file once, and every case then opens its own
// database on that image through a backend that counts reads. A case does its setup with reads
// working, calls arm so that the next read fails, and runs the operation under test. Its Outcome
// carries either the error text or a description of the wrong success, which the loop at the end
// compares with the expected error.
constexpr int ROWS = 400;

// Adding 100000 keeps every number at six digits, so byte order matches numeric order: key(2) is
// "key-100002" and sorts before key(10), "key-100010".
std::string key(int i) { return "key-" + std::to_string(100000 + i); }

// A closed file whose table spans several leaves under a branch.
std::vector<uint8_t> make_image() {
  auto file = std::make_shared<MemoryFile>();
  {
    // The database and transaction live only in this block, so both are destroyed before
    // snapshot() is called.
    auto db = testing::open_memory(file);
    auto txn = db->begin_write();
    {
      auto table = txn->open_table("t");
      for (int i = 0; i < ROWS; ++i) {
        EXPECT_TRUE(table->insert(bytes(key(i)), bytes(std::string(150, 'v'))));
      }
    }
    EXPECT_TRUE(txn->commit());
  }
  return file->snapshot();
}

// What an operation gave: the error's text, or a description of a success.
struct Outcome {
  bool failed;
  std::string text;
};

template <class T, class E>
Outcome outcome(const Result<T, E>& r, const std::string& success) {
  // The value inside a successful result is not looked at here, so callers work out the success
  // text themselves, and must test the result before dereferencing it.
  return r ? Outcome{false, success} : Outcome{true, r.error().to_string()};
}

TEST(ReadFailures, AFailedReadIsAnErrorOnEveryPath) {
  const std::vector<uint8_t> image = make_image();
  const std::string io_error = "I/O error: Input/output error (os error 5)";
  const std::string middle = key(ROWS / 2);

  struct Case {
    const char* name;
    // Runs the operation; the read of the pages it needs first fails.
    std::function<Outcome(Database&, const std::function<void()>& arm)> run;
  };
  const std::vector<Case> cases = {
      {"begin_read",
       [](Database& db, const auto& arm) {
         // Arming comes before the transaction exists, so the failing read falls inside
         // begin_read. The other cases arm after their setup, because a failure there would leave
         // txn or table without a value to dereference.
         arm();
         return outcome(db.begin_read(), "a read transaction");
       }},
      {"opening a table to read",
       [](Database& db, const auto& arm) {
         auto txn = db.begin_read();
         arm();
         auto table = txn->open_table("t");
         return outcome(table, "the table");
       }},
      {"get",
       [&](Database& db, const auto& arm) {
         auto txn = db.begin_read();
         auto table = txn->open_table("t");
         arm();
         auto found = table->get(bytes(middle));
         return outcome(found, found && *found ? "the value" : "no value");
       }},
      {"a range",
       [](Database& db, const auto& arm) {
         auto txn = db.begin_read();
         auto table = txn->open_table("t");
         arm();
         auto range = table->iter();
         // Both iter() and each next() can report the failure, so both are checked. An empty entry
         // means the end of the range; a read error passed off as that end would come out as a
         // success with a row count.
         if (!range) return outcome(range, "");
         int rows = 0;
         while (true) {
           auto entry = range->next();
           if (!entry) return outcome(entry, "");
           if (!*entry) break;
           ++rows;
         }
         return Outcome{false, std::to_string(rows) + " rows"};
       }},
      {"counting a range",
       [&](Database& db, const auto& arm) {
         auto txn = db.begin_read();
         auto table = txn->open_table("t");
         arm();
         // The bound includes key 200, so a count that wrongly succeeded in full would report 201
         // rows.
         auto counted = table->count_range(Bound::unbounded(), Bound::included(bytes(middle)));
         return outcome(counted, counted ? std::to_string(*counted) + " rows" : "");
       }},
      {"opening a table to write",
       [](Database& db, const auto& arm) {
         auto txn = db.begin_write();
         arm();
         auto table = txn->open_table("t");
         return outcome(table, table ? std::to_string(table->len()) + " rows" : "");
       }},
      {"get in a write transaction",
       [&](Database& db, const auto& arm) {
         auto txn = db.begin_write();
         auto table = txn->open_table("t");
         arm();
         auto found = table->get(bytes(middle));
         return outcome(found, found && *found ? "the value" : "no value");
       }},
      {"remove",
       [&](Database& db, const auto& arm) {
         auto txn = db.begin_write();
         auto table = txn->open_table("t");
         arm();
         auto removed = table->remove(bytes(middle));
         return outcome(removed, removed && *removed ? "the removed value" : "nothing removed");
       }},
      {"insert",
       [&](Database& db, const auto& arm) {
         auto txn = db.begin_write();
         auto table = txn->open_table("t");
         arm();
         auto inserted = table->insert(bytes(middle), bytes("new"));
         return outcome(inserted, inserted && *inserted ? "the old value" : "no old value");
       }},
      {"delete_table",
       [](Database& db, const auto& arm) {
         auto txn = db.begin_write();
         arm();
         auto deleted = txn->delete_table("t");
         return outcome(deleted, deleted && *deleted ? "deleted" : "no such table");
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = std::make_shared<MemoryFile>();
    // A fresh file and database for each case keep pages already read, changes and earlier errors
    // from reaching the next one.
    file->replace(image);
    auto counters = std::make_shared<testing::BackendCounters>();
    auto db = open_database_with_backend(testing::counting_memory_backend(file, counters));
    ASSERT_TRUE(db) << db.error();
    // With 12 reads done at this point, read 13 is the one set to fail.
    auto arm = [&] { counters->fail_read_at = counters->reads + 1; };
    Outcome got = c.run(**db, arm);
    // Guards against an empty trial: after arming at 12 reads the count must exceed 12, or the
    // operation never reached the failing read.
    EXPECT_GT(counters->reads, counters->fail_read_at - 1) << "the operation read nothing";
    EXPECT_TRUE(got.failed) << "gave " << got.text;
    // On a success the text only describes what was returned, so comparing it would add a second,
    // misleading failure.
    if (got.failed) {
      EXPECT_EQ(got.text, io_error);
    }
  }
}

}  // namespace
}  // namespace nimbat::tarn
