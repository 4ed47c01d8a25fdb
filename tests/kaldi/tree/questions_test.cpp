// Question sets from clustered phone statistics, and their storage per key.
#include "kaldi/tree/questions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "../fatal_matchers.h"
#include "tree_fixture.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using Sets = std::vector<std::vector<std::uint32_t>>;
using SignedSets = std::vector<std::vector<std::int32_t>>;

// Middle-state statistics per central phone with the given means; other
// classes and contexts carry noise only.
TreeStats central_stats(const std::map<std::uint32_t, double>& mean) {
  std::vector<std::uint32_t> phones;
  for (const auto& [p, m] : mean) phones.push_back(p);
  return test::triphone_stats(21, phones, 3, 2, 4,
                              [&](std::uint32_t, std::uint32_t p, std::uint32_t, int) { return mean.at(p); });
}

bool contains(const Sets& sets, const std::vector<std::uint32_t>& s) {
  return std::find(sets.begin(), sets.end(), s) != sets.end();
}

Topology topology_with(std::size_t emitting) {
  Topology t;
  t.entries.push_back(TopologyEntry::non_silence(std::vector<std::uint32_t>{1, 2, 3, 4, 5}, emitting));
  return t;
}

TEST(ObtainQuestions, TwoSets) {
  const TreeStats stats = central_stats({{3, -3.0}, {5, 3.0}});
  const Sets q = obtain_questions(stats, {{3}, {5}});
  ASSERT_EQ(q.size(), 2u);
  EXPECT_TRUE(contains(q, {3}));
  EXPECT_TRUE(contains(q, {5}));
  const Questions qs = Questions::for_tree(q, topology_with(3));
  for (std::int32_t key : {0, 1, 2}) {
    EXPECT_EQ(qs.questions_of(key).question_sets, (SignedSets{{3}, {5}}));
    EXPECT_EQ(qs.questions_of(key).refine, (RefineConfig{0, 2}));
  }
  EXPECT_EQ(qs.questions_of(-1).question_sets, (SignedSets{{0}, {0, 1}}));
  EXPECT_EQ(qs.entries().size(), 4u);
}

TEST(ObtainQuestions, InnerClustersBelowTheRoot) {
  // {1} is far from {2, 4}, which differ from each other.
  const TreeStats stats = central_stats({{1, -40.0}, {2, 3.0}, {4, 9.0}});
  const Sets q = obtain_questions(stats, {{1}, {2}, {4}});
  EXPECT_TRUE(contains(q, {2, 4}));
  EXPECT_TRUE(contains(q, {1}));
  EXPECT_TRUE(contains(q, {2}));
  EXPECT_TRUE(contains(q, {4}));
  EXPECT_FALSE(contains(q, {1, 2, 4}));  // the root's list stays empty
  EXPECT_EQ(q.size(), 4u);
  // Cluster lists are reversed, so the inner cluster comes before the leaves.
  EXPECT_EQ(q.front(), (std::vector<std::uint32_t>{2, 4}));
  // Multi-phone sets are kept whole.
  const Sets grouped = obtain_questions(stats, {{1, 2}, {4}});
  EXPECT_EQ(grouped.size(), 2u);
  EXPECT_TRUE(contains(grouped, {1, 2}));
}

TEST(ObtainQuestions, PhoneWithoutMiddleStateData) {
  TreeStats stats = central_stats({{1, -5.0}, {2, 5.0}, {3, 0.0}});
  // Keep phone 3 only in pdf classes 0 and 2: it gets zero statistics.
  std::erase_if(stats, [](const auto& e) { return e.first[0].second == 1 && e.first[2].second == 3; });
  const Sets q = obtain_questions(stats, {{1}, {2}, {3}});
  EXPECT_TRUE(contains(q, {3}));
  EXPECT_TRUE(contains(q, {1}));
}

TEST(ObtainQuestions, Failures) {
  const TreeStats stats = central_stats({{1, -5.0}, {2, 5.0}});
  EXPECT_FATAL(obtain_questions(stats, {{1}, {}}), "Empty phone set");
  EXPECT_FATAL(obtain_questions(stats, {{2, 2}}), "Phone set contains duplicate phones");
  EXPECT_FATAL(obtain_questions(stats, {{2, 1}}), "Phone set contains duplicate phones");
  EXPECT_FATAL(obtain_questions(stats, {{1, 2}, {2}}), "Phones present in more than one phone set");
  EXPECT_FATAL(obtain_questions(stats, {}), "No phones provided");
  // A single set cannot be split.
  EXPECT_FATAL(obtain_questions(stats, {{1, 2}}), "assertion failed: num_leaves < clust_assignments.len()");
  // No frames of pdf class 1 at all.
  TreeStats no_middle = stats;
  std::erase_if(no_middle, [](const auto& e) { return e.first[0].second == 1; });
  EXPECT_FATAL(obtain_questions(no_middle, {{1}, {2}}), "ensure_not_null filled every slot");
}

TEST(Questions, ForTreeSortsAndDeduplicates) {
  const Questions qs = Questions::for_tree({{5, 3}, {1}, {3, 5}, {1, 2}}, topology_with(1));
  EXPECT_EQ(qs.questions_of(0).question_sets, (SignedSets{{1}, {1, 2}, {3, 5}}));
  EXPECT_TRUE(qs.questions_of(-1).question_sets.empty());  // one pdf class: no sets
  EXPECT_FATAL(Questions::for_tree({{4, 2, 4}}, topology_with(3)), "Questions contain duplicate phones");
  // A topology covering no phone counts as three pdf classes.
  EXPECT_EQ(Questions::for_tree({{1}}, Topology{}).questions_of(-1).question_sets, (SignedSets{{0}, {0, 1}}));
  const Questions five = compile_questions({{1}}, topology_with(5), 2);
  EXPECT_EQ(five.questions_of(-1).question_sets, (SignedSets{{0}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3}}));
  EXPECT_EQ(five.entries().size(), 3u);
}

TEST(Questions, Storage) {
  Questions qs;
  qs.set_questions_of(4, KeyQuestions{{{2, 2, 5}}, RefineConfig{1, 3}});  // non-decreasing is accepted
  EXPECT_FATAL(qs.set_questions_of(4, KeyQuestions{{{5, 2}}, {}}), "questions for key 4 are not sorted");
  qs.set_questions_of(4, KeyQuestions{{{7}}, RefineConfig{0, 2}});
  EXPECT_EQ(qs.questions_of(4), (KeyQuestions{{{7}}, RefineConfig{0, 2}}));  // the second one wins
  EXPECT_FATAL(qs.questions_of(3), "Questions: no options for key 3");
}

TEST(Questions, SortedCopy) {
  const std::uint32_t v[] = {7, 3, 7, 1};
  EXPECT_EQ(sorted_copy(v), (std::vector<std::uint32_t>{1, 3, 7}));
  EXPECT_TRUE(sorted_copy({}).empty());
}

}  // namespace
}  // namespace lumra::test
