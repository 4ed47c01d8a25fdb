// Growing the phonetic decision tree of a context-dependent model.
//
// build_tree runs five phases:
//  1. checks of the arguments and the phone sets;
//  2. the stub map: one leaf per phone set (shared root) or one per pdf class of
//     the set, leaves numbered in set order;
//  3. greedy splitting: the builder (one per stub leaf) whose best split gains
//     most is split first, until the gain is no longer above `thresh` or the
//     leaf budget is reached;
//  4. leaf clustering: bottom-up under a distance threshold within each stub
//     leaf, then down to a multiple of 8 leaves;
//  5. renumbering of the leaves to 0..n-1, keeping their order.
//
// Leaf ids before renumbering fix the final pdf order: stub leaves first, then
// each split's "no" child takes the next id in the order splits were made while
// its "yes" child keeps its parent's id.
//
// Event keys: -1 is the pdf class, 0.. the window positions; the central phone
// sits at `central_position` (1 for a three-phone window). Every failure is a
// fatal error (base::Fatal) whose text is given below; nothing else is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kaldi/hmm/event_map.h"
#include "kaldi/tree/questions.h"
#include "kaldi/tree/stats.h"

namespace lumra::kaldi {

using PhoneSets = std::vector<std::vector<std::uint32_t>>;

struct BuildTreeOptions {
  // The window position of the modelled phone: the key of the stub's tables and
  // splits and of the filter that keeps non-split phones out.
  std::int32_t central_position = 1;
  // Merge leaves within stub leaves down to a multiple of 8 after threshold
  // clustering.
  bool round_num_leaves = true;
};

struct BuildTreeResult {
  EventMap tree;
  std::uint32_t num_leaves = 0;
};

// Grows the tree.
// - questions: the sets asked about each key (and their refinement settings);
// - phone_sets: non-empty, strictly ascending, disjoint; their order numbers the
//   stub's leaves;
// - num_pdf_classes: indexed by phone id, 0 for ids without an HMM;
// - share_roots, do_split: one flag per phone set (one stub leaf for the whole
//   set; whether the set's statistics take part in splitting);
// - stats: not empty;
// - thresh: least gain of a split; max_leaves: leaf budget, <= 0 for none;
// - cluster_thresh: distance threshold of leaf clustering; negative: the
//   smallest gain of any split made; 0: no threshold clustering.
// Fatal errors: "assertion failed: thresh > 0.0 || max_leaves > 0", "assertion
// failed: !stats.is_empty()", the phone-set length assertion, "assertion failed:
// !set.is_empty()", "phone set not sorted/uniq", "phone {} in more than one root",
// "assertion failed: len > 0", "assertion failed: self.best_split_impr > 0.0"
// (reachable with a negative `thresh` and a budget above what positive-gain
// splits can make), and those of the statistics, clustering and renumbering.
BuildTreeResult build_tree(const Questions& questions, const PhoneSets& phone_sets,
                           std::span<const std::size_t> num_pdf_classes, const std::vector<bool>& share_roots,
                           const std::vector<bool>& do_split, const TreeStats& stats, double thresh,
                           std::int32_t max_leaves, double cluster_thresh, const BuildTreeOptions& options = {});

struct NormalizedPhoneSets {
  PhoneSets phone_sets;
  std::vector<bool> share_roots;
  std::vector<bool> do_split;
};

// The non-empty lists of `first`, then of `second`, each sorted and cleared of
// repeats; both flag lists all true.
NormalizedPhoneSets normalize_phone_sets(const PhoneSets& first, const PhoneSets& second);

// Lexicographic order, values compared as signed 32-bit numbers, a proper prefix
// first.
void sort_phone_sets(PhoneSets& sets);

// The stub map; `next_leaf` advances by the leaves created. One set: a shared
// leaf, or a Table on key -1 with one leaf per pdf class (the largest count of
// the set's phones). Several single-phone sets, at most twice the highest phone
// id: a Table on the central key indexed by phone. Otherwise a Split on the
// central key whose yes side is the first half of the sets (numbered first).
EventMap stub_map_with_shared_roots(const PhoneSets& phone_sets, std::span<const std::size_t> num_pdf_classes,
                                    const std::vector<bool>& share_roots, std::int32_t& next_leaf,
                                    std::int32_t central_position = 1);

// One node of a tree under construction.
struct SplitNode {
  TreeStats stats;                     // moved into the children on a split
  std::vector<std::int32_t> yes_set;   // values of `key` going to `yes`
  std::unique_ptr<SplitNode> yes, no;  // both absent (leaf) or both present
  // Leaf: gain of its best split (0 when none); inner: the larger of its children's.
  double best_split_impr = 0.0;
  std::int32_t leaf = 0;  // -1 once split
  std::int32_t key = 0;

  // A leaf owning `stats` with its best split: over the keys in ascending order
  // and each key's questions in stored order, the strictly greatest objective
  // gain; ties keep the earlier key and question, a gain of 0 never wins.
  static std::unique_ptr<SplitNode> find_best_split(std::int32_t leaf, TreeStats stats, const Questions& questions);

  EventMap to_event_map() const;
};

// Splits the best leaf of the subtree: descends to the child with the larger gain
// (yes on ties), splits that leaf (yes keeps its id, no takes `next_leaf`) and
// updates the gains on the way back.
void DoSplitInternal(SplitNode& node, std::int32_t& next_leaf, const Questions& questions);

struct SplitTree {
  EventMap tree;
  double smallest_split = 1e20;
};

// Phase 3: builders for the stub leaves the statistics reach, split greatest gain
// first (equal gains: the higher stub leaf) while the gain is above `thresh` and,
// with max_leaves > 0, fewer than max_leaves leaves exist.
SplitTree split_decision_tree(const EventMap& stub, const TreeStats& stats, const Questions& questions, double thresh,
                              std::int32_t max_leaves, std::int32_t& next_leaf);

}  // namespace lumra::kaldi
