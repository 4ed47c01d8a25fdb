// The chunked alignment pass every road uses, and the two-pass alignment of a
// model (speaker-independent first, then, for a speaker-adapted model, fMLLR
// statistics, one transform per speaker and a second pass on adapted
// features) shared by the final pass of training and the align road.
//
// A pass walks the chunks of its utterance list (chunk.h) in order; per chunk
// it takes the chunk's graphs and features from the caller's sources, opens a
// progress step, aligns the batch (batch.h) and stores every result at its
// position, so only one chunk's derived data exists at a time.
//
// Runs on the calling thread; the batch work spreads over the worker pool.
// Results are the same bytes at any thread count and any chunk size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "align/batch.h"
#include "align/chunk.h"
#include "align/context.h"
#include "base/matrix.h"
#include "kaldi/device/fmllr.h"
#include "kaldi/gmm/am.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/transition.h"
#include "kaldi/transform/fmllr_options.h"

namespace lumra::align {

// An utterance (corpus index) that failed to align, and why.
struct PassFailure {
  std::size_t utterance = 0;
  std::string reason;
};

// Where a chunk's graphs and features come from. `graphs` returns a view of the
// chunk's graphs in chunk order, built into `scratch` when they are made for
// the chunk alone; `features` likewise returns one matrix per chunk utterance.
struct ChunkSources {
  std::function<GraphBatchView(std::size_t c, const PassChunk& chunk, GraphBatch& scratch)> graphs;
  std::function<const std::vector<base::MatrixF>&(std::size_t c, const PassChunk& chunk,
                                                  std::vector<base::MatrixF>& scratch)>
      features;
};

// Called after a chunk is aligned with its results (in chunk order, before
// they are stored) and features.
using ChunkAligned = std::function<void(std::size_t c, const PassChunk& chunk, std::span<const AlignmentSlot> results,
                                        std::span<const base::MatrixF> features)>;

inline constexpr const char* kFullPassLogTarget = "lumra_train::pipeline::full_pass";

// DEBUG "phase done" {phase, cpu_ms}: the process's CPU time so far, for a
// timeline of where the workers sit idle (the log's own timestamps give the
// wall time). Costs nothing when debug events are filtered out.
void log_phase(std::string_view phase);

// Adds the wall time from construction to destruction to `*slot`; a null
// slot times nothing.
class StepTimer {
 public:
  explicit StepTimer(std::chrono::steady_clock::duration* slot)
      : slot_(slot), start_(std::chrono::steady_clock::now()) {}
  ~StepTimer() {
    if (slot_) *slot_ += std::chrono::steady_clock::now() - start_;
  }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  std::chrono::steady_clock::duration* slot_;
  std::chrono::steady_clock::time_point start_;
};

// Wall time of the steps of a pass, summed over chunks.
struct PassTimes {
  using Duration = std::chrono::steady_clock::duration;
  Duration graphs{};
  Duration features{};
  Duration align{};
};

// One pass over `chunks`: per chunk, in order, an interrupt check
// (Interrupted), its graphs and features from `sources`, the step `step` opened
// with `units` units and the utterances of earlier chunks as done, the batch
// aligned with `aligner`, `aligned` called, and every result stored in
// `slots` at its position (a failed utterance's slot becomes absent). Each
// failure is appended to `failures` in chunk order. Errors of the sources, the
// aligner and `aligned` end the pass.
void align_chunks(const AlignContext& context, std::span<const PassChunk> chunks, const Aligner& aligner,
                  std::string_view step, std::uint64_t units, const ChunkSources& sources,
                  std::vector<AlignmentSlot>& slots, std::vector<PassFailure>& failures,
                  const ChunkAligned& aligned = {}, PassTimes* times = nullptr);

// The models of a two-pass alignment, borrowed.
struct AlignModels {
  const kaldi::TransitionModel& transition_model;
  const kaldi::ContextDependency& tree;
  const kaldi::AmDiagGmm& am;
  // The speaker-independent model of a speaker-adapted model: the first pass
  // aligns with it, fMLLR statistics are gathered under `am`, and the second
  // pass aligns adapted features with `am`. Null: one pass with `am`.
  const kaldi::AmDiagGmm* alignment_model = nullptr;
  // The LDA+MLLT transform of spliced features; null: deltas.
  const base::MatrixF* lda = nullptr;
};

using SpeakerTransforms = std::vector<std::optional<base::MatrixF>>;

struct TwoPassOptions {
  // Factor on the silence pdfs' likelihoods in both passes.
  float boost_silence = 1.0f;
  // fMLLR estimation and the weight of silence frames in its statistics.
  kaldi::FmllrOptions fmllr{};
  float fmllr_silence_weight = 0.0f;
  // Replaces the estimation of the transforms (estimate_fmllr_transforms with
  // no current transforms and `fmllr`).
  std::function<SpeakerTransforms(const kaldi::SpeakerFmllrStats&)> estimate{};
  // Progress step names of the two passes.
  std::string_view first_step = "align";
  std::string_view second_step = "align (fmllr)";
  // True: every graph is compiled once, up front, in one "graphs" step, and
  // kept for the second pass. False: each chunk's graphs are compiled just
  // before it is aligned (a "graphs" step per pass) and released after it;
  // when the pass is a single chunk, its graphs are kept for the second pass
  // instead (whose "graphs" step then completes at once).
  bool graphs_once = false;
  // True: an utterance the last pass gave a silence at the level of speech
  // between two words (words_before_loud_silences, levels.h) is aligned again
  // without an optional silence there, with the last pass's model and
  // features, up to kLoudSilenceRounds times (a silence refused in one place
  // may move to the next gap); one that then fails, or whose words then take
  // a pause the silence had (speech_over_pauses, levels.h), keeps what it had.
  bool realign_loud_silences = true;
};

inline constexpr std::size_t kLoudSilenceRounds = 3;

struct TwoPassTimes {
  using Duration = std::chrono::steady_clock::duration;
  Duration graphs{};        // graph compilation, both passes
  Duration stage_feats{};   // derived (and adapted) features, both passes
  Duration first_align{};   // the first (or only) alignment
  Duration fmllr_stats{};   // fMLLR statistics
  Duration fmllr{};         // fMLLR estimation
  Duration second_align{};  // the alignment on adapted features
};

struct TwoPassResult {
  // One per position of the utterance list: the last pass's results.
  std::vector<AlignmentSlot> slots;
  // The last pass's failures, in chunk order: an utterance the adapted pass
  // failed is one only when the first pass failed it too.
  std::vector<PassFailure> failures;
  // The utterances the adapted pass failed (with its reasons, in chunk order)
  // that keep the first pass's alignment in `slots`: aligned without a
  // speaker transform.
  std::vector<PassFailure> unadapted;
  // Per speaker, the transforms of the second pass (empty without one).
  SpeakerTransforms transforms;
};

// Aligns `utterances` (corpus indices) of the context with `models`, chunk by
// chunk with the context's chunk size (LUMRA_CHUNK_FRAMES overriding), graph
// options, search options and batch size. With a speaker-adapted model, an
// utterance the adapted pass cannot align (the aligner's retry beam included)
// keeps the first pass's alignment when there is one, listed in `unadapted`
// and named in one warning line through the context's reporter ("utterance
// {id} aligned without a speaker transform: ..." or "{n} utterances aligned
// without a speaker transform: ..."). Errors: the aligner's (among them
// "boost_silence must be positive and finite"), the fMLLR estimation's,
// Interrupted between chunks.
TwoPassResult align_two_pass(const AlignContext& context, std::span<const std::size_t> utterances,
                             const AlignModels& models, const TwoPassOptions& options, TwoPassTimes* times = nullptr);

}  // namespace lumra::align
