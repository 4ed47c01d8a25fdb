// The full alignment pass: a set of utterances aligned with a trained model
// bundle into phone and word intervals.
//
// Feature extraction, per chunk the training graphs and the Viterbi alignment
// with the silence boost; for a speaker-adapted bundle (one with an
// `alignment_model`) a first pass with that speaker-independent model, fMLLR
// statistics under `am`, one transform per speaker and a second pass with `am`
// on adapted features; then the conversion to intervals and, on request,
// boundary refinement (refine.h). Every alignment request of the program is one
// call.
//
// Memory: graphs, pdf lists, stage features and score matrices exist for one
// chunk (at most `chunk_frames` frames, LUMRA_CHUNK_FRAMES overriding) at a time;
// only the base features, the alignment slots and the intervals are held for the
// whole set; refinement holds one utterance's streams per worker.
//
// Threads: runs on the calling thread and spreads each step over the worker
// pool; the bundle is only read, so several calls may share one. Results are
// the same bytes at any thread count.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "align/batch.h"
#include "align/features.h"
#include "align/pass.h"
#include "align/progress.h"
#include "align/refine.h"
#include "base/matrix.h"
#include "io/corpus.h"
#include "io/intervals.h"
#include "kaldi/align/options.h"
#include "kaldi/device/gpu.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/graph_options.h"
#include "kaldi/hmm/transition.h"
#include "kaldi/hmm/utils.h"
#include "model/model_file/bundle.h"

namespace lumra::align {

struct FullPassOptions {
  // Present: refine the boundaries to milliseconds.
  std::optional<RefineOptions> refine{};
  // Overrides of the graph options' silence values (see `pass_graph_options`).
  std::optional<float> silence_prob{};
  std::optional<float> initial_silence_prob{};
  std::optional<float> final_silence_correction{};
  std::optional<float> final_non_silence_correction{};
  // Factor on the silence pdfs' likelihoods; absent means 1.
  std::optional<float> boost_silence{};
  // How progress shows; unset: on standard error when it is a terminal, not
  // at all otherwise.
  std::optional<ProgressOptions> progress{};
};

// Wall time of each step of one call, for benchmarks.
struct FullPassTimings {
  using Duration = std::chrono::steady_clock::duration;
  Duration features{};      // base feature extraction
  Duration graphs{};        // graph compilation, both passes
  Duration stage_feats{};   // derived (and adapted) stage features, both passes
  Duration first_align{};   // the first (or only) alignment
  Duration fmllr_stats{};   // fMLLR statistics
  Duration fmllr{};         // fMLLR estimation
  Duration second_align{};  // the alignment on adapted features
  Duration intervals{};     // conversion to intervals
  Duration refine{};        // boundary refinement
  std::size_t failed = 0;   // utterances without output
};

// Aligns `corpus` with `bundle` and returns one optional record per utterance in
// corpus order, absent where the utterance did not align or its audio could not
// be read (at feature extraction or, with refinement, later). Times are frames
// with the frame shift as unit, or milliseconds with unit 0.001 after
// refinement.
//
// An utterance whose audio the source cannot give at feature extraction is
// skipped: warned as "skipping {audio path}: {error}", counted as failed, and
// listed in `unreadable` when given; the other utterances are aligned.
//
// The alignment is `align_two_pass` (pass.h) over the readable utterances with
// the bundle's models, its graph options as `pass_graph_options` gives them,
// the default chunk size and batch size, and `align_options` (default search
// options when absent).
//
// Progress: one stage "align" ("{n} utterances") with the steps "graphs" and
// "align" chunk by chunk, for a speaker-adapted bundle "graphs" and "align
// (fmllr)" again, then "refine"; shown as `options.progress` says.
// Failures are warned as "{failed} of {n} utterances failed to align" (final
// pass, plus the skipped utterances) and the stage closes with "{aligned}
// aligned, {failed} failed", the failed count including all audio failures.
// With a speaker-adapted bundle an utterance the adapted pass cannot align
// keeps the first pass's alignment and is no failure: one warning line names
// such utterances as aligned without a speaker transform (align_two_pass). An
// empty corpus returns at once with no progress output.
//
// Throws base::Error from feature extraction (a speaker left with no frames to
// normalise), from the fMLLR estimation and for a `boost_silence` that is not
// positive and finite (check_boost_silence, before any audio is read);
// base::Interrupted (base/interrupt.h) when an interrupt is requested, checked
// before every chunk of each alignment and before refinement.
std::vector<std::optional<io::UtteranceIntervals>> run_full_pass(
    const io::Corpus& corpus, const model::ModelBundle& bundle, const kaldi::SharedGpuContext& device,
    const std::optional<kaldi::AlignOptions>& align_options, const FullPassOptions& options, const AudioSource& audio,
    FullPassTimings* timings = nullptr, std::vector<UnreadableAudio>* unreadable = nullptr);

// The pass's graph options: the bundle's, with each of the four silence values
// taken from `options` when given, else from the bundle's pronunciation
// probabilities when it has them, else kept.
kaldi::GraphOptions pass_graph_options(const model::ModelBundle& bundle, const FullPassOptions& options);

}  // namespace lumra::align
