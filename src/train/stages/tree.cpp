/*
 * Builds a tree stage's decision tree and first model from the alignments of the model already in
 * the state, and moves those alignments onto the new tree. build_stage_tree accumulates triphone
 * statistics over the subset's features, roots the tree at tree_phone_sets, asks
 * stage_question_sets, builds the tree and gives each pdf one GMM: a single Gaussian from its
 * statistics, or, when quick, a copy of the old pdf that covered most of its frames. The order
 * matters: convert_stage_alignments needs the old transition model still installed, so it runs
 * before install_tree_parts replaces the tree, transitions and GMMs.
 */
#include "train/stages/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "io/lexicon.h"
#include "kaldi/gmm/diag.h"
#include "kaldi/gmm/merge.h"
#include "kaldi/hmm/utils.h"
#include "kaldi/tree/accu.h"
#include "kaldi/tree/build.h"
#include "kaldi/tree/questions.h"
#include "kaldi/tree/stats.h"
#include "train/stages/pieces.h"

namespace lumra::train {

using align::AlignmentSlot;
using console::PassGuard;

namespace {

// Mix-up and merge settings of the model initialisation.
constexpr float kInitPower = 0.2f;
// Passed to both split_by_count and merge_by_count as their minimum count.
constexpr float kInitMinCount = 20.0f;
constexpr float kInitPerturb = 0.01f;

// The largest answer of the tree + 1 (0 for a tree without answers).
std::size_t tree_pdf_count(const kaldi::EventMap& tree) {
  std::vector<std::uint32_t> answers;
  // An empty event collects every answer the tree can give; for answers {0, 4, 2} the count is 4 +
  // 1 = 5.
  tree.multi_map(kaldi::Event{}, answers);
  if (answers.empty()) return 0;
  return static_cast<std::size_t>(*std::max_element(answers.begin(), answers.end())) + 1;
}

// Narrows the double-precision statistics to the float vectors that DiagGmm::from_single_gaussian
// takes.
std::vector<float> to_float(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

// Events are sorted by key, so the pdf class (key -1) comes first.
bool has_middle_state_stats(const kaldi::TreeStats& stats) {
  return std::any_of(stats.begin(), stats.end(), [](const auto& entry) {
    const kaldi::Event& event = entry.first;
    // An event counts only if its first pair is the pdf class key -1 with value 1, the middle
    // state.
    return !event.empty() && event.front().first == -1 && event.front().second == 1;
  });
}

}  // namespace

std::vector<std::vector<std::uint32_t>> tree_phone_sets(const base::SymbolTable& phones,
                                                        std::span<const std::uint32_t> silence_phones) {
  std::vector<std::vector<std::uint32_t>> first;
  for (const std::uint32_t p : silence_phones) first.push_back({p});
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> groups;
  const auto count = static_cast<std::uint32_t>(phones.size());
  // Phone 0 is never a root; silence phones are skipped here because each already has its own
  // single-phone set.
  for (std::uint32_t p = 1; p < count; ++p) {
    if (std::find(silence_phones.begin(), silence_phones.end(), p) != silence_phones.end()) continue;
    // Position variants such as "a_B" and "a_E" share one group; the ordered map sorts the groups
    // by base name.
    groups[std::string(io::strip_position_suffix(phones.symbol(p)))].push_back(p);
  }
  std::vector<std::vector<std::uint32_t>> second;
  for (auto& [name, ids] : groups) second.push_back(std::move(ids));
  return kaldi::normalize_phone_sets(first, second).phone_sets;
}

std::vector<std::vector<std::uint32_t>> stage_question_sets(const kaldi::TreeStats& stats,
                                                            const std::vector<std::vector<std::uint32_t>>& phone_sets) {
  // The clustering stops on a broken assertion when it makes no split; here that
  // is a property of the training data, and said so.
  try {
    return kaldi::obtain_questions(stats, phone_sets);
  } catch (const base::Fatal& e) {
    // Only the exact text of the failed split is turned into the data error; every other fatal
    // error is thrown again unchanged.
    if (std::string_view(e.what()) == kaldi::kNoQuestionSplitText) throw base::Error(kNoTreeSplitMessage);
    throw;
  }
}

TreeStageParts build_stage_tree(const TrainState& state, std::span<const std::size_t> subset,
                                std::span<const AlignmentSlot> alignments, const FeatureSource& source,
                                const TreeStageOptions& options) {
  const TrainedModel& model = state.require_model();
  const console::ProgressReporter& reporter = *state.reporter;
  const std::size_t n = subset.size();
  base::check_eq(alignments.size(), n, "one alignment slot per utterance");

  kaldi::AccumulateTreeStatsOptions stats_options;
  stats_options.ci_phones = state.silence_phones;
  stats_options.var_floor = options.tree_var_floor;
  // Triphone context with the centre at position 1; this must agree with the ContextDependency(3,
  // 1) and the central_position given to build_tree below.
  stats_options.context_width = 3;
  stats_options.central_position = 1;

  kaldi::TreeStats stats;
  {
    // Features of the whole subset are held at once, one matrix per subset position in the same
    // order as `alignments`.
    const std::vector<base::MatrixF> features = source(state, subset);
    base::check_eq(features.size(), n, "one feature matrix per utterance");
    const PassGuard pass = reporter.begin_pass("tree stats", n, 0);
    // Each piece fills its own map over [begin, end) and the maps are merged afterwards; absent
    // slots add nothing but still tick, so the pass always reaches n.
    auto merged = fold_pieces<kaldi::TreeStatsMap>(
        n,
        [&](std::size_t begin, std::size_t end) {
          kaldi::TreeStatsMap map;
          for (std::size_t p = begin; p < end; ++p) {
            if (alignments[p])
              kaldi::AccumulateTreeStats(model.transition_model, stats_options, features[p].view(),
                                         alignments[p]->alignment, map);
            pass.tick(1);
          }
          return map;
        },
        [](kaldi::TreeStatsMap& acc, kaldi::TreeStatsMap&& next) { kaldi::merge_tree_stats(acc, std::move(next)); });
    // Null with no pieces at all (an empty subset); empty when no slot held an alignment.
    if (!merged || merged->empty())
      throw base::Error("no tree statistics were accumulated; the previous stage produced no alignments");
    stats = kaldi::tree_stats_from_map(std::move(*merged));
  }

  const auto phone_sets = tree_phone_sets(state.corpus->phones, state.silence_phones);
  // Every root shares its pdf classes and may be split.
  const std::vector<bool> share_roots(phone_sets.size(), true), do_split(phone_sets.size(), true);

  kaldi::Questions questions;
  {
    const PassGuard pass = reporter.begin_pass("tree questions", 0, 0);
    // The questions come from the statistics of the phones' middle HMM state
    // (pdf class 1); without any there is nothing to ask about.
    if (!has_middle_state_stats(stats)) throw base::Error(kNoTreeDataMessage);
    questions = kaldi::compile_questions(stage_question_sets(stats, phone_sets), model.topology, 3);
  }

  kaldi::BuildTreeResult built;
  {
    const PassGuard pass = reporter.begin_pass("build tree", 0, 0);
    const std::vector<std::uint32_t> topo_phones = model.topology.phones();
    const std::uint32_t max_phone = topo_phones.empty() ? 0 : *std::max_element(topo_phones.begin(), topo_phones.end());
    // Indexed by phone id; ids missing from the topology keep 0 classes. With topology phones {1,
    // 2, 5} the vector has 6 entries.
    std::vector<std::size_t> pdf_classes(static_cast<std::size_t>(max_phone) + 1, 0);
    for (const std::uint32_t p : topo_phones) pdf_classes[p] = model.topology.num_pdf_classes(p);
    // build_tree takes an int32 leaf limit, so larger settings are clamped; 0 still means no
    // limit.
    const auto max_leaves = static_cast<std::int32_t>(
        std::min<std::size_t>(options.num_leaves, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
    built = kaldi::build_tree(questions, phone_sets, pdf_classes, share_roots, do_split, stats, options.tree_thresh,
                              max_leaves, options.cluster_threshold,
                              kaldi::BuildTreeOptions{.central_position = 1, .round_num_leaves = true});
  }

  kaldi::ContextDependency context(3, 1, std::move(built.tree));
  kaldi::TransitionModel transition_model(context, model.topology);
  const std::size_t pdfs = tree_pdf_count(context.to_pdf());
  base::log::info(kTreeLogTarget, "built decision tree", {{"leaves", built.num_leaves}, {"pdfs", pdfs}});

  kaldi::AmDiagGmm am;
  {
    const PassGuard pass = reporter.begin_pass("init model", 0, 0);
    // Leaves past the last one with statistics get no entry here; the resize adds empty ones so
    // that per_pdf[pdf] exists for every pdf.
    std::vector<kaldi::TreeStats> per_pdf = kaldi::SplitStatsByMap(stats, context.to_pdf());
    if (per_pdf.size() < pdfs) per_pdf.resize(pdfs);
    const std::optional<kaldi::GaussStats> global = kaldi::sum_tree_stats(stats);
    if (!global) throw base::Error("no tree statistics at all");
    std::vector<double> occupancies;
    occupancies.reserve(pdfs);
    for (std::size_t pdf = 0; pdf < pdfs; ++pdf) {
      const std::optional<kaldi::GaussStats> own = kaldi::sum_tree_stats(per_pdf[pdf]);
      if (!options.quick) {
        if (!own) base::log::debug(kTreeLogTarget, "tree leaf has no stats; using the global average", {{"pdf", pdf}});
        const kaldi::GaussStats& s = own ? *own : *global;
        occupancies.push_back(s.count);
        std::vector<double> var = s.variances();
        // The negated comparison also replaces a NaN variance with the floor.
        for (double& v : var)
          if (!(v >= options.tree_var_floor)) v = options.tree_var_floor;
        am.add_pdf(kaldi::DiagGmm::from_single_gaussian(to_float(s.mean()), to_float(var)));
        continue;
      }
      // A leaf with no statistics of its own counts as occupancy 0 for the later splits and
      // merges.
      occupancies.push_back(own ? own->count : 0.0);
      std::map<std::uint32_t, double> previous;
      // Each event of the leaf is mapped through the old tree, and frames are summed per old pdf;
      // with 120 frames on old pdf 7 and 40 on pdf 3, pdf 7 is copied.
      for (const auto& [event, s] : per_pdf[pdf])
        if (const auto old = model.context_dependency.to_pdf().map(event)) previous[*old] += s.count;
      // On equal counts max_element keeps the first, so the lowest old pdf id wins.
      const auto best = std::max_element(previous.begin(), previous.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
      // The bound check keeps an old tree answer beyond the old model's pdfs from being copied.
      if (best != previous.end() && best->first < model.am.num_pdfs()) {
        am.add_pdf(model.am.get_pdf(best->first).clone());
      } else {
        base::log::debug(kTreeLogTarget,
                         "tree leaf has neither statistics nor a previous pdf; using the global average", {});
        am.add_pdf(kaldi::DiagGmm::from_single_gaussian(to_float(global->mean()), to_float(global->variances())));
      }
    }
    if (options.target_gaussians > 0) {
      // Splits draw from a generator of their own (the state of seed 0), so the
      // first model never depends on the run's generator.
      base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(0);
      // A target the counts cannot reach is the stage's to report, once, with
      // its iterations that stop short for the same reason.
      kaldi::SplitShortfall shortfall;
      // Single-Gaussian leaves can only grow; copied GMMs may start above or below the target, so
      // they are merged down or split up to it.
      if (!options.quick || am.num_pdfs() == 0) {
        kaldi::split_by_count(am, occupancies, options.target_gaussians, kInitPower, kInitPerturb, kInitMinCount, rng,
                              &shortfall);
      } else {
        if (am.num_gauss() > options.target_gaussians)
          kaldi::merge_by_count(am, occupancies, options.target_gaussians, kInitPower, kInitMinCount);
        if (am.num_gauss() < options.target_gaussians)
          kaldi::split_by_count(am, occupancies, options.target_gaussians, kInitPower, kInitPerturb, kInitMinCount, rng,
                                &shortfall);
      }
      if (shortfall.short_of_target)
        base::log::debug(kTreeLogTarget, "first model stops short of its Gaussian target",
                         {{"target_components", shortfall.target_components},
                          {"reached_components", shortfall.reached_components},
                          {"frozen_pdfs", shortfall.frozen_pdfs},
                          {"empty_pdfs", shortfall.empty_pdfs}});
    }
    // Runs after every split and merge so the constants match the final Gaussians.
    am.compute_gconsts();
  }
  return TreeStageParts{std::move(transition_model), std::move(am), std::move(context)};
}

std::vector<AlignmentSlot> convert_stage_alignments(const TrainState& state, const TreeStageParts& parts,
                                                    std::vector<AlignmentSlot> alignments, std::size_t& lost) {
  const TrainedModel& model = state.require_model();
  const std::size_t n = alignments.size();
  const PassGuard pass = state.reporter->begin_pass("convert alignments", n, 0);
  // One char per slot rather than vector<bool>, so parallel writes to different positions never
  // share a packed word.
  std::vector<char> dropped(n, 0);
  base::parallel_for_each_index(n, [&](std::size_t p) {
    AlignmentSlot& slot = alignments[p];
    if (slot) {
      auto converted = kaldi::ConvertAlignment(model.transition_model, parts.transition_model, parts.context_dependency,
                                               slot->alignment);
      if (converted) {
        slot->alignment = std::move(*converted);
      } else {
        slot.reset();
        dropped[p] = 1;
      }
    }
    pass.tick(1);
  });
  // Only slots that held an alignment and failed conversion are counted; slots absent on input are
  // not.
  lost = static_cast<std::size_t>(std::count(dropped.begin(), dropped.end(), 1));
  return alignments;
}

void warn_lost_alignments(const TrainState& state, std::size_t lost) {
  if (lost > 0) state.reporter->warn(fmt::format("{} alignments could not be converted to the new tree", lost));
}

void install_tree_parts(TrainState& state, TreeStageParts&& parts) {
  // Topology and LDA stay; only the parts tied to the tree are replaced.
  TrainedModel& model = state.require_model();
  model.context_dependency = std::move(parts.context_dependency);
  model.transition_model = std::move(parts.transition_model);
  model.am = std::move(parts.am);
  // Its pdfs are those of the tree just replaced.
  model.alignment_model.reset();
}

void drop_speaker_transforms(TrainState& state) {
  for (auto& transform : state.features.fmllr) transform.reset();
}

}  // namespace lumra::train
