// Estimation of the fMLLR transform from committed statistics: the row-by-row
// full update, the diagonal update, the offset-only update, and no update.
#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/log.h"
#include "kaldi/transform/fmllr.h"
#include "kaldi/transform/linalg.h"

namespace lumra::kaldi {
namespace {
// Log target for the below-min-count warning; it carries the statistics' module name rather than
// this file's, which kTarget carries.
constexpr const char* kTargetAccs = "lumra_kaldi::transform::fmllr";
constexpr const char* kTarget = "lumra_kaldi::transform::fmllr_update";

// Builds [I 0]: the square part is the identity and the offset column (index dim) is zero. It is
// the starting point of every update and the transform returned whenever no update is applied.
base::MatrixD identity_transform(std::size_t dim) {
  base::MatrixD w(dim, dim + 1, 0.0);
  for (std::size_t i = 0; i < dim; ++i) w(i, i) = 1.0;
  return w;
}

// Rounds each element to float in storage order; the shape is kept.
base::MatrixF to_single(const base::MatrixD& w) {
  base::MatrixF out(w.rows(), w.cols());
  for (std::size_t e = 0; e < w.size(); ++e) out.vec()[e] = static_cast<float>(w.vec()[e]);
  return out;
}

// y = m v with sequential sums.
void mat_vec(const base::MatrixD& m, std::span<const double> v, std::span<double> y) {
  for (std::size_t i = 0; i < m.rows(); ++i) {
    double s = 0.0;
    const auto row = m.row(i);
    for (std::size_t j = 0; j < v.size(); ++j) s += row[j] * v[j];
    y[i] = s;
  }
}

double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Kaldi's row-by-row maximisation of the auxiliary function; updates w in place.
void full_update(const FmllrAccs& s, std::uint64_t num_iters, base::MatrixD& w) {
  // Each row update needs G_d^-1, so the dim inverses are computed once, before all iterations,
  // since G does not change.
  const std::size_t dim = s.dim(), n = dim + 1;
  const double beta = s.beta();
  std::vector<base::MatrixD> ginv;
  ginv.reserve(dim);
  for (std::size_t i = 0; i < dim; ++i) ginv.push_back(invert_matrix(s.g(i)));

  std::vector<double> c(n), gc(n), v(n);
  base::MatrixD at(dim, dim);
  for (std::uint64_t iter = 0; iter < num_iters; ++iter) {
    for (std::size_t d = 0; d < dim; ++d) {
      // Cofactor row: row d of (A^T)^-1, then 0. Earlier rows of this pass are
      // already part of A.
      for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) at(i, j) = w(j, i);
      // The transpose is rebuilt and inverted once per row, so a pass costs dim full inversions.
      const base::MatrixD inv = lu_inverse(at);
      for (std::size_t j = 0; j < dim; ++j) c[j] = inv(d, j);
      c[dim] = 0.0;

      const auto kd = s.k().row(d);
      mat_vec(ginv[d], c, gc);
      const double e1 = dot(c, gc);
      const double e2 = dot(gc, kd);
      // alpha is a root of e1 alpha^2 + e2 alpha - beta = 0. With e1 > 0 and beta > 0 the square
      // root exceeds |e2|, so both roots are real and of opposite sign.
      const double disc = std::sqrt(e1 * 4.0 * beta + e2 * e2);
      const double alpha1 = (disc - e2) / (2.0 * e1);
      const double alpha2 = (-e2 - disc) / (2.0 * e1);
      // value is the row's objective along this direction, -0.5 e1 alpha^2 + beta ln|e1 alpha +
      // e2|. The root with the larger value is kept, and alpha2 on a tie.
      auto value = [&](double alpha) {
        return e1 * (alpha * -0.5 * alpha) + std::log(std::abs(e1 * alpha + e2)) * beta;
      };
      const double alpha = value(alpha2) < value(alpha1) ? alpha1 : alpha2;
      for (std::size_t j = 0; j < n; ++j) v[j] = alpha * c[j] + kd[j];
      // Writes all n entries of row d, offset included, straight into w, so the inverse for row d
      // + 1 already sees it.
      mat_vec(ginv[d], v, w.row(d));
    }
  }
}

// Kaldi's diagonal update: A diagonal plus an offset (beta > 0). A scale that is
// not a positive finite number means degenerate statistics.
void diag_update(const FmllrAccs& s, base::MatrixD& w) {
  const std::size_t dim = s.dim();
  const double beta = s.beta();
  for (std::size_t i = 0; i < dim; ++i) {
    const base::MatrixD& gi = s.g(i);
    // Only A_ii and the offset b_i of row i move, so only k_ii, k_id and three entries of G_i are
    // read.
    const double k_ii = s.k()(i, i), k_id = s.k()(i, dim);
    const double g_iii = gi(i, i), g_idd = gi(dim, dim), g_idi = gi(dim, i);
    const double a = g_idi * g_idi / g_idd - g_iii;
    const double b = k_ii - k_id * g_idi / g_idd;
    // scale is a root of a s^2 + b s + beta = 0. For example, a = -1, b = 0 and beta = 4 give (0 -
    // sqrt(16)) / -2 = 2. The offset below is then the best offset for that scale.
    const double scale = (-b - std::sqrt(a * -4.0 * beta + b * b)) / (a * 2.0);
    // The negated comparison also rejects NaN; the error reaches the caller of update instead of
    // yielding the identity.
    if (!(scale > 0.0) || std::isinf(scale)) throw base::Error("diagonal fMLLR: non-positive scale");
    w(i, i) = scale;
    w(i, dim) = (k_id - g_idi * scale) / g_idd;
  }
}

// Offset-only update; returns the summed per-row improvement.
double offset_update(const FmllrAccs& s, base::MatrixD& w) {
  const std::size_t dim = s.dim();
  double improvement = 0.0;
  for (std::size_t i = 0; i < dim; ++i) {
    const base::MatrixD& gi = s.g(i);
    const double g_iid = gi(i, dim), g_idd = gi(dim, dim), k_id = s.k()(i, dim);
    // This is the row objective with the square part fixed at the identity, constants dropped:
    // k_id o - 0.5 g_idd o^2 - g_iid o. Its maximum is at o = (k_id - g_iid) / g_idd.
    auto objf = [&](double o) { return o * k_id + (o * -0.5 * o * g_idd - g_iid * o); };
    // w starts as [I 0], so before is objf(0) = 0.
    const double before = objf(w(i, dim));
    const double o = (k_id - g_iid) / g_idd;
    w(i, dim) = o;
    const double after = objf(o);
    if (after < before)
      base::log::warn(kTarget, "objf decrease in fMLLR offset estimation",
                      {{"objf_before", before}, {"objf_after", after}});
    improvement += after - before;
  }
  return improvement;
}

}  // namespace

FmllrResult FmllrAccs::update(const FmllrOptions& options) const {
  // Works on a copy so that the method stays const; committing folds the last pending frame into
  // beta, K and G.
  FmllrAccs s = *this;
  s.commit_single_frame_stats();
  const std::size_t dim = s.dim();
  const double beta = s.beta();
  const base::MatrixD w0 = identity_transform(dim);
  const FmllrResult unchanged{to_single(w0), 0.0, beta};

  // The negated test also skips a NaN beta, and a beta equal to min_count is not updated, e.g.
  // exactly 500 frames with the default.
  if (!(beta > options.min_count)) {
    base::log::warn(kTargetAccs, "not updating fMLLR since below min-count",
                    {{"count", beta}, {"min_count", options.min_count}});
    return unchanged;
  }

  base::MatrixD w = w0;
  double improvement = 0.0;
  switch (options.update_type) {
    case FmllrUpdateType::None:
      return unchanged;
    case FmllrUpdateType::Full: {
      const double before = fmllr_objf(w, s);
      full_update(s, options.num_iters, w);
      const double after = fmllr_objf(w, s);
      // A decrease is accepted when it is within 1% of |before| + |after|. For example, before
      // -1000 and after -1010 is accepted (10 < 20.1), but after -1030 is rejected (30 > 20.3).
      improvement = after - before;
      base::log::debug(kTarget, "fMLLR objf improvement",
                       {{"per_frame", improvement / (beta + 1e-10)}, {"beta", beta}});
      // A change that lowers the objective by more than rounding is rejected.
      if (improvement < 0.0 && std::abs(improvement) > 0.01 * std::max(std::abs(before) + std::abs(after), 1e-20)) {
        base::log::warn(kTarget, "not applying fMLLR transform change: objective did not increase");
        return unchanged;
      }
      break;
    }
    case FmllrUpdateType::Diag: {
      if (beta == 0.0) {
        base::log::warn(kTarget, "computing diagonal fMLLR matrix: no stats [using original transform]");
        return unchanged;
      }
      const double before = fmllr_objf(w, s);
      diag_update(s, w);
      improvement = fmllr_objf(w, s) - before;
      break;
    }
    case FmllrUpdateType::Offset:
      // The improvement is summed from the rows' own objectives; the log-determinant term is
      // unchanged because A stays the identity.
      improvement = offset_update(s, w);
      break;
  }
  // A NaN improvement means non-finite statistics or transform: never hand that
  // out as an estimate.
  if (std::isnan(improvement)) {
    base::log::warn(kTarget, "not applying fMLLR transform change: objective did not increase");
    return unchanged;
  }
  // Only the transform is rounded to single precision; improvement and count stay double.
  return FmllrResult{to_single(w), improvement, beta};
}

}  // namespace lumra::kaldi
