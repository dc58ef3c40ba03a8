#include "engine/oplog/oplog_key.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <set>

#include "engine/oplog/oplog_trim.h"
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
  // Another table draws after it too: one logical clock for the process, so no two keys of any
  // tables share a time.
  auto other = next_oplog_time(backend, "__oplog_d_other");
  ASSERT_TRUE(other);
  EXPECT_GT(*other, future + 1);
}

// What the client makes its logical clock start after: the newest key of any oplog table, and the
// tick of the newest drop or rename, so that a cluster time never goes back across a restart.
TEST(OplogKey, NewestTimeTheFileHoldsCoversEveryOplogTableAndTableChange) {
  FileDb db;
  TarnBackend backend(db.db());
  auto empty = newest_oplog_time(backend);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0u);

  std::array<uint8_t, 16> random{};
  testing::put_committed(*db.db(), "__oplog_d_a", format_oplog_key(500, random), "x");
  testing::put_committed(*db.db(), "__oplog_d_b", format_oplog_key(900, random), "x");
  testing::put_committed(*db.db(), "__oplog_d_b", format_oplog_key(700, random), "x");
  testing::put_committed(*db.db(), "not_an_oplog", format_oplog_key(99'999, random), "x");
  auto newest = newest_oplog_time(backend);
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(*newest, 900u);

  // A drop records its tick, which comes from the same clock.
  ASSERT_TRUE(backend.drop_table("__oplog_d_a"));
  auto after_drop = newest_oplog_time(backend);
  ASSERT_TRUE(after_drop);
  EXPECT_GE(*after_drop, now_nanos() - 60ull * 1'000'000'000);
}

// Keys drawn after every row of a table was removed still sort after the removed ones, so a
// stream positioned at the cut misses none of them.
TEST(OplogKey, SeededFromTheLastRemovedKeyOfAnEmptiedTable) {
  FileDb db;
  const uint64_t future = now_nanos() + 3600ull * 1'000'000'000;
  std::array<uint8_t, 16> random{};
  testing::put_committed(*db.db(), "__oplog_d_cut", format_oplog_key(future, random), "x");
  ASSERT_TRUE(
      remove_oldest_oplog_rows(*db.db(), "__oplog_d_cut", [](auto, auto, auto) { return true; }));
  TarnBackend backend(db.db());
  auto t = next_oplog_time(backend, "__oplog_d_cut");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, future + 1);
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

// Random parts are never handed out twice: not within a process, nor by a forked child and its
// parent from the bytes the parent had read ahead.
TEST(OplogKey, RandomPartsDoNotRepeatAcrossAFork) {
  std::set<std::array<uint8_t, 16>> seen;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(seen.insert(*random_bytes_16()).second);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::array<uint8_t, 16> bytes = *random_bytes_16();
    const bool sent = write(pipe_ends[1], bytes.data(), bytes.size()) == 16;
    _exit(sent ? 0 : 1);
  }
  std::array<uint8_t, 16> from_child{};
  ASSERT_EQ(read(pipe_ends[0], from_child.data(), from_child.size()), 16);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  const std::array<uint8_t, 16> from_parent = *random_bytes_16();
  EXPECT_NE(from_child, from_parent);
  EXPECT_FALSE(seen.contains(from_child));
  EXPECT_FALSE(seen.contains(from_parent));
}

}  // namespace
}  // namespace nimbat::engine
