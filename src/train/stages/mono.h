// The monophone stage: the first model of a run, built from nothing.
//
// The stage makes the HMM topology of the silence and non-silence phones, one
// monophone pdf per (phone set, HMM state), the transition model and a
// single-Gaussian GMM per pdf from the global statistics of a few utterances;
// compiles a graph per utterance, aligns every utterance evenly over a path of
// its graph (flat start), re-estimates once and then runs the shared iteration
// loop with realignment and mixing up. It installs the model in the state,
// where every later stage finds it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/symbol_table.h"
#include "kaldi/hmm/topology.h"
#include "train/config/sections.h"
#include "train/pipeline/iterate.h"
#include "train/pipeline/state.h"

namespace lumra::train {

inline constexpr const char* kMonoLogTarget = "lumra_train::mono";

// The hook of stages without feature adaptation: never active.
class NoAdaptation final : public AdaptationHook {
 public:
  bool begin_iteration(TrainState&, std::uint64_t) override { return false; }
  void accumulate(TrainState&, std::uint64_t, std::span<const std::size_t>, std::span<const align::AlignmentSlot>,
                  std::span<const base::MatrixF>) override {}
  void end_iteration(TrainState&, std::uint64_t) override {}
};

// The feature source of the monophone and triphone stages: base features with
// their deltas.
FeatureSource delta_feature_source();

// The phone sets that share monophone pdfs: with position-dependent phones one
// set per base name (the symbol without a trailing "_B", "_E", "_I" or "_S"),
// sets ordered by base name byte-wise, phones ascending within; otherwise one
// set per phone in id order. Every id 1 .. size-1 of the phone table is
// considered ("<eps>", id 0, is not).
std::vector<std::vector<std::uint32_t>> mono_phone_sets(const base::SymbolTable& phones, bool position_dependent);

// The topology of a run: a silence entry for `silence_phones` with
// num_sil_states states, then a non-silence entry for every other phone of the
// table with num_nonsil_states states (an entry without phones is left out).
// Throws base::Error "silence topology needs >= 2 states" / "non-silence
// topology needs >= 1 emitting state" for counts the entries cannot take.
kaldi::Topology mono_topology(const base::SymbolTable& phones, std::span<const std::uint32_t> silence_phones,
                              std::uint64_t num_sil_states, std::uint64_t num_nonsil_states);

// Trains the monophone model of `state` on the running entry's subset and
// returns the subset with its final alignments. Errors: the messages above,
// "no features available to initialize the monophone model", "seed utterances
// contained no frames", "equal alignment failed for every utterance; check the
// lexicon and audio lengths", the loop's errors and Interrupted.
StageResult train_mono(TrainState& state, const MonoConfig& config);

}  // namespace lumra::train
