// The training graphs of a pass: per utterance, its transcript's
// pronunciations compiled against the model's transition model and tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "align/batch.h"
#include "align/context.h"
#include "align/progress.h"
#include "io/corpus.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/graph.h"
#include "kaldi/hmm/graph_options.h"
#include "kaldi/hmm/transition.h"

namespace lumra::align {

// The pronunciations to compile utterance `index`'s graph from: the corpus's
// lists, or, once pronunciation probabilities are learned, copies whose four
// values come from the word's learned records (a pronunciation beyond the
// word's records, or a word without records, keeps the dictionary's values).
// A word whose pronunciation the context holds keeps the others in its list
// without phones, so that indices stay the corpus's. Safe to call from many
// threads at once. An index outside the corpus is a fatal bounds error.
std::vector<std::vector<io::WordPronunciation>> utterance_pronunciations(const AlignContext& context,
                                                                         std::size_t index);

// Utterance `index`'s `utterance_pronunciations`, cut after the words
// `kaldi::words_worth_compiling` says are worth compiling for its frames: a
// transcript that cannot fit them even by its shortest reading still fails to
// align, as the whole one would, at a cost bounded by the frames rather than
// the transcript.
std::vector<std::vector<io::WordPronunciation>> graph_pronunciations(const AlignContext& context, std::size_t index,
                                                                     const kaldi::TransitionModel& transition_model);

// The training graph of utterance `index`: its `graph_pronunciations` compiled
// with the given models and options, without an optional silence after the
// words at the transcript positions `no_silence_after`.
kaldi::TrainingGraph compile_utterance_graph(const AlignContext& context, std::size_t index,
                                             const kaldi::TransitionModel& transition_model,
                                             const kaldi::ContextDependency& tree, const kaldi::GraphOptions& options,
                                             std::span<const std::uint32_t> no_silence_after = {});

// The graphs of `utterances` (in list order) and their pdf lists, compiled in
// parallel, each ticking `pass` once; Interrupted (interrupt.h) between
// utterances when an interrupt is requested. `no_silence_after`, when not
// empty, holds per utterance of the list the positions its graph gets no
// optional silence after.
GraphBatch build_graph_batch(const AlignContext& context, std::span<const std::size_t> utterances,
                             const kaldi::TransitionModel& transition_model, const kaldi::ContextDependency& tree,
                             const kaldi::GraphOptions& options, const PassGuard& pass,
                             std::span<const std::vector<std::uint32_t>> no_silence_after = {});

}  // namespace lumra::align
