// The expectation-maximisation loop every GMM stage drives once it has built its
// model, its graph set and a first alignment: per iteration an optional
// realignment, an optional adaptation hook (MLLT, fMLLR), statistics over all
// of the stage's utterances, the maximum-likelihood update with mixing up
// towards a growing Gaussian target, and an iteration report.
//
// Utterances are processed in chunks (chunk.h). Chunks follow speaker order,
// not the order of the stage's utterance list, so the loop lays the graph set
// and the alignment slots out in chunk order for the duration of the call
// (every chunk is then one range of both) and restores the caller's order
// before it returns, also after an error. Each chunk's features come from the
// stage's feature source and are kept in a cache of at most 2^31 bytes across
// passes and iterations; an active hook may change the features, so the cache
// is emptied after the hook's end of iteration.
//
// Runs on the caller's thread; alignment, graph refresh and accumulation spread
// over the worker pool inside the services called. Stops with Interrupted
// (interrupt.h) before an iteration and between chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "align/batch.h"
#include "base/matrix.h"
#include "train/config/stage_spec.h"
#include "train/pipeline/iteration_schedule.h"
#include "train/pipeline/state.h"

namespace lumra::train {

using align::AlignmentSlot;

inline constexpr const char* kPipelineLogTarget = "lumra_train::pipeline";

// Bytes of chunk features the loop keeps across passes.
inline constexpr std::uint64_t kFeatureCacheBytes = std::uint64_t{1} << 31;

struct IterConfig {
  // Iterations (from 1) that realign before accumulating; 0 and numbers above
  // num_iterations never match.
  std::vector<std::uint64_t> realign;
  // The beam of iteration 1's realignment; absent: the configured beam.
  std::optional<float> initial_beam;
  // The stage's utterances (corpus indices). Positions in this list index the
  // graph set and the alignment slots.
  std::vector<std::size_t> utterances;
  std::uint64_t num_iterations = 0;
  // Total Gaussians of the next update; grows by gaussian_increment after each
  // of the first max_iter_inc iterations (the only field the loop changes).
  std::uint64_t target_gaussians = 0;
  std::uint64_t gaussian_increment = 0;
  std::uint64_t max_iter_inc = 0;
  double min_gaussian_occupancy = 10.0;
  float power = 0.25f;
  float boost_silence = 1.0f;  // silence boost of the realignments
  StageSpec::Kind stage = StageSpec::Kind::Mono;
  // The stage's name in its one-line reports of failed alignments and of
  // mixing up short of its target ("sat_2"); empty: the kind's label.
  std::string name;
  // Set by the loop: the log-likelihood per frame of the last iteration.
  double last_loglike_per_frame = 0.0;
};

// Fills the schedule's fields of `config`: num_iterations, realign and the
// mix-up (target_gaussians at its start).
void apply_schedule(IterConfig& config, const IterationSchedule& schedule);

// "mono", "tri", "lda", "sat": the stage's name in iteration reports ("pronprob"
// for completeness).
std::string_view stage_kind_label(StageSpec::Kind kind);

// A stage's per-iteration feature adaptation. Within an iteration the loop calls
// begin_iteration; when that returns true (the hook is active), accumulate once
// per chunk after the chunk's realignment, then end_iteration before the
// statistics pass. Errors are thrown and end the loop.
class AdaptationHook {
 public:
  virtual ~AdaptationHook() = default;
  virtual bool begin_iteration(TrainState& state, std::uint64_t iteration) = 0;
  // The chunk's utterances, their alignment slots and features, position by
  // position.
  virtual void accumulate(TrainState& state, std::uint64_t iteration, std::span<const std::size_t> utterances,
                          std::span<const AlignmentSlot> slots, std::span<const base::MatrixF> features) = 0;
  // May change the model or the feature transforms.
  virtual void end_iteration(TrainState& state, std::uint64_t iteration) = 0;
};

// A chunk's features: one matrix per listed utterance, in order.
using FeatureSource =
    std::function<std::vector<base::MatrixF>(const TrainState& state, std::span<const std::size_t> utterances)>;

// Runs config.num_iterations iterations and returns the final alignment slots
// (one per position of config.utterances). `graphs` has one graph per position;
// its weights are refreshed at every realignment. Errors: the hook's, the
// aligner's, base::Error kNoModelYet without a model, Interrupted; fatal
// "one graph per utterance" / "one alignment slot per utterance" when the
// lists do not match config.utterances.
std::vector<AlignmentSlot> run_iterations(TrainState& state, IterConfig& config, AdaptationHook& hook,
                                          const FeatureSource& source, align::GraphBatch& graphs,
                                          std::vector<AlignmentSlot> slots);

}  // namespace lumra::train
