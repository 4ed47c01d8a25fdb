/*
 * Re-estimates a model by maximum likelihood from accumulated statistics: transition log
 * probabilities per transition state, then each pdf's mixture weights, means and floored
 * variances, then optional mixing up through split_by_count. mle_update_model runs these steps in
 * that order, each writing into the models in place. mle_am_diag_gmm_update loops over pdfs and
 * sums the results of mle_diag_gmm_update. A mixture's objective change is mle_objective evaluated
 * before and after the update on the same statistics, which needs current gconsts each time.
 */
#include "kaldi/gmm/mle.h"

#include <cmath>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "kaldi/gmm/am.h"
#include "kaldi/gmm/diag.h"
#include "kaldi/gmm/merge.h"
#include "kaldi/hmm/transition.h"

namespace lumra::kaldi {
namespace {

constexpr const char* kMleTarget = "lumra_kaldi::gmm::mle";
// 0.01 in single precision, compared and applied in double.
constexpr double kTransitionFloor = static_cast<double>(0.01f);
// States whose total count is below this keep their old probabilities.
constexpr double kTransitionMinCount = 5.0;

double sum_of(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

}  // namespace

TransitionUpdateResult MleUpdate(TransitionModel& trans_model, std::span<const double> counts) {
  const std::size_t num_ids = trans_model.num_transition_ids();
  // Index 0 is unused, so ids run from 1 to num_ids.
  base::check_eq(counts.size(), num_ids + 1, "stats must be indexed by transition id");
  const std::vector<std::uint32_t>& state_to_id = trans_model.state_to_id();
  const std::size_t num_states = trans_model.num_transition_states();
  double count_sum = 0.0, objf = 0.0;
  std::size_t num_floored = 0, num_skipped = 0;
  std::vector<double> probs;
  for (std::size_t s = 1; s <= num_states; ++s) {
    // state_to_id[s] is the first id of state s and state_to_id[s + 1] is one past its last, so n
    // counts its transitions.
    const std::uint32_t first = state_to_id[s], end = state_to_id[s + 1];
    const std::size_t n = end - first;
    // A state with a single transition has nothing to re-estimate, and its counts are not added to
    // count_sum.
    if (n < 2) continue;
    const std::span<const double> c = counts.subspan(first, n);
    const double tot = sum_of(c);
    // Added before the threshold test, so skipped states' totals are part of count_sum and of the
    // per-frame objective's denominator.
    count_sum += tot;
    if (tot < kTransitionMinCount) {
      ++num_skipped;
      continue;
    }
    probs.resize(n);
    for (std::size_t k = 0; k < n; ++k) probs[k] = c[k] / tot;
    // Flooring can push the sum back above 1, hence repeated rounds. E.g. counts 99, 1, 0: round
    // one gives 0.99, 0.01 and the floor; round two divides by about 1.01, so both small entries
    // drop below the floor and are reset to it. The result after the last floor need not sum
    // exactly to 1.
    for (int round = 0; round < 3; ++round) {
      const double sum = sum_of(probs);
      for (double& p : probs) p /= sum;
      for (double& p : probs)
        if (!(p >= kTransitionFloor)) p = kTransitionFloor;  // a NaN becomes the floor too
    }
    for (std::size_t k = 0; k < n; ++k) {
      // Exact comparison works because floored entries hold this very double constant.
      if (probs[k] == kTransitionFloor) ++num_floored;
      // The old probability is recovered from the stored log; objf adds count times the log ratio,
      // the gain of the new probabilities on these counts.
      const double old_prob = static_cast<double>(std::exp(trans_model.transition_log_prob(first + k)));
      objf += c[k] * (std::log(probs[k]) - std::log(old_prob));
    }
    for (std::size_t k = 0; k < n; ++k) {
      const float lp = static_cast<float>(std::log(probs[k]));
      // A fatal error here stops part-way: earlier states, and earlier transitions of this state,
      // already hold new values.
      if (!std::isfinite(lp)) base::fatal("log prob is inf or NaN: bad stats?");
      trans_model.set_transition_log_prob(static_cast<std::uint32_t>(first + k), lp);
    }
  }
  base::log::info("lumra_kaldi::hmm::transition", "TransitionModel::MleUpdate",
                  {{"objf_per_frame", count_sum > 0.0 ? objf / count_sum : 0.0},
                   {"frames", count_sum},
                   {"num_floored", num_floored},
                   {"num_skipped", num_skipped},
                   {"num_transition_states", num_states}});
  // The derived values are rebuilt only after every log probability is set.
  trans_model.compute_non_self_loop_log_probs();
  return {objf, count_sum};
}

double mle_objective(const DiagGmm& gmm, const AccumDiagGmm& acc) {
  const std::size_t n = gmm.num_gauss(), dim = gmm.dim();
  // An empty mixture returns 0 before any shape check.
  if (n == 0) return 0.0;
  // The sums below index the statistics by the mixture's shape.
  base::check_eq(acc.num_gauss(), n, "mle_objective: component count mismatch");
  const auto fits = [&](const base::MatrixD& m) { return m.rows() == n && m.cols() == dim; };
  if (((acc.flags & kGmmMeans) && !fits(acc.mean_accumulator)) ||
      ((acc.flags & kGmmVariances) && !fits(acc.variance_accumulator)))
    base::fatal("mle_objective: dimension mismatch (left: {}, right: {})", acc.dim(), dim);
  double objf = 0.0;
  // Reads the gconsts as stored, so callers must have run compute_gconsts on the current
  // parameters.
  for (std::size_t i = 0; i < n; ++i) objf += static_cast<double>(gmm.gconsts[i]) * acc.occupancy[i];
  if (acc.flags & kGmmMeans) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t d = 0; d < dim; ++d)
        s += static_cast<double>(gmm.means_invvars(i, d)) * acc.mean_accumulator(i, d);
    objf += s;
  }
  if (acc.flags & kGmmVariances) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t d = 0; d < dim; ++d)
        s += static_cast<double>(gmm.inv_vars(i, d)) * (acc.variance_accumulator(i, d) * 0.5);
    objf -= s;
  }
  return objf;
}

MleGmmUpdateResult mle_diag_gmm_update(const AccumDiagGmm& acc, DiagGmm& gmm, const MleDiagGmmOptions& options) {
  // All three statistic kinds are required, since weights, means and variances are all
  // re-estimated.
  if ((acc.flags & kGmmAll) != kGmmAll) base::fatal("flags in argument do not match the active accumulators");
  const std::size_t n = gmm.num_gauss(), dim = gmm.dim();
  base::check_eq(acc.num_gauss(), n, "mle_diag_gmm_update: component count mismatch");
  base::check_eq(acc.dim(), dim, "mle_diag_gmm_update: dimension mismatch");

  MleGmmUpdateResult result;
  const double occ_sum = sum_of(acc.occupancy);
  result.occupancy = occ_sum;

  // The gconsts are recomputed first, so old_objf reflects the current means and variances.
  gmm.compute_gconsts();
  const double old_objf = mle_objective(gmm, acc);

  // Working copies; a component that is not re-estimated keeps its old values in them.
  std::vector<float> weights = gmm.weights;
  base::MatrixF means = gmm.means();
  base::MatrixF vars = gmm.variances();
  std::vector<std::size_t> to_remove;

  for (std::size_t i = 0; i < n; ++i) {
    const double occ = acc.occupancy[i];
    // With no total occupancy, each component gets the uniform share 1/n.
    const double prob = occ_sum > 0.0 ? occ / occ_sum : 1.0 / static_cast<double>(n);
    // Both tests must pass. E.g. occupancies 50, 5, 45 with the floor 10: component 1 fails (5 is
    // not above 10); the others get weights 0.5 and 0.45.
    if (occ > options.min_gaussian_occupancy && prob > options.min_gaussian_weight) {
      weights[i] = static_cast<float>(prob);
      bool floored = false;
      // The mean is rounded to float before the variance uses it, so v is computed from the stored
      // mean.
      for (std::size_t d = 0; d < dim; ++d) means(i, d) = static_cast<float>(acc.mean_accumulator(i, d) / occ);
      for (std::size_t d = 0; d < dim; ++d) {
        const double m = means(i, d);
        double v = acc.variance_accumulator(i, d) / occ - m * m;
        // A NaN v fails this comparison and is stored unfloored.
        if (options.min_variance > v) {
          v = options.min_variance;
          ++result.elements_floored;
          floored = true;
        }
        vars(i, d) = static_cast<float>(v);
      }
      if (floored) ++result.gaussians_floored;
    } else if (options.remove_low_count_gaussians && to_remove.size() + 1 < n) {
      base::log::debug(kMleTarget, "too little data - removing Gaussian",
                       {{"weight", prob}, {"occupancy", occ}, {"dim", dim}});
      to_remove.push_back(i);
    } else {
      base::log::debug(kMleTarget, "Gaussian has too little data but is not being removed",
                       {{"component", i},
                        {"occupancy", occ},
                        {"weight", prob},
                        {"last_gaussian", options.remove_low_count_gaussians}});
      // The floor first, so that a NaN share (from NaN statistics) gives the floor.
      weights[i] = static_cast<float>(std::max(options.min_gaussian_weight, prob));
    }
  }

  gmm.weights = std::move(weights);
  gmm.set_means_vars(means, vars);
  gmm.compute_gconsts();
  // Taken before removal, so removed components still count here with their old weight, mean and
  // variance.
  const double new_objf = mle_objective(gmm, acc);

  // to_remove is ascending because it is filled in index order; the walk relies on that to skip
  // each marked index once.
  if (!to_remove.empty()) {
    std::vector<std::size_t> keep;
    keep.reserve(n - to_remove.size());
    std::size_t r = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (r < to_remove.size() && to_remove[r] == i) {
        ++r;
        continue;
      }
      keep.push_back(i);
    }
    gmm.remove_components(keep);
    gmm.compute_gconsts();
  }
  if (result.gaussians_floored > 0)
    base::log::debug(kMleTarget, "variance elements floored",
                     {{"elements_floored", result.elements_floored}, {"gauss_floored", result.gaussians_floored}});

  result.objf_change = new_objf - old_objf;
  result.gaussians_removed = to_remove.size();
  return result;
}

MleGmmUpdateResult mle_am_diag_gmm_update(const AccumAmDiagGmm& accs, AmDiagGmm& am, const MleDiagGmmOptions& options) {
  base::check_eq(accs.num_pdfs(), am.num_pdfs(), "mle_am_diag_gmm_update: accumulator/model pdf count mismatch");
  MleGmmUpdateResult total;
  // Pdfs are updated in id order; a fatal error leaves the earlier pdfs updated.
  for (std::size_t p = 0; p < am.num_pdfs(); ++p) {
    const MleGmmUpdateResult r = mle_diag_gmm_update(accs.accums[p], am.get_pdf_mut(p), options);
    total.objf_change += r.objf_change;
    total.occupancy += r.occupancy;
    total.elements_floored += r.elements_floored;
    total.gaussians_floored += r.gaussians_floored;
    total.gaussians_removed += r.gaussians_removed;
  }
  base::log::info(kMleTarget, "variance elements floored",
                  {{"elements_floored", total.elements_floored},
                   {"gaussians_floored", total.gaussians_floored},
                   {"num_gauss", am.num_gauss()}});
  if (options.remove_low_count_gaussians)
    base::log::info(kMleTarget, "removed Gaussians due to low counts",
                    {{"removed", total.gaussians_removed}, {"min_gaussian_occupancy", options.min_gaussian_occupancy}});
  return total;
}

MleUpdateStats mle_update_model(const AccumAmDiagGmm& accs, std::span<const double> transition_counts,
                                TransitionModel& trans_model, AmDiagGmm& am, const MleUpdateOptions& options,
                                base::Xoshiro256pp& rng) {
  const TransitionUpdateResult trans = MleUpdate(trans_model, transition_counts);
  // Only the occupancy floor and the removal switch come from options; the weight and variance
  // floors keep the MleDiagGmmOptions defaults.
  MleDiagGmmOptions gmm_options;
  gmm_options.min_gaussian_occupancy = options.min_gaussian_occupancy;
  gmm_options.remove_low_count_gaussians = options.remove_low_count_gaussians;
  const MleGmmUpdateResult gmm = mle_am_diag_gmm_update(accs, am, gmm_options);
  SplitShortfall shortfall;

  if (options.target_components > 0) {
    std::vector<double> occs;
    occs.reserve(accs.num_pdfs());
    // Per-pdf occupancy comes from the statistics, so it includes components that were just
    // removed.
    for (const auto& acc : accs.accums) occs.push_back(sum_of(acc.occupancy));
    split_by_count(am, occs, options.target_components, options.power, options.perturb_factor, options.min_count, rng,
                   options.report_shortfall ? &shortfall : nullptr);
  }

  MleUpdateStats stats;
  // Stays default-constructed unless report_shortfall let split_targets fill it.
  stats.split_shortfall = shortfall;
  stats.gmm_objf_change_per_frame = gmm.occupancy > 0.0 ? gmm.objf_change / gmm.occupancy : 0.0;
  stats.transition_objf_change_per_frame = trans.count > 0.0 ? trans.objf_change / trans.count : 0.0;
  stats.num_gauss = am.num_gauss();
  return stats;
}

}  // namespace lumra::kaldi
