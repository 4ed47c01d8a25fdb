/*
 * Grows and shrinks diagonal-covariance mixtures stored in natural form: weights, inverse
 * variances and mean times inverse variance. It also applies both operations across an acoustic
 * model from per-pdf shares computed by split_targets. Splitting repeatedly halves the heaviest
 * component and pushes the two halves apart by a random normal offset. Merging either collapses
 * the whole mixture into one moment-matched Gaussian or hands it to PairMerger. PairMerger
 * converts components to means and second moments, caches every pair's merge cost in a
 * lower-triangular table, and greedily merges the best pair, refreshing only the costs that touch
 * the merged component. Every path ends with compute_gconsts.
 */
#include "kaldi/gmm/merge.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "kaldi/gmm/am.h"
#include "kaldi/gmm/diag.h"
#include "kaldi/gmm/split_targets.h"

namespace lumra::kaldi {
namespace {

// Copies the first rows of `m` into a matrix of `rows` rows (new rows zero).
base::MatrixF grow_rows(const base::MatrixF& m, std::size_t rows, std::size_t cols) {
  // Every row of m is copied, so m.rows() must not exceed rows and m needs at least cols columns;
  // split keeps this because rows is target and target >= n.
  base::MatrixF out(rows, cols);
  for (std::size_t r = 0; r < m.rows(); ++r)
    for (std::size_t c = 0; c < cols; ++c) out(r, c) = m(r, c);
  return out;
}

// 0.5 * sum_d ln(inv_var[d]), accumulated in double, rounded to single.
float half_log_det(std::span<const float> inv_var) {
  double s = 0.0;
  // The argument holds inverse variances, so the result is minus half the summed log variances,
  // the per-component term that cost subtracts.
  for (float v : inv_var) s += 0.5 * std::log(static_cast<double>(v));
  return static_cast<float>(s);
}

// Working state of the greedy pairwise merge: natural statistics per component
// and the merge cost of every pair.
class PairMerger {
 public:
  // Works on copies: means_ starts as the means and second_ as variance plus squared mean (the
  // second moment), so merging two components is a plain weighted average of each; gmm_ is written
  // only for the component each merge keeps.
  explicit PairMerger(DiagGmm& gmm)
      : gmm_(gmm), n_(gmm.num_gauss()), dim_(gmm.dim()), means_(gmm.means()), second_(gmm.variances()) {
    for (std::size_t k = 0; k < n_; ++k)
      for (std::size_t d = 0; d < dim_; ++d) second_(k, d) += means_(k, d) * means_(k, d);
    logdet_.resize(n_);
    for (std::size_t k = 0; k < n_; ++k) logdet_[k] = half_log_det(gmm_.inv_vars.row(k));
    // Only the lower triangle i > j of the n_ by n_ table is filled and read.
    delta_.assign(n_ * n_, 0.0f);
    discarded_.assign(n_, false);
    for (std::size_t i = 0; i < n_; ++i)
      for (std::size_t j = 0; j < i; ++j) delta_[i * n_ + j] = cost(i, j);
  }

  // Performs n_ - target merges, one per step, each scanning every live pair for the largest cost;
  // with target equal to n_ no merge happens, but the components are still rebuilt and the gconsts
  // recomputed.
  void merge_down_to(std::size_t target) {
    for (std::size_t step = n_; step > target; --step) {
      std::size_t best_i = n_, best_j = n_;
      // A pair whose cost is NaN or -inf (merged variance not positive) never wins, since both
      // compare false against -FLT_MAX; if no live pair beats it, best_i stays n_ and the call is
      // fatal.
      float best = -FLT_MAX;
      for (std::size_t i = 0; i < n_; ++i) {
        if (discarded_[i]) continue;
        for (std::size_t j = 0; j < i; ++j) {
          if (discarded_[j]) continue;
          if (delta_[i * n_ + j] > best) {
            best = delta_[i * n_ + j];
            best_i = i;
            best_j = j;
          }
        }
      }
      if (best_i == n_) base::fatal("DiagGmm::merge: failed to find a pair to merge");
      merge_pair(best_i, best_j);
    }
    // Surviving indices in ascending order; each discarded j was folded into a larger i.
    std::vector<std::size_t> keep;
    for (std::size_t k = 0; k < n_; ++k)
      if (!discarded_[k]) keep.push_back(k);
    gmm_.remove_components(keep);
    gmm_.compute_gconsts();
  }

 private:
  // Change of likelihood per unit weight when merging component b into a
  // (a in the first role of the formulas).
  float cost(std::size_t a, std::size_t b) const {
    // The result is the merged component's weight times minus half its summed log variances, less
    // the same weighted terms of the two parts, so the largest value is the smallest loss.
    const float wa = gmm_.weights[a], wb = gmm_.weights[b];
    const float w_sum = wa + wb;
    const float ratio = wb / wa, scale = wa / w_sum;
    double l = 0.0;
    for (std::size_t d = 0; d < dim_; ++d) {
      // scale * (x_a + ratio * x_b) equals (wa x_a + wb x_b) / (wa + wb); e.g. wa 0.3, wb 0.1,
      // means 1 and 5: ratio 1/3, scale 0.75, m = (1 + 5/3) * 0.75 = 2.
      const float m = (means_(a, d) + ratio * means_(b, d)) * scale;
      const float q = (second_(a, d) + ratio * second_(b, d)) * scale;
      // A merged variance of zero or below makes this log -inf or NaN, which keeps the pair out of
      // the selection.
      const float v = q - m * m;
      l += -0.5 * std::log(static_cast<double>(v));
    }
    return w_sum * static_cast<float>(l) - wa * logdet_[a] - wb * logdet_[b];
  }

  // Folds j into i (i > j, as chosen by merge_down_to), writing i's new weight, inv_vars and
  // means_invvars straight into gmm_; gconsts stay stale until merge_down_to recomputes them.
  void merge_pair(std::size_t i, std::size_t j) {
    const float wi = gmm_.weights[i], wj = gmm_.weights[j];
    const float ratio = wj / wi, scale = wi / (wi + wj);
    gmm_.weights[i] = wi + wj;
    for (std::size_t d = 0; d < dim_; ++d) {
      means_(i, d) = (means_(j, d) * ratio + means_(i, d)) * scale;
      second_(i, d) = (second_(j, d) * ratio + second_(i, d)) * scale;
      const float iv = 1.0f / (second_(i, d) - means_(i, d) * means_(i, d));
      gmm_.inv_vars(i, d) = iv;
      gmm_.means_invvars(i, d) = means_(i, d) * iv;
    }
    discarded_[j] = true;
    // i's log term must be refreshed before the costs below read it.
    logdet_[i] = half_log_det(gmm_.inv_vars.row(i));
    // Only pairs involving i changed; pairs with the now-discarded j keep stale values but the
    // scan skips them.
    for (std::size_t k = 0; k < n_; ++k) {
      if (k == i || discarded_[k]) continue;
      // max/min maps the pair to its lower-triangle slot, whichever of i and k is larger.
      delta_[std::max(i, k) * n_ + std::min(i, k)] = cost(i, k);
    }
  }

  DiagGmm& gmm_;
  std::size_t n_, dim_;
  base::MatrixF means_, second_;
  std::vector<float> logdet_;
  std::vector<float> delta_;  // [i * n + j] for i > j
  std::vector<bool> discarded_;
};

// Moment-matches all components into one: m and sq are weighted sums of means and second moments,
// and the variance is sq - m^2. E.g. weights 0.5 and 0.5, means 0 and 2, variances 1: m = 1, sq =
// 3, variance 2.
void merge_to_one(DiagGmm& gmm) {
  const std::size_t n = gmm.num_gauss(), dim = gmm.dim();
  const base::MatrixF means = gmm.means();
  const base::MatrixF vars = gmm.variances();
  float s = 0.0f;
  std::vector<float> m(dim, 0.0f), sq(dim, 0.0f);
  for (std::size_t k = 0; k < n; ++k) {
    const float w = gmm.weights[k];
    s += w;
    for (std::size_t d = 0; d < dim; ++d) {
      const float mean = means(k, d);
      m[d] += w * mean;
      sq[d] += w * (vars(k, d) + mean * mean);
    }
  }
  float weight = s;
  // Relative tolerance: with s = 0.9, |s - 1| = 0.1 exceeds 1e-6, so the sums are divided by 0.9;
  // a sum within tolerance becomes the weight and the sums are used undivided.
  if (std::fabs(s - 1.0f) > std::max(std::fabs(s), 1.0f) * 1e-6f) {
    base::log::warn("lumra_kaldi::gmm::merge", "DiagGmm::merge: weights do not sum to 1; rescaling", {{"sum", s}});
    // The sums are weighted by weights that add up to s: dividing by s gives
    // the mean and second moment of the normalised mixture.
    for (std::size_t d = 0; d < dim; ++d) {
      m[d] /= s;
      sq[d] /= s;
    }
    weight = 1.0f;
  }
  base::MatrixF inv_vars(1, dim), means_invvars(1, dim);
  for (std::size_t d = 0; d < dim; ++d) {
    inv_vars(0, d) = 1.0f / (sq[d] - m[d] * m[d]);
    means_invvars(0, d) = m[d] * inv_vars(0, d);
  }
  gmm.weights.assign(1, weight);
  gmm.inv_vars = std::move(inv_vars);
  gmm.means_invvars = std::move(means_invvars);
  // gconsts is resized to a single entry before compute_gconsts fills it, matching the single
  // weight.
  gmm.gconsts.assign(1, 0.0f);
  gmm.compute_gconsts();
}

}  // namespace

// The arrays are grown first, so the new slots c in [n, target) can be written by index; they hold
// zeros until filled.
void split(DiagGmm& gmm, std::size_t target, float perturb_factor, base::Xoshiro256pp& rng) {
  const std::size_t n = gmm.num_gauss(), dim = gmm.dim();
  if (n == 0 || n > target) base::fatal("DiagGmm::split: cannot split from {} to {} components", n, target);
  gmm.weights.resize(target, 0.0f);
  gmm.gconsts.resize(target, 0.0f);
  gmm.means_invvars = grow_rows(gmm.means_invvars, target, dim);
  gmm.inv_vars = grow_rows(gmm.inv_vars, target, dim);
  for (std::size_t c = n; c < target; ++c) {
    // Heaviest among components 0..c-1, including those created earlier in this call; on ties the
    // lowest index wins because the comparison is strict.
    std::size_t k = 0;
    for (std::size_t j = 1; j < c; ++j)
      if (gmm.weights[j] > gmm.weights[k]) k = j;
    gmm.weights[k] *= 0.5f;
    gmm.weights[c] = gmm.weights[k];
    for (std::size_t d = 0; d < dim; ++d) {
      const float g = static_cast<float>(rng.normal());
      // In natural form, a mean shift of perturb_factor * g standard deviations moves
      // means_invvars by sqrt(inv_var) * g * perturb_factor. E.g. inv_var 4 (sd 0.5), g 1, factor
      // 0.01: offset 0.02, mean shift 0.02 / 4 = 0.005 = 0.01 * 0.5.
      const float offset = std::sqrt(gmm.inv_vars(k, d)) * g * perturb_factor;
      // Both halves keep the parent's variance; only their means move, in opposite directions.
      gmm.inv_vars(c, d) = gmm.inv_vars(k, d);
      gmm.means_invvars(c, d) = offset + gmm.means_invvars(k, d);
      gmm.means_invvars(k, d) = gmm.means_invvars(k, d) - offset;
    }
  }
  gmm.compute_gconsts();
}

void merge(DiagGmm& gmm, std::size_t target) {
  const std::size_t n = gmm.num_gauss();
  // A target of 0 or above n is fatal; target == n reaches PairMerger and merges nothing.
  if (target == 0 || target > n)
    base::fatal("DiagGmm::merge: invalid target number of Gaussians (={}), #Gauss = {}", target, n);
  // Target 1 builds the single Gaussian from all components at once, with weight normalisation,
  // and never goes through the pairwise search.
  if (target == 1) {
    merge_to_one(gmm);
    return;
  }
  PairMerger(gmm).merge_down_to(target);
}

void split_by_count(AmDiagGmm& model, std::span<const double> occupancies, std::size_t target_components, float power,
                    float perturb_factor, float min_count, base::Xoshiro256pp& rng, SplitShortfall* shortfall) {
  base::check_eq(occupancies.size(), model.num_pdfs(), "AmDiagGmm::split_by_count: one occupancy per pdf required");
  const std::size_t from = model.num_gauss();
  const auto targets = split_targets(occupancies, target_components, power, min_count, shortfall);
  for (std::size_t p = 0; p < targets.size(); ++p)
    if (model.get_pdf(p).num_gauss() < targets[p]) split(model.get_pdf_mut(p), targets[p], perturb_factor, rng);
  // Called once, after every pdf has been changed.
  model.invalidate_cache();
  base::log::info("lumra_kaldi::gmm::am", "split states",
                  {{"num_pdfs", model.num_pdfs()},
                   {"target_components", target_components},
                   {"power", power},
                   {"perturb_factor", perturb_factor},
                   {"min_count", min_count},
                   {"from", from},
                   {"to", model.num_gauss()}});
}

void merge_by_count(AmDiagGmm& model, std::span<const double> occupancies, std::size_t target_components, float power,
                    float min_count) {
  base::check_eq(occupancies.size(), model.num_pdfs(), "AmDiagGmm::merge_by_count: one occupancy per pdf required");
  const std::size_t from = model.num_gauss();
  // Shares that stop short of the target only merge further; "merged states"
  // says where the model ended.
  SplitShortfall shortfall;
  const auto targets = split_targets(occupancies, target_components, power, min_count, &shortfall);
  for (std::size_t p = 0; p < targets.size(); ++p) {
    // split_targets gives shares of at least 1; the max also keeps a share of 0 from reaching
    // merge, where it is fatal.
    const std::size_t t = std::max<std::size_t>(targets[p], 1);
    // Only mixtures above their share are merged, so none grows.
    if (model.get_pdf(p).num_gauss() > t) merge(model.get_pdf_mut(p), t);
  }
  model.invalidate_cache();
  base::log::info("lumra_kaldi::gmm::am", "merged states",
                  {{"num_pdfs", model.num_pdfs()},
                   {"target_components", target_components},
                   {"power", power},
                   {"min_count", min_count},
                   {"from", from},
                   {"to", model.num_gauss()}});
}

}  // namespace lumra::kaldi
