// Gaussian statistics and the operations on tree statistics.
#include "kaldi/tree/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "../fatal_matchers.h"
#include "base/rng.h"
#include "kaldi/tree/clusterable.h"
#include "tree_fixture.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

// Builds one-dimensional statistics by hand: row 0 holds the sum of x and row 1 the sum of x
// squared. The mean is sx / count and the variance is sxx / count minus the squared mean. For
// example, stats1(4, 2, 3) gives mean 0.5 and variance 3/4 - 0.25 = 0.5.
GaussStats stats1(double count, double sx, double sxx, double floor = 0.01) {
  GaussStats g(1, floor);
  g.count = count;
  g.stats(0, 0) = sx;
  g.stats(1, 0) = sxx;
  return g;
}

TEST(GaussStats, ObjectiveValue) {
  // Variance 1, floor 0.01: 2 * (-0.5 * (C + ln 1) - 0.5).
  EXPECT_DOUBLE_EQ(stats1(2, 2, 4).objf(), -2.8365934187560993);
  // A zero variance is floored in the logarithm and the denominator: the
  // quadratic term vanishes.
  EXPECT_DOUBLE_EQ(stats1(2, 2, 2).objf(), 2 * (-0.5 * (kGaussObjfConstant + std::log(0.01))));
  // A negative variance (from rounding) is floored as well.
  const double var = 1.9 / 2 - 1.0;
  // Checks the premise: 1.9 / 2 - 1 is -0.05, so this case really has a negative variance and not
  // a tiny positive one.
  ASSERT_LT(var, 0.0);
  // The floor replaces the variance in the logarithm and the denominator, but the quadratic term
  // keeps the raw -0.05. Per frame that term is (-0.05 * -0.5) / 0.01 = 2.5, and the count of 2
  // doubles it.
  EXPECT_DOUBLE_EQ(stats1(2, 2, 1.9).objf(), 2 * (-0.5 * (kGaussObjfConstant + std::log(0.01)) + (var * -0.5) / 0.01));
}

// Zero statistics give zeros for the objective, the mean and the variances, with no division by
// the zero count.
TEST(GaussStats, EmptyAndNegativeCounts) {
  GaussStats empty(3, 0.01);
  EXPECT_EQ(empty.objf(), 0.0);
  EXPECT_EQ(empty.mean(), std::vector<double>(3, 0.0));
  EXPECT_EQ(empty.variances(), std::vector<double>(3, 0.0));
  // A negative count also yields an objective of exactly 0.
  EXPECT_EQ(stats1(-1, 2, 4).objf(), 0.0);
  // A NaN objective reads as 0.
  EXPECT_EQ(stats1(2, std::numeric_limits<double>::quiet_NaN(), 4, std::numeric_limits<double>::quiet_NaN()).objf(),
            0.0);
}

TEST(GaussStats, MeanAndVariances) {
  const GaussStats g = stats1(4, 2, 3);
  EXPECT_EQ(g.mean(), std::vector<double>{0.5});
  EXPECT_EQ(g.variances(), std::vector<double>{0.5});
}

// add sums the count and both rows, giving 2 + 3, 2 + 1 and 4 + 7. It keeps the floor of the left
// operand. With these small integers, sub restores the original exactly.
TEST(GaussStats, CombiningKeepsTheLeftFloor) {
  GaussStats a = stats1(2, 2, 4, 0.5);
  const GaussStats b = stats1(3, 1, 7, 0.1);
  a.add(b);
  EXPECT_EQ(a.count, 5);
  EXPECT_EQ(a.stats(0, 0), 3);
  EXPECT_EQ(a.stats(1, 0), 11);
  EXPECT_EQ(a.var_floor, 0.5);
  a.sub(b);
  EXPECT_EQ(a, stats1(2, 2, 4, 0.5));
  // Dimension 2 against a's dimension 1 must stop with this message prefix.
  EXPECT_FATAL_PREFIX(a.add(GaussStats(2, 0.1)), "GaussStats::add: dimension mismatch");
}

// 16777217 has no exact float value, so x[0] holds 2^24. The expected squares are products in
// double of the float values. The test passes only if each value is widened to double before
// squaring.
TEST(GaussStats, FramesAreWidenedBeforeSquaring) {
  GaussStats g(2, 0.01);
  const float x[] = {16777217.0f, 0.1f};  // rounds to 2^24 in single precision
  g.accumulate_frame(x);
  g.accumulate_frame(x);
  EXPECT_EQ(g.count, 2);
  EXPECT_EQ(g.stats(1, 0), 2 * (16777216.0 * 16777216.0));
  EXPECT_EQ(g.stats(1, 1), 2 * (static_cast<double>(0.1f) * static_cast<double>(0.1f)));
}

// objf_plus and objf_minus must match, bit for bit, the objective of a copy that was actually
// added to or subtracted from. This is checked in dimensions up to 39.
TEST(GaussStats, ObjectivesOfSumsMatchBuiltCopies) {
  auto rng = base::Xoshiro256pp::from_seed(3);
  for (std::size_t dim : {1, 2, 7, 39}) {
    const GaussStats a = gauss_stats(rng, dim, 20, 0.5, 0.2);
    const GaussStats b = gauss_stats(rng, dim, 7, -1.0);
    GaussStats plus = a, minus = a;
    plus.add(b);
    minus.sub(b);
    EXPECT_EQ(a.objf_plus(b), plus.objf()) << dim;
    EXPECT_EQ(a.objf_minus(b), minus.objf()) << dim;
  }
}

TEST(GaussStats, Distance) {
  auto rng = base::Xoshiro256pp::from_seed(5);
  const GaussStats a = gauss_stats(rng, 3, 50, 0.0);
  // Equal mean and variance: 0 up to rounding, never negative.
  GaussStats twice = a;
  twice.add(a);
  EXPECT_GE(GaussStats::distance(a, twice), 0.0);
  EXPECT_NEAR(GaussStats::distance(a, twice), 0.0, 1e-9);
  // Passing the same statistics twice must give exactly 0, while a against twice is only required
  // to be near 0.
  EXPECT_EQ(GaussStats::distance(a, a), 0.0);
  // Statistics and a scaled copy: the objective difference may round below 0,
  // and the distance is then exactly 0.
  int rounded_below = 0;
  // y has double the count and double both sums of x, so it has the same mean and variance. The
  // raw difference is 0 in exact arithmetic. The counter makes sure that at least one case rounds
  // below 0, so the clamp is really exercised.
  for (int c = 2; c < 6; ++c)
    for (int k = 1; k < 12; ++k) {
      const GaussStats x = stats1(c, 0.1 * k, 0.01 * k * k / c + 0.37 * k);
      const GaussStats y = stats1(2.0 * c, 0.2 * k, 2.0 * (0.01 * k * k / c + 0.37 * k));
      GaussStats sum = x;
      sum.add(y);
      const double raw = x.objf() + y.objf() - sum.objf();
      rounded_below += raw < 0.0;
      EXPECT_EQ(GaussStats::distance(x, y), std::max(0.0, raw)) << c << " " << k;
    }
  EXPECT_GT(rounded_below, 0);
  // Means 0 and 5 with 50 frames each give a large positive distance, which must equal the
  // unclamped formula.
  const GaussStats far = gauss_stats(rng, 3, 50, 5.0);
  const double d = GaussStats::distance(a, far);
  GaussStats s = a;
  s.add(far);
  EXPECT_EQ(d, a.objf() + far.objf() - s.objf());
  EXPECT_GT(d, 100.0);
}

Event ev(std::initializer_list<std::pair<std::int32_t, std::int32_t>> pairs) { return Event(pairs); }

// The k-th entry gets count k, sum k and sum of squares k * k, so every entry differs from the
// others and misplacements show up.
TreeStats sample(std::initializer_list<Event> events) {
  TreeStats out;
  double k = 1;
  for (const auto& e : events) out.emplace_back(e, stats1(k, k, k * k)), k += 1;
  return out;
}

TEST(TreeStats, FormatEvent) {
  EXPECT_EQ(format_event(ev({{-1, 0}, {0, 3}, {1, 17}, {2, 5}})), "-1=0 0=3 1=17 2=5");
  EXPECT_EQ(format_event({}), "");
}

// Events sort by their pairs lexicographically. Key -2 comes before -1, a prefix such as {-1, 0}
// comes before its extensions, and value -3 comes before 5.
TEST(TreeStats, SortByEvent) {
  TreeStats s =
      sample({ev({{-1, 1}, {0, 2}}), ev({{-1, 0}, {0, 5}}), ev({{-1, 0}}), ev({{-1, 0}, {0, -3}}), ev({{-2, 9}})});
  sort_tree_stats(s);
  std::vector<Event> order;
  for (const auto& e : s) order.push_back(e.first);
  EXPECT_EQ(order, (std::vector<Event>{ev({{-2, 9}}), ev({{-1, 0}}), ev({{-1, 0}, {0, -3}}), ev({{-1, 0}, {0, 5}}),
                                       ev({{-1, 1}, {0, 2}})}));
}

// The shared event is summed into a's entry: count 1 + 2, sx 1 + 3, sxx 1 + 5, keeping a's floor
// of 0.5. The event found only in b is inserted as it is.
TEST(TreeStats, MergeAndListInEventOrder) {
  TreeStatsMap a, b;
  a.emplace(ev({{-1, 0}, {0, 1}}), stats1(1, 1, 1, 0.5));
  b.emplace(ev({{-1, 0}, {0, 1}}), stats1(2, 3, 5, 0.1));
  b.emplace(ev({{-1, 1}, {0, 1}}), stats1(4, 4, 4, 0.1));
  merge_tree_stats(a, std::move(b));
  const TreeStats list = tree_stats_from_map(std::move(a));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, ev({{-1, 0}, {0, 1}}));
  EXPECT_EQ(list[0].second, stats1(3, 4, 6, 0.5));  // summed, target floor kept
  EXPECT_EQ(list[1].second, stats1(4, 4, 4, 0.1));  // moved in
}

// Entries are binned by their value of key 1. There are max value + 1 = 4 bins, and the bins for
// values 1 and 2 stay empty. A missing key stops with a message that names the offending event.
TEST(TreeStats, SplitByKey) {
  const TreeStats s = sample({ev({{-1, 0}, {1, 3}}), ev({{-1, 1}, {1, 0}}), ev({{-1, 2}, {1, 3}})});
  const auto bins = SplitStatsByKey(s, 1);
  ASSERT_EQ(bins.size(), 4u);
  EXPECT_EQ(bins[0].size(), 1u);
  EXPECT_TRUE(bins[1].empty());
  EXPECT_TRUE(bins[2].empty());
  ASSERT_EQ(bins[3].size(), 2u);
  EXPECT_EQ(bins[3][0], s[0]);  // input order kept
  EXPECT_EQ(bins[3][1], s[2]);
  EXPECT_TRUE(SplitStatsByKey({}, 1).empty());
  EXPECT_FATAL(SplitStatsByKey(s, 0), "SplitStatsByKey: key 0 not present in event -1=0 1=3");
}

// Bins are indexed by the answer of the map, so the largest answer, 2, gives 3 bins. An event
// without key 0 cannot be mapped.
TEST(TreeStats, SplitByMap) {
  // Split on key 0: {1, 2} -> 2, otherwise 0.
  const EventMap m = EventMap::split(0, {1, 2}, EventMap::constant(2), EventMap::constant(0));
  const TreeStats s = sample({ev({{0, 1}}), ev({{0, 5}}), ev({{0, 2}})});
  const auto bins = SplitStatsByMap(s, m);
  ASSERT_EQ(bins.size(), 3u);
  EXPECT_EQ(bins[0], TreeStats{s[1]});
  EXPECT_TRUE(bins[1].empty());
  EXPECT_EQ(bins[2], (TreeStats{s[0], s[2]}));
  EXPECT_TRUE(SplitStatsByMap({}, m).empty());
  EXPECT_FATAL(SplitStatsByMap(sample({ev({{-1, 0}, {1, 4}})}), m),
               "SplitStatsByMap: could not map event vector -1=0 1=4; check that context-width/central-position "
               "match the stats, and that context-independent phones do not share roots with others");
}

// With true, the entries whose key-1 value is in the list are kept. With false, the others are
// kept. An empty list keeps nothing or everything.
TEST(TreeStats, FilterByKey) {
  const TreeStats s = sample({ev({{1, 1}}), ev({{1, 4}}), ev({{1, 7}})});
  const std::int32_t list[] = {1, 7};
  EXPECT_EQ(FilterStatsByKey(s, 1, list, true), (TreeStats{s[0], s[2]}));
  EXPECT_EQ(FilterStatsByKey(s, 1, list, false), TreeStats{s[1]});
  EXPECT_TRUE(FilterStatsByKey(s, 1, {}, true).empty());
  EXPECT_EQ(FilterStatsByKey(s, 1, {}, false), s);
  EXPECT_FATAL(FilterStatsByKey(s, 2, list, true), "FilterStatsByKey: key 2 not present in event 1=1");
}

TEST(TreeStats, Sum) {
  // Summing an empty list yields no statistics, not a zero.
  EXPECT_EQ(sum_tree_stats({}), std::nullopt);
  TreeStats s = sample({ev({{0, 1}}), ev({{0, 2}})});
  s[0].second.var_floor = 0.25;
  const auto total = sum_tree_stats(s);
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, stats1(3, 3, 5, 0.25));
  // Added in list order: (1e16 + 1) - 1e16 rounds to 0, the other order gives 1.
  const TreeStats big = {
      {ev({{0, 1}}), stats1(1e16, 0, 0)}, {ev({{0, 2}}), stats1(1, 0, 0)}, {ev({{0, 3}}), stats1(-1e16, 0, 0)}};
  // A count of exactly 0 proves summation in list order.
  EXPECT_EQ(sum_tree_stats(big)->count, 0.0);
}

}  // namespace
}  // namespace lumra::test
