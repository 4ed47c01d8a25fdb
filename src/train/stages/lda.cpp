/*
 * Trains the LDA+MLLT stage. It aligns the stage's utterances with the previous model, gathers
 * per-pdf statistics of spliced frames with silence pdfs left out, and estimates a projection. A
 * tree and model are then built on the projected features, the alignments are converted to that
 * tree, and the transform is installed. The iteration loop runs with an MlltHook, which the loop
 * drives through begin_iteration, then accumulate once per chunk, then end_iteration. In listed
 * iterations the hook collects MLLT statistics and ends by rotating the model's means and
 * composing its square transform into the model's LDA transform.
 */
#include "train/stages/lda.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "kaldi/feat/transform.h"
#include "kaldi/gmm/diag.h"
#include "train/pipeline/inputs.h"
#include "train/stages/pieces.h"
#include "train/stages/tree.h"
#include "train/stages/tri.h"

namespace lumra::train {

using align::AlignmentSlot;
using console::PassGuard;

namespace {

// Shared message for base::fatal when a model of this stage has no transform.
constexpr const char* kNoTransform = "lda stage always has a transform";

// Built once per call so the per-frame silence test is a hash lookup; duplicate pdfs collapse.
std::unordered_set<std::uint32_t> pdf_set(std::span<const std::uint32_t> pdfs) {
  return std::unordered_set<std::uint32_t>(pdfs.begin(), pdfs.end());
}

// The iteration features: spliced base features through the model's current
// transform.
FeatureSource lda_feature_source() {
  // The model's transform is read at each call, so once an MLLT iteration composes a new
  // transform, later passes see the composed one.
  return [](const TrainState& state, std::span<const std::size_t> utterances) {
    const TrainedModel& model = state.require_model();
    if (!model.lda) base::fatal(kNoTransform);
    return align::derive_stage_features(state.features, utterances, align::StageFeatures::spliced(model.lda->view()));
  };
}

// The generator of the utterance at ordinal `k` of iteration i's MLLT pass.
base::Xoshiro256pp utterance_rng(std::uint64_t iteration, std::uint64_t seed, std::uint64_t k) {
  // The generator depends only on iteration, seed and ordinal, never on how utterances fall into
  // pieces or threads. Iteration sits above bit 32 of the seed.
  return base::Xoshiro256pp::from_seed((iteration << 32) ^ seed ^ (k * 0x9e3779b97f4a7c15ULL));
}

}  // namespace

kaldi::LdaAccs accumulate_lda_stats(const TrainState& state, std::span<const std::size_t> subset,
                                    std::span<const AlignmentSlot> alignments,
                                    const kaldi::TransitionModel& transitions,
                                    std::span<const std::uint32_t> silence_pdfs, const PassGuard& pass) {
  const align::CorpusFeatures& features = state.features;
  // The width comes from the first utterance, or 0 when there are none. For example, 13 columns
  // with a splice of 3 and 3 give 13 × 7 = 91.
  const std::size_t base_dim = features.features.empty() ? 0 : features.features[0].cols();
  const std::size_t dim = base_dim * (features.splice_left + 1 + features.splice_right);
  const std::size_t classes = transitions.num_pdfs();
  const auto silence = pdf_set(silence_pdfs);
  const std::size_t n = subset.size();
  // Each piece fills its own accumulator, and the pieces are merged in order.
  auto merged = fold_pieces<kaldi::LdaAccs>(
      n,
      [&](std::size_t begin, std::size_t end) {
        kaldi::LdaAccs accs(classes, dim);
        for (std::size_t p = begin; p < end; ++p) {
          // An empty slot adds nothing but still ticks the pass, so progress counts every
          // position.
          if (const AlignmentSlot& slot = alignments[p]) {
            const base::MatrixF spliced = kaldi::SpliceFrames(base::at(features.features, subset[p]).view(),
                                                              features.splice_left, features.splice_right);
            // Frames past the shorter of alignment and spliced features are skipped. For example,
            // 300 alignment entries over 298 rows use 298.
            const std::size_t frames = std::min(slot->alignment.size(), spliced.rows());
            for (std::size_t t = 0; t < frames; ++t) {
              const std::uint32_t pdf = transitions.transition_id_to_pdf(slot->alignment[t]);
              if (silence.count(pdf)) continue;
              accs.accumulate(spliced.row(t), pdf);
            }
          }
          pass.tick(1);
        }
        return accs;
      },
      [](kaldi::LdaAccs& acc, kaldi::LdaAccs&& next) { acc.add(next); });
  // Empty only when no piece ran, as with an empty subset. Zero statistics of the expected shape
  // are returned instead.
  return merged ? std::move(*merged) : kaldi::LdaAccs(classes, dim);
}

MlltHook::MlltHook(const LdaConfig& section, std::uint64_t units, const IterationSchedule& schedule)
    : section_(section), units_(units), realign_(schedule.realign), iterations_(schedule.hook_iterations) {}

// Outside the MLLT iterations the statistics and pass are cleared, and false tells the loop this
// hook gathers nothing.
bool MlltHook::begin_iteration(TrainState& state, std::uint64_t iteration) {
  const auto& list = iterations_;
  if (std::find(list.begin(), list.end(), iteration) == list.end()) {
    stats_.reset();
    pass_.reset();
    return false;
  }
  const TrainedModel& model = state.require_model();
  // A model with no pdfs gives dimension 0.
  const std::size_t dim = model.am.num_pdfs() > 0 ? model.am.dim() : 0;
  kaldi::MlltAccs fresh(dim, section_.random_prune);
  pass_.reset();
  stats_.emplace(std::move(fresh));
  done_ = 0;
  // Whether this iteration also realigns decides, in accumulate, when the MLLT pass is opened.
  realigning_ = std::find(realign_.begin(), realign_.end(), iteration) != realign_.end();
  return true;
}

void MlltHook::open_pass(const TrainState& state, std::uint64_t iteration) {
  // The pass is sized to all of the stage's utterances. The tick of done_ credits the chunks
  // already accumulated before it opened.
  pass_.reset(new PassGuard(state.reporter->begin_pass(
      fmt::format("iter {}/{} · {}", iteration, section_.num_iterations, "mllt"), units_, 0)));
  pass_->tick(done_);
}

void MlltHook::accumulate(TrainState& state, std::uint64_t iteration, std::span<const std::size_t> utterances,
                          std::span<const AlignmentSlot> slots, std::span<const base::MatrixF> features) {
  // Nothing happens when begin_iteration declined this iteration.
  if (!stats_) return;
  const TrainedModel& model = state.require_model();
  const std::size_t n = utterances.size();
  base::check_eq(slots.size(), n, "one alignment slot per utterance");
  base::check_eq(features.size(), n, "one feature matrix per utterance");
  // The loop's "align" pass of a realigning iteration is complete only once
  // the last chunk has been aligned; the plan lists it before this pass.
  if (!pass_ && (!realigning_ || done_ + n >= units_)) open_pass(state, iteration);

  const std::size_t dim = stats_->dim();
  const std::uint64_t seed = state.config->seed;
  // done_ gives each utterance its ordinal across the whole iteration, so its generator is the
  // same however the loop chunks.
  const std::uint64_t offset = done_;
  const auto silence = pdf_set(model.transition_model.pdfs_for_phones(state.silence_phones));
  const double prune = section_.random_prune;
  auto batch = fold_pieces<kaldi::MlltAccs>(
      n,
      [&](std::size_t begin, std::size_t end) {
        kaldi::MlltAccs accs(dim, prune);
        std::vector<float> posteriors;
        for (std::size_t p = begin; p < end; ++p) {
          const AlignmentSlot& slot = slots[p];
          if (!slot) continue;
          // A fresh generator per utterance keeps random pruning reproducible for a given seed.
          base::Xoshiro256pp rng = utterance_rng(iteration, seed, offset + p);
          const base::MatrixF& x = features[p];
          const std::size_t frames = std::min(x.rows(), slot->alignment.size());
          for (std::size_t t = 0; t < frames; ++t) {
            const std::uint32_t pdf = model.transition_model.transition_id_to_pdf(slot->alignment[t]);
            if (silence.count(pdf)) continue;
            const kaldi::DiagGmm& gmm = model.am.get_pdf(pdf);
            // The component posteriors of the frame's pdf feed the accumulator, which prunes them
            // at random with `rng` at the configured threshold.
            gmm.component_posteriors(x.row(t), posteriors);
            accs.accumulate_from_posteriors(gmm, x.row(t), posteriors, rng);
          }
        }
        return accs;
      },
      [](kaldi::MlltAccs& acc, kaldi::MlltAccs&& next) { acc.add(next); });
  // batch is empty only when the chunk had no utterances.
  if (batch) stats_->add(*batch);
  done_ += n;
  if (pass_) pass_->tick(n);
}

void MlltHook::end_iteration(TrainState& state, std::uint64_t iteration) {
  if (!stats_) return;
  // The statistics are moved out and the optional reset, so a later call without begin_iteration
  // does nothing.
  const kaldi::MlltAccs stats = std::move(*stats_);
  stats_.reset();
  // A pass that never opened, because the chunks fell short of units_, is opened here to credit
  // done_ and then closed.
  if (!pass_ && done_ > 0) open_pass(state, iteration);
  pass_.reset();

  TrainedModel& model = state.require_model();
  const std::size_t dim = model.am.num_pdfs() > 0 ? model.am.dim() : 0;
  // m starts as the identity. Mllt::update refines it in place and returns the improvement, which
  // is logged per unit of beta, or 0 when beta is not positive.
  base::MatrixF m(dim, dim);
  for (std::size_t j = 0; j < dim; ++j) m(j, j) = 1.0f;
  const double improvement = kaldi::Mllt::update(stats, m);
  const double beta = stats.beta();
  base::log::info(kLdaLogTarget, "MLLT update",
                  {{"iteration", iteration}, {"objf_per_frame", beta > 0.0 ? improvement / beta : 0.0}});
  // The means are rotated by m, then the stored transform T is replaced by m·T. The two must
  // change together so the model and its features stay consistent.
  kaldi::transform_means(model.am, m.view());
  if (!model.lda) base::fatal(kNoTransform);
  model.lda = kaldi::compose_transforms(m.view(), model.lda->view(), false);
}

StageResult train_lda(TrainState& state, const LdaConfig& section) {
  const console::ProgressReporter& reporter = *state.reporter;
  const std::vector<std::size_t> subset = select_subset(state);
  const std::size_t n = subset.size();
  const std::uint64_t iterations = section.num_iterations, leaves = section.num_leaves;
  reporter.start_stage("lda", fmt::format("{} utterances, {} iterations, {} leaves, dim {}", n, iterations, leaves,
                                          section.lda_dimension));

  base::check_interrupt();
  // Alignment uses the previous model and its features, before any new transform exists.
  std::vector<AlignmentSlot> alignments = align_with_previous_model(state, subset);

  base::check_interrupt();
  base::MatrixF transform;
  {
    const TrainedModel& model = state.require_model();
    const auto silence_pdfs = model.transition_model.pdfs_for_phones(state.silence_phones);
    // The scope ends the "lda stats" pass before estimation, and releases the model reference
    // before the model is replaced.
    std::optional<kaldi::LdaAccs> stats;
    {
      const PassGuard pass = reporter.begin_pass("lda stats", n, 0);
      stats.emplace(accumulate_lda_stats(state, subset, alignments, model.transition_model, silence_pdfs, pass));
    }
    transform = stats->estimate(static_cast<std::size_t>(section.lda_dimension));
  }
  // A transform whose row count differs from lda_dimension is refused before the tree is built on
  // it.
  if (transform.rows() != section.lda_dimension)
    throw base::make_error("LDA estimation returned {} rows, expected {}", transform.rows(), section.lda_dimension);
  base::log::info(kLdaLogTarget, "estimated LDA transform", {{"rows", transform.rows()}, {"cols", transform.cols()}});

  base::check_interrupt();
  const TreeStageOptions tree{
      .num_leaves = static_cast<std::size_t>(leaves),
      .tree_thresh = section.tree_thresh,
      .cluster_threshold = section.cluster_threshold,
      .tree_var_floor = section.tree_var_floor,
      .target_gaussians = 0,
      .quick = false,
  };
  const base::MatrixF& fresh = transform;
  // The tree is built on features through the new transform, which the model does not hold until
  // after build_stage_tree.
  const FeatureSource tree_source = [&fresh](const TrainState& s, std::span<const std::size_t> utterances) {
    return align::derive_stage_features(s.features, utterances, align::StageFeatures::spliced(fresh.view()));
  };
  TreeStageParts parts = build_stage_tree(state, subset, alignments, tree_source, tree);

  // The transform is installed only after the tree is built, and before alignments convert and the
  // new parts are installed.
  state.require_model().lda = std::move(transform);
  std::size_t lost = 0;
  // lost counts alignments that could not be converted to the new tree; a warning reports them.
  alignments = convert_stage_alignments(state, parts, std::move(alignments), lost);
  warn_lost_alignments(state, lost);
  install_tree_parts(state, std::move(parts));
  // Speaker transforms of an earlier SAT stage act on the old feature space.
  drop_speaker_transforms(state);

  base::check_interrupt();
  align::GraphBatch graphs;
  {
    const PassGuard pass = reporter.begin_pass("graphs", n, 0);
    graphs = compile_graph_set(state, subset, pass);
  }

  const IterationSchedule schedule = lda_schedule(section);
  IterConfig iter;
  apply_schedule(iter, schedule);
  iter.utterances = subset;
  // Iterations use a fixed minimum Gaussian occupancy of 10.0 rather than a section value.
  iter.min_gaussian_occupancy = 10.0;
  iter.power = section.power;
  iter.boost_silence = section.boost_silence;
  iter.stage = StageSpec::Kind::Lda;

  std::vector<AlignmentSlot> result;
  {
    // The hook lives only for the loop, so its open pass guard is released before finish_stage.
    MlltHook hook(section, n, schedule);
    result = run_iterations(state, iter, hook, lda_feature_source(), graphs, std::move(alignments));
  }
  reporter.finish_stage("lda", "");
  return StageResult{subset, std::move(result)};
}

}  // namespace lumra::train
