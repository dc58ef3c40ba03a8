// Creating and dropping an index commit its catalogue row and its key tables together: a failure
// leaves the index wholly there or wholly gone, never a key table without its row or a row
// without its key table.
#include <gtest/gtest.h>

#include "engine/collection/insert_path.h"
#include "engine/index/catalogue.h"
#include "engine/index/index_build.h"
#include "index_table_fixture.h"

namespace nimbat::engine {
namespace {

using testing::index_spec;
using testing::json;

const IndexSpec A_1 = index_spec("a_1", R"({"a": 1})");

Status<EngineError> create(Collection& c, const IndexSpec& spec) {
  return run_all_or_nothing(c, [&](Collection& coll) -> Status<EngineError> {
    NB_CHECK(store_index_spec(coll, spec));
    return build_index(coll, spec.name, spec.keys, spec.options);
  });
}

// What a reader can see of index a_1: (catalogue row, key table, its rows).
struct IndexState {
  bool listed;
  bool table;
  size_t rows;
  bool operator==(const IndexState&) const = default;
};

IndexState index_state(tarn::Database& db) {
  auto catalogue = testing::committed_rows(db, "c.indexes_metadata").value_or(testing::Rows{});
  auto table = testing::committed_rows(db, "c.idx_a_1");
  return {!catalogue.empty(), table.has_value(), table ? table->size() : 0};
}

const IndexState ABSENT{false, false, 0};
const IndexState PRESENT{true, true, 2};

// A creation whose build fails commits nothing: no row and no key table.
TEST(IndexCommitTest, AFailedBuildLeavesNoKeyTable) {
  testing::FileDb file;
  Collection c = *Database(file.db()).collection("c");
  for (const char* doc : {R"({"_id": 1, "a": 1})", R"({"_id": 2, "a": 1})"}) {
    ASSERT_TRUE(insert_one(c, json(doc), false));
  }
  IndexOptions unique;
  unique.unique = true;
  auto built = create(c, index_spec("a_1", R"({"a": 1})", unique));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), EngineError::Kind::UniqueViolation);
  EXPECT_EQ(index_state(*file.db()), ABSENT);
  EXPECT_EQ(*collection_names(Database(file.db())), std::vector<std::string>{"c"});
}

// Whether a commit whose sync failed reached the disk is unknown; after a reopen the index is
// wholly there or wholly gone.
TEST(IndexCommitTest, AFailedSyncLeavesTheIndexWhollyThereOrGone) {
  struct Case {
    const char* name;
    bool created_first;
    std::function<Status<EngineError>(Collection&)> run;
  };
  const std::vector<Case> cases = {
      {"create", false, [](Collection& c) { return create(c, A_1); }},
      {"drop", true, [](Collection& c) { return drop_index(c, "a_1"); }},
      {"drop all", true, [](Collection& c) { return drop_index(c, "*"); }},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto memory = std::make_shared<tarn::MemoryFile>();
    auto stats = std::make_shared<engine::testing::IoStats>();
    {
      auto db = engine::testing::open_instrumented(memory, stats);
      Collection c = *Database(db).collection("c");
      for (const char* doc : {R"({"_id": 1, "a": 1})", R"({"_id": 2, "a": 2})"}) {
        ASSERT_TRUE(insert_one(c, json(doc), false));
      }
      ASSERT_TRUE(store_index_spec(c, index_spec("other", R"({"b": 1})")));  // makes the catalogue
      ASSERT_TRUE(drop_index(c, "other"));
      if (t.created_first) {
        ASSERT_TRUE(create(c, A_1));
      }
      stats->fail_syncs = true;
      EXPECT_FALSE(t.run(c));
      stats->fail_syncs = false;
    }
    auto db = engine::testing::open_instrumented(memory, stats);
    const IndexState now = index_state(*db);
    EXPECT_TRUE(now == ABSENT || now == PRESENT) << now.listed << now.table << now.rows;
  }
}

// Key tables a file of an older release holds without a catalogue row are no collections, and a
// new index of their name does not take over their stale rows.
TEST(IndexCommitTest, OrphanKeyTablesAreNeitherListedNorReused) {
  testing::FileDb file;
  Database db(file.db());
  Collection c = *db.collection("c");
  ASSERT_TRUE(insert_one(c, json(R"({"_id": 1, "a": 1})"), false));
  testing::put_committed(*file.db(), "c.idx_a_1", "stale", "9");
  testing::put_committed(*file.db(), "c.ftx_a_1", "stale", "9");
  testing::put_committed(*file.db(), "gone.indexes_metadata", "x_1", "?");
  EXPECT_EQ(*collection_names(db), std::vector<std::string>{"c"});

  ASSERT_TRUE(create(c, A_1));
  auto rows = testing::committed_rows(*file.db(), "c.idx_a_1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().second, "1");
  EXPECT_FALSE(testing::committed_rows(*file.db(), "c.ftx_a_1"));
}

}  // namespace
}  // namespace nimbat::engine
