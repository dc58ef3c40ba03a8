// The registries' background thread: passes until stopped, one thread however often started,
// and a stop that does not wait out the interval.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bindings/wire/services/reaper.h"

namespace nimbat::py {
namespace {

using std::chrono::milliseconds;

TEST(Reaper, RunsPassesUntilStoppedAndCanStartAgain) {
  Reaper reaper("test-reaper", milliseconds(2));
  std::atomic<int> passes{0};
  EXPECT_FALSE(reaper.alive());
  ASSERT_TRUE(reaper.start([&] { ++passes; }));
  ASSERT_TRUE(reaper.start([&] { passes += 1000000; }));  // running already: ignored
  EXPECT_TRUE(reaper.alive());
  while (passes.load() < 3) std::this_thread::sleep_for(milliseconds(1));
  reaper.stop();
  EXPECT_FALSE(reaper.alive());
  const int stopped_at = passes.load();
  EXPECT_LT(stopped_at, 1000000);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(passes.load(), stopped_at);

  ASSERT_TRUE(reaper.start([&] { passes += 1000000; }));
  while (passes.load() < 1000000) std::this_thread::sleep_for(milliseconds(1));
  reaper.stop();
  reaper.stop();  // nothing running: only the flag
}

TEST(Reaper, StopWakesASleepingThread) {
  // With the production interval of a minute, stop must not wait for the next pass.
  Reaper reaper("test-reaper");
  int passes = 0;
  ASSERT_TRUE(reaper.start([&] { ++passes; }));
  reaper.stop();
  EXPECT_EQ(passes, 0);
  EXPECT_FALSE(reaper.alive());
}

}  // namespace
}  // namespace nimbat::py
