#include "kaldi/transform/fmllr.h"

#include <algorithm>
#include <cstring>

#include "base/cpu.h"
#include "base/error.h"
#include "kaldi/transform/kernels.h"
#include "kaldi/transform/linalg.h"

namespace lumra::kaldi {
namespace {

#define LUMRA_INLINE inline __attribute__((always_inline))

// Committed frames folded into K and G at once.
constexpr std::size_t kFoldFrames = 32;

template <std::size_t L>
struct Lanes {
  typedef double D __attribute__((vector_size(L * sizeof(double))));
};

template <class V>
LUMRA_INLINE V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
LUMRA_INLINE void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// row[c] = row[c] + b_f * (x_f[r] * x_f[c]) for c in [c0, n), frame after frame
// (xs[f] is frame f's [x; 1], bs[f] its b for this row's matrix): the
// additions of folding the frames one by one, with the element's partial
// sums held in registers across the frames.
template <std::size_t L>
LUMRA_INLINE void fold_row(double* row, std::size_t c0, std::size_t n, std::size_t r, const double* const* xs,
                           const double* bs, std::size_t m) {
  using D = typename Lanes<L>::D;
  std::size_t c = c0;
  for (; c + 4 * L <= n; c += 4 * L) {
    D a0 = load<D>(row + c), a1 = load<D>(row + c + L), a2 = load<D>(row + c + 2 * L), a3 = load<D>(row + c + 3 * L);
    for (std::size_t f = 0; f < m; ++f) {
      const double* x = xs[f] + c;
      const double xr = xs[f][r], b = bs[f];
      a0 = a0 + b * (xr * load<D>(x));
      a1 = a1 + b * (xr * load<D>(x + L));
      a2 = a2 + b * (xr * load<D>(x + 2 * L));
      a3 = a3 + b * (xr * load<D>(x + 3 * L));
    }
    store(row + c, a0);
    store(row + c + L, a1);
    store(row + c + 2 * L, a2);
    store(row + c + 3 * L, a3);
  }
  for (; c + L <= n; c += L) {
    D a = load<D>(row + c);
    for (std::size_t f = 0; f < m; ++f) a = a + bs[f] * (xs[f][r] * load<D>(xs[f] + c));
    store(row + c, a);
  }
  for (; c < n; ++c) {
    double a = row[c];
    for (std::size_t f = 0; f < m; ++f) a = a + bs[f] * (xs[f][r] * xs[f][c]);
    row[c] = a;
  }
}

using FoldFn = void (*)(double*, std::size_t, std::size_t, std::size_t, const double* const*, const double*,
                        std::size_t);

__attribute__((target("avx512f"))) void fold_row_avx512(double* row, std::size_t c0, std::size_t n, std::size_t r,
                                                        const double* const* xs, const double* bs, std::size_t m) {
  fold_row<8>(row, c0, n, r, xs, bs, m);
}
__attribute__((target("avx2"))) void fold_row_avx2(double* row, std::size_t c0, std::size_t n, std::size_t r,
                                                   const double* const* xs, const double* bs, std::size_t m) {
  fold_row<4>(row, c0, n, r, xs, bs, m);
}
void fold_row_plain(double* row, std::size_t c0, std::size_t n, std::size_t r, const double* const* xs,
                    const double* bs, std::size_t m) {
  fold_row<2>(row, c0, n, r, xs, bs, m);
}

// Whether a square matrix equals its transpose, bit for bit.
bool exactly_symmetric(const double* m, std::size_t n) {
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < r; ++c)
      if (std::memcmp(&m[r * n + c], &m[c * n + r], sizeof(double)) != 0) return false;
  return true;
}

FoldFn pick_fold_row() { return base::for_simd_level<FoldFn>(fold_row_avx512, fold_row_avx2, fold_row_plain); }

}  // namespace

FmllrAccs::FmllrAccs(std::size_t dim) : dim_(dim) {
  if (dim == 0) base::fatal("fMLLR dim must be positive");
  k_ = base::MatrixD(dim, dim + 1, 0.0);
  g_.assign(dim, base::MatrixD(dim + 1, dim + 1, 0.0));
  frame_.assign(dim, 0.0f);
  a_.assign(dim, 0.0);
  b_.assign(dim, 0.0);
  block_.assign(kFoldFrames * (3 * dim + 1), 0.0);
}

const base::MatrixD& FmllrAccs::g(std::size_t i) const {
  fold_block();
  return base::at(g_, i);
}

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
    push_pending();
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

void FmllrAccs::push_pending() {
  if (count_ == 0.0) return;
  // beta grows at once; K and G when the block is folded.
  beta_ += count_;
  const std::size_t n = dim_ + 1;
  double* f = block_.data() + block_frames_ * (n + 2 * dim_);
  for (std::size_t j = 0; j < dim_; ++j) f[j] = static_cast<double>(frame_[j]);
  f[dim_] = 1.0;
  std::copy(a_.begin(), a_.end(), f + n);
  std::copy(b_.begin(), b_.end(), f + n + dim_);
  if (++block_frames_ == kFoldFrames) fold_block();
  count_ = 0.0;
  std::fill(a_.begin(), a_.end(), 0.0);
  std::fill(b_.begin(), b_.end(), 0.0);
}

void FmllrAccs::commit_single_frame_stats() {
  push_pending();
  fold_block();
}

void FmllrAccs::fold_block() const {
  if (block_frames_ == 0) return;
  fold_block_into(k_, g_);
  block_frames_ = 0;
}

void FmllrAccs::fold_block_into(base::MatrixD& k, std::vector<base::MatrixD>& g) const {
  static const FoldFn fold = pick_fold_row();
  const std::size_t n = dim_ + 1, stride = n + 2 * dim_;
  // K row by row, frame after frame (rows whose a is 0 skip the frame).
  for (std::size_t f = 0; f < block_frames_; ++f) {
    const double* x = block_.data() + f * stride;
    const double* a = x + n;
    for (std::size_t r = 0; r < dim_; ++r) {
      const double ar = a[r];
      if (ar == 0.0) continue;
      double* row = k.row(r).data();
      for (std::size_t j = 0; j < n; ++j) row[j] += ar * x[j];
    }
  }
  // G_i += b_i [x; 1] [x; 1]^T for the frames whose b_i is not 0.
  const double* xs[kFoldFrames];
  double bs[kFoldFrames];
  for (std::size_t i = 0; i < dim_; ++i) {
    std::size_t m = 0;
    for (std::size_t f = 0; f < block_frames_; ++f) {
      const double* x = block_.data() + f * stride;
      const double b = x[n + dim_ + i];
      if (b == 0.0) continue;
      xs[m] = x;
      bs[m++] = b;
    }
    if (m == 0) continue;
    double* gi = g[i].data();
    if (!g_symmetric_) {
      for (std::size_t r = 0; r < n; ++r) fold(gi + r * n, 0, n, r, xs, bs, m);
      continue;
    }
    // b (x_r x_c) and b (x_c x_r) are the same product, so element (c, r)
    // would go through the very additions of (r, c).
    for (std::size_t r = 0; r < n; ++r) fold(gi + r * n, r, n, r, xs, bs, m);
    for (std::size_t r = 1; r < n; ++r)
      for (std::size_t c = 0; c < r; ++c) gi[r * n + c] = gi[c * n + r];
  }
}

void FmllrAccs::fold_pending_into(base::MatrixD& k, std::vector<base::MatrixD>& g, double& beta) const {
  if (count_ == 0.0) return;
  const std::size_t n = dim_ + 1;
  std::vector<double> xplus(n);
  for (std::size_t j = 0; j < dim_; ++j) xplus[j] = static_cast<double>(frame_[j]);
  xplus[dim_] = 1.0;
  beta += count_;
  for (std::size_t r = 0; r < dim_; ++r) {
    const double ar = a_[r];
    if (ar == 0.0) continue;
    auto row = k.row(r);
    for (std::size_t j = 0; j < n; ++j) row[j] += ar * xplus[j];
  }
  base::MatrixD outer(n, n);
  detail::add_scaled_outer(g, dim_, xplus.data(), n, outer, [&](std::size_t i) { return b_[i]; });
}

void FmllrAccs::add(const FmllrAccs& other) {
  if (other.dim_ != dim_) base::fatal("fMLLR: adding stats of different dim");
  commit_single_frame_stats();
  other.fold_block();
  auto add_all = [this](const base::MatrixD& k, const std::vector<base::MatrixD>& g, double beta) {
    beta_ += beta;
    for (std::size_t e = 0; e < k_.size(); ++e) k_.vec()[e] += k.vec()[e];
    for (std::size_t i = 0; i < dim_; ++i) {
      auto& dst = g_[i].vec();
      const auto& src = g[i].vec();
      for (std::size_t e = 0; e < dst.size(); ++e) dst[e] += src[e];
    }
  };
  g_symmetric_ = g_symmetric_ && other.g_symmetric_;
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
    g_symmetric_ = g_symmetric_ && exactly_symmetric(src, n);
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
  if (stats.has_pending() || stats.block_frames_ > 0) {
    k_copy = stats.k_;
    g_copy = stats.g_;
    stats.fold_block_into(k_copy, g_copy);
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
