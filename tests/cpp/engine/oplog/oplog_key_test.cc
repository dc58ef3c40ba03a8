#include "engine/oplog/oplog_key.h"

#include <gtest/gtest.h>

#include <regex>

#include "engine/storage/storage_test_support.h"
#include "engine/values/clock.h"

namespace nimbat::engine {
namespace {

using testing::FileDb;

TEST(OplogKey, Shape) {
  std::array<uint8_t, 16> random;
  random.fill(0xFF);
  const std::string key = format_oplog_key(1700000000123456789ull, random);
  EXPECT_EQ(key, "01700000000123456789-ffffffff-ffff-4fff-bfff-ffffffffffff");
  random.fill(0x00);
  EXPECT_EQ(format_oplog_key(0, random),
            "00000000000000000000-00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(format_oplog_key(UINT64_MAX, random).substr(0, 20), "18446744073709551615");

  FileDb db;
  TarnBackend backend(db.db());
  auto fresh = next_oplog_key(backend, "__oplog_d_shape");
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_EQ(fresh->size(), OPLOG_KEY_LENGTH);
  EXPECT_TRUE(std::regex_match(
      *fresh, std::regex("0[0-9]{19}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                         "[0-9a-f]{12}")))
      << *fresh;
}

TEST(OplogKey, TimePart) {
  EXPECT_EQ(oplog_key_time("00000000000000000042-x"), 42u);
  EXPECT_EQ(oplog_key_time("99999999999999999999-x"), UINT64_MAX);
  EXPECT_FALSE(oplog_key_time("0000000000000000004x-x"));
  EXPECT_FALSE(oplog_key_time("123"));
}

TEST(OplogKey, TimesIncreaseStrictlyPerTable) {
  FileDb db;
  TarnBackend backend(db.db());
  uint64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    auto t = next_oplog_time(backend, "__oplog_d_many");
    ASSERT_TRUE(t) << t.error();
    ASSERT_GT(*t, last);
    last = *t;
  }
}

TEST(OplogKey, SeededFromTheTablesLastKey) {
  // A record written "in the future" (a clock that later stepped back): new keys must still sort
  // after it.
  FileDb db;
  const uint64_t future = now_nanos() + 3600ull * 1'000'000'000;
  std::array<uint8_t, 16> random{};
  testing::put_committed(*db.db(), "__oplog_d_seed", format_oplog_key(future, random), "x");

  TarnBackend backend(db.db());
  auto t = next_oplog_time(backend, "__oplog_d_seed");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, future + 1);
  // Another table of the same database is not affected.
  auto other = next_oplog_time(backend, "__oplog_d_other");
  ASSERT_TRUE(other);
  EXPECT_LT(*other, future);
}

TEST(OplogKey, ADifferentDatabaseIsSeededAfresh) {
  const uint64_t future = now_nanos() + 7200ull * 1'000'000'000;
  std::array<uint8_t, 16> random{};
  {
    FileDb first;
    TarnBackend backend(first.db());
    ASSERT_TRUE(next_oplog_time(backend, "__oplog_d_x"));
  }
  FileDb second;
  testing::put_committed(*second.db(), "__oplog_d_x", format_oplog_key(future, random), "x");
  TarnBackend backend(second.db());
  auto t = next_oplog_time(backend, "__oplog_d_x");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, future + 1);
}

}  // namespace
}  // namespace nimbat::engine
