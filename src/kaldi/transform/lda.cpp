/*
 * Gathers labelled frames into per-class frame counts, per-class feature sums and one total
 * scatter sum of x x^T, all in double precision, and merges workers' statistics by element-wise
 * sums. estimate derives the total covariance T and the between-class covariance B from these
 * sums, and the within-class covariance as W = T - B. It then whitens B with the Cholesky factor L
 * of W and takes the leading eigenvectors of L^-1 B L^-T. The projection rows are those
 * eigenvectors mapped back through L^-1, so a projected frame has identity within-class
 * covariance.
 */
#include "kaldi/transform/lda.h"

#include <cmath>

#include "base/error.h"
#include "base/log.h"
#include "kaldi/transform/linalg.h"

namespace lumra::kaldi {
namespace {
constexpr const char* kTarget = "lumra_kaldi::transform::lda";

// m += alpha * u v^T, rows whose factor alpha * u[i] is exactly 0 skipped.
void add_outer(base::MatrixD& m, double alpha, const std::vector<double>& u, const std::vector<double>& v) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    const double f = alpha * u[i];
    if (f == 0.0) continue;
    auto row = m.row(i);
    for (std::size_t j = 0; j < v.size(); ++j) row[j] += v[j] * f;
  }
}
}  // namespace

LdaAccs::LdaAccs(std::size_t num_classes, std::size_t dim)
    : dim_(dim), counts_(num_classes, 0.0), sums_(num_classes, dim, 0.0), scatter_(dim, dim, 0.0) {}

void LdaAccs::accumulate(std::span<const float> x, std::size_t class_id) {
  if (class_id >= counts_.size()) base::fatal("LDA class id out of range");
  if (x.size() != dim_) base::fatal("LDA feature dim mismatch");
  // Each frame has weight 1, so counts are frame counts.
  counts_[class_id] += 1.0;
  auto sum = sums_.row(class_id);
  for (std::size_t k = 0; k < dim_; ++k) sum[k] += static_cast<double>(x[k]);
  // The full square scatter is kept, both triangles; a row whose x_k is 0 gets nothing and is
  // skipped.
  for (std::size_t k = 0; k < dim_; ++k) {
    const double xk = x[k];
    if (xk == 0.0) continue;
    auto row = scatter_.row(k);
    for (std::size_t j = 0; j < dim_; ++j) row[j] += static_cast<double>(x[j]) * xk;
  }
}

void LdaAccs::add(const LdaAccs& other) {
  if (other.counts_.size() != counts_.size())
    base::fatal("LdaAccs::add: class count mismatch ({} vs {})", counts_.size(), other.counts_.size());
  if (other.dim_ != dim_) base::fatal("LdaAccs::add: dim mismatch ({} vs {})", dim_, other.dim_);
  for (std::size_t c = 0; c < counts_.size(); ++c) counts_[c] += other.counts_[c];
  for (std::size_t i = 0; i < sums_.size(); ++i) sums_.vec()[i] += other.sums_.vec()[i];
  for (std::size_t i = 0; i < scatter_.size(); ++i) scatter_.vec()[i] += other.scatter_.vec()[i];
}

base::MatrixF LdaAccs::estimate(std::size_t target_dim) const {
  const std::size_t d = target_dim, dim = dim_, num_classes = counts_.size();
  if (d == 0) base::fatal("LDA target dim must be positive");
  if (dim < d) base::fatal("LDA target dim exceeds feature dim");
  // The between-class covariance has rank at most num_classes - 1, so 3 classes allow at most 2
  // target dimensions.
  if (d >= num_classes) throw base::make_error("LDA target dim {} >= num classes {}", d, num_classes);

  double total = 0.0;
  // With no frames, total is 0 and every mean, and so every covariance, becomes NaN.
  for (double c : counts_) total += c;

  std::vector<double> mean(dim, 0.0);
  for (std::size_t k = 0; k < dim; ++k) {
    double s = 0.0;
    for (std::size_t c = 0; c < num_classes; ++c) s += sums_(c, k);
    mean[k] = s / total;
  }

  // Total covariance.
  base::MatrixD t(dim, dim);
  const double inv_total = 1.0 / total;
  // T = scatter / total - mean mean^T.
  for (std::size_t i = 0; i < scatter_.size(); ++i) t.vec()[i] = scatter_.vec()[i] * inv_total;
  add_outer(t, -1.0, mean, mean);

  // Between-class covariance.
  base::MatrixD b(dim, dim, 0.0);
  std::vector<double> m(dim);
  for (std::size_t c = 0; c < num_classes; ++c) {
    const double count = counts_[c];
    // An empty class adds nothing to B, and skipping it avoids 0 / 0.
    if (count == 0.0) continue;
    const double inv_count = 1.0 / count;
    for (std::size_t k = 0; k < dim; ++k) m[k] = sums_(c, k) * inv_count;
    // B = sum over classes of (n_c / total) m_c m_c^T - mean mean^T.
    add_outer(b, count / total, m, m);
  }
  add_outer(b, -1.0, mean, mean);

  // Within-class covariance, smoothed once if it is not positive definite.
  base::MatrixD w(dim, dim);
  for (std::size_t i = 0; i < w.size(); ++i) w.vec()[i] = t.vec()[i] - b.vec()[i];
  auto l = cholesky(w);
  if (!l) {
    double trace = 0.0;
    for (std::size_t i = 0; i < dim; ++i) trace += w(i, i);
    // Adds 0.001 times the mean diagonal value to each diagonal entry, e.g. dim 2 with trace 4
    // adds 0.002. There is a single retry only.
    const double s = 0.001 * trace / static_cast<double>(dim);
    for (std::size_t i = 0; i < dim; ++i) w(i, i) += s;
    l = cholesky(w);
    if (!l) throw base::Error("LDA within-class covariance not positive definite after smoothing");
  }

  // Whiten the between-class covariance and take its leading eigenvectors.
  const base::MatrixD linv = lu_inverse(*l);
  base::MatrixD s = multiply(multiply(linv, b), transpose(linv));
  // Averages the two triangles to remove rounding asymmetry before the symmetric eigensolver.
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = i + 1; j < dim; ++j) {
      const double v = (s(i, j) + s(j, i)) * 0.5;
      s(i, j) = v;
      s(j, i) = v;
    }
  const SymEig eig = sym_eig_desc(s);

  double sum_all = 0.0, sum_selected = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    sum_all += eig.values[k];
    if (k < d) sum_selected += eig.values[k];
  }
  base::log::info(kTarget, "LDA singular values",
                  {{"count", total}, {"sum_all", sum_all}, {"sum_selected", sum_selected}});

  // Row r of V^T L^-1 maps x onto eigenvector r in whitened space; only the first d rows are kept.
  const base::MatrixD full = multiply(transpose(eig.vectors), linv);
  base::MatrixF out(d, dim);
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t c = 0; c < dim; ++c) out(r, c) = static_cast<float>(full(r, c));
  return out;
}

}  // namespace lumra::kaldi
