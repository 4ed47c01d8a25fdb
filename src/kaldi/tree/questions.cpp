/*
 * Builds phonetic question sets. obtain_questions validates the phone sets, pools the middle-state
 * statistics of each set's phones into one GaussStats per set, and clusters these top-down with
 * tree_cluster. obtain_sets_of_phones then turns the resulting tree into phone lists, and empty
 * and repeated lists are dropped. compile_questions turns such sets into a Questions table: the
 * same sorted, deduplicated list for each phone-window key, and prefix sets of pdf classes for key
 * -1.
 */
#include "kaldi/tree/questions.h"

#include <algorithm>

#include "base/error.h"
#include "kaldi/tree/tree_cluster.h"

namespace lumra::kaldi {
namespace {

// The phones of each inner cluster below the root (children before parents),
// then every phone set, as lists.
std::vector<std::vector<std::uint32_t>> obtain_sets_of_phones(const std::vector<std::vector<std::uint32_t>>& phone_sets,
                                                              const TreeClusterResult& tc) {
  const auto& parents = tc.clust_assignments;
  // A tree whose root is its only leaf has no inner cluster, so there would be nothing to ask.
  if (!(tc.num_leaves < parents.size())) throw base::Fatal(kNoQuestionSplitText);
  if (tc.assignments.size() != phone_sets.size())
    base::fatal("assertion failed: assignments.len() == phone_sets.len()");
  std::vector<std::vector<std::uint32_t>> lists(parents.size());
  for (std::size_t s = 0; s < phone_sets.size(); ++s) {
    const std::uint32_t clust = tc.assignments[s];
    if (!(clust < tc.num_leaves)) base::fatal("assertion failed: clust < num_leaves");
    lists[clust].insert(lists[clust].end(), phone_sets[s].begin(), phone_sets[s].end());
  }
  // tree_cluster gives the root the last number and gives children smaller numbers than their
  // parents, so the ascending loop finishes each list before passing its phones up. Children of
  // the root do not feed it, which leaves the root list empty; obtain_questions drops it.
  const std::size_t root = parents.size() - 1;
  for (std::size_t c = 0; c < parents.size(); ++c) {
    auto& list = lists[c];
    std::sort(list.begin(), list.end());
    if (std::adjacent_find(list.begin(), list.end()) != list.end())
      base::fatal("assertion failed: cluster phone list is sorted and unique");
    const std::size_t parent = parents[c];
    if (parent != root) {
      if (parent >= lists.size()) base::index_out_of_bounds(lists.size(), parent);
      auto& up = lists[parent];
      up.insert(up.end(), list.begin(), list.end());
    }
  }
  // Reversed, the lists run from the root down to the leaves, and the phone sets follow. Example:
  // three sets on leaves 0..2 under inner cluster 3 and root 4 give root (empty), cluster 3,
  // leaves 2, 1, 0, then the sets.
  std::reverse(lists.begin(), lists.end());
  lists.insert(lists.end(), phone_sets.begin(), phone_sets.end());
  return lists;
}

// Lexicographic as signed values; a proper prefix first.
bool signed_less(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

void Questions::set_questions_of(std::int32_t key, KeyQuestions questions) {
  for (const auto& set : questions.question_sets)
    if (std::adjacent_find(set.begin(), set.end(), std::greater<>()) != set.end())
      base::fatal("questions for key {} are not sorted", key);
  entries_.insert_or_assign(key, std::move(questions));
}

const KeyQuestions& Questions::questions_of(std::int32_t key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) base::fatal("Questions: no options for key {}", key);
  return it->second;
}

Questions compile_questions(const std::vector<std::vector<std::uint32_t>>& question_sets, const Topology& topology,
                            std::size_t context_width) {
  std::vector<std::vector<std::int32_t>> sets;
  sets.reserve(question_sets.size());
  for (const auto& q : question_sets) {
    std::vector<std::int32_t> s(q.begin(), q.end());
    std::sort(s.begin(), s.end());
    if (std::adjacent_find(s.begin(), s.end()) != s.end()) base::fatal("Questions contain duplicate phones");
    sets.push_back(std::move(s));
  }
  // Sorting first is needed because std::unique removes only adjacent repeats.
  std::sort(sets.begin(), sets.end(), signed_less);
  sets.erase(std::unique(sets.begin(), sets.end()), sets.end());

  Questions out;
  const RefineConfig no_refine{0, 2};
  for (std::size_t k = 0; k < context_width; ++k)
    out.set_questions_of(static_cast<std::int32_t>(k), KeyQuestions{sets, no_refine});

  std::size_t m = 0;
  const auto phones = topology.phones();
  for (auto p : phones) m = std::max(m, topology.num_pdf_classes(p));
  // Without phones the largest class count would stay 0 and key -1 would get no question; 3 yields
  // {0} and {0, 1}.
  if (phones.empty()) m = 3;
  KeyQuestions classes{{}, no_refine};
  for (std::size_t len = 1; len < m; ++len) {
    std::vector<std::int32_t> prefix(len);
    for (std::size_t c = 0; c < len; ++c) prefix[c] = static_cast<std::int32_t>(c);
    classes.question_sets.push_back(std::move(prefix));
  }
  out.set_questions_of(-1, std::move(classes));
  return out;
}

Questions Questions::for_tree(const std::vector<std::vector<std::uint32_t>>& question_sets, const Topology& topology) {
  return compile_questions(question_sets, topology, 3);
}

std::vector<std::vector<std::uint32_t>> obtain_questions(const TreeStats& stats,
                                                         const std::vector<std::vector<std::uint32_t>>& phone_sets) {
  std::vector<std::uint32_t> all;
  for (const auto& set : phone_sets) {
    if (set.empty()) base::fatal("Empty phone set");
    for (std::size_t k = 1; k < set.size(); ++k)
      if (!(set[k - 1] < set[k])) base::fatal("Phone set contains duplicate phones");
    all.insert(all.end(), set.begin(), set.end());
  }
  std::sort(all.begin(), all.end());
  if (std::adjacent_find(all.begin(), all.end()) != all.end()) base::fatal("Phones present in more than one phone set");
  if (all.empty()) base::fatal("No phones provided");

  // Per-phone statistics of the middle state.
  const std::int32_t middle[] = {1};
  // Keeps only entries of pdf class 1 (key -1), then bins them by central phone (key 1), so
  // per_phone[p] holds the summed statistics of phone p, or nothing when p has no such frames.
  const TreeStats mid = FilterStatsByKey(stats, -1, middle, true);
  ClusterSlots per_phone;
  for (const auto& group : SplitStatsByKey(mid, 1)) per_phone.push_back(sum_tree_stats(group));
  const std::size_t needed = static_cast<std::size_t>(all.back()) + 1;
  // Pads the slots up to the largest listed phone, so indexing by any listed phone stays in range.
  if (per_phone.size() < needed) extend_cluster_slots(per_phone, needed - per_phone.size(), std::nullopt);
  ensure_not_null(per_phone);
  if (!per_phone.front()) base::fatal("ensure_not_null filled every slot");

  std::vector<GaussStats> per_set;
  per_set.reserve(phone_sets.size());
  for (const auto& set : phone_sets) {
    // Starting from a copy of the first phone's statistics gives the set that phone's dimension
    // and floor.
    GaussStats s = *per_phone[set.front()];
    for (std::size_t k = 1; k < set.size(); ++k) s.add(*per_phone[set[k]]);
    per_set.push_back(std::move(s));
  }

  const KMeansConfig cfg{RefineConfig{100, 5}, 20, 10};
  // Setting max_clust to the number of sets lets the tree split down to at most one leaf per set.
  const TreeClusterResult tc = tree_cluster(per_set, phone_sets.size(), cfg);
  auto lists = obtain_sets_of_phones(phone_sets, tc);

  std::vector<std::vector<std::uint32_t>> out;
  for (auto& list : lists) {
    if (list.empty()) continue;
    // The linear search keeps the first occurrence of each list, so the output order follows the
    // root-to-leaf order produced by obtain_sets_of_phones.
    if (std::find(out.begin(), out.end(), list) != out.end()) continue;
    out.push_back(std::move(list));
  }
  return out;
}

std::vector<std::uint32_t> sorted_copy(std::span<const std::uint32_t> values) {
  std::vector<std::uint32_t> out(values.begin(), values.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace lumra::kaldi
