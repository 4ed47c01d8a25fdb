/*
 * Builds the pronunciation lists and training graphs a pass aligns against.
 * utterance_pronunciations copies an utterance's lists from the corpus, overlays learned values
 * when the context has pronunciation probabilities, and clears the phones of every pronunciation
 * but a held one. graph_pronunciations trims that list by the utterance's frame count.
 * compile_utterance_graph compiles the trimmed list. build_graph_batch runs the compilation for a
 * list of utterances in parallel, each result landing in its own slot so the batch keeps list
 * order.
 */
#include "align/graphs.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/parallel.h"

namespace lumra::align {

std::vector<std::vector<io::WordPronunciation>> utterance_pronunciations(const AlignContext& context,
                                                                         std::size_t index) {
  const io::Utterance& utt = base::at(context.corpus->utterances, index);
  std::vector<std::vector<io::WordPronunciation>> out;
  // Without learned values the lists are copied whole; with them only positions present in both
  // prons and words are kept, so a prons list longer than words loses its tail.
  if (!context.pron_probs) {
    out = utt.prons;
  } else {
    const auto& by_word = context.pron_probs->by_word;
    const std::size_t positions = std::min(utt.prons.size(), utt.words.size());
    out.reserve(positions);
    for (std::size_t w = 0; w < positions; ++w) {
      std::vector<io::WordPronunciation> prons = utt.prons[w];
      const auto it = by_word.find(utt.words[w]);
      if (it != by_word.end()) {
        const auto& records = it->second;
        // Records match pronunciations by index: a word with three pronunciations and two records
        // keeps the dictionary's values on its third.
        for (std::size_t j = 0; j < prons.size() && j < records.size(); ++j) {
          prons[j].pron_prob = records[j].pron_prob;
          prons[j].silence_after_prob = records[j].silence_after_prob;
          prons[j].silence_before_correction = records[j].silence_before_correction;
          prons[j].non_silence_before_correction = records[j].non_silence_before_correction;
        }
      }
      out.push_back(std::move(prons));
    }
  }
  if (index < context.held_prons.size()) {
    const std::vector<std::int32_t>& held = context.held_prons[index];
    for (std::size_t w = 0; w < out.size() && w < held.size(); ++w) {
      // A held index of 1 in a list of three clears the phones of entries 0 and 2 only; a negative
      // or out-of-range index, or an utterance beyond held_prons, leaves the word as it was.
      if (held[w] < 0 || static_cast<std::size_t>(held[w]) >= out[w].size()) continue;
      for (std::size_t j = 0; j < out[w].size(); ++j)
        if (j != static_cast<std::size_t>(held[w])) out[w][j].phones.clear();
    }
  }
  return out;
}

std::vector<std::vector<io::WordPronunciation>> graph_pronunciations(const AlignContext& context, std::size_t index,
                                                                     const kaldi::TransitionModel& transition_model) {
  auto prons = utterance_pronunciations(context, index);
  const std::size_t frames = base::at(context.features.features, index).rows();
  // The frame count comes from the context's base features for the same index, so the cut depends
  // on the utterance's length as extracted.
  prons.resize(kaldi::words_worth_compiling(prons, transition_model, frames));
  return prons;
}

kaldi::TrainingGraph compile_utterance_graph(const AlignContext& context, std::size_t index,
                                             const kaldi::TransitionModel& transition_model,
                                             const kaldi::ContextDependency& tree, const kaldi::GraphOptions& options,
                                             std::span<const std::uint32_t> no_silence_after) {
  return kaldi::compile_training_graph(graph_pronunciations(context, index, transition_model), transition_model, tree,
                                       options, no_silence_after);
}

GraphBatch build_graph_batch(const AlignContext& context, std::span<const std::size_t> utterances,
                             const kaldi::TransitionModel& transition_model, const kaldi::ContextDependency& tree,
                             const kaldi::GraphOptions& options, const PassGuard& pass,
                             std::span<const std::vector<std::uint32_t>> no_silence_after) {
  GraphBatch batch;
  batch.graphs.resize(utterances.size());
  batch.pdfs.resize(utterances.size());
  // Both vectors are sized before the loop and worker k writes only slot k, so no write resizes
  // them and the order does not depend on scheduling.
  base::parallel_for_each_index(utterances.size(), [&](std::size_t k) {
    base::check_interrupt();
    batch.graphs[k] = compile_utterance_graph(
        context, utterances[k], transition_model, tree, options,
        no_silence_after.empty() ? std::span<const std::uint32_t>() : base::at(no_silence_after, k));
    // The pdf list is taken from the graph just compiled, through the transition model's id-to-pdf
    // map.
    batch.pdfs[k] = batch.graphs[k].pdfs(transition_model.id_to_pdf());
    pass.tick(1);
  });
  return batch;
}

}  // namespace lumra::align
