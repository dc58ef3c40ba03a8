// Changes to several tables at once: change_tables, and the table creations and drops a buffered
// transaction commits with its rows. Either every change is committed or none is.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/storage/storage_test_support.h"
#include "engine/storage/table_incarnations.h"
#include "engine/storage/tarn_backend.h"

namespace nimbat::engine {
namespace {

using testing::bytes;
using testing::committed_rows;
using testing::put_committed;
using testing::Rows;

using Tables = std::map<std::string, Rows>;

// Every table of the last commit with its rows, but the record of table incarnations, which the
// tests of those look at by themselves.
Tables committed_tables(tarn::Database& db) {
  auto txn = db.begin_read();
  EXPECT_TRUE(txn) << txn.error();
  auto names = txn->list_tables();
  EXPECT_TRUE(names) << names.error();
  Tables tables;
  for (const std::string& name : *names) {
    if (name != INCARNATIONS_TABLE) tables[name] = *committed_rows(db, name);
  }
  return tables;
}

// The incarnation of each of `names` in the last commit.
std::map<std::string, TableIncarnation> incarnations(const TarnBackend& backend,
                                                     std::initializer_list<const char*> names) {
  auto snapshot = backend.read_snapshot();
  EXPECT_TRUE(snapshot) << snapshot.error();
  std::map<std::string, TableIncarnation> seen;
  for (const char* name : names) {
    auto incarnation = table_incarnation(*snapshot, name);
    EXPECT_TRUE(incarnation) << incarnation.error();
    seen[name] = *incarnation;
  }
  return seen;
}

// Tables "docs" (two rows), "docs.idx" (one) and "gone" (one).
void seed(tarn::Database& db) {
  put_committed(db, "docs", "1", "one");
  put_committed(db, "docs", "2", "two");
  put_committed(db, "docs.idx", "k", "1");
  put_committed(db, "gone", "g", "x");
}

const Tables SEEDED = {
    {"docs", {{"1", "one"}, {"2", "two"}}}, {"docs.idx", {{"k", "1"}}}, {"gone", {{"g", "x"}}}};
const Tables CHANGED = {
    {"moved", {{"1", "one"}, {"2", "two"}}}, {"moved.idx", {{"k", "1"}}}, {"made", {}}};

std::vector<TableChange> the_changes() {
  return {TableChange::rename("docs", "moved"), TableChange::rename("docs.idx", "moved.idx"),
          TableChange::drop("gone"), TableChange::create("made"), TableChange::drop("never-there")};
}

TEST(ChangeTablesTest, AppliesEveryChangeInOneCommit) {
  auto memory = std::make_shared<tarn::MemoryFile>();
  auto stats = std::make_shared<testing::IoStats>();
  auto db = testing::open_instrumented(memory, stats);
  seed(*db);
  TarnBackend backend(db);
  const uint64_t before = stats->syncs;
  ASSERT_TRUE(backend.drop_table("absent"));
  const uint64_t one_commit = stats->syncs - before;

  const uint64_t start = stats->syncs;
  ASSERT_TRUE(backend.change_tables(the_changes()));
  EXPECT_EQ(stats->syncs - start, one_commit);
  EXPECT_EQ(committed_tables(*db), CHANGED);
}

// A change that fails part-way (a table renamed onto itself cannot be opened twice) undoes the
// changes before it.
TEST(ChangeTablesTest, AFailingChangeLeavesEveryTableAsItWas) {
  testing::FileDb file;
  seed(*file.db());
  TarnBackend backend(file.db());
  std::vector<TableChange> changes = the_changes();
  changes.push_back(TableChange::rename("made", "made"));
  auto failed = backend.change_tables(changes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(committed_tables(*file.db()), SEEDED);
  ASSERT_TRUE(backend.change_tables(the_changes()));  // the writer slot was given back
  EXPECT_EQ(committed_tables(*file.db()), CHANGED);
}

// Whether bytes written before a failed sync reached the disk is unknown: after a reopen the
// tables are all as they were or all changed.
TEST(ChangeTablesTest, AFailedSyncLeavesAllOrNothingAfterReopen) {
  struct Case {
    const char* name;
    std::function<Status<BackendError>(const TarnBackend&)> run;
    Tables changed;
  };
  const std::vector<Case> cases = {
      {"change_tables", [](const TarnBackend& b) { return b.change_tables(the_changes()); },
       CHANGED},
      {"a transaction's drops, creations and rows",
       [](const TarnBackend& b) -> Status<BackendError> {
         NB_CHECK(b.begin_transaction());
         NB_CHECK(b.apply("docs", TxnOp::put(bytes("3"), bytes("three"))));
         NB_CHECK(b.drop_table_at_commit("docs.idx"));
         NB_CHECK(b.drop_table_at_commit("gone"));
         NB_CHECK(b.create_table_at_commit("made"));
         return b.commit_transaction();
       },
       {{"docs", {{"1", "one"}, {"2", "two"}, {"3", "three"}}}, {"made", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<tarn::MemoryFile>();
    auto stats = std::make_shared<testing::IoStats>();
    {
      auto db = testing::open_instrumented(memory, stats);
      seed(*db);
      TarnBackend backend(db);
      stats->fail_syncs = true;
      auto failed = c.run(backend);
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().to_string().starts_with("Storage error: I/O error: "))
          << failed.error();
      stats->fail_syncs = false;
    }
    auto db = testing::open_instrumented(memory, stats);
    const Tables now = committed_tables(*db);
    EXPECT_TRUE(now == SEEDED || now == c.changed);
  }
}

class StagedTableChangeTest : public ::testing::Test {
 protected:
  StagedTableChangeTest() : backend_(file_.db()) { seed(*file_.db()); }

  Status<BackendError> put(std::string_view table, std::string_view key, std::string_view value) {
    return backend_.apply(table, TxnOp::put(bytes(key), bytes(value)));
  }

  testing::FileDb file_;
  TarnBackend backend_;
};

// A dropped table keeps none of the rows written before the drop, committed or buffered; rows
// written after it make a fresh table. A created table exists after the commit, rows or not.
TEST_F(StagedTableChangeTest, DropsAndCreationsCommitWithTheRows) {
  ASSERT_TRUE(backend_.begin_transaction());
  ASSERT_TRUE(put("docs.idx", "before", "x"));
  ASSERT_TRUE(put("gone", "before", "x"));
  ASSERT_TRUE(backend_.drop_table_at_commit("docs.idx"));
  ASSERT_TRUE(backend_.drop_table_at_commit("gone"));
  ASSERT_TRUE(put("docs.idx", "after", "y"));
  ASSERT_TRUE(backend_.create_table_at_commit("made"));
  ASSERT_TRUE(backend_.create_table_at_commit("docs"));  // already there: kept as it is
  EXPECT_EQ(committed_tables(*file_.db()), SEEDED);      // nothing before the commit
  ASSERT_TRUE(backend_.commit_transaction());
  EXPECT_EQ(committed_tables(*file_.db()), (Tables{{"docs", {{"1", "one"}, {"2", "two"}}},
                                                   {"docs.idx", {{"after", "y"}}},
                                                   {"made", {}}}));
}

TEST_F(StagedTableChangeTest, AbortAndRollbackForgetTheChanges) {
  ASSERT_TRUE(backend_.begin_transaction());
  ASSERT_TRUE(backend_.drop_table_at_commit("gone"));
  ASSERT_TRUE(backend_.create_table_at_commit("made"));
  ASSERT_TRUE(backend_.abort_transaction());
  ASSERT_TRUE(backend_.commit_transaction());
  EXPECT_EQ(committed_tables(*file_.db()), SEEDED);

  ASSERT_TRUE(backend_.begin_transaction());
  ASSERT_TRUE(backend_.create_table_at_commit("made"));
  const TarnBackend::Savepoint savepoint = backend_.savepoint();
  ASSERT_TRUE(backend_.drop_table_at_commit("docs"));
  ASSERT_TRUE(backend_.create_table_at_commit("made-later"));
  backend_.rollback_to_savepoint(savepoint);
  ASSERT_TRUE(backend_.commit_transaction());
  Tables expected = SEEDED;
  expected["made"] = {};
  EXPECT_EQ(committed_tables(*file_.db()), expected);
}

TEST_F(StagedTableChangeTest, WithoutATransactionTheyHappenAtOnce) {
  ASSERT_TRUE(backend_.drop_table_at_commit("gone"));
  ASSERT_TRUE(backend_.create_table_at_commit("made"));
  Tables expected = SEEDED;
  expected.erase("gone");
  expected["made"] = {};
  EXPECT_EQ(committed_tables(*file_.db()), expected);
}

// A table dropped, or renamed away or onto, is another table once one stands under its name
// again: the change records when it ended the name, in the same commit, and the record stays.
// Tables never dropped or renamed have no record (a file of an earlier build has none at all).
TEST(TableIncarnationTest, DropsAndRenamesRecordWhenTheyEndedEachName) {
  testing::FileDb file;
  seed(*file.db());
  TarnBackend backend(file.db());
  const auto before = incarnations(backend, {"docs", "moved", "gone", "made", "never-there"});
  for (const auto& [name, incarnation] : before) {
    EXPECT_EQ(incarnation.ended_before, 0u) << name;
    EXPECT_EQ(incarnation.exists, name == "docs" || name == "gone") << name;
  }

  ASSERT_TRUE(backend.change_tables(the_changes()));
  const auto after = incarnations(backend, {"docs", "moved", "gone", "made", "never-there"});
  EXPECT_EQ(after.at("docs"), (TableIncarnation{false, after.at("moved").ended_before}));
  EXPECT_TRUE(after.at("moved").exists);
  EXPECT_NE(after.at("moved").ended_before, 0u);
  EXPECT_EQ(after.at("gone").exists, false);
  EXPECT_NE(after.at("gone").ended_before, 0u);
  // Made, or never there: no table of the name was ended.
  EXPECT_EQ(after.at("made"), (TableIncarnation{true, 0}));
  EXPECT_EQ(after.at("never-there"), (TableIncarnation{false, 0}));

  // Made again under a dropped name, it is not the table seen before the drop; a later drop ends
  // it at a later tick. A buffered transaction's staged drop records the same way.
  put_committed(*file.db(), "gone", "g", "again");
  const auto again = incarnations(backend, {"gone"});
  EXPECT_NE(again.at("gone"), before.at("gone"));
  ASSERT_TRUE(backend.begin_transaction());
  ASSERT_TRUE(backend.drop_table_at_commit("gone"));
  ASSERT_TRUE(backend.commit_transaction());
  EXPECT_GT(incarnations(backend, {"gone"}).at("gone").ended_before, again.at("gone").ended_before);
}

}  // namespace
}  // namespace nimbat::engine
