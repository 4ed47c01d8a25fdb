// Accumulating tree statistics from aligned features, and the path from
// alignments to a tree.
#include "kaldi/tree/accu.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "../fatal_matchers.h"
#include "base/parallel.h"
#include "kaldi/tree/build.h"
#include "tree_fixture.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

// Built once on first use and shared by every test that asks for it, so append_phone calls all see
// the same nine-phone model.
const MonophoneModel& model9() {
  static const MonophoneModel m(9);
  return m;
}

// Features whose row f is (f, 10 f).
base::MatrixF ramp(std::size_t frames) {
  base::MatrixF x(frames, 2);
  for (std::size_t f = 0; f < frames; ++f) {
    x(f, 0) = static_cast<float>(f);
    x(f, 1) = static_cast<float>(10 * f);
  }
  return x;
}

// Sorting makes front() the smallest event whatever order the map iterates in.
std::vector<Event> events_of(const TreeStatsMap& m) {
  std::vector<Event> out;
  for (const auto& e : m) out.push_back(e.first);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AccumulateTreeStats, WindowsAroundEachPhone) {
  const auto& m = model9();
  std::vector<std::uint32_t> ali;
  // Each phone's frame count is the sum of its list: phone 5 takes 1+2+1 = 4 frames (0..3), phone
  // 7 takes 3 (4..6) and phone 9 takes 4 (7..10), 11 frames in all.
  m.append_phone(ali, 5, {1, 2, 1});
  m.append_phone(ali, 7, {1, 1, 1});
  m.append_phone(ali, 9, {2, 1, 1});
  const auto x = ramp(ali.size());
  TreeStatsMap stats;
  AccumulateTreeStats(m.model, AccumulateTreeStatsOptions{}, x, ali, stats);
  auto at = [&](Event e) -> const GaussStats& { return stats.at(e); };
  // Phone 5 (frames 0..3), between the utterance start and phone 7.
  EXPECT_EQ(at({{-1, 0}, {0, 0}, {1, 5}, {2, 7}}).count, 1);
  // Class 1 of phone 5 covers frames 1 and 2, so column 0 sums to 1+2 and column 1's squares are
  // 10² + 20² = 100 + 400; 0.01 is the default floor.
  const GaussStats& s51 = at({{-1, 1}, {0, 0}, {1, 5}, {2, 7}});
  EXPECT_EQ(s51.count, 2);
  EXPECT_EQ(s51.sum()[0], 1 + 2);
  EXPECT_EQ(s51.sum_sq()[1], 100 + 400);
  EXPECT_EQ(s51.var_floor, 0.01);
  // Phone 7 (frames 4..6) in the middle, phone 9 (frames 7..10) at the end.
  EXPECT_EQ(at({{-1, 2}, {0, 5}, {1, 7}, {2, 9}}).sum()[0], 6);
  // Phone 9 ends the utterance, so its right context is 0; its class 0 spans frames 7 and 8.
  EXPECT_EQ(at({{-1, 0}, {0, 7}, {1, 9}, {2, 0}}).count, 2);
  // Three phones times three classes gives 9 events.
  EXPECT_EQ(stats.size(), 9u);

  // Phone 7 context-independent: only (-1, class) and (1, 7).
  TreeStatsMap ci;
  // The fields here are the context-independent phones, the variance floor 0.5, a window width of
  // 3 and a central position of 1.
  AccumulateTreeStats(m.model, AccumulateTreeStatsOptions{{7}, 0.5, 3, 1}, x, ali, ci);
  EXPECT_EQ(ci.at({{-1, 1}, {1, 7}}).count, 1);
  EXPECT_EQ(ci.at({{-1, 1}, {1, 7}}).var_floor, 0.5);
  // Only phone 7's own events lose their context; phone 9 still records 7 as its left phone.
  EXPECT_EQ(ci.at({{-1, 2}, {0, 7}, {1, 9}, {2, 0}}).count, 1);
  // Dropping context changes the keys of phone 7's events but not how many there are, so the count
  // stays 9.
  EXPECT_EQ(ci.size(), 9u);

  // A second utterance adds into the same map.
  AccumulateTreeStats(m.model, AccumulateTreeStatsOptions{}, x, ali, stats);
  // The same utterance again doubles the earlier count of 2 to 4.
  EXPECT_EQ(at({{-1, 1}, {0, 0}, {1, 5}, {2, 7}}).count, 4);
}

TEST(AccumulateTreeStats, OtherWindows) {
  const auto& m = model9();
  std::vector<std::uint32_t> ali;
  for (std::uint32_t p : {1, 2, 3}) m.append_phone(ali, p, {1, 1, 1});
  const auto x = ramp(ali.size());
  TreeStatsMap mono;
  AccumulateTreeStats(m.model, AccumulateTreeStatsOptions{{}, 0.01, 1, 0}, x, ali, mono);
  // With width 1 and centre 0, key 0 is the phone itself, so the smallest event is class 0 of
  // phone 1.
  EXPECT_EQ(events_of(mono).front(), (Event{{-1, 0}, {0, 1}}));
  EXPECT_EQ(mono.size(), 9u);
  TreeStatsMap right;  // the modelled phone last in a window of two
  AccumulateTreeStats(m.model, AccumulateTreeStatsOptions{{}, 0.01, 2, 1}, x, ali, right);
  // With width 2 and centre 1, key 0 is the left phone, which is 0 at the utterance start.
  EXPECT_EQ(right.at({{-1, 0}, {0, 0}, {1, 1}}).count, 1);
  EXPECT_EQ(right.at({{-1, 0}, {0, 2}, {1, 3}}).count, 1);
}

TEST(AccumulateTreeStats, ImplausibleAlignmentsAndBadInput) {
  const auto& m = model9();
  std::vector<std::uint32_t> ali;
  m.append_phone(ali, 2, {1, 1, 2});
  TreeStatsMap stats;
  // Ends without the final transition: nothing is added, no error.
  std::vector<std::uint32_t> cut(ali.begin(), ali.end() - 1);
  AccumulateTreeStats(m.model, {}, ramp(cut.size()), cut, stats);
  EXPECT_TRUE(stats.empty());
  AccumulateTreeStats(m.model, {}, ramp(0), std::vector<std::uint32_t>{}, stats);
  EXPECT_TRUE(stats.empty());

  // One feature row short of the alignment length.
  EXPECT_FATAL_PREFIX(AccumulateTreeStats(m.model, {}, ramp(ali.size() - 1), ali, stats),
                      "AccumulateTreeStats: feature/alignment length mismatch");
  // A central position equal to the width lies outside the window.
  EXPECT_FATAL(AccumulateTreeStats(m.model, AccumulateTreeStatsOptions{{}, 0.01, 3, 3}, ramp(ali.size()), ali, stats),
               "Invalid options: central-position=3 context-width=3");
  EXPECT_FATAL(
      AccumulateTreeStats(m.model, AccumulateTreeStatsOptions{{2, 1}, 0.01, 3, 1}, ramp(ali.size()), ali, stats),
      "ci_phones must be sorted and unique");
  EXPECT_FATAL(
      AccumulateTreeStats(m.model, AccumulateTreeStatsOptions{{1, 1}, 0.01, 3, 1}, ramp(ali.size()), ali, stats),
      "ci_phones must be sorted and unique");
  // This call puts 2-column statistics into the map, so the 3-column features below no longer
  // match.
  AccumulateTreeStats(m.model, {}, ramp(ali.size()), ali, stats);
  base::MatrixF wide(ali.size(), 3);
  EXPECT_FATAL_PREFIX(AccumulateTreeStats(m.model, {}, wide, ali, stats),
                      "AccumulateTreeStats: feature dimension 3 differs");
}

// ---------------------------------------------------------------------------
// From alignments to a tree: the left phone decides.

constexpr std::uint32_t kPhones = 6;

// Entries at the same index belong together: alignments[u] labels the rows of features[u].
struct Corpus {
  std::vector<std::vector<std::uint32_t>> alignments;
  std::vector<base::MatrixF> features;
};

// Phones 1..6 in random order. A frame's mean is +6 when the left phone is one of
// 1, 2, 3 and -6 otherwise (also at the utterance start), plus 1.5 for a central
// phone among 1, 2, 3, so phone questions group {1, 2, 3} against {4, 5, 6}.
const Corpus& left_context_corpus() {
  // Fixed seed and one-time construction give every build the same corpus.
  static const Corpus c = [] {
    const MonophoneModel m(kPhones);
    auto rng = base::Xoshiro256pp::from_seed(77);
    Corpus out;
    for (int u = 0; u < 60; ++u) {
      std::vector<std::uint32_t> phones, ali;
      std::vector<double> means;
      for (int k = 0; k < 12; ++k) phones.push_back(1 + static_cast<std::uint32_t>(rng.next() % kPhones));
      for (std::size_t k = 0; k < phones.size(); ++k) {
        const std::uint32_t left = k == 0 ? 0 : phones[k - 1];
        // For example, left phone 2 with central 5 gives 6.0, and left phone 4 with central 1
        // gives -6.0 + 1.5 = -4.5.
        const double mean = (left >= 1 && left <= 3 ? 6.0 : -6.0) + (phones[k] <= 3 ? 1.5 : 0.0);
        const std::size_t before = ali.size();
        // State frame counts are 1–3, 2 and 1–2, so each phone spans 4 to 7 frames.
        m.append_phone(ali, phones[k], {1 + static_cast<int>(rng.next() % 3), 2, 1 + static_cast<int>(rng.next() % 2)});
        // The mean is repeated once for every frame that phone just added.
        means.insert(means.end(), ali.size() - before, mean);
      }
      base::MatrixF x(ali.size(), 4);
      for (std::size_t f = 0; f < ali.size(); ++f)
        for (std::size_t d = 0; d < 4; ++d) x(f, d) = static_cast<float>(means[f] + rng.normal());
      out.alignments.push_back(std::move(ali));
      out.features.push_back(std::move(x));
    }
    return out;
  }();
  return c;
}

struct Built {
  TreeStats stats;
  BuildTreeResult tree;
};

Built build_from_corpus() {
  const MonophoneModel m(kPhones);
  const Corpus& c = left_context_corpus();
  const AccumulateTreeStatsOptions opts{{}, 0.01, 3, 1};
  // Each chunk of utterances fills its own local map and the partial maps are then merged, so the
  // result must not depend on how the work is split.
  auto merged = base::map_reduce_chunks<TreeStatsMap>(
      c.alignments.size(), 7,
      [&](std::size_t b, std::size_t e) {
        TreeStatsMap local;
        for (std::size_t u = b; u < e; ++u) AccumulateTreeStats(m.model, opts, c.features[u], c.alignments[u], local);
        return local;
      },
      [](TreeStatsMap& acc, TreeStatsMap&& next) { merge_tree_stats(acc, std::move(next)); });
  Built out;
  out.stats = tree_stats_from_map(std::move(*merged));
  PhoneSets sets;
  // One singleton set per phone gives the stub one root per phone.
  for (std::uint32_t p = 1; p <= kPhones; ++p) sets.push_back({p});
  const auto qsets = obtain_questions(out.stats, sets);
  const Questions q = Questions::for_tree(qsets, m.topo);
  const auto classes = m.topo.phone_to_num_pdf_classes();
  const std::vector<bool> yes(sets.size(), true);
  // A gain threshold of 100 with a budget of 40 leaves; -1.0 clusters at the smallest split gain.
  out.tree = build_tree(q, sets, classes, yes, yes, out.stats, 100.0, 40, -1.0);
  return out;
}

TEST(TreeFromAlignments, FirstSplitAsksTheLeftPhone) {
  const Built b = build_from_corpus();
  // More leaves than phones shows at least one split beyond the stub.
  ASSERT_GT(b.tree.num_leaves, kPhones);
  // The stub is a table on the central phone; every phone's subtree starts by
  // asking whether the left phone is one of 1, 2, 3.
  const auto* table = std::get_if<EventMap::Table>(&b.tree.tree.node());
  ASSERT_NE(table, nullptr);
  // Key 1 is the central phone under width 3 and centre 1.
  EXPECT_EQ(table->key, 1);
  for (std::uint32_t p = 1; p <= kPhones; ++p) {
    ASSERT_TRUE(table->children.at(p)) << p;
    const auto* split = std::get_if<EventMap::Split>(&table->children[p]->node());
    ASSERT_NE(split, nullptr) << p;
    // Key 0 is the left phone.
    EXPECT_EQ(split->key, 0) << p;
    EXPECT_EQ(split->yes_set, (std::vector<std::int32_t>{1, 2, 3})) << p;
  }
  // The build rounds its leaf count down to a multiple of eight.
  EXPECT_EQ(b.tree.num_leaves % 8, 0u);
}

TEST(TreeFromAlignments, SameTreeWhateverTheThreadCount) {
  Built one, many;
  {
    // Each limit lasts only for its block; one thread and eight threads must give equal statistics
    // and trees.
    base::ThreadLimit limit(1);
    one = build_from_corpus();
  }
  {
    base::ThreadLimit limit(8);
    many = build_from_corpus();
  }
  EXPECT_EQ(one.stats, many.stats);
  EXPECT_EQ(one.tree.tree, many.tree.tree);
  EXPECT_EQ(one.tree.num_leaves, many.tree.num_leaves);
  // And the same as a second run.
  EXPECT_EQ(build_from_corpus().tree.tree, one.tree.tree);
}

}  // namespace
}  // namespace lumra::test
