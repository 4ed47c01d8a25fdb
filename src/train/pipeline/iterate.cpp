/*
 * Runs a stage's training iterations over a fixed subset of utterances. The graphs and slots are
 * first permuted into chunk order by `ChunkLayout`, which restores them when its scope ends. Each
 * iteration optionally reweights graphs and realigns chunk by chunk, and feeds an adaptation hook.
 * It then accumulates statistics per chunk and applies one maximum-likelihood update that may grow
 * the Gaussian count. `FeatureCache` keeps derived chunk features across passes within a budget;
 * it is cleared whenever the hook ends an iteration. Alignment failures and split shortfalls
 * collect in `StageTrouble` and are reported once after the last iteration.
 */
#include "train/pipeline/iterate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "align/chunk.h"
#include "align/pass.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "kaldi/gmm/mle.h"
#include "train/pipeline/inputs.h"
#include "train/pipeline/stats.h"

namespace lumra::train {

using align::AlignmentSlot;
using align::arrange_by_position;
using align::GraphBatch;
using align::PassChunk;

namespace {

using Clock = std::chrono::steady_clock;
using Features = std::vector<base::MatrixF>;

using base::saturating_add;
using base::saturating_mul;

// The bytes a chunk's features count against the cache budget.
std::uint64_t feature_bytes(const Features& features) {
  // Charges 64 bytes per reserved matrix slot plus 4 bytes per element, saturating instead of
  // wrapping. Example: capacity 2 holding two 100×40 matrices gives 128 + 2·16000 = 32128.
  std::uint64_t size = saturating_mul(64, features.capacity());
  for (const auto& m : features) size = saturating_add(size, saturating_mul(saturating_mul(4, m.rows()), m.cols()));
  return size;
}

// Chunk features kept across passes until the budget is reached: chunks are
// cached in the order they are first needed until one does not fit; from then
// on (until reset) uncached chunks are computed for one use only.
class FeatureCache {
 public:
  // One empty entry per chunk; chunk indices must stay below this count.
  explicit FeatureCache(std::size_t chunks) : entries_(chunks) {}

  // The features of chunk c: cached, or computed now (and cached when they fit).
  // `scratch` holds them when they are not cached.
  const Features& get(std::size_t c, const TrainState& state, const FeatureSource& source,
                      std::span<const std::size_t> utterances, Features& scratch) {
    // A hit returns the stored features without calling the source again.
    if (entries_[c]) return *entries_[c];
    Features computed = source(state, utterances);
    const std::uint64_t size = feature_bytes(computed);
    // Guards the subtraction so that `bytes_` above the budget yields zero room instead of
    // wrapping.
    const std::uint64_t remaining = bytes_ > kFeatureCacheBytes ? 0 : kFeatureCacheBytes - bytes_;
    // Once one chunk misses, caching stays off until reset, even for smaller later chunks. The
    // returned reference then lives only as long as the caller's `scratch`.
    if (!caching_ || size > remaining) {
      caching_ = false;
      scratch = std::move(computed);
      return scratch;
    }
    bytes_ += size;
    entries_[c] = std::move(computed);
    return *entries_[c];
  }

  // Drops all entries and reopens caching, so the next pass recomputes features from the source.
  void reset() {
    for (auto& e : entries_) e.reset();
    bytes_ = 0;
    caching_ = true;
  }

 private:
  std::vector<std::optional<Features>> entries_;
  std::uint64_t bytes_ = 0;
  bool caching_ = true;
};

// Lays per-position lists out in chunk order and puts them back in the
// caller's order when it goes out of scope (after an error too).
class ChunkLayout {
 public:
  // Permutes graphs, pdfs and slots by `order_` together, keeping the three lists aligned position
  // by position; `inverse_` is computed once for the restore.
  ChunkLayout(GraphBatch& graphs, std::vector<AlignmentSlot>& slots, std::vector<std::size_t> order)
      : graphs_(graphs), slots_(slots), order_(std::move(order)), inverse_(align::inverse_order(order_)) {
    graphs_.graphs = arrange_by_position(std::move(graphs_.graphs), order_);
    graphs_.pdfs = arrange_by_position(std::move(graphs_.pdfs), order_);
    slots_ = arrange_by_position(std::move(slots_), order_);
  }
  ChunkLayout(const ChunkLayout&) = delete;
  ChunkLayout& operator=(const ChunkLayout&) = delete;
  // Runs on normal exit and on unwinding. Slots whose length no longer matches, for example after
  // being moved from, are left as they are.
  ~ChunkLayout() {
    graphs_.graphs = arrange_by_position(std::move(graphs_.graphs), inverse_);
    graphs_.pdfs = arrange_by_position(std::move(graphs_.pdfs), inverse_);
    if (slots_.size() == inverse_.size()) slots_ = arrange_by_position(std::move(slots_), inverse_);
  }

 private:
  GraphBatch& graphs_;
  std::vector<AlignmentSlot>& slots_;
  const std::vector<std::size_t> order_;
  const std::vector<std::size_t> inverse_;
};

// Example: (2, 10, "align") gives "iter 2/10 · align".
std::string pass_text(std::uint64_t i, std::uint64_t n, std::string_view step) {
  return fmt::format("iter {}/{} · {}", i, n, step);
}

// What went wrong across a stage's iterations, reported once when they end
// instead of once per utterance and iteration.
struct StageTrouble {
  // Utterance id -> (realignments it failed in, the last reason); ordered so
  // that the report does not depend on thread scheduling.
  std::map<std::string, std::pair<std::uint64_t, std::string>> failed;
  // Counts realigning iterations, the denominator of the failure report.
  std::uint64_t realignments = 0;
  // Iterations whose Gaussian split fell short of the target; only the last shortfall's figures
  // are kept.
  std::uint64_t short_iterations = 0;
  kaldi::SplitShortfall last_shortfall{};

  // Prints nothing when there were neither failures nor short iterations.
  void report(const console::ProgressReporter& reporter, std::string_view stage, std::uint64_t iterations) const {
    if (!failed.empty()) {
      std::vector<std::string> names;
      std::uint64_t failures = 0;
      for (const auto& [id, entry] : failed) {
        names.push_back(fmt::format("{} ({}x: {})", id, entry.first, entry.second));
        // Sums per-utterance counts, so one utterance failing in three realignments adds 3.
        failures += entry.first;
      }
      reporter.warn(fmt::format("{}: {} utterances failed to align ({} failures in {} realignments): {}", stage,
                                failed.size(), failures, realignments, base::text::capped_list(names)));
    }
    if (short_iterations > 0) {
      // Not a warning: a corpus smaller than the schedule was made for leaves
      // most pdfs at the minimum count, and the Gaussians they cannot take go
      // unused rather than to the pdfs with the most data.
      const std::string line = fmt::format(
          "{}: could not split up to target due to min-count (or no counts at all) in {} of {} iterations "
          "(last: {} of {} Gaussians, {} pdfs at the minimum count, {} without counts)",
          stage, short_iterations, iterations, last_shortfall.reached_components, last_shortfall.target_components,
          last_shortfall.frozen_pdfs, last_shortfall.empty_pdfs);
      reporter.println(line);
      base::log::info(kPipelineLogTarget, line);
    }
  }
};

}  // namespace

// The mixup start becomes the running target, which `run_iterations` then raises in place.
void apply_schedule(IterConfig& config, const IterationSchedule& schedule) {
  config.num_iterations = schedule.num_iterations;
  config.realign = schedule.realign;
  config.target_gaussians = schedule.mixup.start;
  config.gaussian_increment = schedule.mixup.increment;
  config.max_iter_inc = schedule.mixup.max_iter_inc;
}

std::string_view stage_kind_label(StageSpec::Kind kind) {
  switch (kind) {
    case StageSpec::Kind::Mono:
      return "mono";
    case StageSpec::Kind::Tri:
      return "tri";
    case StageSpec::Kind::Lda:
      return "lda";
    case StageSpec::Kind::Sat:
      return "sat";
    case StageSpec::Kind::PronProbs:
      return "pronprob";
  }
  // Reached only for a value outside the listed enumerators.
  return "mono";
}

// Slots come in and go out in the caller's utterance order; `config` is updated in place (Gaussian
// target, last log-likelihood).
std::vector<AlignmentSlot> run_iterations(TrainState& state, IterConfig& config, AdaptationHook& hook,
                                          const FeatureSource& source, GraphBatch& graphs,
                                          std::vector<AlignmentSlot> slots) {
  const std::size_t m = config.utterances.size();
  // Graphs, pdfs and slots must each have exactly one entry per utterance, or this fails before
  // any work.
  base::check_eq(graphs.graphs.size(), m, "one graph per utterance");
  base::check_eq(graphs.pdfs.size(), m, "one graph per utterance");
  base::check_eq(slots.size(), m, "one alignment slot per utterance");
  const console::ProgressReporter& reporter = *state.reporter;
  const TrainConfig& train_config = *state.config;

  const auto chunks = align::plan_pass_chunks(state.features, config.utterances,
                                              align::chunk_frames_from_env(train_config.chunk_frames));
  // With zero iterations the slots come back untouched and no layout change happens.
  if (config.num_iterations == 0) return slots;
  const auto ranges = align::chunk_ranges(chunks);
  // The chunks with their positions in the chunk-order layout below.
  std::vector<PassChunk> layout_chunks(chunks.size());
  // Chunk c takes the consecutive positions of its range. Example: chunks of 3 and 2 utterances
  // get positions [0,1,2] and [3,4].
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    layout_chunks[c].utterances = chunks[c].utterances;
    for (std::size_t p = ranges[c].begin; p < ranges[c].end; ++p) layout_chunks[c].positions.push_back(p);
  }
  FeatureCache cache(chunks.size());
  StageTrouble trouble;
  {
    // Scoped so the caller's order is restored before `slots` is returned.
    const ChunkLayout layout(graphs, slots, align::chunk_order(chunks));
    const std::string_view label = stage_kind_label(config.stage);
    const std::uint64_t n = config.num_iterations;

    for (std::uint64_t i = 1; i <= n; ++i) {
      base::check_interrupt();
      const auto started = Clock::now();
      // Without a realignment, slots absent from earlier stay counted as failed; a realignment
      // resets the count and counts its own failures.
      std::uint64_t failed = static_cast<std::uint64_t>(std::count(slots.begin(), slots.end(), std::nullopt));
      // Iteration numbers in `realign` are 1-based, matching `i`.
      const bool realign = std::find(config.realign.begin(), config.realign.end(), i) != config.realign.end();
      kaldi::AlignOptions align_options = train_config.align;
      // The initial beam, when set, applies to the first iteration only; later iterations use the
      // configured beam.
      if (i == 1 && config.initial_beam) align_options.beam = *config.initial_beam;

      std::vector<std::uint32_t> silence_pdfs;
      if (realign) {
        const TrainedModel& model = state.require_model();
        // The previous iteration's update changed the transition probabilities, so the graph
        // weights are recomputed before aligning.
        refresh_graph_weights(graphs.graphs, model.transition_model, state.graph.transition_scale,
                              state.graph.self_loop_scale);
        // Silence pdfs are looked up only when realigning, for the aligner's `boost_silence`.
        silence_pdfs = model.transition_model.pdfs_for_phones(state.silence_phones);
        failed = 0;
        ++trouble.realignments;
      }
      // Called after the graphs are refreshed and before alignment; its result decides whether the
      // hook sees this iteration's data.
      const bool active = hook.begin_iteration(state, i);

      if (realign) {
        // The layout puts chunk c at positions ranges[c]: the graphs are that
        // range of the set, the results go to those slots.
        const TrainedModel& model = state.require_model();
        const align::Aligner aligner{.transition_model = model.transition_model,
                                     .am = model.am,
                                     .device = state.device,
                                     .options = align_options,
                                     .batch_utts = train_config.batch_utts,
                                     .silence_pdfs = silence_pdfs,
                                     .boost_silence = config.boost_silence};
        const align::ChunkSources sources{
            .graphs = [&](std::size_t c, const PassChunk&, GraphBatch&) -> align::GraphBatchView {
              // Because of the layout, chunk c's graphs are the contiguous range of the batch; no
              // per-chunk compilation happens.
              return align::GraphBatchView::range(graphs, ranges[c].begin, ranges[c].end);
            },
            .features = [&](std::size_t c, const PassChunk& chunk, Features& scratch) -> const Features& {
              return cache.get(c, state, source, chunk.utterances, scratch);
            },
        };
        align::ChunkAligned accumulate;
        // Left empty when the hook is inactive, so alignment does no hook work.
        if (active)
          accumulate = [&](std::size_t, const PassChunk& chunk, std::span<const AlignmentSlot> results,
                           std::span<const base::MatrixF> features) {
            hook.accumulate(state, i, chunk.utterances, results, features);
          };
        std::vector<align::PassFailure> failures;
        align::align_chunks(state, layout_chunks, aligner, pass_text(i, n, "align"), m, sources, slots, failures,
                            accumulate);
        failed += failures.size();
        // Failures are keyed by utterance id, counting realignments failed and keeping only the
        // latest reason.
        for (align::PassFailure& f : failures) {
          auto& entry = trouble.failed[base::at(state.corpus->utterances, f.utterance).id];
          ++entry.first;
          entry.second = std::move(f.reason);
        }
      } else if (active) {
        // Without realignment, the hook still sees the existing alignments chunk by chunk.
        for (std::size_t c = 0; c < chunks.size(); ++c) {
          base::check_interrupt();
          Features scratch;
          const Features& features = cache.get(c, state, source, chunks[c].utterances, scratch);
          const std::size_t begin = ranges[c].begin, end = ranges[c].end;
          hook.accumulate(state, i, chunks[c].utterances,
                          std::span<const AlignmentSlot>(slots).subspan(begin, end - begin), features);
        }
      }
      if (active) {
        hook.end_iteration(state, i);
        // The cache is cleared after the hook finishes, so statistics are accumulated on features
        // derived afresh.
        cache.reset();
      }

      // Statistics.
      const TrainedModel& model = state.require_model();
      std::optional<BatchStats> total;
      {
        const std::string text = pass_text(i, n, "accumulate");
        std::uint64_t done = 0;
        // Statistics come from the model as it was before this iteration's update, using the
        // current slots.
        for (std::size_t c = 0; c < chunks.size(); ++c) {
          base::check_interrupt();
          Features scratch;
          const Features& features = cache.get(c, state, source, chunks[c].utterances, scratch);
          const std::size_t begin = ranges[c].begin, end = ranges[c].end;
          // `done` offsets each chunk's pass, so progress continues across chunks. Example: with
          // m=5 and chunks of 3 and 2, the second chunk starts at 3.
          const console::PassGuard pass = reporter.begin_pass(text, m, done);
          const auto chunk_slots = std::span<const AlignmentSlot>(slots).subspan(begin, end - begin);
          // The monophones' silence learns only frames quieter than speech
          // (stats.h); the later stages start from it and learn what their
          // alignments give silence, a room's tail and the fade of speech
          // into a pause among it.
          BatchStats stats =
              config.stage == StageSpec::Kind::Mono
                  ? accumulate_quiet_silence(state, chunks[c].utterances, chunk_slots, features, pass)
                  : accumulate_batch(state.device, model.am, model.transition_model, chunk_slots, features, pass);
          done += end - begin;
          // The first chunk's statistics are moved in; later ones are added to them.
          if (total)
            total->add(stats);
          else
            total = std::move(stats);
        }
      }
      // An empty chunk list still gets zero statistics of the right shape, so the update below
      // runs.
      if (!total) total = BatchStats::zeros(model.am, model.transition_model);

      TrainedModel& mutable_model = state.require_model();
      // Only the target and the occupancy and power settings come from the stage config; the other
      // update options are fixed.
      const kaldi::MleUpdateOptions update_options{
          .target_components = static_cast<std::size_t>(config.target_gaussians),
          .min_gaussian_occupancy = config.min_gaussian_occupancy,
          .power = config.power,
          .perturb_factor = 0.01f,
          .min_count = 20.0f,
          .remove_low_count_gaussians = true,
          .report_shortfall = true,
      };
      const kaldi::MleUpdateStats updated = kaldi::mle_update_model(
          total->gmm, total->transitions, mutable_model.transition_model, mutable_model.am, update_options, state.rng);
      // Records the shortfall rather than warning now; `StageTrouble` reports it after the last
      // iteration.
      if (updated.split_shortfall.short_of_target) {
        ++trouble.short_iterations;
        trouble.last_shortfall = updated.split_shortfall;
      }
      // The target grows after iterations 1..max_iter_inc. Example: start 1000, increment 250,
      // max_iter_inc 2 gives 1250 after iteration 1, then 1500 after iteration 2, and stays there.
      if (i <= config.max_iter_inc)
        config.target_gaussians = saturating_add(config.target_gaussians, config.gaussian_increment);
      // The last iteration's value remains in `config` for the caller once the loop ends.
      config.last_loglike_per_frame = total->loglike_per_frame();

      // The elapsed time is clamped at zero so the report never carries a negative duration.
      reporter.iteration_complete(console::IterationReport{
          .stage = std::string(label),
          .iteration = i,
          .num_iterations = n,
          .loglike_per_frame = total->loglike_per_frame(),
          .gaussians = updated.num_gauss,
          .failed = failed,
          .elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::max(Clock::duration::zero(), Clock::now() - started)),
          .pdfs = mutable_model.am.num_pdfs(),
      });
    }
    // One summary for the stage; a configured name takes precedence over the kind label.
    trouble.report(reporter, config.name.empty() ? label : std::string_view(config.name), n);
  }
  // The layout's scope has ended here, so the slots are back in the caller's order.
  return slots;
}

}  // namespace lumra::train
