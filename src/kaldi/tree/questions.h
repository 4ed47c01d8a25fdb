// Phonetic questions: for each event key, the sets of values a decision-tree
// split may ask about, and how a tree stage obtains them from its statistics.
//
// Phone questions come from clustering the per-phone-set statistics of the middle
// HMM state (pdf class 1, central phone at key 1) top-down into a binary tree and
// taking the phones under every inner cluster, plus the sets themselves; the same
// list is asked about every position of the phone window. The pdf-class key -1
// gets the prefix sets {0}, {0, 1}, ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "kaldi/hmm/topology.h"
#include "kaldi/tree/cluster.h"
#include "kaldi/tree/stats.h"

namespace lumra::kaldi {

struct KeyQuestions {
  // Each set ascending.
  std::vector<std::vector<std::int32_t>> question_sets;
  // Settings of the optional refinement of a chosen question.
  RefineConfig refine{};
  bool operator==(const KeyQuestions&) const = default;
};

class Questions {
 public:
  // Inserts or replaces the key's entry. Fatal "questions for key {} are not
  // sorted" when a set decreases somewhere (repeated values are accepted).
  void set_questions_of(std::int32_t key, KeyQuestions questions);
  // Fatal "Questions: no options for key {}" for a key without entry.
  const KeyQuestions& questions_of(std::int32_t key) const;

  // The entries in ascending key order.
  const std::map<std::int32_t, KeyQuestions>& entries() const { return entries_; }

  // The questions of a tree over a three-phone window: compile_questions with
  // context width 3.
  static Questions for_tree(const std::vector<std::vector<std::uint32_t>>& question_sets, const Topology& topology);

  bool operator==(const Questions&) const = default;

 private:
  std::map<std::int32_t, KeyQuestions> entries_;
};

// Phone keys 0..context_width-1 each get every question set (each sorted; the list
// sorted lexicographically and cleared of repeated sets), without refinement
// ({0, 2}); key -1 gets {0}, {0, 1}, ..., {0, ..., M-2} with M the largest number
// of pdf classes of the topology's phones (3 when it covers none). Fatal
// "Questions contain duplicate phones" for a set with a repeated phone.
Questions compile_questions(const std::vector<std::vector<std::uint32_t>>& question_sets, const Topology& topology,
                            std::size_t context_width);

// The fatal text of obtain_questions when the clustering of the phone sets made
// no split (a single set, or sets whose statistics are alike).
inline constexpr const char* kNoQuestionSplitText = "assertion failed: num_leaves < clust_assignments.len()";

// Question sets for `phone_sets` (non-empty, strictly ascending, disjoint) from
// the statistics of a three-phone window. Fatal errors: "Empty phone set", "Phone
// set contains duplicate phones", "Phones present in more than one phone set",
// "No phones provided", "ensure_not_null filled every slot" (no phone has frames
// of pdf class 1) and "assertion failed: num_leaves < clust_assignments.len()"
// (the clustering found no split).
std::vector<std::vector<std::uint32_t>> obtain_questions(const TreeStats& stats,
                                                         const std::vector<std::vector<std::uint32_t>>& phone_sets);

// The values ascending, each once.
std::vector<std::uint32_t> sorted_copy(std::span<const std::uint32_t> values);

}  // namespace lumra::kaldi
