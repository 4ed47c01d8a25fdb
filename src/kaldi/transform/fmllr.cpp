#include "kaldi/transform/fmllr.h"

#include <algorithm>

#include "base/error.h"
#include "kaldi/transform/kernels.h"
#include "kaldi/transform/linalg.h"

namespace lumra::kaldi {
namespace {

// Folds single-frame statistics (frame x, a, b, count != 0) into k, g and beta;
// xplus and outer are scratch of sizes dim + 1 and [dim + 1, dim + 1].
void fold_frame(std::span<const float> x, std::span<const double> a, std::span<const double> b, double count,
                base::MatrixD& k, std::vector<base::MatrixD>& g, double& beta, std::vector<double>& xplus,
                base::MatrixD& outer) {
  const std::size_t dim = x.size(), n = dim + 1;
  for (std::size_t j = 0; j < dim; ++j) xplus[j] = static_cast<double>(x[j]);
  xplus[dim] = 1.0;
  beta += count;
  for (std::size_t r = 0; r < dim; ++r) {
    const double ar = a[r];
    if (ar == 0.0) continue;
    auto row = k.row(r);
    for (std::size_t j = 0; j < n; ++j) row[j] += ar * xplus[j];
  }
  detail::add_scaled_outer(g, dim, xplus.data(), n, outer, [&](std::size_t i) { return b[i]; });
}

}  // namespace

FmllrAccs::FmllrAccs(std::size_t dim) : dim_(dim) {
  if (dim == 0) base::fatal("fMLLR dim must be positive");
  k_ = base::MatrixD(dim, dim + 1, 0.0);
  g_.assign(dim, base::MatrixD(dim + 1, dim + 1, 0.0));
  frame_.assign(dim, 0.0f);
  a_.assign(dim, 0.0);
  b_.assign(dim, 0.0);
  xplus_.assign(dim + 1, 0.0);
  outer_ = base::MatrixD(dim + 1, dim + 1);
}

const base::MatrixD& FmllrAccs::g(std::size_t i) const { return base::at(g_, i); }

void FmllrAccs::accumulate_from_posteriors(const DiagGmm& gmm, std::span<const float> x,
                                           std::span<const float> posteriors) {
  accumulate_from_posteriors(gmm.means_invvars, gmm.inv_vars, x, posteriors);
}

void FmllrAccs::accumulate_from_posteriors(base::MatrixView<const float> means_invvars,
                                           base::MatrixView<const float> inv_vars, std::span<const float> x,
                                           std::span<const float> posteriors) {
  if (x.size() != dim_) base::fatal("fMLLR: data dim mismatch");
  if (x.size() != inv_vars.cols()) base::fatal("fMLLR: gmm dim mismatch");
  if (posteriors.size() != inv_vars.rows()) base::fatal("fMLLR: posterior count mismatch");
  if (means_invvars.rows() != inv_vars.rows() || means_invvars.cols() != inv_vars.cols())
    base::fatal("fMLLR: means and inverse variances differ in shape");

  // NaN compares unequal, so a frame with NaN always starts afresh.
  if (!has_frame_ || !std::equal(x.begin(), x.end(), frame_.begin())) {
    commit_single_frame_stats();
    std::copy(x.begin(), x.end(), frame_.begin());
    count_ = 0.0;
    std::fill(a_.begin(), a_.end(), 0.0);
    std::fill(b_.begin(), b_.end(), 0.0);
    has_frame_ = true;
  }
  double sum = 0.0;
  for (float p : posteriors) sum += static_cast<double>(p);
  count_ += sum;
  for (std::size_t j = 0; j < posteriors.size(); ++j) {
    const double p = posteriors[j];
    if (p == 0.0) continue;
    const auto mi = means_invvars.row(j);
    const auto iv = inv_vars.row(j);
    for (std::size_t k = 0; k < dim_; ++k) {
      a_[k] += static_cast<double>(mi[k]) * p;
      b_[k] += static_cast<double>(iv[k]) * p;
    }
  }
}

void FmllrAccs::commit_single_frame_stats() {
  if (count_ == 0.0) return;
  fold_frame(frame_, a_, b_, count_, k_, g_, beta_, xplus_, outer_);
  count_ = 0.0;
  std::fill(a_.begin(), a_.end(), 0.0);
  std::fill(b_.begin(), b_.end(), 0.0);
}

void FmllrAccs::fold_pending_into(base::MatrixD& k, std::vector<base::MatrixD>& g, double& beta) const {
  if (count_ == 0.0) return;
  std::vector<double> xplus(dim_ + 1);
  base::MatrixD outer(dim_ + 1, dim_ + 1);
  fold_frame(frame_, a_, b_, count_, k, g, beta, xplus, outer);
}

void FmllrAccs::add(const FmllrAccs& other) {
  if (other.dim_ != dim_) base::fatal("fMLLR: adding stats of different dim");
  commit_single_frame_stats();
  auto add_all = [this](const base::MatrixD& k, const std::vector<base::MatrixD>& g, double beta) {
    beta_ += beta;
    for (std::size_t e = 0; e < k_.size(); ++e) k_.vec()[e] += k.vec()[e];
    for (std::size_t i = 0; i < dim_; ++i) {
      auto& dst = g_[i].vec();
      const auto& src = g[i].vec();
      for (std::size_t e = 0; e < dst.size(); ++e) dst[e] += src[e];
    }
  };
  if (!other.has_pending()) {
    add_all(other.k_, other.g_, other.beta_);
    return;
  }
  base::MatrixD k = other.k_;
  std::vector<base::MatrixD> g = other.g_;
  double beta = other.beta_;
  other.fold_pending_into(k, g, beta);
  add_all(k, g, beta);
}

void FmllrAccs::add_batch(std::span<const double> k, std::span<const double> g, double beta) {
  const std::size_t n = dim_ + 1;
  if (k.size() != dim_ * n) base::fatal("fMLLR: batch K has the wrong shape");
  if (g.size() != k.size() * n) base::fatal("fMLLR: batch G has the wrong shape");
  commit_single_frame_stats();
  beta_ += beta;
  for (std::size_t e = 0; e < k.size(); ++e) k_.vec()[e] += k[e];
  for (std::size_t j = 0; j < dim_; ++j) {
    auto& dst = g_[j].vec();
    const double* src = g.data() + j * n * n;
    for (std::size_t e = 0; e < n * n; ++e) dst[e] += src[e];
  }
}

double fmllr_objf(base::MatrixView<const double> w, const FmllrAccs& stats) {
  const std::size_t dim = stats.dim_;
  if (w.rows() != dim || w.cols() != dim + 1)
    base::fatal("fmllr_objf: transform is [{}, {}] but statistics have dim {}", w.rows(), w.cols(), dim);
  const base::MatrixD* k = &stats.k_;
  const std::vector<base::MatrixD>* g = &stats.g_;
  double beta = stats.beta_;
  base::MatrixD k_copy;
  std::vector<base::MatrixD> g_copy;
  if (stats.has_pending()) {
    k_copy = stats.k_;
    g_copy = stats.g_;
    stats.fold_pending_into(k_copy, g_copy, beta);
    k = &k_copy;
    g = &g_copy;
  }

  double objf = beta * log_det(w.block(0, dim, 0, dim));
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = 0; j <= dim; ++j) objf += w(i, j) * (*k)(i, j);
  for (std::size_t i = 0; i < dim; ++i) {
    const base::MatrixD& gi = (*g)[i];
    const auto wi = w.row(i);
    double q = 0.0;
    for (std::size_t r = 0; r <= dim; ++r) {
      double s = 0.0;
      const auto row = gi.row(r);
      for (std::size_t c = 0; c <= dim; ++c) s += row[c] * wi[c];
      q += s * wi[r];
    }
    objf += q * -0.5;
  }
  return objf;
}

}  // namespace lumra::kaldi
