/*
 * Reads alignments against a transition model. is_reordered finds which self-loop order an
 * alignment uses, and split_to_phones cuts it into per-phone runs at final transitions.
 * change_reordering flips the order within each visit of a transition state. ConvertAlignment
 * chains these to rebuild each run's ids in a new model. Where a phone's run ends depends on the
 * order, so split_to_phones and ConvertAlignment call is_reordered first; none of the functions
 * changes a model.
 */
#include "kaldi/hmm/utils.h"

#include <algorithm>

#include "base/error.h"
#include "base/log.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/topology.h"
#include "kaldi/hmm/transition.h"

namespace lumra::kaldi {
namespace {

// Log target passed with the topology-mismatch warning in ConvertAlignment.
constexpr std::string_view kTarget = "lumra_kaldi::hmm::utils";

// The entry covering `phone`, or nullptr; unlike TopologyForPhone not fatal.
const TopologyEntry* find_entry(const Topology& topology, std::uint32_t phone) {
  for (const TopologyEntry& entry : topology.entries) {
    // std::binary_search needs each entry's phones in ascending order; the first entry that covers
    // the phone is returned.
    if (!entry.phones.empty() && std::binary_search(entry.phones.begin(), entry.phones.end(), phone)) return &entry;
  }
  return nullptr;
}

std::uint32_t state_phone(const TransitionModel& model, std::uint32_t state) {
  return model.transition_state_to_tuple(state).phone;
}

}  // namespace

// Only the first change of transition state next to a self-loop decides. Example: ids fwd, loop,
// loop of state s2, then fwd of s3; the change follows a self-loop, so the result is true.
bool is_reordered(const TransitionModel& model, std::span<const std::uint32_t> alignment) {
  if (alignment.empty()) return false;
  for (std::size_t i = 0; i + 1 < alignment.size(); ++i) {
    const std::uint32_t a = alignment[i];
    const std::uint32_t b = alignment[i + 1];
    if (model.transition_id_to_transition_state(a) == model.transition_id_to_transition_state(b)) continue;
    const bool a_loop = model.is_self_loop(a);
    const bool b_loop = model.is_self_loop(b);
    // Self-loops just before a state change mean the forward transition came first.
    if (a_loop || b_loop) return a_loop;
  }
  // With no deciding pair, a leading self-loop means self-loops open the first visit (not
  // reordered); otherwise a trailing self-loop means they close the last visit.
  if (model.is_self_loop(alignment.front())) return false;
  return model.is_self_loop(alignment.back());
}

PhoneSplit split_to_phones(const TransitionModel& model, std::span<const std::uint32_t> alignment) {
  PhoneSplit split;
  if (alignment.empty()) return split;
  // In the reordered order a final state's self-loops come after its forward arc, so they must be
  // pulled into that phone's run.
  const bool reordered = is_reordered(model, alignment);
  const std::size_t n = alignment.size();

  // Exclusive end index of each run, strictly ascending, so the runs cover the alignment without
  // gaps.
  std::vector<std::size_t> ends;
  std::size_t i = 0;
  while (i < n) {
    const std::uint32_t id = alignment[i];
    if (model.is_final(id)) {
      std::size_t end = i + 1;
      // In the reordered order a final state's self-loops follow its forward arc.
      if (reordered) {
        while (end < n && model.is_self_loop(alignment[end])) ++end;
      }
      ends.push_back(end);
      i = end;
      continue;
    }
    // A non-final last id still closes a run so no frame is dropped, but the split is marked
    // implausible.
    if (i + 1 == n) {
      ends.push_back(n);
      split.ok = false;
    } else {
      const std::uint32_t state = model.transition_id_to_transition_state(id);
      const std::uint32_t next_state = model.transition_id_to_transition_state(alignment[i + 1]);
      // A phone change not preceded by a final transition also cuts here; a state change within
      // one phone does not.
      if (next_state != state && state_phone(model, next_state) != state_phone(model, state)) {
        ends.push_back(i + 1);
        split.ok = false;
      }
    }
    ++i;
  }

  const Topology& topology = model.topology();
  std::size_t begin = 0;
  split.runs.reserve(ends.size());
  for (const std::size_t end : ends) {
    const auto run = alignment.subspan(begin, end - begin);
    const std::uint32_t first = run.front();
    const TopologyEntry& entry = TopologyForPhone(topology, model.transition_id_to_phone(first));
    // Only each run's first id is checked: it must be in HMM state 0 unless the entry's state 0
    // has pdf class -1.
    if (base::at(entry.states, 0).pdf_class != -1 && model.transition_id_to_hmm_state(first) != 0) split.ok = false;
    split.runs.emplace_back(run.begin(), run.end());
    begin = end;
  }
  return split;
}

void change_reordering(const TransitionModel& model, std::span<std::uint32_t> alignment) {
  const std::size_t n = alignment.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint32_t state = model.transition_id_to_transition_state(alignment[i]);
    std::size_t j = i + 1;
    while (j < n && model.transition_id_to_transition_state(alignment[j]) == state) ++j;
    // k counts the run's leading self-loops. Example: fwd, loop, loop has k == i and becomes loop,
    // loop, fwd; loop, loop, fwd has k + 1 == j and becomes fwd, loop, loop; runs of only
    // self-loops, or with the forward arc in the middle, stay.
    std::size_t k = i;
    while (k < j && model.is_self_loop(alignment[k])) ++k;
    const auto first = alignment.begin() + static_cast<std::ptrdiff_t>(i);
    const auto last = alignment.begin() + static_cast<std::ptrdiff_t>(j);
    if (k == i) {
      std::rotate(first, first + 1, last);  // forward arc to the back
    } else if (k + 1 == j) {
      std::rotate(first, last - 1, last);  // forward arc to the front
    }
    i = j;
  }
}

std::optional<std::vector<std::uint32_t>> ConvertAlignment(const TransitionModel& old_model,
                                                           const TransitionModel& new_model,
                                                           const ContextDependency& new_tree,
                                                           std::span<const std::uint32_t> alignment) {
  std::vector<std::uint32_t> converted;
  if (alignment.empty()) return converted;
  const bool old_reordered = is_reordered(old_model, alignment);
  const PhoneSplit split = split_to_phones(old_model, alignment);
  if (!split.ok) return std::nullopt;

  const std::size_t num_runs = split.runs.size();
  std::vector<std::uint32_t> phones(num_runs);
  for (std::size_t r = 0; r < num_runs; ++r) phones[r] = old_model.transition_id_to_phone(split.runs[r].front());

  const std::size_t width = new_tree.context_width();
  const std::size_t central = new_tree.central_position();
  // Guards the read of window[central] below.
  if (central >= width) base::index_out_of_bounds(width, central);

  const auto& new_tuples = new_model.tuples();
  converted.reserve(alignment.size());
  std::vector<std::uint32_t> window(width);
  std::vector<std::uint32_t> pdfs;
  std::vector<std::uint32_t> run_ids;
  for (std::size_t r = 0; r < num_runs; ++r) {
    // Example: width 3, central 1, phones 7, 8, 9; run 0 gets 0, 7, 8 and run 2 gets 8, 9, 0.
    for (std::size_t j = 0; j < width; ++j) {
      // Phone of run r + j - central, 0 beyond either end.
      const std::size_t shifted = r + j;
      window[j] = (shifted >= central && shifted - central < num_runs) ? phones[shifted - central] : 0;
    }
    const std::uint32_t phone = window[central];
    const TopologyEntry* old_entry = find_entry(old_model.topology(), phone);
    const TopologyEntry* new_entry = find_entry(new_model.topology(), phone);
    // Old HMM states and transition indices are reused below, which is only meaningful when both
    // entries exist and are equal.
    if (old_entry == nullptr || new_entry == nullptr) return std::nullopt;
    // HmmState equality compares probabilities exactly (NaN never equal).
    if (old_entry->states != new_entry->states) {
      base::log::warn(kTarget, "ConvertAlignment: topology mismatch, unsupported",
                      {{"old_central_phone", phone}, {"new_central_phone", phone}});
      return std::nullopt;
    }

    const std::size_t num_classes = new_entry->num_pdf_classes();
    pdfs.assign(num_classes, 0);
    for (std::size_t c = 0; c < num_classes; ++c) {
      // One pdf per pdf class of the central phone in this context, computed once per run.
      const auto pdf = new_tree.compute(window, static_cast<std::int32_t>(c));
      if (!pdf) return std::nullopt;
      pdfs[c] = *pdf;
    }

    run_ids.clear();
    for (const std::uint32_t id : split.runs[r]) {
      const std::uint32_t state = old_model.transition_id_to_transition_state(id);
      const std::int32_t pdf_class = old_model.transition_state_to_pdf_class(state);
      if (pdf_class < 0 || static_cast<std::size_t>(pdf_class) >= num_classes) return std::nullopt;
      const std::uint32_t pdf = pdfs[static_cast<std::size_t>(pdf_class)];
      // Both pdfs are the class's pdf, so only tuples with equal forward and self-loop pdf can
      // match.
      const Tuple wanted{phone, old_model.transition_state_to_tuple(state).hmm_state, pdf, pdf};
      // Tuples are sorted ascending, and states are numbered from 1, hence the + 1 below.
      const auto it = std::lower_bound(new_tuples.begin(), new_tuples.end(), wanted);
      if (it == new_tuples.end() || !(*it == wanted)) return std::nullopt;
      const auto new_state = static_cast<std::uint32_t>(it - new_tuples.begin()) + 1;
      // A state's ids are consecutive in its transition list order, and the equal topologies keep
      // that list. So the new state's first id plus the old index names the same arc; for example,
      // first id 40 and index 1 give 41.
      run_ids.push_back(base::at(new_model.state_to_id(), new_state) + old_model.transition_id_to_transition_index(id));
    }
    // run_ids still follow the old order, and flipping each state visit of a run that is not
    // reordered puts the forward arcs first.
    if (!old_reordered) change_reordering(new_model, run_ids);
    converted.insert(converted.end(), run_ids.begin(), run_ids.end());
  }
  return converted;
}

}  // namespace lumra::kaldi
