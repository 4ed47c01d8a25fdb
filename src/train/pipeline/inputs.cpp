#include "train/pipeline/inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "base/interrupt.h"
#include "base/parallel.h"
#include "base/text.h"
#include "kaldi/hmm/selfloops.h"

namespace lumra::train {

std::vector<std::size_t> select_subset(const TrainState& state) {
  const std::size_t n = state.corpus->utterances.size();
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  const std::uint64_t s = state.stage_subset;
  if (!(s > 0 && s < n && state.config->subset)) return all;

  const auto& feats = state.features.features;
  auto frames = [&](std::size_t i) { return base::at(feats, i).rows(); };
  // Fewest frames first, ties to the lower index: a total order, so the
  // partial sort picks the same utterances as a full sort would.
  const auto keep = static_cast<std::ptrdiff_t>(s);
  std::partial_sort(all.begin(), all.begin() + keep, all.end(), [&](std::size_t a, std::size_t b) {
    const auto fa = frames(a), fb = frames(b);
    return fa != fb ? fa < fb : a < b;
  });
  all.resize(static_cast<std::size_t>(s));
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<std::vector<io::WordPronunciation>> utterance_pronunciations(const TrainState& state, std::size_t index) {
  const io::Utterance& utt = base::at(state.corpus->utterances, index);
  if (!state.pron_probs) return utt.prons;

  const auto& by_word = state.pron_probs->by_word;
  const std::size_t positions = std::min(utt.prons.size(), utt.words.size());
  std::vector<std::vector<io::WordPronunciation>> out;
  out.reserve(positions);
  for (std::size_t w = 0; w < positions; ++w) {
    std::vector<io::WordPronunciation> prons = utt.prons[w];
    const auto it = by_word.find(utt.words[w]);
    if (it != by_word.end()) {
      const auto& records = it->second;
      for (std::size_t j = 0; j < prons.size() && j < records.size(); ++j) {
        prons[j].pron_prob = records[j].pron_prob;
        prons[j].silence_after_prob = records[j].silence_after_prob;
        prons[j].silence_before_correction = records[j].silence_before_correction;
        prons[j].non_silence_before_correction = records[j].non_silence_before_correction;
      }
    }
    out.push_back(std::move(prons));
  }
  return out;
}

std::vector<AlignmentSlot> alignment_slots(AlignmentSlot slot, std::size_t n) {
  std::vector<AlignmentSlot> out;
  if (n == 0) return out;
  out.reserve(n);
  for (std::size_t k = 0; k + 1 < n; ++k) out.push_back(slot);
  out.push_back(std::move(slot));
  return out;
}

std::vector<AlignmentSlot> store_batch_alignments(std::size_t n, std::span<const std::size_t> indices,
                                                  std::vector<AlignmentSlot>&& results) {
  std::vector<AlignmentSlot> slots = alignment_slots(std::nullopt, n);
  store_by_position(slots, indices, std::move(results));
  return slots;
}

kaldi::TrainingGraph compile_utterance_graph(const TrainState& state, std::size_t index,
                                             const kaldi::TransitionModel& transition_model,
                                             const kaldi::ContextDependency& tree, const kaldi::GraphOptions& options) {
  auto prons = utterance_pronunciations(state, index);
  const std::size_t frames = base::at(state.features.features, index).rows();
  prons.resize(kaldi::words_worth_compiling(prons, transition_model, frames));
  return kaldi::compile_training_graph(prons, transition_model, tree, options);
}

GraphBatch compile_graph_set(const TrainState& state, std::span<const std::size_t> utterances, const PassGuard& pass) {
  const TrainedModel& model = state.require_model();
  GraphBatch set;
  set.graphs.resize(utterances.size());
  set.pdfs.resize(utterances.size());
  base::parallel_for_each_index(utterances.size(), [&](std::size_t k) {
    set.graphs[k] =
        compile_utterance_graph(state, utterances[k], model.transition_model, model.context_dependency, state.graph);
    set.pdfs[k] = set.graphs[k].pdfs(model.transition_model.id_to_pdf());
    pass.tick(1);
  });
  return set;
}

void refresh_graph_weights(std::span<kaldi::TrainingGraph> graphs, const kaldi::TransitionModel& transition_model,
                           float transition_scale, float self_loop_scale) {
  base::parallel_for_each_index(graphs.size(), [&](std::size_t k) {
    kaldi::add_transition_probs(graphs[k], transition_model, transition_scale, self_loop_scale);
  });
}

std::vector<std::size_t> inverse_order(std::span<const std::size_t> order) {
  std::vector<std::size_t> inverse(order.size(), order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::size_t& slot = base::at(inverse, order[k]);
    if (slot != order.size()) base::fatal("position {} appears twice in a pass order", order[k]);
    slot = k;
  }
  return inverse;
}

std::vector<AlignmentSlot> align_with_previous_model(TrainState& state, std::span<const std::size_t> subset) {
  const TrainedModel& model = state.require_model();
  const ProgressReporter& reporter = *state.reporter;
  const std::size_t k = subset.size();
  const StageFeatures stage = model.lda ? StageFeatures::spliced(model.lda->view()) : StageFeatures::deltas();

  GraphBatch set;
  {
    const PassGuard pass = reporter.begin_pass("graphs", k, 0);
    set = compile_graph_set(state, subset, pass);
  }

  // Chunks follow speaker order; laid out in chunk order, each chunk's graphs
  // are one range of the set.
  const auto chunks = plan_pass_chunks(state.features, subset, chunk_frames_from_env(state.config->chunk_frames));
  const auto order = chunk_order(chunks);
  const auto ranges = chunk_ranges(chunks);
  set.graphs = arrange_by_position(std::move(set.graphs), order);
  set.pdfs = arrange_by_position(std::move(set.pdfs), order);

  const kaldi::AmDiagGmm& am = model.alignment_model ? *model.alignment_model : model.am;
  std::vector<AlignmentSlot> slots = alignment_slots(std::nullopt, k);
  std::size_t failed = 0, done = 0;
  std::vector<std::string> names;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    base::check_interrupt();
    const auto features = derive_stage_features(state.features, chunks[c].utterances, stage);
    const PassGuard pass = reporter.begin_pass("align (previous model)", k, done);
    BatchAlignment aligned =
        align_batch(GraphBatchView::range(set, ranges[c].begin, ranges[c].end), model.transition_model, am,
                    state.device, features, state.config->align, state.config->batch_utts, pass);
    failed += aligned.failed;
    for (const auto& [j, reason] : aligned.failures)
      names.push_back(fmt::format("{} ({})", state.corpus->utterances[chunks[c].utterances[j]].id, reason));
    done += chunks[c].utterances.size();
    store_by_position(slots, chunks[c].positions, std::move(aligned.results));
  }
  if (failed > 0)
    reporter.warn(fmt::format("{} of {} utterances failed to align with the previous model: {}", failed, k,
                              base::text::capped_list(names)));
  return slots;
}

}  // namespace lumra::train
