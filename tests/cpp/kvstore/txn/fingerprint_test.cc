// A table's content fingerprint: what caches of derived data key on, so it must change with every
// write to the table and with nothing else.
#include <gtest/gtest.h>

#include <string>

#include "kvstore/transactions.h"
#include "test_support.h"

namespace nimbat::tarn {
namespace {

using testing::put;
using testing::TempDir;

std::string fingerprint(Database& db, std::string_view table) {
  auto txn = db.begin_read();
  EXPECT_TRUE(txn) << txn.error();
  auto t = txn->open_table(table);
  EXPECT_TRUE(t) << t.error();
  return t ? t->content_fingerprint() : std::string("missing");
}

TEST(FingerprintTest, FollowsTheTablesOwnWritesOnly) {
  TempDir dir;
  auto db = open_database(dir.file("data.tarn"));
  ASSERT_TRUE(db) << db.error();
  Database& d = **db;
  put(d, "docs", "a", "1");
  put(d, "other", "x", "1");

  const std::string first = fingerprint(d, "docs");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(fingerprint(d, "docs"), first);

  // Another table's commit leaves it alone.
  put(d, "other", "y", "2");
  EXPECT_EQ(fingerprint(d, "docs"), first);

  // Overwriting a value with another of the same length still changes it.
  put(d, "docs", "a", "2");
  const std::string second = fingerprint(d, "docs");
  EXPECT_NE(second, first);

  // So does adding a key to a table big enough to have branch pages, where only a leaf changes.
  {
    auto txn = d.begin_write();
    ASSERT_TRUE(txn);
    {
      auto t = txn->open_table("docs");
      ASSERT_TRUE(t);
      const std::string value(100, 'v');
      for (int i = 0; i < 2000; ++i) {
        const std::string key = "k" + std::to_string(i);
        ASSERT_TRUE(t->insert(testing::bytes(key), testing::bytes(value)));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  const std::string big = fingerprint(d, "docs");
  put(d, "docs", "k999", std::string(100, 'w'));
  EXPECT_NE(fingerprint(d, "docs"), big);

  // A reader keeps the fingerprint of its snapshot.
  auto reader = d.begin_read();
  ASSERT_TRUE(reader);
  auto pinned = reader->open_table("docs");
  ASSERT_TRUE(pinned);
  const std::string before = pinned->content_fingerprint();
  put(d, "docs", "later", "1");
  EXPECT_EQ(pinned->content_fingerprint(), before);
  EXPECT_NE(fingerprint(d, "docs"), before);
}

}  // namespace
}  // namespace nimbat::tarn
