// fMLLR statistics of a batch: for every speaker, the diagonal-GMM fMLLR
// statistics (beta, K, G) over the frames of the speaker's aligned utterances,
// each frame weighted by the posteriors of the Gaussians of its aligned pdf and
// by a silence weight. One call adds one batch into a per-speaker table that the
// caller owns; the caller estimates the transforms after its last batch.
//
// Every utterance's statistics are summed from zero on their own (in parallel,
// on the CPU or the GPU) and added to its speaker's statistics in batch order.
// A speaker's statistics are therefore the same bits at any thread count and
// however a pass cuts its utterances into batches, as long as the batches keep
// each speaker's utterances in one order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/matrix.h"
#include "kaldi/align/result.h"
#include "kaldi/device/gpu.h"
#include "kaldi/gmm/am.h"
#include "kaldi/hmm/transition.h"
#include "kaldi/transform/fmllr.h"

namespace lumra::kaldi {

// Log target of the statistics' events.
inline constexpr const char* kFmllrStatsLogTarget = "lumra_train::sat";

// Per-speaker statistics of a pass: one slot per speaker index of the corpus,
// empty until a batch has contributed to that speaker; `dim` is the dimension of
// new accumulators.
struct SpeakerFmllrStats {
  SpeakerFmllrStats(std::size_t speakers, std::size_t dim_) : slots(speakers), dim(dim_) {}

  std::vector<std::optional<FmllrAccs>> slots;
  std::size_t dim;
};

// What the statistics read of the run.
struct FmllrRun {
  // The speaker index of every corpus utterance.
  std::span<const std::size_t> speaker_of;
  // The run's silence phones.
  std::span<const std::uint32_t> silence_phones;
  // The run's GPU, if any.
  SharedGpuContext device;
};

// The aligned pdf and the weight of each frame of one utterance.
struct FrameWeights {
  std::vector<std::uint32_t> pdfs;
  std::vector<float> weights;
};

// The frames of one utterance in a batch: nothing without an alignment;
// otherwise, for the first min(alignment length, feature rows) frames, the pdf
// of the frame's transition id and its weight, `silence_weight` when that pdf is
// a silence pdf and 1 otherwise. A transition id outside the transition model is
// a fatal index error.
std::optional<FrameWeights> accumulate_fmllr_frame_weights(const std::optional<AlignResult>& alignment,
                                                           const base::MatrixF& features,
                                                           const TransitionModel& transitions,
                                                           const std::unordered_set<std::uint32_t>& silence_pdfs,
                                                           float silence_weight);

// A chunk size, in positions, for the statistics of one speaker's n positions
// summed in chunks (accumulate_fmllr_groups_on_cpu); the GPU takes the same
// chunks, so that both paths sum in the same order.
std::size_t fmllr_chunk_positions(std::size_t n);

// Utterances whose statistics of dimension `dim` accumulate_fmllr_stats holds
// at once (at least 1).
std::size_t fmllr_wave_utterances(std::size_t dim);

// A speaker and its batch positions, in batch order.
struct SpeakerGroup {
  std::size_t speaker = 0;
  std::vector<std::size_t> positions;
};

// The CPU statistics of each group, in group order: (speaker, statistics of
// dimension `dim`), each group's positions summed in chunks of
// fmllr_chunk_positions. Positions without frames are skipped, and so are frames of
// weight 0; frames beyond the shortest of the features, pdfs and weights are
// ignored. Fatal: "DiagGmm::component_posteriors: invalid answer (overflow or
// invalid variances/features?)", and the dimension errors of FmllrAccs.
std::vector<std::pair<std::size_t, FmllrAccs>> accumulate_fmllr_groups_on_cpu(
    std::span<const SpeakerGroup> groups, std::span<const std::optional<FrameWeights>> frames,
    std::span<const base::MatrixF> features, const AmDiagGmm& model, std::size_t dim);

// Adds the fMLLR statistics of one batch to `stats`. Batch position i is corpus
// utterance utterances[i] with alignments[i] (absent when it failed to align) and
// features[i]; the three lists have one entry per position. `transitions` and
// `model` are those of the model whose Gaussians give the posteriors. Each
// utterance's statistics are added to its speaker's slot in batch order; every
// speaker of the batch ends with a filled slot (zero statistics when none of its
// utterances is aligned). With a GPU the speakers run one after another on it,
// their utterances in waves of fmllr_wave_utterances, and DEBUG "fmllr
// accumulate" {accumulate_ms} is logged; a wave the GPU cannot take (a failed or
// lost device, statistics beyond its limits) is accumulated on the CPU after a
// WARN. A pdf id beyond the model is fatal on the GPU as it is on the CPU.
//
// `settled`, when set, is called on the calling thread with each speaker of the
// batch as soon as the call has added the last of that speaker's statistics
// (on the CPU between waves, so that work on the finished slot can overlap the
// waves that follow; with a GPU at the end), once per speaker, in ascending
// speaker order within a wave. The slot is not touched again by this call.
//
// Fatal errors: an utterance outside `run.speaker_of` or a speaker outside the
// slots (index errors); "fMLLR: adding stats of different dim" when a filled slot
// has another dimension; those of accumulate_fmllr_groups_on_cpu.
using SpeakerSettled = std::function<void(std::size_t speaker)>;
void accumulate_fmllr_stats(SpeakerFmllrStats& stats, const FmllrRun& run, const TransitionModel& transitions,
                            const AmDiagGmm& model, std::span<const std::size_t> utterances, float silence_weight,
                            std::span<const std::optional<AlignResult>> alignments,
                            std::span<const base::MatrixF> features, const SpeakerSettled& settled = {});

}  // namespace lumra::kaldi
