#include "console/eta.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace lumra::console {
namespace {

constexpr EtaPrior kCpuRows[] = {
    {"features", "mfcc", 25.754},
    {"mono", "accumulate", 1.0},
    {"mono", "align", 5.092},
    {"mono", "equal align", 0.145},
    {"mono", "graphs", 0.726},
    {"tri", "accumulate", 10.788},
    {"tri", "align", 13.552},
    {"tri", "align (previous model)", 8.278},
    {"tri", "convert alignments", 0.159},
    {"tri", "graphs", 0.462},
    {"tri", "refine", 13.0},
    {"tri", "tree stats", 1.656},
    {"lda", "accumulate", 15.958},
    {"lda", "align", 17.993},
    {"lda", "align (previous model)", 18.209},
    {"lda", "convert alignments", 0.194},
    {"lda", "graphs", 0.484},
    {"lda", "refine", 13.0},
    {"lda", "lda stats", 5.036},
    {"lda", "mllt", 11.316},
    {"lda", "tree stats", 1.743},
    {"sat", "accumulate", 19.938},
    {"sat", "align", 22.114},
    {"sat", "align (previous model)", 31.263},
    {"sat", "convert alignments", 0.246},
    {"sat", "graphs", 0.636},
    {"sat", "refine", 13.0},
    {"sat", "tree stats", 2.339},
    {"sat", "two-feats stats", 27.694},
    {"sat_2", "accumulate", 40.651},
    {"sat_2", "align", 62.197},
    {"sat_2", "align (fmllr)", 26.349},
    {"sat_2", "align (previous model)", 26.349},
    {"sat_2", "convert alignments", 0.205},
    {"sat_2", "graphs", 0.546},
    {"sat_2", "tree stats", 1.775},
    {"sat_2", "two-feats stats", 49.558},
    {"pronprob", "align", 85.382},
    {"pronprob", "graphs", 0.466},
    {"sat_3", "accumulate", 46.916},
    {"sat_3", "align", 91.439},
    {"sat_3", "align (fmllr)", 98.011},
    {"sat_3", "align (previous model)", 98.011},
    {"sat_3", "convert alignments", 0.198},
    {"sat_3", "graphs", 0.546},
    {"sat_3", "tree stats", 1.753},
    {"sat_3", "two-feats stats", 42.903},
    {"final", "final align", 115.318},
    {"final", "final align (fmllr)", 112.26},
    {"final", "graphs", 0.675},
};

constexpr EtaPrior kGpuRows[] = {
    {"features", "mfcc", 20.841},
    {"mono", "accumulate", 1.0},
    {"mono", "align", 2.864},
    {"mono", "equal align", 0.046},
    {"mono", "graphs", 0.879},
    {"tri", "accumulate", 1.248},
    {"tri", "align", 5.826},
    {"tri", "align (previous model)", 3.577},
    {"tri", "convert alignments", 0.101},
    {"tri", "graphs", 0.465},
    {"tri", "refine", 11.0},
    {"tri", "tree stats", 0.817},
    {"lda", "accumulate", 1.377},
    {"lda", "align", 5.603},
    {"lda", "align (previous model)", 6.404},
    {"lda", "convert alignments", 0.117},
    {"lda", "graphs", 0.462},
    {"lda", "refine", 11.0},
    {"lda", "lda stats", 5.071},
    {"lda", "mllt", 9.811},
    {"lda", "tree stats", 0.942},
    {"sat", "accumulate", 1.669},
    {"sat", "align", 6.836},
    {"sat", "align (previous model)", 7.225},
    {"sat", "convert alignments", 0.151},
    {"sat", "graphs", 0.617},
    {"sat", "refine", 11.0},
    {"sat", "tree stats", 1.075},
    {"sat", "two-feats stats", 19.466},
    {"sat_2", "accumulate", 2.144},
    {"sat_2", "align", 8.754},
    {"sat_2", "align (fmllr)", 7.461},
    {"sat_2", "align (previous model)", 7.461},
    {"sat_2", "convert alignments", 0.174},
    {"sat_2", "graphs", 0.661},
    {"sat_2", "tree stats", 1.191},
    {"sat_2", "two-feats stats", 46.79},
    {"pronprob", "align", 9.013},
    {"pronprob", "graphs", 0.636},
    {"sat_3", "accumulate", 3.104},
    {"sat_3", "align", 12.223},
    {"sat_3", "align (fmllr)", 8.113},
    {"sat_3", "align (previous model)", 8.113},
    {"sat_3", "convert alignments", 0.158},
    {"sat_3", "graphs", 0.576},
    {"sat_3", "tree stats", 1.036},
    {"final", "final align", 18.552},
    {"final", "final align (fmllr)", 18.522},
    {"final", "graphs", 0.761},
};

// The Gaussian budgets the SAT rounds' rows were measured at, and the stages
// that run with a round's model.
struct RoundSize {
  std::string_view stage;
  std::uint64_t gaussians;
};
constexpr RoundSize kRoundSizes[] = {{"sat", 15000}, {"sat_2", 40000}, {"sat_3", 100000}};

// The SAT round whose model a stage runs with: the first pron probs after
// sat_2, later ones and the final alignment after sat_3; none for others.
std::optional<std::string_view> model_round(std::string_view key) {
  if (key == "pronprob") return "sat_2";
  if (key.starts_with("pronprob_") || key == "final") return "sat_3";
  return std::nullopt;
}

// The cost of `step` in SAT round `round` (an index into kRoundSizes) at
// `gaussians`: the round's row at or above its budget, else the line from the
// previous round's cost at its budget, the first round's row below.
std::optional<double> round_cost(EtaPriorTable table, std::size_t round, std::string_view step,
                                 std::uint64_t gaussians) {
  const auto own = eta_prior(table, kRoundSizes[round].stage, step);
  if (!own || round == 0 || gaussians >= kRoundSizes[round].gaussians) return own;
  const std::uint64_t below = kRoundSizes[round - 1].gaussians;
  const auto previous = round_cost(table, round - 1, step, std::min(gaussians, below));
  if (!previous) return own;
  if (gaussians <= below) return std::min(*previous, *own);
  const double share =
      static_cast<double>(gaussians - below) / static_cast<double>(kRoundSizes[round].gaussians - below);
  return std::min(*own, *previous + (*own - *previous) * share);
}

// The index in kRoundSizes of a SAT key's row (sat_4 and later use sat_3's).
std::optional<std::size_t> round_of(std::string_view key) {
  for (std::size_t r = std::size(kRoundSizes); r-- > 0;)
    if (key == kRoundSizes[r].stage) return r;
  if (key.starts_with("sat_") && key.size() > 4 &&
      std::all_of(key.begin() + 4, key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::size(kRoundSizes) - 1;
  return std::nullopt;
}

struct HistoryEntry {
  std::vector<std::pair<std::uint64_t, double>> samples;
  std::uint64_t unit_sum = 0;
  double seconds_sum = 0.0;
  std::uint64_t gaussians = 0;
};

struct CrossStage {
  std::string stage;
  std::uint64_t gaussians;
  double rate;
};

using HistoryKey = std::tuple<std::string_view, std::string_view, bool>;
using CrossKey = std::pair<std::string_view, bool>;

double seconds_between(RunStep::TimePoint from, RunStep::TimePoint to) {
  return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

// The rate at `size` on the least-squares line of (model size, rate) over the
// samples, its slope at least 0; nothing unless the samples span a factor of
// two in size.
std::optional<double> fitted_rate(const std::vector<std::pair<double, double>>& samples, double size) {
  if (samples.size() < 2) return std::nullopt;
  const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  if (hi->first < 2.0 * lo->first) return std::nullopt;
  double mean_x = 0, mean_y = 0;
  for (const auto& [x, y] : samples) {
    mean_x += x;
    mean_y += y;
  }
  mean_x /= static_cast<double>(samples.size());
  mean_y /= static_cast<double>(samples.size());
  double sxx = 0, sxy = 0;
  for (const auto& [x, y] : samples) {
    sxx += (x - mean_x) * (x - mean_x);
    sxy += (x - mean_x) * (y - mean_y);
  }
  if (!(sxx > 0)) return std::nullopt;
  const double slope = std::max(sxy / sxx, 0.0);
  const double predicted = mean_y + (size - mean_x) * slope;
  if (std::isnan(predicted)) return std::nullopt;
  return std::max(predicted, 0.0);
}

// Rule 3: the rate of the same step in the latest earlier stage that ran it,
// scaled by the priors, and raised to the line fitted over Gaussian counts.
double cross_stage_rate(const std::vector<CrossStage>& list, const RunStep& step, EtaPriorTable priors) {
  const CrossStage& last = list.back();
  double scale = 1.0;
  const auto p = eta_prior_at(priors, step.stage, step.step, step.gaussians);
  const auto q = eta_prior_at(priors, last.stage, step.step, last.gaussians);
  if (p && q && *q > 0) scale = *p / *q;
  double rate = last.rate * scale;
  std::vector<std::pair<double, double>> samples;
  for (const CrossStage& e : list) samples.emplace_back(static_cast<double>(e.gaussians), e.rate);
  if (const auto fitted = fitted_rate(samples, static_cast<double>(step.gaussians))) rate = std::max(rate, *fitted);
  return std::max(rate, 0.0);
}

}  // namespace

const EtaPriorTable kEtaPriors{kCpuRows};
const EtaPriorTable kEtaPriorsGpu{kGpuRows};

std::optional<double> eta_prior(EtaPriorTable table, std::string_view key, std::string_view step) {
  std::string_view base = key;
  const std::size_t us = key.rfind('_');
  if (us != std::string_view::npos && us + 1 < key.size() &&
      std::all_of(key.begin() + static_cast<std::ptrdiff_t>(us) + 1, key.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    base = key.substr(0, us);
  const std::string base3 = std::string(base) + "_3";
  for (const std::string_view k : {key, std::string_view(base3), base})
    for (const EtaPrior& row : table)
      if (row.stage == k && row.step == step) return row.cost;
  return std::nullopt;
}

std::optional<double> eta_prior_at(EtaPriorTable table, std::string_view key, std::string_view step,
                                   std::uint64_t gaussians) {
  const auto plain = eta_prior(table, key, step);
  if (!plain || gaussians == 0) return plain;
  if (const auto round = round_of(key)) return round_cost(table, *round, step, gaussians).value_or(*plain);
  // A stage that runs with a round's model: that round's change of "align".
  if (const auto model = model_round(key)) {
    const auto full = eta_prior(table, *model, "align");
    const auto sized = round_cost(table, *round_of(*model), "align", gaussians);
    if (full && sized && *full > 0) return *plain * (*sized / *full);
  }
  return plain;
}

double history_rate(const std::vector<std::pair<std::uint64_t, double>>& samples) {
  if (samples.empty()) return 0.0;
  if (samples.size() == 1) return samples[0].second / static_cast<double>(samples[0].first);
  std::size_t slowest = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double r = samples[i].second / static_cast<double>(samples[i].first);
    const double s = samples[slowest].second / static_cast<double>(samples[slowest].first);
    if (r >= s) slowest = i;
  }
  std::uint64_t units = 0;
  double seconds = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i == slowest) continue;
    units += samples[i].first;
    seconds += samples[i].second;
  }
  return units > 0 ? seconds / static_cast<double>(units) : 0.0;
}

std::optional<double> estimate_remaining(const std::vector<RunStep>& steps, RunStep::TimePoint plan_start,
                                         RunStep::TimePoint now, EtaPriorTable priors) {
  const double plan_elapsed = seconds_between(plan_start, now);

  // Measured durations of the finished steps; time spent between steps is
  // charged to the next step that finishes.
  //
  // With them, every finished step with the size of the model it ran with:
  // how the cost of a step grows with the model, measured on this run and
  // this machine. The size is the Gaussians per pdf (what scoring a frame
  // against its pdf costs) once pdf counts are known, else the Gaussians. A
  // later stage that builds a tree is expected to get the share of its leaf
  // budget that the latest tree got of its own (the data, not the budget,
  // sizes the trees of a small corpus); another stage keeps the latest
  // model's pdfs.
  std::map<HistoryKey, HistoryEntry> history;
  double prior_done = 0;
  std::uint64_t finished_units = 0;
  std::optional<RunStep::TimePoint> previous_end;
  std::vector<std::tuple<CrossKey, std::uint64_t, std::uint64_t, double>> sized;  // key, Gaussians, pdfs, rate
  std::uint64_t latest_pdfs = 0;
  double leaf_share = 1.0;
  std::string_view share_stage;
  for (const RunStep& s : steps) {
    if (!s.ended) continue;
    const RunStep::TimePoint from = previous_end.value_or(plan_start);
    previous_end = s.ended;
    if (s.units < 1 || s.done < s.units) continue;
    const double duration = seconds_between(from, *s.ended);
    const std::uint64_t gaussians = s.ran_gaussians();
    HistoryEntry& e = history[HistoryKey{s.stage, s.step, s.variant}];
    e.samples.emplace_back(s.units, duration);
    e.unit_sum += s.units;
    e.seconds_sum += duration;
    e.gaussians = std::max(e.gaussians, gaussians);
    if (const auto prior = eta_prior_at(priors, s.stage, s.step, gaussians))
      prior_done += *prior * static_cast<double>(s.units);
    finished_units += s.units;

    if (s.gaussians == 0) continue;
    if (s.pdfs > 0) latest_pdfs = s.pdfs;
    if (s.pdfs > 0 && s.leaves > 0) {
      // A stage's first steps run with the model before its tree: its
      // share is the largest of its steps'.
      const double share = static_cast<double>(s.pdfs) / static_cast<double>(s.leaves);
      leaf_share = s.stage == share_stage ? std::max(leaf_share, share) : share;
      share_stage = s.stage;
    }
    sized.emplace_back(CrossKey{s.step, s.variant}, gaussians, s.pdfs, duration / static_cast<double>(s.units));
  }
  if (history.empty()) return std::nullopt;

  const double ratio = prior_done > 0 ? plan_elapsed / prior_done : 1.0;
  const double per_unit = plan_elapsed / static_cast<double>(std::max<std::uint64_t>(finished_units, 1));

  std::map<CrossKey, std::vector<std::pair<double, double>>> by_size;  // (size, seconds per unit)
  for (const auto& [key, gaussians, pdfs, rate] : sized) {
    if (latest_pdfs == 0)
      by_size[key].emplace_back(static_cast<double>(gaussians), rate);
    else if (pdfs > 0)
      by_size[key].emplace_back(static_cast<double>(gaussians) / static_cast<double>(pdfs), rate);
  }
  const auto expected_size = [&](const RunStep& s) {
    if (latest_pdfs == 0) return static_cast<double>(s.gaussians);
    const double pdfs =
        s.leaves > 0 ? std::max(1.0, static_cast<double>(s.leaves) * leaf_share) : static_cast<double>(latest_pdfs);
    return static_cast<double>(s.gaussians) / pdfs;
  };

  std::map<CrossKey, std::vector<CrossStage>> cross;
  for (const RunStep& s : steps) {
    const auto it = history.find(HistoryKey{s.stage, s.step, s.variant});
    if (it == history.end()) continue;
    auto& list = cross[CrossKey{s.step, s.variant}];
    if (std::none_of(list.begin(), list.end(), [&](const CrossStage& c) { return c.stage == s.stage; }))
      list.push_back(CrossStage{s.stage, it->second.gaussians, history_rate(it->second.samples)});
  }

  double sum = 0;
  for (const RunStep& s : steps) {
    if (s.done >= s.units) continue;
    const double rem = static_cast<double>(s.units - s.done);
    double rate;
    const double own = s.started ? seconds_between(*s.started, now) : 0.0;
    const auto hist = history.find(HistoryKey{s.stage, s.step, s.variant});
    const auto others = cross.find(CrossKey{s.step, s.variant});
    if (s.done > 0 && s.done >= (s.units + 9) / 10 && s.started && own > 0) {
      rate = own / static_cast<double>(s.done);
    } else if (hist != history.end() && hist->second.unit_sum > 0) {
      rate = history_rate(hist->second.samples);
    } else if (others != cross.end() && !others->second.empty()) {
      rate = cross_stage_rate(others->second, s, priors);
      // The rate the measured growth gives at the step's expected size, when
      // below the priors' growth from stage to stage (which assumes every
      // stage reaches its budget on a corpus of the size they were taken on).
      const auto points = by_size.find(CrossKey{s.step, s.variant});
      if (points != by_size.end() && s.gaussians > 0)
        if (const auto fitted = fitted_rate(points->second, expected_size(s))) rate = std::min(rate, *fitted);
    } else if (const auto prior = eta_prior_at(priors, s.stage, s.step, s.gaussians)) {
      rate = *prior * ratio;
    } else {
      rate = per_unit;
    }
    sum += rem * rate;
  }
  if (std::isnan(sum) || sum < 0) sum = 0;
  return sum;
}

}  // namespace lumra::console
