/*
 * Gathers second-order statistics for a square feature transform against a diagonal-covariance
 * model, solves for that transform row by row, and moves a model's means to match it. MlltAccs
 * holds one [dim, dim] matrix G_j per feature dimension plus the posterior mass beta.
 * accumulate_from_posteriors adds frames into these, and add merges accumulators of equal dim.
 * Mllt::update reads only beta and the G_j and writes the caller's matrix only when the result is
 * finite. transform_means is applied separately: it rewrites every pdf's means, then recomputes
 * the model's constants once.
 */
#include "kaldi/transform/mllt.h"

#include <cmath>

#include "base/error.h"
#include "base/log.h"
#include "kaldi/transform/kernels.h"
#include "kaldi/transform/linalg.h"

namespace lumra::kaldi {
namespace {
constexpr const char* kTarget = "lumra_kaldi::transform::mllt";
constexpr int kMlltIterations = 200;

// v^T G v as sum over rows i of (sum over j of G[i][j] v[j]) * v[i].
double quad_form(const base::MatrixD& g, std::span<const double> v) {
  double q = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    double s = 0.0;
    const auto row = g.row(i);
    for (std::size_t j = 0; j < v.size(); ++j) s += row[j] * v[j];
    q += s * v[i];
  }
  return q;
}

// Reads a.size() elements of b, so b must be at least as long as a.
double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// The MLLT auxiliary function of one row: beta ln|row . c| - 0.5 row^T G row.
double row_objf(double beta, std::span<const double> row, std::span<const double> cofactor, const base::MatrixD& g) {
  return beta * std::log(std::abs(dot(row, cofactor))) - 0.5 * quad_form(g, row);
}
}  // namespace

// offset_ and outer_ are sized once here as scratch, so accumulating a component needs no new
// vector for its offset or outer product.
MlltAccs::MlltAccs(std::size_t dim, double rand_prune) : rand_prune_(rand_prune), offset_(dim), outer_(dim, dim) {
  if (dim == 0) base::fatal("MLLT dim must be positive");
  // The negated comparison also rejects NaN, because every comparison with NaN is false.
  if (!(rand_prune >= 0.0)) base::fatal("MLLT rand_prune must be non-negative");
  g_.assign(dim, base::MatrixD(dim, dim, 0.0));
}

const base::MatrixD& MlltAccs::g(std::size_t j) const { return base::at(g_, j); }

void MlltAccs::accumulate_from_posteriors(const DiagGmm& gmm, std::span<const float> x,
                                          std::span<const float> posteriors, base::Xoshiro256pp& rng) {
  accumulate_from_posteriors(gmm.means_invvars, gmm.inv_vars, x, posteriors, rng);
}

void MlltAccs::accumulate_from_posteriors(base::MatrixView<const float> means_invvars,
                                          base::MatrixView<const float> inv_vars, std::span<const float> x,
                                          std::span<const float> posteriors, base::Xoshiro256pp& rng) {
  const std::size_t dim = g_.size();
  if (x.size() != inv_vars.cols()) base::fatal("MLLT: data dim != gmm dim");
  if (dim != x.size()) base::fatal("MLLT: data dim != accumulator dim");
  if (posteriors.size() != inv_vars.rows()) base::fatal("MLLT: posterior count mismatch");
  if (means_invvars.rows() != inv_vars.rows() || means_invvars.cols() != inv_vars.cols())
    base::fatal("MLLT: means and inverse variances differ in shape");

  const double t = rand_prune_;
  double frame_sum = 0.0;
  for (std::size_t i = 0; i < posteriors.size(); ++i) {
    double p = posteriors[i];
    // Worked case with t = 0.1: a posterior of 0.03 draws u and becomes 0.1 when u <= 0.3, else 0,
    // so its expected value stays 0.03. Exact zeros, posteriors with |p| >= t, and every posterior
    // when t is 0 pass unchanged and draw nothing.
    if (!(p == 0.0 || t <= std::abs(p))) {
      const double u = rng.uniform();
      p = std::abs(p) / t >= u ? (p < 0.0 ? -t : t) : 0.0;
    }
    // The pruned value is summed, negatives included, so beta counts the same mass that scales the
    // G_j.
    frame_sum += p;
    if (p == 0.0) continue;

    const auto mi = means_invvars.row(i);
    const auto iv = inv_vars.row(i);
    for (std::size_t k = 0; k < dim; ++k) {
      // The mean is recovered in single precision as means_invvars / inv_vars before widening; the
      // sign of mu - x does not matter to the outer product.
      const float mu = mi[k] / iv[k];
      offset_[k] = static_cast<double>(mu) - static_cast<double>(x[k]);
    }
    // Going by the header's formula, one offset feeds all dim matrices: G_j receives this outer
    // product scaled by inv_var_j * p.
    detail::add_scaled_outer(g_, dim, offset_.data(), dim, outer_,
                             [&](std::size_t j) { return static_cast<double>(iv[j]) * p; });
  }
  // Added once per frame, after all components.
  beta_ += frame_sum;
}

void MlltAccs::add(const MlltAccs& other) {
  // Only the dimension is compared; rand_prune may differ.
  if (other.g_.size() != g_.size()) base::fatal("MLLT: summing accs of different size");
  beta_ += other.beta_;
  for (std::size_t j = 0; j < g_.size(); ++j) {
    auto& dst = g_[j].vec();
    const auto& src = other.g_[j].vec();
    for (std::size_t e = 0; e < dst.size(); ++e) dst[e] += src[e];
  }
}

double Mllt::update(const MlltAccs& accs, base::MatrixF& m) {
  const std::size_t dim = accs.dim();
  if (dim == 0) base::fatal("MLLT update: no stats");
  if (m.rows() != dim) base::fatal("MLLT update: M has wrong number of rows");
  if (m.cols() != dim) base::fatal("MLLT update: M is not square");
  const double beta = accs.beta();
  const double d = static_cast<double>(dim);
  // Example with dim 40: beta below 400 warns, as very small above 80 and insufficient at or below
  // 80; the update runs either way.
  if (beta < 10.0 * d) {
    if (beta > 2.0 * d)
      base::log::warn(kTarget, "Mllt::update, very small count", {{"beta", beta}});
    else
      base::log::warn(kTarget, "Mllt::update, insufficient count", {{"beta", beta}});
  }

  base::MatrixD md(dim, dim);
  // All sweeps run in double precision; the matrix is rounded back to float only once, at the end.
  for (std::size_t i = 0; i < md.size(); ++i) md.vec()[i] = m.vec()[i];
  std::vector<base::MatrixD> ginv;
  ginv.reserve(dim);
  // The G_j never change across sweeps, so each is inverted once; only M's inverse must be
  // recomputed.
  for (std::size_t j = 0; j < dim; ++j) ginv.push_back(invert_matrix(accs.g(j)));

  std::vector<double> c(dim), g(dim);
  double total = 0.0;
  for (int p = 0; p < kMlltIterations; ++p) {
    for (std::size_t r = 0; r < dim; ++r) {
      // M is inverted again for every row because the previous row's replacement changed it. c is
      // column r of M^-1, so row r . c is 1 for the current M and the log term of before is 0.
      const base::MatrixD minv = lu_inverse(md);
      for (std::size_t k = 0; k < dim; ++k) c[k] = minv(k, r);
      auto row = md.row(r);
      const base::MatrixD& gr = accs.g(r);
      const double before = row_objf(beta, row, c, gr);
      for (std::size_t i = 0; i < dim; ++i) {
        double s = 0.0;
        const auto gi = ginv[r].row(i);
        for (std::size_t k = 0; k < dim; ++k) s += gi[k] * c[k];
        g[i] = s;
      }
      // Setting the gradient beta c / (w.c) - G w to zero gives w = a G^-1 c. Then w.c = a s with
      // s = c^T G^-1 c, and a^2 = beta / s. Example: beta 100, s 4 gives a 5 and w.c 20.
      const double scale = std::sqrt(beta / dot(c, g));
      for (std::size_t i = 0; i < dim; ++i) row[i] = g[i] * scale;
      const double after = row_objf(beta, row, c, gr);
      // A drop beyond a relative 1e-5 is only logged; the new row is kept.
      if (after < before - 1e-5 * std::abs(before))
        base::log::error(kTarget, "objective decrease in MLLT update",
                         {{"objf_before", before}, {"objf_after", after}, {"row", r}});
      // total gathers the gains of every row in every sweep; divided by beta it gives a per-frame
      // figure.
      total += after - before;
    }
    // Logs each of the first ten sweeps, then every tenth.
    if (p < 10 || p % 10 == 0)
      base::log::debug(kTarget, "MLLT objective improvement",
                       {{"iter", p}, {"per_frame", total / beta}, {"beta", beta}});
  }
  // Singular statistics (no frames, or fewer distinct offsets than dimensions)
  // have no finite optimum: keep the caller's matrix rather than hand back NaN,
  // which would spoil the model's means and the stage's transform.
  bool finite = std::isfinite(total);
  // Elements are tested after rounding to float, so a double too large for float also counts as
  // non-finite.
  for (std::size_t i = 0; finite && i < md.size(); ++i) finite = std::isfinite(static_cast<float>(md.vec()[i]));
  if (!finite) {
    base::log::warn(kTarget, "not applying MLLT update: non-finite result", {{"beta", beta}});
    return 0.0;
  }
  // M is written only here, after every element passed the test.
  for (std::size_t i = 0; i < md.size(); ++i) m.vec()[i] = static_cast<float>(md.vec()[i]);
  return total;
}

void transform_means(AmDiagGmm& am, base::MatrixView<const float> m) {
  // The model's dimension is pdf 0's (0 for an empty model). Every pdf is checked
  // before any mean moves: a mixture of another dimension would otherwise be read
  // past its rows, and the model left half transformed.
  const std::size_t dim = am.dim();
  if (m.rows() != dim) base::fatal("transform_means: transform has wrong number of rows");
  if (m.cols() != dim) base::fatal("transform_means: transform is not square");
  for (const DiagGmm& gmm : am.densities())
    if (gmm.dim() != dim || gmm.means_invvars.cols() != dim)
      base::fatal("transform_means: transform has wrong number of rows");
  base::MatrixD md(dim, dim);
  // The transform is widened so each product is summed in double.
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t k = 0; k < dim; ++k) md(i, k) = m(i, k);

  for (std::size_t pdf = 0; pdf < am.num_pdfs(); ++pdf) {
    am.invalidate_cache();
    DiagGmm& gmm = am.get_pdf_mut(pdf);
    // Both are local copies; the variances go back unchanged because set_means_vars takes means
    // and variances together.
    const base::MatrixF means = gmm.means();
    const base::MatrixF vars = gmm.variances();
    base::MatrixF moved(means.rows(), dim);
    // moved(c, i) = sum over k of M(i, k) * mu_k, component by component.
    for (std::size_t c = 0; c < means.rows(); ++c) {
      const auto mu = means.row(c);
      for (std::size_t i = 0; i < dim; ++i) {
        const auto row = md.row(i);
        double s = 0.0;
        for (std::size_t k = 0; k < dim; ++k) s += row[k] * static_cast<double>(mu[k]);
        moved(c, i) = static_cast<float>(s);
      }
    }
    gmm.set_means_vars(moved, vars);
  }
  // Recomputed once, after every pdf's means have been replaced.
  am.compute_gconsts();
}

}  // namespace lumra::kaldi
