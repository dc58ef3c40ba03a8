// The index catalogue over a real tarn file: loading definitions, index builds and dropping
// indexes.
#include "engine/index/catalogue.h"

#include <gtest/gtest.h>

#include "engine/collection/insert_path.h"
#include "engine/index/index_build.h"
#include "engine/oplog/oplog_entry.h"
#include "index_table_fixture.h"

namespace nimbat::engine {
namespace {

using testing::index_spec;
using testing::json;

// Adds helpers to the shared index table fixture. The tests change indexes through a Collection
// and then compare what the loads return with the rows and tables that are really there.
class CatalogueTest : public testing::IndexTableTest {
 protected:
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on with fewer
  // documents.
  void insert_all(Collection& c, std::initializer_list<const char*> docs) {
    for (const char* d : docs) ASSERT_TRUE(insert_one(c, json(d), false)) << d;
  }
  // Keeps the order of the specs, so comparisons also check the order in which they were loaded.
  std::vector<std::string> names(const std::vector<IndexSpec>& specs) {
    std::vector<std::string> out;
    for (const auto& s : specs) out.push_back(s.name);
    return out;
  }
  // Lists the operation names in the order in which rows returns the oplog. An entry that does not
  // decode fails the test and is left out, so the list may then be shorter than the table.
  std::vector<std::string> oplog_ops() {
    std::vector<std::string> ops;
    for (const auto& [k, v] : rows(OPLOG)) {
      auto entry = decode_oplog_entry(testing::bytes(v));
      EXPECT_TRUE(entry);
      if (entry) ops.push_back(entry->op);
    }
    return ops;
  }
};

// The kind of index picks the infix of the table name. Text and 2dsphere follow from the key
// document, while Prefix is set in the options; 2dsphere shares idx_ with ordinary indexes, and
// prefix and text indexes have pfx_ and ftx_.
TEST_F(CatalogueTest, TableNames) {
  IndexOptions prefix;
  prefix.index_type = IndexType::Prefix;
  EXPECT_EQ(catalogue_table_name("c"), "c.indexes_metadata");
  EXPECT_EQ(key_table_name_for("c", index_spec("a_1", R"({"a": 1})")), "c.idx_a_1");
  EXPECT_EQ(key_table_name_for("c", index_spec("loc", R"({"loc": "2dsphere"})")), "c.idx_loc");
  EXPECT_EQ(key_table_name_for("c", index_spec("p", R"({"a": 1})", prefix)), "c.pfx_p");
  EXPECT_EQ(key_table_name_for("c", index_spec("t", R"({"body": "text"})")), "c.ftx_t");
}

// The indexes are created as b_1 and then a_1, so the expected order can only come from sorting by
// name, not from creation.
TEST_F(CatalogueTest, LoadsInNameOrderAndCachesUntilInvalidated) {
  Collection c = open();
  auto empty = load_index_specs(c);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE((*empty)->empty());  // no catalogue table at all

  ASSERT_TRUE(create_index(c, index_spec("b_1", R"({"b": 1})")));
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": -1})")));
  auto loaded = load_index_specs(c);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(names(**loaded), (std::vector<std::string>{"a_1", "b_1"}));
  // Compares the whole spec, so the descending direction must survive being stored and loaded.
  EXPECT_EQ((**loaded)[0], index_spec("a_1", R"({"a": -1})"));

  // A row written behind the cache's back is seen only after invalidation.
  auto bytes = index_spec("c_1", R"({"c": 1})").to_bytes();
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(c.backend().apply("c.indexes_metadata", TxnOp::put(testing::bytes("c_1"), *bytes)));
  EXPECT_EQ(names(**load_index_specs(c)), (std::vector<std::string>{"a_1", "b_1"}));
  invalidate_index_cache(c);
  EXPECT_EQ(names(**load_index_specs(c)), (std::vector<std::string>{"a_1", "b_1", "c_1"}));

  // This second way to load goes through a table reference. It returns the list itself instead of
  // a pointer to it, and must see the same rows.
  auto ref = collection_table_ref(Database(c.backend().database()), c.backend(), "c");
  ASSERT_TRUE(ref);
  auto through_ref = table_load_index_specs(*ref);
  ASSERT_TRUE(through_ref);
  EXPECT_EQ(names(*through_ref), (std::vector<std::string>{"a_1", "b_1", "c_1"}));
}

// One row that cannot be decoded fails the whole load; the index is not silently skipped, which
// would leave writers unaware of it.
TEST_F(CatalogueTest, UndecodableRowFailsAndIsNotCached) {
  Collection c = open();
  ASSERT_TRUE(c.backend().apply("c.indexes_metadata",
                                TxnOp::put(testing::bytes("bad"), testing::bytes("xx"))));
  auto loaded = load_index_specs(c);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), EngineError::Kind::Other);
  EXPECT_TRUE(loaded.error().to_string().starts_with("Failed to deserialize index spec: "))
      << loaded.error();
  // Nothing is kept on the handle after a failure, so a later load has to read the catalogue
  // again.
  EXPECT_EQ(c.index_specs(), nullptr);

  auto ref = collection_table_ref(Database(c.backend().database()), c.backend(), "c");
  ASSERT_TRUE(ref);
  auto through_ref = table_load_index_specs(*ref);
  ASSERT_FALSE(through_ref);
  // The two loading functions word the same failure differently, so each prefix is checked
  // separately.
  EXPECT_TRUE(through_ref.error().to_string().starts_with("index spec: ")) << through_ref.error();
}

// The row is only buffered when it is loaded, so the load has to read through the open transaction
// and not just the last commit.
TEST_F(CatalogueTest, IndexCreatedInOpenTransactionIsSeenByItsLoads) {
  Collection c = open();
  ASSERT_TRUE(c.backend().begin_transaction());
  ASSERT_TRUE(store_index_spec(c, index_spec("a_1", R"({"a": 1})")));
  auto loaded = load_index_specs(c);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(names(**loaded), std::vector<std::string>{"a_1"});
  ASSERT_TRUE(c.backend().abort_transaction());
  // The list loaded inside the transaction names an index that the abort has removed, so it is
  // dropped before the next load.
  invalidate_index_cache(c);
  EXPECT_TRUE((*load_index_specs(c))->empty());
}

TEST_F(CatalogueTest, LoadsOfLaterHandlesFollowEveryCommitToTheCatalogue) {
  Collection first = open();
  ASSERT_TRUE(create_index(first, index_spec("a_1", R"({"a": 1})")));
  ASSERT_EQ(names(**load_index_specs(first)), std::vector<std::string>{"a_1"});
  Collection again = open();
  // This compares the pointers, not the lists: both handles must share one loaded object.
  EXPECT_EQ(*load_index_specs(again), *load_index_specs(first));  // served from the cache

  // A row committed through another backend, around every collection handle.
  auto bytes = index_spec("c_1", R"({"c": 1})").to_bytes();
  ASSERT_TRUE(bytes);
  // A second backend on the same database stands for a writer that no Collection knows about, so
  // no handle is told to invalidate anything.
  TarnBackend other(first.backend().database());
  ASSERT_TRUE(other.apply("c.indexes_metadata", TxnOp::put(testing::bytes("c_1"), *bytes)));
  Collection writer = open();
  // A handle opened after the commit sees c_1 without any invalidation, so the shared list must be
  // recognised as out of date.
  EXPECT_EQ(names(**load_index_specs(writer)), (std::vector<std::string>{"a_1", "c_1"}));

  // Rows buffered in an open transaction are seen by that transaction's loads only, and leave
  // nothing behind once it aborts; a transaction that buffers other tables reads the last commit.
  ASSERT_TRUE(writer.backend().begin_transaction());
  ASSERT_TRUE(store_index_spec(writer, index_spec("b_1", R"({"b": 1})")));
  EXPECT_EQ(names(**load_index_specs(writer)), (std::vector<std::string>{"a_1", "b_1", "c_1"}));
  Collection outside = open();
  // The buffered b_1 must not leak through the shared cache to a handle outside the transaction.
  EXPECT_EQ(names(**load_index_specs(outside)), (std::vector<std::string>{"a_1", "c_1"}));
  ASSERT_TRUE(writer.backend().abort_transaction());
  invalidate_index_cache(writer);
  EXPECT_EQ(names(**load_index_specs(writer)), (std::vector<std::string>{"a_1", "c_1"}));

  Collection inserting = open();
  ASSERT_TRUE(inserting.backend().begin_transaction());
  // This removal commits after the transaction of inserting has begun. That transaction buffers no
  // catalogue rows, so its load must show the removal and list a_1 alone.
  ASSERT_TRUE(other.apply("c.indexes_metadata", TxnOp::remove(testing::bytes("c_1"))));
  ASSERT_TRUE(insert_one(inserting, json(R"({"_id": 1, "a": 2})"), false));
  EXPECT_EQ(names(**load_index_specs(inserting)), std::vector<std::string>{"a_1"});
  ASSERT_TRUE(inserting.backend().abort_transaction());
}

TEST_F(CatalogueTest, UniqueBuildOverDuplicatesFails) {
  IndexOptions unique;
  unique.unique = true;
  // ok says whether the build succeeds, and rows is the number of key rows committed afterwards,
  // which is 0 after a failure.
  struct Case {
    std::vector<const char*> docs;
    const char* keys;
    IndexOptions options;
    bool ok;
    size_t rows;
  };
  // A copy of unique, so the index stays unique and also covers only documents whose k is greater
  // than 0.
  IndexOptions partial = unique;
  partial.partial_filter_expression = json(R"({"k": {"$gt": 0}})");
  const Case cases[] = {
      {{R"({"_id": 1, "a": 1})", R"({"_id": 2, "a": 1})"}, R"({"a": 1})", unique, false, 0},
      {{R"({"_id": 1, "a": 1})", R"({"_id": 2, "a": 2})"}, R"({"a": 1})", unique, true, 2},
      // Whole keys differ, although one string begins with the other.
      {{R"({"_id": 1, "a": "x"})", R"({"_id": 2, "a": "xy"})"}, R"({"a": 1})", unique, true, 2},
      // Numbers equal as values are one key.
      {{R"({"_id": 1, "a": 5})", R"({"_id": 2, "a": 5.0})"}, R"({"a": 1})", unique, false, 0},
      // A document outside the partial filter does not count.
      {{R"({"_id": 1, "a": 1, "k": 1})", R"({"_id": 2, "a": 1, "k": 0})"},
       R"({"a": 1})",
       partial,
       true,
       1},
  };
  for (const Case& t : cases) {
    // Each case gets a database of its own, so that documents and indexes do not carry over to the
    // next one.
    testing::FileDb file;
    Database db(file.db());
    Collection c = *db.collection("c");
    for (const char* d : t.docs) ASSERT_TRUE(insert_one(c, json(d), false));
    IndexSpec spec = index_spec("a_1", t.keys, t.options);
    // The spec is stored before the build runs, and both belong to one unit. When the build finds
    // a duplicate, the catalogue row already written has to go as well.
    auto built = run_all_or_nothing(c, [&](Collection& coll) -> Status<EngineError> {
      NB_CHECK(store_index_spec(coll, spec));
      return build_index(coll, spec.name, spec.keys, spec.options);
    });
    EXPECT_EQ(built.has_value(), t.ok) << t.docs[0] << " " << t.docs[1];
    if (!built) {
      EXPECT_EQ(built.error().kind(), EngineError::Kind::UniqueViolation);
      EXPECT_EQ(built.error().to_string(),
                "Unique constraint violation: Duplicate key for index on fields: a");
    }
    // A missing key table counts as zero rows, which is what a failed creation leaves behind.
    auto written = testing::committed_rows(*file.db(), "c.idx_a_1").value_or(testing::Rows{});
    EXPECT_EQ(written.size(), t.rows) << t.docs[0] << " " << t.docs[1];
    // An aborted creation leaves no catalogue row.
    auto catalogue = testing::committed_rows(*file.db(), "c.indexes_metadata");
    EXPECT_EQ(catalogue.value_or(testing::Rows{}).size(), t.ok ? 1u : 0u);
  }
}

// The document q has a string where a point is needed. An ordinary 2dsphere build fails on it,
// while a sparse build passes over it and indexes only p.
TEST_F(CatalogueTest, GeoBuildNeedsPointsUnlessSparse) {
  Collection c = open();
  insert_all(c, {R"({"_id": "p", "loc": [1.5, 2.5]})", R"({"_id": "q", "loc": "nowhere"})"});
  auto built = create_index(c, index_spec("loc_2dsphere", R"({"loc": "2dsphere"})"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(),
            "2dsphere indexed field 'loc' must be a GeoJSON Point or [longitude, latitude] array");

  IndexOptions sparse;
  sparse.sparse = true;
  // Without an open transaction every row commits at once, while the build still reads.
  const IndexSpec spec = index_spec("loc_2dsphere", R"({"loc": "2dsphere"})", sparse);
  // Stores the spec and builds in two separate calls, without run_all_or_nothing around them. The
  // name is free again because the failed creation above left no index behind.
  ASSERT_TRUE(store_index_spec(c, spec));
  auto sparse_built = build_index(c, spec.name, spec.keys, spec.options);
  ASSERT_TRUE(sparse_built) << sparse_built.error();
  std::vector<std::string> keys = row_keys("c.idx_loc_2dsphere");
  ASSERT_EQ(keys.size(), 1u);
  // The document's _id ends the key after a "|", so this shows that the single row belongs to p.
  EXPECT_TRUE(keys[0].ends_with("|p")) << keys[0];
}

// Text is split into lower-case words and a repeated word gives one row: "Hello, hello World"
// yields only hello and world.
TEST_F(CatalogueTest, BuildWritesTextAndPrefixRows) {
  Collection c = open();
  insert_all(c, {R"({"_id": "d1", "body": "Hello, hello World", "s": "abc"})"});
  ASSERT_TRUE(create_index(c, index_spec("body_text", R"({"body": "text"})")));
  IndexOptions prefix;
  prefix.index_type = IndexType::Prefix;
  // The length of 3 counts the type tag. For "abc" the key keeps the tag, a and b, drops c, and
  // goes on with a zero byte and the _id.
  prefix.prefix_options = PrefixOptions{3};
  ASSERT_TRUE(create_index(c, index_spec("s_p", R"({"s": 1})", prefix)));

  // Each key is the word, the byte FE and the _id. The literals are split after the hex escape
  // because the d and 1 that follow are hex digits and would be read as part of it. The prefix key
  // below is given its length of 6, since its zero byte would otherwise end the string early.
  EXPECT_EQ(row_keys("c.ftx_body_text"), (std::vector<std::string>{"hello\xFE"
                                                                   "d1",
                                                                   "world\xFE"
                                                                   "d1"}));
  // A string part is its tag and then its bytes; three bytes are kept, then the separator.
  EXPECT_EQ(row_keys("c.pfx_s_p"), (std::vector<std::string>{std::string("\x28"
                                                                         "ab\0d1",
                                                                         6)}));
  // The value of a text row repeats the _id, so a reader need not cut it out of the key.
  for (const auto& [k, v] : rows("c.ftx_body_text")) EXPECT_EQ(v, "d1");
}

TEST_F(CatalogueTest, DropRemovesCatalogueRowThenEveryKeyTable) {
  Collection c = open();
  insert_all(c, {R"({"_id": "d1", "a": 1, "body": "hi"})"});
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})")));
  ASSERT_TRUE(create_index(c, index_spec("body_text", R"({"body": "text"})")));
  // Makes sure that the table is there first; otherwise its absence after the drop would prove
  // nothing.
  ASSERT_TRUE(table_exists("c.ftx_body_text"));

  ASSERT_TRUE(drop_index(c, "body_text"));
  EXPECT_EQ(row_keys("c.indexes_metadata"), std::vector<std::string>{"a_1"});
  EXPECT_FALSE(table_exists("c.ftx_body_text"));
  EXPECT_FALSE(table_exists("c.idx_body_text"));
  EXPECT_TRUE(table_exists("c.idx_a_1"));
  EXPECT_EQ(oplog_ops().back(), "index_drop");
  // No invalidation is needed in between: the same handle must not go on listing the dropped
  // index.
  EXPECT_EQ(names(**load_index_specs(c)), std::vector<std::string>{"a_1"});

  // A name no index has still succeeds and still records the drop.
  size_t before = oplog_ops().size();
  ASSERT_TRUE(drop_index(c, "nope"));
  EXPECT_EQ(oplog_ops().size(), before + 1);
}

// "*" drops the indexes on a and b but leaves _id_ with both its catalogue row and its key table.
// The double underscore in c.idx__id_ is the idx_ infix followed by the name _id_.
TEST_F(CatalogueTest, DropAllKeepsTheIdIndex) {
  Collection c = open();
  ASSERT_TRUE(create_index(c, index_spec("_id_", R"({"_id": 1})")));
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})")));
  ASSERT_TRUE(create_index(c, index_spec("b_1", R"({"b": 1})")));
  ASSERT_TRUE(drop_index(c, "*"));
  EXPECT_EQ(row_keys("c.indexes_metadata"), std::vector<std::string>{"_id_"});
  EXPECT_FALSE(table_exists("c.idx_a_1"));
  EXPECT_FALSE(table_exists("c.idx_b_1"));
  EXPECT_TRUE(table_exists("c.idx__id_"));
}

TEST_F(CatalogueTest, FailedCatalogueRemovalKeepsTheKeyTable) {
  Collection c = open();
  insert_all(c, {R"({"_id": "d1", "a": 1})"});
  ASSERT_TRUE(create_index(c, index_spec("a_1", R"({"a": 1})")));
  // The hook refuses writes to the catalogue table and lets writes to other tables pass. The key
  // row must therefore survive because of how drop_index treats the failure, not because the hook
  // protected it.
  c.backend().set_write_fault_hook_for_testing(
      [](std::string_view table, const TxnOp&) -> std::optional<tarn::StorageError> {
        if (table == "c.indexes_metadata") return tarn::StorageError::corrupted("refused");
        return std::nullopt;
      });
  EXPECT_FALSE(drop_index(c, "a_1"));
  // An empty hook ends the injected failure before the tables are examined.
  c.backend().set_write_fault_hook_for_testing({});
  // The index is still listed, so its rows must still be there.
  EXPECT_EQ(row_keys("c.indexes_metadata"), std::vector<std::string>{"a_1"});
  EXPECT_EQ(rows("c.idx_a_1").size(), 1u);
}

// The index is only stored, not built, so the drop meets a catalogue row that exists just in the
// transaction's buffer and has no rows in a key table. It must still succeed, and the commit must
// leave neither row nor table.
TEST_F(CatalogueTest, DropInsideOpenTransactionOfIndexCreatedThere) {
  Collection c = open();
  ASSERT_TRUE(c.backend().begin_transaction());
  ASSERT_TRUE(store_index_spec(c, index_spec("a_1", R"({"a": 1})")));
  ASSERT_TRUE(drop_index(c, "a_1"));
  ASSERT_TRUE(c.backend().commit_transaction());
  EXPECT_TRUE(rows("c.indexes_metadata").empty());
  EXPECT_FALSE(table_exists("c.idx_a_1"));
}

}  // namespace
}  // namespace nimbat::engine
