// The LDA+MLLT stage ("lda"): a new triphone model on spliced base features
// projected by a linear discriminant analysis transform, which the MLLT hook
// refines at the listed iterations.
//
// The stage realigns its utterances with the previous model, gathers per-pdf
// class statistics of spliced frames (silence and OOV pdfs left out), estimates
// the projection, builds a tree and model on the projected features, converts
// the alignments, installs the transform with the new parts and runs the loop
// with the MlltHook. The new tree drops the previous alignment model and every
// speaker transform: both belonged to the tree and feature space replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kaldi/transform/lda.h"
#include "kaldi/transform/mllt.h"
#include "train/config/sections.h"
#include "train/pipeline/iterate.h"
#include "train/pipeline/state.h"

namespace lumra::train {

inline constexpr const char* kLdaLogTarget = "lumra_train::lda";

// LDA statistics of `subset` (spliced base features, one class per pdf of
// `transitions`; frames of `silence_pdfs` and beyond the shorter of alignment
// and features left out), in fixed pieces merged in order; ticks `pass` once
// per position.
kaldi::LdaAccs accumulate_lda_stats(const TrainState& state, std::span<const std::size_t> subset,
                                    std::span<const align::AlignmentSlot> alignments,
                                    const kaldi::TransitionModel& transitions,
                                    std::span<const std::uint32_t> silence_pdfs, const console::PassGuard& pass);

// The hook of the LDA+MLLT stage. At every MLLT iteration of the schedule it
// gathers MLLT statistics over the stage's utterances (posteriors pruned at
// random with per-utterance generators that depend only on the seed, the
// iteration and the utterance's ordinal), estimates a square transform M,
// rotates the model's means by M and replaces the model's transform T by M·T.
//
// Its progress pass "iter {}/{} · mllt" follows the plan's order: in an
// iteration that also realigns, it is opened with the last chunk (when the
// loop's "align" pass is complete), the earlier chunks counted at once.
class MlltHook final : public AdaptationHook {
 public:
  // `units`: the stage's utterances; `schedule`: the stage's iteration
  // schedule (its realignments and MLLT iterations).
  MlltHook(const LdaConfig& section, std::uint64_t units, const IterationSchedule& schedule);

  bool begin_iteration(TrainState& state, std::uint64_t iteration) override;
  void accumulate(TrainState& state, std::uint64_t iteration, std::span<const std::size_t> utterances,
                  std::span<const align::AlignmentSlot> slots, std::span<const base::MatrixF> features) override;
  void end_iteration(TrainState& state, std::uint64_t iteration) override;

 private:
  void open_pass(const TrainState& state, std::uint64_t iteration);

  LdaConfig section_;
  std::uint64_t units_;
  std::vector<std::uint64_t> realign_;
  std::vector<std::uint64_t> iterations_;
  std::optional<kaldi::MlltAccs> stats_;
  std::unique_ptr<console::PassGuard> pass_;
  bool realigning_ = false;
  std::uint64_t done_ = 0;
};

// The LDA+MLLT stage with the `lda` section whose num_leaves and max_gaussians
// are the entry's. Errors: those of the shared steps, "LDA target dim {} >= num
// classes {}" (`lda_dimension` not below the previous model's pdf count) and
// the other estimate failures, "LDA estimation returned {} rows, expected {}".
StageResult train_lda(TrainState& state, const LdaConfig& section);

}  // namespace lumra::train
