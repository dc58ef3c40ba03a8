/*
 * Checks ObjectId text conversion and the layout of generated ids. A generated id is read as four
 * bytes of seconds, five bytes fixed for the process and a three-byte counter, so the tests
 * compare those parts between ids and with the system clock. The counter is shared by all callers
 * in the process, including several threads at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "bson/value.h"

namespace nimbat::bson {
namespace {

uint32_t now_seconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The last three bytes form a big-endian number: 00 01 02 gives 1 * 256 + 2 = 258.
uint32_t counter_of(const ObjectId& id) {
  return uint32_t{id.bytes[9]} << 16 | uint32_t{id.bytes[10]} << 8 | id.bytes[11];
}

TEST(ObjectId, HexRoundTrip) {
  auto id = ObjectId::from_hex("65A1b2c3d4e5f60718293a4b");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_hex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(id->bytes[0], 0x65);
  EXPECT_EQ(id->timestamp(), 0x65a1b2c3u);
  for (const char* bad : {"", "65a1b2c3d4e5f60718293a4", "65a1b2c3d4e5f60718293a4b0",
                          "65a1b2c3d4e5f60718293a4g", "0x a1b2c3d4e5f60718293a4b"}) {
    EXPECT_FALSE(ObjectId::from_hex(bad)) << bad;
  }
}

// Clock readings before and after bracket both ids, so a second that ticks over in between does no
// harm.
TEST(ObjectId, GenerateLaysOutSecondsProcessBytesAndCounter) {
  const uint32_t before = now_seconds();
  const ObjectId a = ObjectId::generate();
  const ObjectId b = ObjectId::generate();
  const uint32_t after = now_seconds();
  EXPECT_GE(a.timestamp(), before);
  EXPECT_LE(b.timestamp(), after);
  // The five middle bytes are drawn once per process.
  EXPECT_TRUE(std::equal(a.bytes.begin() + 4, a.bytes.begin() + 9, b.bytes.begin() + 4));
  // The mask covers a counter that stands at 0xFFFFFF, whose successor is 0.
  EXPECT_EQ(counter_of(b), (counter_of(a) + 1) & 0xFFFFFF);
}

TEST(ObjectId, GenerateIsUniqueAcrossThreads) {
  constexpr int THREADS = 8, PER_THREAD = 5000;
  std::vector<std::vector<ObjectId>> ids(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&ids, t] {
      // Each thread appends to its own list, and the outer vector is sized beforehand, so no lock
      // is needed.
      for (int i = 0; i < PER_THREAD; ++i) ids[t].push_back(ObjectId::generate());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> counters;
  for (const auto& list : ids) {
    for (const ObjectId& id : list) counters.insert(counter_of(id));
  }
  // The 40000 ids are far fewer than the 2^24 counter values, so a repeated counter means two
  // threads got the same one.
  EXPECT_EQ(counters.size(), size_t{THREADS * PER_THREAD});
}

}  // namespace
}  // namespace nimbat::bson
