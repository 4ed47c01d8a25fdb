#include "kaldi/gmm/split_targets.h"

#include <gtest/gtest.h>

#include <numeric>

#include "base/log.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

constexpr const char* kShortWarning = "could not split up to target due to min-count (or no counts at all)";

struct ShareCase {
  const char* name;
  std::vector<double> occs;
  std::size_t target;
  float power;
  float min_count;
  std::vector<std::size_t> expected;
  bool warns;
  // Fields of the warning: pdfs frozen by the minimum count, pdfs without
  // occupancy, components reached.
  std::size_t frozen = 0, empty = 0, reached = 0;
};

TEST(SplitTargets, Table) {
  const ShareCase cases[] = {
      {"proportional", {100, 400}, 5, 1.0f, 20, {1, 4}, false},
      {"zero occupancy keeps one", {100, 400, 0}, 8, 0.25f, 20, {3, 4, 1}, false},
      {"min count freezes", {50, 50}, 10, 1.0f, 20, {2, 2}, true, 2, 0, 4},
      {"ties to smaller pdf", {1000, 1000}, 3, 1.0f, 20, {2, 1}, false},
      {"budget below pdf count", {1000, 1000, 1000}, 2, 1.0f, 20, {1, 1, 1}, false},
      {"no counts at all", {0, 0}, 4, 1.0f, 20, {1, 1}, true, 0, 2, 2},
      {"many pdfs stuck, one line", {0, 30, 500, 0, 45}, 40, 1.0f, 20, {1, 1, 24, 1, 2}, true, 3, 2, 29},
      // The pdfs held back by the minimum count keep their share: the surplus
      // does not pile onto the pdf with the most data (which would take 37 and
      // 17 instead of 26 and 12).
      {"frozen pdfs keep their share", {60, 10000, 60, 60, 400}, 60, 0.25f, 20, {2, 26, 2, 2, 12}, true, 3, 0, 44},
      {"empty", {}, 10, 1.0f, 20, {}, false},
      // min_count 0: only a zero occupancy freezes.
      {"power zero spreads evenly", {10, 1e6, 3}, 9, 0.0f, 0, {3, 3, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::CaptureLog log;
    EXPECT_EQ(split_targets(c.occs, c.target, c.power, c.min_count), c.expected);
    const auto warnings = log.find(kShortWarning, base::log::Level::Warn);
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warnings[0].target, "lumra_kaldi::gmm");
      EXPECT_EQ(warnings[0].field("target_components"), std::to_string(c.target));
      EXPECT_EQ(warnings[0].field("min_count"), "20");
      EXPECT_EQ(warnings[0].field("frozen_pdfs"), std::to_string(c.frozen));
      EXPECT_EQ(warnings[0].field("empty_pdfs"), std::to_string(c.empty));
      EXPECT_EQ(warnings[0].field("reached_components"), std::to_string(c.reached));
    }
    // A caller that reports the shortfall itself gets the same figures and
    // the same targets, and nothing is logged.
    base::log::CaptureLog quiet;
    SplitShortfall shortfall;
    EXPECT_EQ(split_targets(c.occs, c.target, c.power, c.min_count, &shortfall), c.expected);
    EXPECT_TRUE(quiet.events().empty());
    EXPECT_EQ(shortfall.short_of_target, c.warns);
    if (c.warns) {
      EXPECT_EQ(shortfall.target_components, c.target);
      EXPECT_EQ(shortfall.frozen_pdfs, c.frozen);
      EXPECT_EQ(shortfall.empty_pdfs, c.empty);
      EXPECT_EQ(shortfall.reached_components, c.reached);
    }
  }
}

TEST(SplitTargets, LargeBudgetFollowsPowerShare) {
  // With power 1 and no minimum count the shares follow the occupancies, and the
  // total meets the budget exactly.
  std::vector<double> occs;
  for (int p = 0; p < 50; ++p) occs.push_back(100.0 * (p + 1));
  const auto targets = split_targets(occs, 5000, 1.0f, 0.0f);
  EXPECT_EQ(std::accumulate(targets.begin(), targets.end(), std::size_t{0}), 5000u);
  const double total_occ = std::accumulate(occs.begin(), occs.end(), 0.0);
  for (std::size_t p = 0; p < occs.size(); ++p)
    EXPECT_NEAR(static_cast<double>(targets[p]), 5000.0 * occs[p] / total_occ, 1.0) << p;
}

}  // namespace
}  // namespace lumra::test
