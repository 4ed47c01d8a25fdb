// The time estimate of a planned run: how long the plan steps not yet finished
// will take, rebuilt from scratch at every call from when each plan step
// started and finished. Sources, best first: the running step's own speed, the
// same step earlier in the same stage, the same step in earlier stages (scaled
// by the priors and fitted to the Gaussian count, but never above the run's own
// growth of the step's cost with the Gaussians per pdf), and a table of
// relative per-utterance costs calibrated by the speed measured so far.
//
// The priors come from runs whose stages reached their Gaussian budgets; on a
// small corpus the minimum count per Gaussian holds every later model near the
// size of the first tree stage's, and pricing the later stages by the priors'
// growth put the predicted end of a 45-minute run at three to seven times its
// length while the first stages ran.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::console {

// The relative cost of one utterance of a step in a stage; the monophone
// "accumulate" is 1.0.
struct EtaPrior {
  std::string_view stage;
  std::string_view step;
  double cost;
};
using EtaPriorTable = std::span<const EtaPrior>;

// Measured without a GPU (50 rows) and with one (49 rows).
extern const EtaPriorTable kEtaPriors;
extern const EtaPriorTable kEtaPriorsGpu;

// The prior cost of a step: the row of (key, step), else of the key's base with
// "_3" (so sat_4 uses sat_3), else of the base (pronprob_2 uses pronprob), where
// the base is the key without a trailing "_" and digits.
std::optional<double> eta_prior(EtaPriorTable table, std::string_view key, std::string_view step);

// The prior cost of a step whose model holds `gaussians` Gaussians (0:
// unknown). The SAT rounds' rows were measured at their default budgets
// (sat 15,000, sat_2 40,000, sat_3 100,000 Gaussians); a round planned below
// its row's budget costs what the line between the rounds' rows gives at its
// size, never less than the first round's row (the minimum count per Gaussian
// keeps the rounds of a small corpus near the first round's size, and on the
// same data a round's model does not outgrow the previous round's). The steps
// that run with a round's model (the first pron probs after sat_2, later ones
// and the final alignment after sat_3) take that round's change of its
// "align" cost. Other rows are eta_prior's.
std::optional<double> eta_prior_at(EtaPriorTable table, std::string_view key, std::string_view step,
                                   std::uint64_t gaussians);

// A plan step with what the run has recorded of it.
struct RunStep {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::string stage;
  std::string step;
  std::uint64_t units = 0;
  std::uint64_t gaussians = 0;
  bool variant = false;
  std::uint64_t done = 0;
  std::optional<TimePoint> started;  // first pass or unit
  std::optional<TimePoint> ended;    // last unit counted
  // The Gaussians and pdfs of the model the step ran with, once it has
  // finished (0: unknown).
  std::uint64_t model_gaussians = 0;
  std::uint64_t pdfs = 0;
  // The leaf budget of the step's stage when it builds a tree (0: none).
  std::uint64_t leaves = 0;

  bool finished() const { return done >= units; }
  // The Gaussians of the model the step ran with when known, else the plan's.
  std::uint64_t ran_gaussians() const { return model_gaussians > 0 ? model_gaussians : gaussians; }
};

// Seconds per unit of a history of (units, seconds) samples: with two or more,
// the slowest sample (the last of equals) is left out.
double history_rate(const std::vector<std::pair<std::uint64_t, double>>& samples);

// Predicted remaining seconds of the plan at `now`, or nothing before the first
// step has finished. Finite and non-negative.
std::optional<double> estimate_remaining(const std::vector<RunStep>& steps, RunStep::TimePoint plan_start,
                                         RunStep::TimePoint now, EtaPriorTable priors);

}  // namespace lumra::console
