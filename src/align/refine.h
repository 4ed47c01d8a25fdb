// Boundary refinement: phone boundaries moved from the 10 ms frame grid to a
// 1 ms grid.
//
// For each boundary between two phones the features are recomputed at every
// millisecond of a small window around it (ten feature streams of the audio
// shifted by 0 .. 9 ms), the two neighbouring phones are compared there (each
// by the better of its middle state's model and the model of the state the
// alignment used next to the boundary), and the boundary goes to the most
// likely split between them, at most half a frame shift from the frame
// grid's boundary. After a silence the signal energy is watched for
// a sharp onset instead, before a silence for a sharp offset, into a stop's or
// affricate's closure after a vowel, a nasal, an approximant or a weak
// fricative for a sharp fall of the energy above 1.5 kHz, where the formants
// or the weak noise end (a voice bar may go on below), into a
// vowel after a weak fricative for a sharp rise (above 1.5 kHz where the
// whole band shows none), into a vowel or a closure
// after a sibilant, a stop or an affricate for a sharp fall of the energy
// above 5 kHz, where the noise or the release ends (where a sibilant's noise
// shows none, its closure starts at a fall to the room's level), and into a
// nasal after a vowel for a sharp fall of the energy above 1.5 kHz, where the
// mouth closes (phone kinds from the phones' names, closures.h); after a
// silence without an onset the split uses a mid-range threshold weighted by
// the energy on either side. Word boundaries follow their phone boundaries.
//
// Guarantees (10 ms frame shift, 16 kHz): a boundary moves at most `max_shift_ms`
// (plus the fixed 5 ms centring offset; at most 5 ms where the models place
// it) and never past the middle of either
// neighbouring phone, except that the end of a vowel, a nasal or an
// approximant before a pause may move through the pause, up to 10 ms past its
// frame-grid end and 10 ms beyond `max_shift_ms`, as long as the pause keeps at
// least 1 ms (outside training's landmarks-only mode). Boundaries keep their
// order, intervals never overlap, every interval keeps at least 1 ms, and the
// first start and the last end never move. A boundary stays at its frame-grid
// time when its frame is 0 or beyond the alignment, when its window is under
// 2 ms, when the models' log-likelihood ratio is not finite somewhere in the
// window (e.g. past the last feature row), or when that ratio is constant over
// the window. Times are unsigned whole milliseconds;
// log-likelihoods, energies and the threshold are single precision. Results do
// not depend on the thread count.
//
// A model with another frame shift or sample rate cannot be refined this way:
// its records come back unchanged, in frames, with one WARN.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "align/closures.h"
#include "align/context.h"
#include "align/features.h"
#include "align/progress.h"
#include "align/refine_streams.h"
#include "base/matrix.h"
#include "io/corpus.h"
#include "io/intervals.h"
#include "kaldi/align/result.h"
#include "kaldi/feat/options.h"
#include "kaldi/gmm/am.h"
#include "kaldi/hmm/transition.h"
#include "kaldi/hmm/utils.h"

namespace lumra::align {

inline constexpr const char* kRefineLogTarget = "lumra_train::pipeline::refine";

// Number of millisecond streams (one per millisecond of a 10 ms frame shift).
inline constexpr std::size_t kRefineStreams = 10;

struct RefineOptions {
  std::size_t max_shift_ms = 30;  // the largest move of a boundary; every caller uses 30
};

// How the streams' features are made: the pass's own pipeline.
struct RefinePipeline {
  kaldi::MfccOptions mfcc;
  kaldi::DeltaOptions deltas;  // used without an LDA matrix
  std::size_t splice_left = 3;
  std::size_t splice_right = 3;
  const base::MatrixF* lda = nullptr;  // borrowed; null: deltas
};

// What refinement reads, all borrowed for the call.
struct RefineContext {
  std::span<const AlignmentSlot> slots;  // one per corpus utterance
  const AudioSource* audio = nullptr;
  const io::Corpus* corpus = nullptr;
  const CorpusFeatures* features = nullptr;  // speaker of each utterance, per-speaker mean statistics
  const kaldi::TransitionModel* transition_model = nullptr;
  const kaldi::AmDiagGmm* am = nullptr;
  std::span<const std::uint32_t> silence_phones;
  // Per phone id: what its name says of its sound (closures.h); empty for
  // nothing.
  std::span<const PhoneKind> phone_kinds;
  RefinePipeline pipeline;
  // Per speaker; an absent or missing entry means no transform.
  std::span<const std::optional<base::MatrixF>> transforms;
  std::size_t max_shift_ms = 30;
  // Move only the boundaries an energy landmark places; the others stay on
  // the grid, and neither the streams nor the models' ratio are computed (so
  // a window is not skipped for want of feature rows): `features`,
  // `transforms` and the pipeline beyond its MFCC options are not read. The
  // end of speech before a pause is sought in the usual window only.
  bool landmarks_only = false;
};

struct RefineOutcome {
  // Same length and order as the input; times in milliseconds, unit 0.001.
  std::vector<std::optional<io::UtteranceIntervals>> intervals;
  // Utterances whose audio could not be read again: (corpus index, error text),
  // ascending. Their output is absent.
  std::vector<std::pair<std::size_t, std::string>> audio_failures;
};

// Whether features of this pipeline can be refined: a 10 ms frame shift at
// 16 kHz.
bool refinable(const kaldi::MfccOptions& mfcc);

// Refines every present record, in parallel. `pass` is ticked once per entry,
// present or not. An absent record or alignment slot gives an absent output; so
// does an audio error, which is also listed in `audio_failures` and reported as a
// warning naming the utterance and the error ("boundary refinement could not
// read the audio of utterance {id}: {error}") through `warnings` (or as a WARN
// event when it is null), in corpus order. Fatal errors of the models pass
// through.
RefineOutcome refine_boundaries(std::span<const std::optional<io::UtteranceIntervals>> intervals,
                                const RefineContext& context, const PassGuard& pass, const ProgressReporter* warnings);

// The ten streams of one utterance: stream k from the samples starting at
// sample 16 k (k ms later), through MFCC, the speaker's mean normalisation,
// splicing and the LDA matrix (or deltas), then the speaker's fMLLR transform
// when given. An empty stream has 0 rows.
std::array<base::MatrixF, kRefineStreams> millisecond_streams(std::span<const float> samples,
                                                              const kaldi::CmvnStats& cmvn,
                                                              const RefinePipeline& pipeline,
                                                              const base::MatrixF* transform);

// One utterance's refinement from its frame-grid record, its alignment, its 16 kHz
// samples and its ten streams (see above). The record's unit must be a 10 ms
// frame shift (the caller checks); the result has unit 0.001.
io::UtteranceIntervals refine_utterance(const io::UtteranceIntervals& record, const kaldi::AlignResult& alignment,
                                        std::span<const float> samples, std::span<const base::MatrixF> streams,
                                        const kaldi::TransitionModel& transition_model, const kaldi::AmDiagGmm& am,
                                        std::span<const std::uint32_t> silence_phones, std::size_t max_shift_ms,
                                        std::span<const PhoneKind> kinds = {});

// The same with streams computed only where the windows read them
// (refine_streams.h): the same result as with the whole streams.
io::UtteranceIntervals refine_utterance(const io::UtteranceIntervals& record, const kaldi::AlignResult& alignment,
                                        std::span<const float> samples, MillisecondStreams& streams,
                                        const kaldi::TransitionModel& transition_model, const kaldi::AmDiagGmm& am,
                                        std::span<const std::uint32_t> silence_phones, std::size_t max_shift_ms,
                                        std::span<const PhoneKind> kinds = {});

// The frame shift of a record in whole milliseconds: unit * 1000 rounded half
// away from zero, 0 for a negative or NaN unit.
std::uint32_t record_shift_ms(const io::UtteranceIntervals& record);

}  // namespace lumra::align
