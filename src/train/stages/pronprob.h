// Pronunciation and silence probabilities ("pronprob", "pronprob_2", ...): the
// stage aligns its utterances with the current model and estimates, from the
// pronunciations the aligner chose and where it put silences, a probability per
// dictionary pronunciation of every word seen, per pronunciation the
// probability of silence after it and two correction factors for silence and
// non-silence before it, and four global silence values. Every later graph and
// the model bundle use them.
//
// Counts are smoothed with the constant 2 and every value is rounded to two
// decimals. Sums run over ordered maps, so the result does not depend on
// hashing or threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "io/corpus.h"
#include "io/intervals.h"
#include "model/model_file/pron_probs.h"
#include "train/pipeline/state.h"

namespace lumra::train {

// The estimate from the intervals of the first intervals.size() subset entries
// (absent: the utterance did not align). Silence segments are the runs of
// `silence_phone` intervals that start outside every word. Each utterance is
// the token sequence START, words and SIL segments in time order, END; every
// token that is not a silence counts whether a silence follows it (the first
// and last word included). With no aligned utterance the result is empty with
// silence values 0.5, 0.5, 1.0 and 1.0. Never fails.
model::PronProbs estimate_pron_probs(std::span<const io::Utterance> utterances, std::uint32_t silence_phone,
                                     std::span<const std::size_t> subset,
                                     std::span<const std::optional<io::UtteranceIntervals>> intervals);

// The stage: passes "graphs" and "align" over the running entry's subset
// (aligned with the speaker-independent alignment model when the model has
// one), then the estimate, stored in the state's pron_probs and graph options;
// the state's alignments become this pass's. Errors: kNoModelYet, the
// aligner's, Interrupted.
void train_pron_probs(TrainState& state, std::string_view key);

}  // namespace lumra::train
