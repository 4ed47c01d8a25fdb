// GMM and transition statistics of aligned utterances, the input of a stage's
// maximum-likelihood update.
//
// `accumulate_batch` serves the statistics pass of the iteration loop and the
// monophone stage's first update: posteriors and sums come from the same
// features, and the frame-level work runs on the device (kaldi/device/accum.h).
// `accumulate_alignment_stats` serves the speaker-independent alignment model of
// speaker-adapted training: posteriors from one feature set, sums over another,
// on the CPU.
//
// Determinism: both give the same bits whatever the number of threads (the
// device accumulation adds utterances in order; the CPU pieces here are fixed
// by position and merged in position order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "align/levels.h"
#include "align/progress.h"
#include "base/matrix.h"
#include "kaldi/device/gpu.h"
#include "kaldi/feat/options.h"
#include "kaldi/gmm/accum.h"
#include "kaldi/gmm/am.h"
#include "kaldi/hmm/transition.h"
#include "train/pipeline/state.h"

namespace lumra::train {

using align::AlignmentSlot;
using console::PassGuard;

inline constexpr const char* kStatsLogTarget = "lumra_train::pipeline::stats";

// Utterances handed to the device per call of `accumulate_batch`.
inline constexpr std::size_t kStatsSubBatch = 256;

// Statistics of a batch: per pdf the occupancies and first and second order
// sums (all three flags), the total log-likelihood and frame count, and the
// transition counts indexed by transition id (index 0 unused; one slot per
// transition id + 1, at least one).
struct BatchStats {
  kaldi::AccumAmDiagGmm gmm;
  std::vector<double> transitions;

  // Zero statistics shaped for `am` and `transition_model`.
  static BatchStats zeros(const kaldi::AmDiagGmm& am, const kaldi::TransitionModel& transition_model);

  // this += other: fatal "AccumAmDiagGmm::add: pdf count mismatch" when the pdf
  // counts differ; transition counts are summed over the shorter list.
  void add(const BatchStats& other);

  // Total log-likelihood / total frames, 0 without frames.
  double loglike_per_frame() const;
};

// The statistics of a batch (`slots` and `features` in the same order; an
// absent slot contributes nothing). Frame t < min(rows, alignment length) of
// every present utterance counts its transition id and is added to the
// accumulator of its pdf. Present utterances go to the device in sub-batches of
// kStatsSubBatch, each logged as DEBUG "accumulate_batch" {us, utts} and ticked
// when done; absent ones are ticked at the end, so the pass advances by exactly
// slots.size(). A transition id outside the model is a fatal bounds error; more
// slots than feature matrices is fatal "one feature matrix per slot". The
// frames that `left_out[p]` marks (when given for slot p) count their
// transitions but add no GMM statistics.
BatchStats accumulate_batch(const kaldi::SharedGpuContext& device, const kaldi::AmDiagGmm& am,
                            const kaldi::TransitionModel& transition_model, std::span<const AlignmentSlot> slots,
                            std::span<const base::MatrixF> features, const PassGuard& pass,
                            std::span<const std::vector<bool>> left_out = {});

// The statistics of a chunk with the component posteriors computed on
// `posterior_features` and the sums taken over `stats_features` (same order
// as `slots`); frames t < min(rows of both, alignment length). On the CPU, in
// fixed pieces of positions merged in order. Every position ticks the pass once.
// Fatal: a transition id or pdf out of range (bounds error), "AccumAmDiagGmm::
// accumulate_from_posteriors: pdf out of range", the posterior error of a frame
// whose log-likelihood is not finite, and "one feature matrix per slot".
BatchStats accumulate_alignment_stats(std::span<const AlignmentSlot> slots, const kaldi::AmDiagGmm& am,
                                      const kaldi::TransitionModel& transition_model,
                                      std::span<const base::MatrixF> posterior_features,
                                      std::span<const base::MatrixF> stats_features, const PassGuard& pass);

// Silence learns silence. Frames that an alignment gives a silence phone but
// whose level lies within kSilenceSpeechLevelDb of the utterance's loud frames
// (its 90th percentile) are speech the alignment misplaced, not a pause: a
// silence model that learns them fits whatever the speech models fit poorly,
// and goes on to take whole vowels at full level from the voices a corpus has
// few of. The flat start is where this begins: it spreads an utterance's
// frames evenly over its path, so the silences at its edges take speech
// wherever the audio has little silence at its ends (audio cut tight, a
// synthesiser's raw output), and the monophones' realignments, scored with
// that silence, give it more. The monophone stage's statistics therefore
// leave such frames out of the silence's Gaussians (their transitions still
// count), so that silence is born from frames quieter than speech; the
// stage's realignments still give them to silence where the models say so
// (the passes with a finished model do not between words: align_two_pass).
using align::frame_levels;
using align::kSilenceSpeechLevelDb;
using align::level_at_tenths;
using align::level_units_per_db;

// Per frame of base features whether its level lies within
// kSilenceSpeechLevelDb of the utterance's 90th percentile. Empty for features
// without rows or columns.
std::vector<bool> speech_level_frames(const base::MatrixF& base_features, const kaldi::MfccOptions& mfcc);

using align::is_silence_transition;

// accumulate_batch of a chunk (`utterances` its corpus indices, in the order
// of `slots` and `features`) with the GMM statistics of the frames that the
// alignment gives a silence phone and speech_level_frames marks left out (a
// frame t counts while t < min(alignment length, rows)); the transition counts are those
// of every frame, so that the silence keeps its durations. The transitions are
// counted from `transition_slots` instead when it is not empty (one per slot).
BatchStats accumulate_quiet_silence(const TrainState& state, std::span<const std::size_t> utterances,
                                    std::span<const AlignmentSlot> slots, std::span<const base::MatrixF> features,
                                    const PassGuard& pass, std::span<const AlignmentSlot> transition_slots = {});

// A copy of a present slot (every field).
inline AlignmentSlot clone_alignment_slot(const kaldi::AlignResult& result) { return result; }

}  // namespace lumra::train
