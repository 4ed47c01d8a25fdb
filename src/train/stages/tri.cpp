/*
 * Runs the triphone stage. train_tri picks the stage's utterances and copies the section's
 * settings into a TreeStagePath and an IterConfig, then hands both to run_tree_stage.
 * run_tree_stage realigns with the previous model, builds the tree and its first model, and
 * converts the alignments to that tree. It then installs the new parts, compiles graphs and runs
 * the iteration loop. Interrupt checks come between the long steps, so a Ctrl-C stops the stage
 * before the next one begins.
 */
#include "train/stages/tri.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "train/pipeline/inputs.h"
#include "train/stages/mono.h"

namespace lumra::train {

StageResult run_tree_stage(TrainState& state, std::span<const std::size_t> subset, const TreeStagePath& path,
                           IterConfig& iter, AdaptationHook& hook) {
  const console::ProgressReporter& reporter = *state.reporter;
  base::check_interrupt();
  std::vector<align::AlignmentSlot> alignments = align_with_previous_model(state, subset, path.adapt_previous);

  base::check_interrupt();
  TreeStageParts parts = build_stage_tree(state, subset, alignments, path.source, path.tree);

  // Conversion counts here the alignments it could not map to the new tree, and the warning is
  // issued only after conversion has finished.
  std::size_t lost = 0;
  alignments = convert_stage_alignments(state, parts, std::move(alignments), lost);
  warn_lost_alignments(state, lost);

  // The parts are moved into the state, so `parts` must not be used after this line. The model's
  // transform is cleared only after this install, so the model is left alone until the new parts
  // are in.
  install_tree_parts(state, std::move(parts));
  if (path.drop_lda) {
    state.require_model().lda.reset();
    drop_speaker_transforms(state);
  }

  base::check_interrupt();
  align::GraphBatch graphs;
  {
    const console::PassGuard pass = reporter.begin_pass("graphs", subset.size(), 0);
    graphs = compile_graph_set(state, subset, pass);
  }

  // `iter` is taken by reference, so the caller's IterConfig keeps this utterance list after the
  // call.
  iter.utterances.assign(subset.begin(), subset.end());
  std::vector<align::AlignmentSlot> result =
      run_iterations(state, iter, hook, path.source, graphs, std::move(alignments));
  // The returned list is a copy of the subset, in the same order as the alignments the iterations
  // return.
  return StageResult{std::vector<std::size_t>(subset.begin(), subset.end()), std::move(result)};
}

StageResult train_tri(TrainState& state, const TriConfig& section) {
  const console::ProgressReporter& reporter = *state.reporter;
  const std::vector<std::size_t> subset = select_subset(state);
  // The section stores both counts as 64-bit values, and they are cast to size_t where the options
  // need them.
  const std::uint64_t n = section.num_iterations, leaves = section.num_leaves;
  reporter.start_stage("tri", fmt::format("{} utterances, {} iterations, {} leaves", subset.size(), n, leaves));

  TreeStagePath path;
  path.tree = TreeStageOptions{
      .num_leaves = static_cast<std::size_t>(leaves),
      .tree_thresh = section.tree_thresh,
      .cluster_threshold = section.cluster_threshold,
      .tree_var_floor = section.tree_var_floor,
      .target_gaussians = static_cast<std::size_t>(leaves),
      .quick = false,
  };
  path.source = delta_feature_source();
  path.drop_lda = true;

  IterConfig iter;
  apply_schedule(iter, tri_schedule(section));
  // This occupancy floor is fixed and does not come from the section.
  iter.min_gaussian_occupancy = 10.0;
  iter.power = section.power;
  iter.boost_silence = section.boost_silence;
  iter.stage = StageSpec::Kind::Tri;

  // The iterations run without speaker adaptation.
  NoAdaptation hook;
  StageResult result = run_tree_stage(state, subset, path, iter, hook);
  reporter.finish_stage("tri", "");
  return result;
}

}  // namespace lumra::train
