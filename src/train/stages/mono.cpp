#include "train/stages/mono.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "align/chunk.h"
#include "align/graphs.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/parallel.h"
#include "io/lexicon.h"
#include "kaldi/align/equal.h"
#include "kaldi/gmm/diag.h"
#include "kaldi/gmm/mle.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/graph.h"
#include "kaldi/hmm/transition.h"
#include "train/pipeline/inputs.h"
#include "train/pipeline/stats.h"

namespace lumra::train {

using align::AlignmentSlot;
using align::StageFeatures;
using console::PassGuard;

namespace {

using Clock = std::chrono::steady_clock;

// Utterances whose frames give the flat-start mean and variance.
constexpr std::size_t kSeedUtterances = 11;
constexpr double kSeedVarianceFloor = 0.0001;

struct SeedSums {
  std::vector<double> sum, sumsq;
  double frames = 0.0;
};

// The flat-start Gaussian: mean and variance (floored) of every frame of the
// seed features, each row added up to its own width.
kaldi::DiagGmm seed_gaussian(const std::vector<base::MatrixF>& seed) {
  const auto first = std::find_if(seed.begin(), seed.end(), [](const base::MatrixF& m) { return m.rows() > 0; });
  if (first == seed.end()) throw base::Error("no features available to initialize the monophone model");
  const std::size_t dim = first->cols();
  auto sums = base::map_reduce_chunks<SeedSums>(
      seed.size(), 1,
      [&](std::size_t begin, std::size_t end) {
        SeedSums s{std::vector<double>(dim, 0.0), std::vector<double>(dim, 0.0), 0.0};
        for (std::size_t u = begin; u < end; ++u) {
          const base::MatrixF& m = seed[u];
          if (m.rows() > 0 && m.cols() > dim) base::index_out_of_bounds(dim, m.cols() - 1);
          for (std::size_t t = 0; t < m.rows(); ++t) {
            const auto row = m.row(t);
            for (std::size_t j = 0; j < row.size(); ++j) {
              const double x = row[j];
              s.sum[j] += x;
              s.sumsq[j] += x * x;
            }
            s.frames += 1.0;
          }
        }
        return s;
      },
      [](SeedSums& acc, SeedSums&& next) {
        for (std::size_t j = 0; j < acc.sum.size(); ++j) {
          acc.sum[j] += next.sum[j];
          acc.sumsq[j] += next.sumsq[j];
        }
        acc.frames += next.frames;
      });
  if (!sums || !(sums->frames > 0.0)) throw base::Error("seed utterances contained no frames");
  std::vector<float> mean(dim), var(dim);
  for (std::size_t j = 0; j < dim; ++j) {
    const double m = sums->sum[j] / sums->frames;
    mean[j] = static_cast<float>(m);
    var[j] = static_cast<float>(std::max(sums->sumsq[j] / sums->frames - m * m, kSeedVarianceFloor));
  }
  return kaldi::DiagGmm::from_single_gaussian(mean, var);
}

// The graph the flat start draws its path through: the utterance's words, each
// with one pronunciation, with the optional silences at its start and after its
// last word, but none between words. The path that the equal alignment draws
// takes the first exit of each word, which is its silence: through the ordinary
// graph it would put a silence after every word, and the silence model would
// start out trained on the frames around every word boundary, that is on
// speech, and then take the utterance-final vowels of voices it fits poorly.
// Recordings have silence at their edges; pauses between words are the
// exception, for the realignments to find.
kaldi::TrainingGraph flat_start_graph(const TrainState& state, std::size_t index,
                                      const kaldi::TransitionModel& transition_model,
                                      const kaldi::ContextDependency& tree) {
  auto words = align::graph_pronunciations(state, index, transition_model);
  kaldi::GraphOptions options = state.graph;
  // A configuration that makes silence after every word compulsory keeps it.
  const bool edges_only = options.silence_prob < 1.0f;
  // The last word keeps its optional silence at the configured probability:
  // the path takes it (a word's silence exit comes first), and a walk for an
  // utterance too short for it may still leave it out.
  const std::optional<float> final_silence =
      edges_only && options.silence_prob > 0.0f && options.final_silence_correction > 0.0f
          ? std::optional<float>(options.silence_prob)
          : std::nullopt;
  if (edges_only) options.silence_prob = 0.0f;
  const auto usable = [](const std::vector<io::WordPronunciation>& w) {
    return std::any_of(w.begin(), w.end(), [](const io::WordPronunciation& p) { return !p.phones.empty(); });
  };
  const std::size_t last =
      words.size() - static_cast<std::size_t>(std::find_if(words.rbegin(), words.rend(), usable) - words.rbegin());
  for (std::size_t w = 0; w < words.size(); ++w) {
    // One pronunciation per word, the likeliest (absent counts as 1, the first
    // among equals): the path would otherwise take whichever variant its arc
    // order puts first, and the flat start would teach the phones of rare
    // variants from the frames of common ones.
    std::vector<io::WordPronunciation>& prons = words[w];
    auto best = prons.end();
    for (auto p = prons.begin(); p != prons.end(); ++p)
      if (!p->phones.empty() && (best == prons.end() || p->pron_prob.value_or(1.0f) > best->pron_prob.value_or(1.0f)))
        best = p;
    if (best == prons.end()) continue;
    io::WordPronunciation one = std::move(*best);
    one.pron_prob.reset();
    if (edges_only) {
      one.silence_after_prob = w + 1 == last ? final_silence : std::nullopt;
      one.silence_before_correction.reset();
      one.non_silence_before_correction.reset();
    }
    prons.assign(1, std::move(one));
  }
  return kaldi::compile_training_graph(words, transition_model, tree, options);
}

// Per frame of base features whether it sounds: its level (column 0) lies
// above the quiet frames' (the 10th percentile) by more than kSoundingAboveDb
// and within kSoundingBelowDb of the loud frames' (the 90th percentile). A
// weak fricative or a stop's release at the utterance's edge sounds though it
// lies well below the vowels' level.
using align::kSoundingAboveDb;
constexpr double kSoundingBelowDb = 45.0;
std::vector<bool> sounding_frames(const base::MatrixF& features, const kaldi::MfccOptions& mfcc) {
  const std::vector<float> level = frame_levels(features);
  if (level.empty()) return {};
  const double floor = align::sounding_floor(level, level_units_per_db(mfcc), kSoundingAboveDb, kSoundingBelowDb);
  std::vector<bool> out(level.size());
  for (std::size_t t = 0; t < level.size(); ++t) out[t] = static_cast<double>(level[t]) > floor;
  return out;
}

// The equal alignment `equal` with its edges fitted to the audio's level, for
// the first update's Gaussians. The equal alignment gives each edge silence a
// phone's share of the frames whatever the audio holds there, so where the
// audio is cut tight that silence lies on speech. An edge silence that reaches
// into the sounding frames (`sounding`) shrinks to the frames before the first
// of them (after the last), keeping at least one frame for each of its
// states' runs, and the speech between keeps its order, its runs' shares
// stretched to fit (nearest frame). One that ends before them keeps its share.
// Returned unchanged when nothing shrinks, when no frame sounds, or when the
// speech would not fit.
kaldi::AlignResult fit_edges_to_level(const kaldi::AlignResult& equal, const std::vector<bool>& sounding,
                                      const kaldi::TransitionModel& tm, std::span<const std::uint32_t> silence) {
  const std::vector<std::uint32_t>& ids = equal.alignment;
  const std::size_t n = std::min(ids.size(), sounding.size());
  if (n == 0 || n != ids.size()) return equal;
  const auto is_silence = [&](std::uint32_t id) { return is_silence_transition(tm, silence, id); };
  std::size_t lead = 0, trail = 0;
  while (lead < n && is_silence(ids[lead])) ++lead;
  while (trail < n - lead && is_silence(ids[n - 1 - trail])) ++trail;
  const auto first = std::find(sounding.begin(), sounding.begin() + static_cast<std::ptrdiff_t>(n), true);
  if (first == sounding.begin() + static_cast<std::ptrdiff_t>(n) || lead + trail >= n) return equal;
  const std::size_t a = static_cast<std::size_t>(first - sounding.begin());
  std::size_t b = n;
  while (b > a && !sounding[b - 1]) --b;
  // The runs of one HMM state (transition ids of one state in a row).
  const auto runs = [&](std::size_t from, std::size_t to) {
    std::size_t count = 0;
    for (std::size_t t = from; t < to; ++t)
      count +=
          t == from || tm.transition_id_to_transition_state(ids[t]) != tm.transition_id_to_transition_state(ids[t - 1]);
    return count;
  };
  // Only a silence that reaches into the sounding frames shrinks; one that
  // ends before them keeps its share (the speech phones' first update then
  // sees some of the room, as it always did).
  const std::size_t new_lead = lead == 0 ? 0 : std::min(lead, std::max(a, runs(0, lead)));
  const std::size_t new_trail = trail == 0 ? 0 : std::min(trail, std::max(n - b, runs(n - trail, n)));
  if (new_lead == lead && new_trail == trail) return equal;
  if (new_lead + new_trail >= n || n - new_lead - new_trail < runs(lead, n - trail)) return equal;
  kaldi::AlignResult out = equal;
  // Segment [from, from + length) of the old ids onto [to, to + count) of the new.
  const auto place = [&](std::size_t from, std::size_t length, std::size_t to, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) out.alignment[to + k] = ids[from + k * length / count];
  };
  place(0, lead, 0, new_lead);
  place(lead, n - lead - trail, new_lead, n - new_lead - new_trail);
  place(n - trail, trail, n - new_trail, new_trail);
  return out;
}

}  // namespace

FeatureSource delta_feature_source() {
  return [](const TrainState& state, std::span<const std::size_t> utterances) {
    return align::derive_stage_features(state.features, utterances, StageFeatures::deltas());
  };
}

std::vector<std::vector<std::uint32_t>> mono_phone_sets(const base::SymbolTable& phones, bool position_dependent) {
  std::vector<std::vector<std::uint32_t>> sets;
  const auto count = static_cast<std::uint32_t>(phones.size());
  if (!position_dependent) {
    for (std::uint32_t p = 1; p < count; ++p) sets.push_back({p});
    return sets;
  }
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> by_base;
  for (std::uint32_t p = 1; p < count; ++p)
    by_base[std::string(io::strip_position_suffix(phones.symbol(p)))].push_back(p);
  for (auto& [name, ids] : by_base) sets.push_back(std::move(ids));
  return sets;
}

kaldi::Topology mono_topology(const base::SymbolTable& phones, std::span<const std::uint32_t> silence_phones,
                              std::uint64_t num_sil_states, std::uint64_t num_nonsil_states) {
  std::vector<std::uint32_t> silence(silence_phones.begin(), silence_phones.end());
  for (const std::uint32_t p : silence)
    if (p >= phones.size()) base::index_out_of_bounds(phones.size(), p);
  std::vector<std::uint32_t> others;
  for (std::uint32_t p = 1; p < phones.size(); ++p)
    if (std::find(silence.begin(), silence.end(), p) == silence.end()) others.push_back(p);
  // Counts beyond the topology's own bound are refused there; clamp only so
  // that the conversion cannot wrap on a 32-bit size_t.
  auto count = [](std::uint64_t n) { return static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 30)); };
  return kaldi::build_topology(silence, others, count(num_sil_states), count(num_nonsil_states));
}

StageResult train_mono(TrainState& state, const MonoConfig& config) {
  const console::ProgressReporter& reporter = *state.reporter;
  const TrainConfig& train_config = *state.config;
  const io::Corpus& corpus = *state.corpus;

  std::vector<std::size_t> subset = select_subset(state);
  const std::size_t m = subset.size();
  reporter.start_stage("mono", fmt::format("{} utterances, {} iterations", m, config.num_iterations));

  kaldi::Topology topology =
      mono_topology(corpus.phones, state.silence_phones, train_config.num_sil_states, train_config.num_nonsil_states);
  const auto sets = mono_phone_sets(corpus.phones, train_config.graph.position_dependent);
  if (sets.empty()) base::fatal("assertion failed: !phone_sets.is_empty()");
  std::int32_t leaves = 0;
  kaldi::EventMap map = kaldi::stub_map_for_phone_sets(sets, topology, std::vector<bool>(sets.size(), false), leaves);
  kaldi::ContextDependency context(1, 0, std::move(map));
  kaldi::TransitionModel transition_model(context, topology);

  kaldi::AmDiagGmm am;
  {
    const PassGuard pass = reporter.begin_pass("mono init", 0, 0);
    const std::size_t seeds = std::min(kSeedUtterances, m);
    const auto seed_features =
        align::derive_stage_features(state.features, std::span(subset).first(seeds), StageFeatures::deltas());
    const kaldi::DiagGmm gmm = seed_gaussian(seed_features);
    am = kaldi::AmDiagGmm::init(gmm, static_cast<std::size_t>(std::max(leaves, 0)));
  }
  base::log::info(
      kMonoLogTarget, "initialized monophone model",
      {{"pdfs", am.num_pdfs()}, {"gauss", am.num_gauss()}, {"transition_ids", transition_model.num_transition_ids()}});
  state.model = TrainedModel{
      .topology = std::move(topology),
      .context_dependency = std::move(context),
      .transition_model = std::move(transition_model),
      .am = std::move(am),
      .alignment_model = std::nullopt,
      .lda = std::nullopt,
  };

  base::check_interrupt();
  align::GraphBatch graphs;
  {
    const PassGuard pass = reporter.begin_pass("graphs", m, 0);
    graphs = compile_graph_set(state, subset, pass);
  }

  base::check_interrupt();
  std::vector<AlignmentSlot> slots(m);
  std::uint64_t failed = 0;
  {
    const TrainedModel& model = state.require_model();
    const PassGuard pass = reporter.begin_pass("equal align", m, 0);
    base::parallel_for_each_index(m, [&](std::size_t i) {
      const std::size_t frames = base::at(state.features.features, subset[i]).rows();
      const kaldi::TrainingGraph graph =
          flat_start_graph(state, subset[i], model.transition_model, model.context_dependency);
      slots[i] = kaldi::EqualAlign(graph, frames, model.transition_model, train_config.seed, i);
      pass.tick(1);
    });
    failed = static_cast<std::uint64_t>(std::count(slots.begin(), slots.end(), std::nullopt));
  }
  if (failed == m) throw base::Error("equal alignment failed for every utterance; check the lexicon and audio lengths");

  // The first update, from the equal alignments.
  const auto started = Clock::now();
  std::optional<BatchStats> total;
  {
    const TrainedModel& model = state.require_model();
    const PassGuard pass =
        reporter.begin_pass(fmt::format("iter {}/{} · {}", 0, config.num_iterations, "accumulate"), m, 0);
    const auto chunks =
        align::plan_pass_chunks(state.features, subset, align::chunk_frames_from_env(train_config.chunk_frames));
    for_each_chunk_features(
        state.features, chunks, StageFeatures::deltas(),
        [&](std::size_t, const align::PassChunk& chunk, const std::vector<base::MatrixF>& features) {
          base::check_interrupt();
          std::vector<AlignmentSlot> copies;
          copies.reserve(chunk.positions.size());
          for (const AlignmentSlot& slot :
               align::gather_by_position(std::span<const AlignmentSlot>(slots), chunk.positions))
            copies.push_back(slot ? clone_alignment_slot(*slot) : std::nullopt);
          // The edges fitted to the audio's level for the Gaussians, the
          // transitions as the equal alignment drew them; the silences learn
          // only what is quieter than speech (stats.h).
          std::vector<AlignmentSlot> fitted;
          fitted.reserve(copies.size());
          for (std::size_t k = 0; k < copies.size(); ++k) {
            if (!copies[k] || k >= chunk.utterances.size()) {
              fitted.push_back(std::nullopt);
              continue;
            }
            const auto sounding =
                sounding_frames(base::at(state.features.features, chunk.utterances[k]), train_config.mfcc);
            fitted.push_back(fit_edges_to_level(*copies[k], sounding, model.transition_model, state.silence_phones));
          }
          BatchStats stats = accumulate_quiet_silence(state, chunk.utterances, fitted, features, pass, copies);
          if (total)
            total->add(stats);
          else
            total = std::move(stats);
        });
    if (!total) total = BatchStats::zeros(model.am, model.transition_model);
  }
  TrainedModel& model = state.require_model();
  const kaldi::MleUpdateStats updated =
      kaldi::mle_update_model(total->gmm, total->transitions, model.transition_model, model.am,
                              kaldi::MleUpdateOptions{
                                  .target_components = 0,
                                  .min_gaussian_occupancy = config.min_gaussian_occupancy,
                                  .power = config.power,
                                  .perturb_factor = 0.01f,
                                  .min_count = 20.0f,
                                  .remove_low_count_gaussians = true,
                              },
                              state.rng);
  const std::uint64_t gaussians = updated.num_gauss;
  reporter.iteration_complete(console::IterationReport{
      .stage = "mono",
      .iteration = 0,
      .num_iterations = config.num_iterations,
      .loglike_per_frame = total->loglike_per_frame(),
      .gaussians = gaussians,
      .failed = failed,
      .elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::max(Clock::duration::zero(), Clock::now() - started)),
      .pdfs = state.require_model().am.num_pdfs(),
  });
  total.reset();

  IterConfig iter;
  apply_schedule(iter, mono_schedule(config, gaussians));
  iter.initial_beam = config.initial_beam;
  iter.utterances = subset;
  iter.min_gaussian_occupancy = 10.0;
  iter.power = config.power;
  iter.boost_silence = config.boost_silence;
  iter.stage = StageSpec::Kind::Mono;

  NoAdaptation hook;
  std::vector<AlignmentSlot> alignments =
      run_iterations(state, iter, hook, delta_feature_source(), graphs, std::move(slots));
  reporter.finish_stage("mono", "");
  return StageResult{std::move(subset), std::move(alignments)};
}

}  // namespace lumra::train
