// Maximum-likelihood re-estimation of the acoustic model at the end of a
// training iteration: transition probabilities from transition counts, every
// pdf's mixture from its statistics, then optional mixing up.
//
// Statistics and objectives are double precision; the parameters written back
// are single precision. The update changes the models in place and runs with
// exclusive access between passes. A fatal error part-way through leaves the
// earlier steps applied.
#pragma once

#include <cstddef>
#include <span>

#include "base/rng.h"
#include "kaldi/gmm/accum.h"
#include "kaldi/gmm/split_targets.h"

namespace lumra::kaldi {

struct DiagGmm;
class AmDiagGmm;
class TransitionModel;

// Options of one whole-model update. The defaults are those of the per-iteration
// update of a training stage apart from `target_components`, which the stage
// sets.
struct MleUpdateOptions {
  // Total Gaussians to mix up to after the update; 0: no mixing up.
  std::size_t target_components = 0;
  // A component whose occupancy is not above this is a low-count component.
  double min_gaussian_occupancy = 10.0;
  // Occupancy exponent of the mixing-up share rule. Stages pass their section's
  // `power`: 0.25 by default for the monophone, triphone and LDA+MLLT stages,
  // 0.2 for the speaker-adaptive ones.
  float power = 0.25f;
  // Mean perturbation of mixing up, in standard deviations.
  float perturb_factor = 0.01f;
  // Minimum occupancy per Gaussian of the share rule.
  float min_count = 20.0f;
  // Remove low-count components (true) or keep them with a floored weight.
  bool remove_low_count_gaussians = true;
  // Return a mixing-up shortfall in MleUpdateStats instead of warning.
  bool report_shortfall = false;
};

// Options of the per-mixture update.
struct MleDiagGmmOptions {
  double min_gaussian_occupancy = 10.0;
  // A component whose new weight is not above this is low-count; kept low-count
  // components get at least this weight.
  double min_gaussian_weight = 1e-5;
  // Variance floor of every dimension.
  double min_variance = 0.001;
  bool remove_low_count_gaussians = true;
};

struct MleUpdateStats {
  // Auxiliary-objective improvement of all mixtures per unit occupancy (0 when
  // there is no occupancy).
  double gmm_objf_change_per_frame = 0.0;
  // Objective improvement of the transition update per counted frame (0 when
  // nothing was counted).
  double transition_objf_change_per_frame = 0.0;
  // Gaussians in the model after the update and mixing up.
  std::size_t num_gauss = 0;
  // Mixing up stopped short of its target (only filled, instead of the
  // share rule's warning, when MleUpdateOptions::report_shortfall is set).
  SplitShortfall split_shortfall{};
};

// What the per-mixture update did (summed over pdfs by the model update).
struct MleGmmUpdateResult {
  double objf_change = 0.0;  // measured before low-count components are removed
  double occupancy = 0.0;
  std::size_t elements_floored = 0;
  std::size_t gaussians_floored = 0;
  std::size_t gaussians_removed = 0;
};

struct TransitionUpdateResult {
  double objf_change = 0.0;
  double count = 0.0;  // frames of the states that took part
};

// The whole update, in this order: transitions, mixtures, then (when
// options.target_components > 0) mixing up by the per-pdf occupancies of
// `accs`, drawing from `rng`. `accs` must hold all three GmmFlags.
MleUpdateStats mle_update_model(const AccumAmDiagGmm& accs, std::span<const double> transition_counts,
                                TransitionModel& trans_model, AmDiagGmm& am, const MleUpdateOptions& options,
                                base::Xoshiro256pp& rng);

// Re-estimates the transition probabilities from counts indexed by transition id
// (entry 0 unused; exactly num_transition_ids() + 1 entries). States with one
// transition are left alone; states with less than 5 frames are skipped.
// Probabilities are floored at 0.01 after three normalise-and-floor rounds. Logs
// INFO "TransitionModel::MleUpdate" (target "lumra_kaldi::hmm::transition").
// Fatal "log prob is inf or NaN: bad stats?" on counts that give no finite log.
TransitionUpdateResult MleUpdate(TransitionModel& trans_model, std::span<const double> counts);

// Updates every pdf's mixture from its accumulator; logs INFO "variance elements
// floored" and, when removing, "removed Gaussians due to low counts" (target
// "lumra_kaldi::gmm::mle"). Returns the totals over all pdfs.
MleGmmUpdateResult mle_am_diag_gmm_update(const AccumAmDiagGmm& accs, AmDiagGmm& am, const MleDiagGmmOptions& options);

// Updates one mixture. Fatal when the accumulator lacks a flag or has another
// shape, and (through DiagGmm::set_means_vars) when statistics give a NaN
// variance.
MleGmmUpdateResult mle_diag_gmm_update(const AccumDiagGmm& acc, DiagGmm& gmm, const MleDiagGmmOptions& options);

// The auxiliary objective of `gmm` on the statistics `acc`:
// sum_i gconst_i occ_i + sum_id means_invvars_id * x_id - sum_id inv_vars_id * x2_id / 2.
// Fatal "mle_objective: component count mismatch" / "... dimension mismatch" when
// the statistics have another shape than the mixture.
double mle_objective(const DiagGmm& gmm, const AccumDiagGmm& acc);

}  // namespace lumra::kaldi
