// A collection's stored options: written only while the collection exists, read back as stored,
// leaving no table once they are all defaults again, and a damaged row reported as damage, never
// taken for "no validator".
#include "engine/index/collection_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson/codec.h"
#include "index_table_fixture.h"

namespace nimbat::engine {
namespace {

using testing::json;

class CollectionOptionsTest : public testing::IndexTableTest {
 protected:
  CollectionOptions moderate() const {
    return {json(R"({"required": ["a"]})"), ValidationLevel::Moderate, ValidationAction::Error};
  }

  Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

  // file_ belongs to the base class, which is built before this member, so its db() can be used in
  // the initialiser.
  TarnBackend backend_{file_.db()};
};

TEST_F(CollectionOptionsTest, StoredOptionsReadBackAndDefaultsLeaveNoTable) {
  open();
  // The answer is compared with a bool because false is also a regular outcome: it means the
  // collection is missing and nothing was written, as the "gone" case shows.
  ASSERT_EQ(store_collection_options(backend_, "c", moderate(), {}), true);
  EXPECT_EQ(*load_collection_options(backend_, "c"), moderate());
  auto every = load_every_collection_options(backend_);
  ASSERT_TRUE(every);
  ASSERT_EQ(every->size(), 1u);
  EXPECT_EQ(every->begin()->first, "c");
  EXPECT_EQ(*every->begin()->second, moderate());

  // Writing defaults over stored options still answers true, since the collection exists, and
  // loading without the table then yields plain defaults.
  ASSERT_EQ(store_collection_options(backend_, "c", CollectionOptions{}, {}), true);
  EXPECT_FALSE(table_exists("c.options_metadata"));
  EXPECT_EQ(*load_collection_options(backend_, "c"), CollectionOptions{});
}

TEST_F(CollectionOptionsTest, NothingIsStoredForACollectionThatIsNotThere) {
  EXPECT_EQ(store_collection_options(backend_, "gone", moderate(), {}), false);
  EXPECT_FALSE(table_exists("gone.options_metadata"));
  // Made by the same commit when the caller names the tables that make it.
  const std::vector<std::string> made{"made", "__oplog_.d.made"};
  // "made" does not exist beforehand, so without the list in the last argument this call would
  // answer false as it does for "gone".
  ASSERT_EQ(store_collection_options(backend_, "made", moderate(), made), true);
  EXPECT_TRUE(table_exists("made") && table_exists("__oplog_.d.made"));
  EXPECT_EQ(*load_collection_options(backend_, "made"), moderate());
}

TEST_F(CollectionOptionsTest, OptionsAreOwnedByTheirCollection) {
  open();
  ASSERT_EQ(store_collection_options(backend_, "c", moderate(), {}), true);
  auto owned = catalogue_owned_tables(backend_, "c");
  ASSERT_TRUE(owned);
  EXPECT_NE(std::find(owned->begin(), owned->end(), "c.options_metadata"), owned->end());
}

TEST_F(CollectionOptionsTest, ADamagedRowIsReportedAsDamage) {
  open();
  ASSERT_TRUE(backend_.create_table("c.options_metadata"));
  // This row is well-formed BSON whose level name is unknown, while the other row fails at
  // decoding; both must give the same error prefix.
  const std::vector<uint8_t> unknown_level =
      *bson::encode(json(R"({"validationLevel": "sideways", "validationAction": "error"})"));
  for (const Bytes& row : {bytes("not bson"), Bytes(unknown_level.begin(), unknown_level.end())}) {
    // The row is put directly under the key "collection", bypassing store_collection_options; the
    // second pass replaces the first row.
    ASSERT_TRUE(backend_.apply("c.options_metadata", TxnOp::put(bytes("collection"), row)));
    auto loaded = load_collection_options(backend_, "c");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with("Failed to deserialize collection options: "))
        << loaded.error().text();
    auto every = load_every_collection_options(backend_);
    ASSERT_TRUE(every);
    // The bulk load succeeds as a whole and keeps an entry for "c" that holds the failure, so a
    // caller must check each entry before using it.
    EXPECT_FALSE(every->at("c"));
  }
}

}  // namespace
}  // namespace nimbat::engine
