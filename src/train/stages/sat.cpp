#include "train/stages/sat.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "align/chunk.h"
#include "align/sat_fmllr.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "kaldi/gmm/mle.h"
#include "kaldi/transform/linalg.h"
#include "train/pipeline/inputs.h"
#include "train/pipeline/stats.h"
#include "train/stages/tri.h"

namespace lumra::train {

using align::derive_stage_features;
using align::StageFeatures;

namespace {

std::size_t speakers_with_transform(const TrainState& state) {
  return static_cast<std::size_t>(std::count_if(state.features.fmllr.begin(), state.features.fmllr.end(),
                                                [](const auto& t) { return t.has_value(); }));
}

// The speaker-independent alignment model of a finished SAT stage: the GMMs
// re-estimated on unadapted features with the posteriors of the adapted ones.
void build_alignment_model(TrainState& state, const SatConfig& section, const StageResult& result,
                           std::uint64_t target_gaussians) {
  const console::ProgressReporter& reporter = *state.reporter;
  const std::size_t n = result.subset.size();
  if (speakers_with_transform(state) == 0) {
    // The plan holds the statistics pass for every SAT stage.
    reporter.state()->advance(n);
    return;
  }
  { const console::PassGuard shown = reporter.begin_pass("building speaker-independent alignment model", 0, 0); }

  const TrainedModel& model = state.require_model();
  const StageFeatures adapted = model.lda ? StageFeatures::spliced_adapted(model.lda->view()) : StageFeatures::deltas();
  const StageFeatures plain = model.lda ? StageFeatures::spliced(model.lda->view()) : StageFeatures::deltas();
  const auto chunks =
      align::plan_pass_chunks(state.features, result.subset, align::chunk_frames_from_env(state.config->chunk_frames));
  std::optional<BatchStats> total;
  {
    const console::PassGuard pass = reporter.begin_pass("two-feats stats", n, 0);
    for (const align::PassChunk& chunk : chunks) {
      base::check_interrupt();
      const auto a = derive_stage_features(state.features, chunk.utterances, adapted);
      const auto b = derive_stage_features(state.features, chunk.utterances, plain);
      std::vector<align::AlignmentSlot> slots;
      slots.reserve(chunk.positions.size());
      for (const std::size_t p : chunk.positions) slots.push_back(base::at(result.alignments, p));
      BatchStats stats = accumulate_alignment_stats(slots, model.am, model.transition_model, a, b, pass);
      if (total)
        total->add(stats);
      else
        total = std::move(stats);
    }
  }
  if (!total) return;

  kaldi::AmDiagGmm am = kaldi::AmDiagGmm::from_gmms(model.am.densities());
  kaldi::TransitionModel transitions = model.transition_model.clone();
  const kaldi::MleUpdateStats updated =
      kaldi::mle_update_model(total->gmm, total->transitions, transitions, am,
                              kaldi::MleUpdateOptions{
                                  .target_components = static_cast<std::size_t>(target_gaussians),
                                  .min_gaussian_occupancy = 10.0,
                                  .power = section.power,
                                  .perturb_factor = 0.01f,
                                  .min_count = 20.0f,
                                  .remove_low_count_gaussians = false,
                                  // The stage's own iterations report a target
                                  // these counts cannot reach, in one line.
                                  .report_shortfall = true,
                              },
                              state.rng);
  base::log::info(align::kSatLogTarget, "built speaker-independent alignment model",
                  {{"gaussians", updated.num_gauss},
                   {"target_gaussians", target_gaussians},
                   {"loglike_per_frame", total->loglike_per_frame()}});
  state.require_model().alignment_model = std::move(am);
}

// ln |det A| of the square part of an affine speaker transform [d, d + 1].
double transform_log_det(const base::MatrixF& t) {
  const std::size_t d = t.rows();
  base::MatrixD a(d, d);
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t c = 0; c < d; ++c) a(r, c) = t(r, c);
  return kaldi::log_det(a.view());
}

// The Jacobian term of the adapted features: the mean over the aligned frames
// of the subset of ln |det A| of their speaker's transform. The per-frame
// likelihood of adapted features plus this term is the likelihood of the
// unadapted features, comparable with that of a stage without adaptation and
// with that of another SAT round (whose transforms differ). Returned and
// logged with that sum (`loglike_per_frame`: the last iteration's).
double log_transform_log_det(const TrainState& state, const StageResult& result, double loglike_per_frame) {
  std::vector<std::optional<double>> log_det(state.features.fmllr.size());
  for (std::size_t s = 0; s < log_det.size(); ++s)
    if (state.features.fmllr[s]) log_det[s] = transform_log_det(*state.features.fmllr[s]);
  double sum = 0.0, frames = 0.0;
  for (std::size_t p = 0; p < result.subset.size(); ++p) {
    if (!result.alignments[p]) continue;
    const std::size_t u = result.subset[p];
    const auto t = static_cast<double>(
        std::min(result.alignments[p]->alignment.size(), base::at(state.features.features, u).rows()));
    const std::size_t speaker = base::at(state.features.speaker_of, u);
    if (speaker < log_det.size() && log_det[speaker]) sum += t * *log_det[speaker];
    frames += t;
  }
  const double log_det_per_frame = frames > 0 ? sum / frames : 0.0;
  base::log::info(align::kSatLogTarget, "speaker transforms",
                  {{"adapted", speakers_with_transform(state)},
                   {"log_det_per_frame", log_det_per_frame},
                   {"unadapted_loglike_per_frame", loglike_per_frame + log_det_per_frame}});
  return log_det_per_frame;
}

}  // namespace

FeatureSource sat_feature_source() {
  return [](const TrainState& state, std::span<const std::size_t> utterances) {
    const TrainedModel& model = state.require_model();
    const StageFeatures stage = model.lda ? StageFeatures::spliced_adapted(model.lda->view()) : StageFeatures::deltas();
    return derive_stage_features(state.features, utterances, stage);
  };
}

bool FmllrHook::begin_iteration(TrainState& state, std::uint64_t iteration) {
  const auto& list = iterations_;
  if (std::find(list.begin(), list.end(), iteration) == list.end()) {
    stats_.reset();
    return false;
  }
  const TrainedModel& model = state.require_model();
  stats_.emplace(state.features.num_speakers, model.am.num_pdfs() > 0 ? model.am.dim() : 0);
  return true;
}

void FmllrHook::accumulate(TrainState& state, std::uint64_t, std::span<const std::size_t> utterances,
                           std::span<const align::AlignmentSlot> slots, std::span<const base::MatrixF> features) {
  if (!stats_) return;
  const TrainedModel& model = state.require_model();
  const kaldi::FmllrRun run{state.features.speaker_of, state.silence_phones, state.device};
  kaldi::accumulate_fmllr_stats(*stats_, run, model.transition_model, model.am, utterances, section_.silence_weight,
                                slots, features);
}

void FmllrHook::end_iteration(TrainState& state, std::uint64_t) {
  if (!stats_) return;
  const kaldi::SpeakerFmllrStats stats = std::move(*stats_);
  stats_.reset();
  auto transforms = estimate_state_fmllr_transforms(stats, state, section_);
  for (std::size_t j = 0; j < transforms.size() && j < state.features.fmllr.size(); ++j)
    if (transforms[j]) state.features.fmllr[j] = std::move(transforms[j]);
}

std::vector<std::optional<base::MatrixF>> estimate_state_fmllr_transforms(const kaldi::SpeakerFmllrStats& stats,
                                                                          TrainState& state, const SatConfig& section) {
  return align::estimate_fmllr_transforms(stats, state.features.fmllr, section.fmllr, *state.reporter);
}

StageResult train_sat(TrainState& state, const SatConfig& entry_section, std::string_view key) {
  const console::ProgressReporter& reporter = *state.reporter;
  const std::vector<std::size_t> subset = select_subset(state);
  // A round on no more utterances than the SAT round before it grows no larger
  // tree than that round's. Its tree statistics come from adapted features and
  // pass the split threshold more often, but the data is the same: on the same
  // Gaussian budget the extra leaves stop at the minimum count, their shares
  // of the budget stay unused, and the model ended with fewer Gaussians and a
  // lower likelihood than the round before (-30.62 against -30.55 per frame
  // with the transforms' Jacobian, 45 minutes of speech; -30.25 with the
  // tree held).
  SatConfig section = entry_section;
  if (state.sat_leaves > 0 && subset.size() <= state.sat_utterances)
    section.num_leaves = std::min(section.num_leaves, state.sat_leaves);
  const std::uint64_t n = section.num_iterations, leaves = section.num_leaves;
  reporter.start_stage(key, fmt::format("{} utterances, {} iterations, {} leaves", subset.size(), n, leaves));
  // Every SAT stage estimates its transforms afresh: after an earlier SAT
  // stage, first from that stage's model, whose adapted alignment then builds
  // the tree. From the unadapted alignment model and unadapted features, each
  // later round would only rebuild the model of the first one: on a corpus
  // that gives every round the same utterances and budgets, the third round
  // came out no better than the second.
  for (auto& transform : state.features.fmllr) transform.reset();

  const IterationSchedule schedule = sat_schedule(section);
  TreeStagePath path;
  path.tree = TreeStageOptions{
      .num_leaves = static_cast<std::size_t>(leaves),
      .tree_thresh = section.tree_thresh,
      .cluster_threshold = section.cluster_threshold,
      .tree_var_floor = section.tree_var_floor,
      .target_gaussians = section.quick ? static_cast<std::size_t>(schedule.mixup.start) : 0,
      .quick = section.quick,
  };
  path.source = sat_feature_source();
  path.drop_lda = false;
  path.adapt_previous = state.sat_stages_done > 0;

  IterConfig iter;
  apply_schedule(iter, schedule);
  iter.min_gaussian_occupancy = 10.0;
  iter.power = section.power;
  iter.boost_silence = section.boost_silence;
  iter.stage = StageSpec::Kind::Sat;
  iter.name = std::string(key);

  FmllrHook hook(section, schedule.hook_iterations);
  StageResult result = run_tree_stage(state, subset, path, iter, hook);
  const double log_det = log_transform_log_det(state, result, iter.last_loglike_per_frame);
  build_alignment_model(state, section, result, iter.target_gaussians);
  ++state.sat_stages_done;
  state.sat_utterances = subset.size();
  state.sat_leaves = state.require_model().am.num_pdfs();
  // The loglike of the iteration status is that of the adapted features; with
  // the transforms' Jacobian it compares with the other rounds' and stages'.
  reporter.finish_stage(key, fmt::format("{} leaves, {} gaussians, {} speakers adapted, unadapted loglike {:.2f}",
                                         state.sat_leaves, state.require_model().am.num_gauss(),
                                         speakers_with_transform(state), iter.last_loglike_per_frame + log_det));
  return result;
}

}  // namespace lumra::train
