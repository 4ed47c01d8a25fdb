// Per-speaker fMLLR transforms estimated from a pass's statistics.
//
// Shared by the speaker-adaptive training stage and the full alignment pass:
// both gather `kaldi::SpeakerFmllrStats` batch by batch (kaldi/device/fmllr.h)
// and then estimate one affine transform [dim, dim + 1] per speaker here.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "align/progress.h"
#include "base/matrix.h"
#include "kaldi/device/fmllr.h"
#include "kaldi/transform/fmllr_options.h"

namespace lumra::align {

// Log target of the estimation's events (the same as the statistics').
inline constexpr const char* kSatLogTarget = "lumra_train::sat";

// One optional transform per statistics slot, in slot order, estimated on the
// worker pool:
// - a slot without statistics, or whose frame count (committed plus pending) is
//   below `options.min_count`, gives nothing (the speaker keeps what it has);
// - otherwise W = FmllrAccs::update(options), composed after the speaker's entry
//   of `current` when it has one (W applied to the already adapted features).
// `current` is indexed by speaker; shorter than the slots means "no transform".
// Opens the pass "fmllr" with 0 units (ticked once per speaker) on `progress`,
// logs DEBUG "fmllr solve" {solve_ms} and INFO "estimated fMLLR transforms"
// {speakers, adapted}. The statistics are only read.
//
// Throws base::Error (the first failing speaker's, lowest index): "diagonal
// fMLLR: non-positive scale" for degenerate statistics of a Diag update, with
// the context "estimating the fMLLR transform of speaker {index}".
//
// `ready`, when given, holds one entry per slot: a present entry is that
// speaker's result, already estimated by `estimate_speaker_fmllr` (e.g. while
// other speakers' statistics were gathered), and is taken as it is.
std::vector<std::optional<base::MatrixF>> estimate_fmllr_transforms(
    const kaldi::SpeakerFmllrStats& stats, std::span<const std::optional<base::MatrixF>> current,
    const kaldi::FmllrOptions& options, const ProgressReporter& progress,
    std::vector<std::optional<std::optional<base::MatrixF>>>* ready = nullptr);

// The transform of slot j alone, as `estimate_fmllr_transforms` makes it, with
// its errors; reads only that slot.
std::optional<base::MatrixF> estimate_speaker_fmllr(const kaldi::SpeakerFmllrStats& stats, std::size_t j,
                                                    std::span<const std::optional<base::MatrixF>> current,
                                                    const kaldi::FmllrOptions& options);

}  // namespace lumra::align
