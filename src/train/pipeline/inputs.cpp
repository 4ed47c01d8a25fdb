/*
 * Supplies what each training stage takes from the state: the utterance subset, the compiled
 * graphs, alignment slots covering the whole corpus, and the alignment from the previous model.
 * `align_with_previous_model` is the main path. It builds the model set and options, runs the
 * two-pass aligner, reports failures, and records first-chosen pronunciations into `held_prons`.
 * It also stores fresh fMLLR transforms in the state's features and refines phone boundaries
 * before returning slots in subset order.
 */
#include "train/pipeline/inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "align/pass.h"
#include "base/interrupt.h"
#include "base/parallel.h"
#include "base/text.h"
#include "kaldi/hmm/selfloops.h"
#include "train/pipeline/plan.h"
#include "train/pipeline/relabel.h"

namespace lumra::train {

using align::AlignmentSlot;

std::vector<std::size_t> select_subset(const TrainState& state) {
  const std::size_t n = state.corpus->utterances.size();
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  const std::uint64_t s = stage_utterances(state.stage_subset, n, state.config->subset);
  // The full list comes back without looking up any frame counts.
  if (s == n) return all;

  const auto& feats = state.features.features;
  // Counts rows of the base features, i.e. frames before any delta or splice step.
  auto frames = [&](std::size_t i) { return base::at(feats, i).rows(); };
  // Fewest frames first, ties to the lower index: a total order, so the
  // partial sort picks the same utterances as a full sort would.
  const auto keep = static_cast<std::ptrdiff_t>(s);
  // Example: frames [5,3,3,9] with s=2 orders indices 1,2 first (3 frames each, lower index
  // first), giving [1,2].
  std::partial_sort(all.begin(), all.begin() + keep, all.end(), [&](std::size_t a, std::size_t b) {
    const auto fa = frames(a), fb = frames(b);
    return fa != fb ? fa < fb : a < b;
  });
  all.resize(static_cast<std::size_t>(s));
  // Re-sorted by index so callers get corpus order, not length order.
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<AlignmentSlot> store_batch_alignments(std::size_t n, std::span<const std::size_t> indices,
                                                  std::vector<AlignmentSlot>&& results) {
  // Every corpus position starts absent; only the positions named in `indices` get a result.
  std::vector<AlignmentSlot> slots = align::alignment_slots(std::nullopt, n);
  align::store_by_position(slots, indices, std::move(results));
  return slots;
}

align::GraphBatch compile_graph_set(const TrainState& state, std::span<const std::size_t> utterances,
                                    const console::PassGuard& pass) {
  const TrainedModel& model = state.require_model();
  return align::build_graph_batch(state, utterances, model.transition_model, model.context_dependency, state.graph,
                                  pass);
}

void refresh_graph_weights(std::span<kaldi::TrainingGraph> graphs, const kaldi::TransitionModel& transition_model,
                           float transition_scale, float self_loop_scale) {
  // Each call writes only graphs[k], so the graphs can be updated concurrently.
  base::parallel_for_each_index(graphs.size(), [&](std::size_t k) {
    kaldi::add_transition_probs(graphs[k], transition_model, transition_scale, self_loop_scale);
  });
}

std::vector<AlignmentSlot> align_with_previous_model(TrainState& state, std::span<const std::size_t> subset,
                                                     bool adapt) {
  const TrainedModel& model = state.require_model();
  const std::size_t k = subset.size();
  // Adaptation happens only when it is requested and the model carries an alignment model;
  // otherwise the single first pass runs.
  const bool adapted = adapt && model.alignment_model.has_value();
  // Without adaptation, a speaker-adapted model still aligns with its alignment model. With
  // adaptation, `am` is the acoustic model for the second pass, and the alignment model drives the
  // first.
  const align::AlignModels models{.transition_model = model.transition_model,
                                  .tree = model.context_dependency,
                                  .am = model.alignment_model && !adapted ? *model.alignment_model : model.am,
                                  .alignment_model = adapted ? &*model.alignment_model : nullptr,
                                  .lda = model.lda ? &*model.lda : nullptr};
  align::TwoPassOptions options{.first_step = "align (previous model)", .graphs_once = true};
  if (adapted) {
    options.fmllr = state.config->sat.fmllr;
    options.fmllr_silence_weight = state.config->sat.silence_weight;
  }
  align::TwoPassResult aligned = align::align_two_pass(state, subset, models, options);
  // The plan holds the adapted pass whenever a SAT stage came before.
  if (adapt && !adapted) state.reporter->state()->advance(k);
  if (!aligned.failures.empty()) {
    std::vector<std::string> names;
    for (const align::PassFailure& f : aligned.failures)
      names.push_back(fmt::format("{} ({})", state.corpus->utterances[f.utterance].id, f.reason));
    state.reporter->warn(fmt::format("{} of {} utterances failed to align with the previous model: {}", names.size(), k,
                                     base::text::capped_list(names)));
  }
  // The first choice of each utterance's pronunciations is held.
  state.held_prons.resize(state.corpus->utterances.size());
  for (std::size_t j = 0; j < k; ++j) {
    const AlignmentSlot& slot = aligned.slots[j];
    std::vector<std::int32_t>& held = state.held_prons[subset[j]];
    // Failed alignments hold nothing, and an utterance already held keeps its first choice.
    if (!slot || !held.empty()) continue;
    // -1 marks a word that the alignment did not place. Example: 3 words with words [0,2] and
    // prons [1,0] give held [1,-1,0].
    held.assign(state.corpus->utterances[subset[j]].prons.size(), -1);
    for (std::size_t i = 0; i < slot->words.size() && i < slot->prons.size(); ++i)
      if (slot->words[i] < held.size()) held[slot->words[i]] = slot->prons[i];
  }
  // The transforms were estimated on unadapted features, with none before them.
  for (std::size_t j = 0; j < aligned.transforms.size() && j < state.features.fmllr.size(); ++j)
    if (aligned.transforms[j]) state.features.fmllr[j] = std::move(aligned.transforms[j]);
  // Frame-level models' boundaries lag the sounds: each stage starts from the
  // energy landmarks' (relabel.h).
  refine_training_alignments(state, subset, aligned.slots);
  // The slots come back in subset order, after refinement has moved their boundaries.
  return std::move(aligned.slots);
}

}  // namespace lumra::train
