#include "train/pipeline/progress.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace lumra::test {

using namespace lumra::train;

namespace {

TEST(Progress, TicksCountPassAndRun) {
  const ProgressReporter reporter(true, true);
  {
    const PassGuard guard = reporter.begin_pass("mfcc", 10, 0);
    EXPECT_TRUE(guard.active());
    guard.tick(0);
    guard.tick(3);
    EXPECT_EQ(guard.ticks(), 3u);
    EXPECT_EQ(reporter.state()->done(), 3u);
    const auto view = reporter.state()->pass_view();
    EXPECT_EQ(view.pass, "mfcc");
    EXPECT_EQ(view.pass_units, 10u);
    EXPECT_EQ(view.pass_done, 3u);
  }
  // A later chunk of the same pass starts from the units already counted.
  const PassGuard chunk = reporter.begin_pass("mfcc", 10, 3);
  chunk.tick(2);
  EXPECT_EQ(reporter.state()->pass_view().pass_done, 5u);
  EXPECT_EQ(reporter.state()->done(), 5u);

  // A pass outside the plan (0 units) moves only its own counter.
  const PassGuard outside = reporter.begin_pass("build tree", 0, 0);
  EXPECT_FALSE(outside.active());
  outside.tick(4);
  EXPECT_EQ(outside.ticks(), 0u);
  EXPECT_EQ(reporter.state()->done(), 5u);
  EXPECT_EQ(reporter.state()->pass_view().pass_done, 4u);
}

TEST(Progress, ConcurrentTicksAndSaturation) {
  const ProgressReporter reporter(false, true);
  const PassGuard guard = reporter.begin_pass("mfcc", 80000, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) guard.tick(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(guard.ticks(), 80000u);
  EXPECT_EQ(reporter.state()->done(), 80000u);
  EXPECT_EQ(reporter.state()->pass_view().pass_done, 80000u);

  guard.tick(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(reporter.state()->done(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(reporter.state()->pass_view().pass_done, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace lumra::test
