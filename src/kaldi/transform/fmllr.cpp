#include "kaldi/transform/fmllr.h"

#include <algorithm>
#include <cstring>

#include "base/cpu.h"
#include "base/error.h"
#include "base/parallel.h"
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

// Folding G: G_i(r, c) = G_i(r, c) + b_fi * (x_f[r] * x_f[c]) for frame after
// frame f of a block, where xs[f] is frame f's [x; 1] and bs[i][f] its b for
// matrix i. Every element gets exactly these additions in frame order whatever
// the loop shape: the kernels below only choose which elements share a vector
// and how many matrices share one product x_f[r] * x_f[c] (products commute,
// so the product of a column vector with a row's scalar has the same bits).
//
// Elements are covered as follows, with L lanes and nv = n rounded down to L:
// each row's columns [c0, nv) as row vectors (c0 = r rounded down to L for the
// upper triangle, 0 for the whole matrix), the columns [nv, n) as column
// vectors over the rows [0, nv), and the corner [nv, n)^2 one by one. With the
// upper triangle, the elements left of the diagonal that a row vector also
// covers get sums that the caller overwrites with their mirror images.
struct FoldFrames {
  const double* const* xs;  // m frames
  const double* const* bs;  // per matrix, m factors
  std::size_t m;
};

// Row vectors: columns [c, c + W L) of row r of I matrices.
template <std::size_t L, std::size_t I, std::size_t W>
LUMRA_INLINE void fold_row_vectors(double* const* gs, std::size_t n, std::size_t r, std::size_t c,
                                   const FoldFrames& fr) {
  using D = typename Lanes<L>::D;
  D acc[I][W];
  for (std::size_t i = 0; i < I; ++i)
    for (std::size_t w = 0; w < W; ++w) acc[i][w] = load<D>(gs[i] + r * n + c + w * L);
  for (std::size_t f = 0; f < fr.m; ++f) {
    const double* x = fr.xs[f];
    const double xr = x[r];
    D p[W];
    for (std::size_t w = 0; w < W; ++w) p[w] = xr * load<D>(x + c + w * L);
    for (std::size_t i = 0; i < I; ++i) {
      const double b = fr.bs[i][f];
      for (std::size_t w = 0; w < W; ++w) acc[i][w] = acc[i][w] + b * p[w];
    }
  }
  for (std::size_t i = 0; i < I; ++i)
    for (std::size_t w = 0; w < W; ++w) store(gs[i] + r * n + c + w * L, acc[i][w]);
}

// A column vector: rows [r, r + L) of column c of I matrices.
template <std::size_t L, std::size_t I>
LUMRA_INLINE void fold_column_vector(double* const* gs, std::size_t n, std::size_t r, std::size_t c,
                                     const FoldFrames& fr) {
  using D = typename Lanes<L>::D;
  D acc[I];
  for (std::size_t i = 0; i < I; ++i) {
    double column[L];
    for (std::size_t l = 0; l < L; ++l) column[l] = gs[i][(r + l) * n + c];
    acc[i] = load<D>(column);
  }
  for (std::size_t f = 0; f < fr.m; ++f) {
    const double* x = fr.xs[f];
    const D p = load<D>(x + r) * x[c];
    for (std::size_t i = 0; i < I; ++i) acc[i] = acc[i] + fr.bs[i][f] * p;
  }
  for (std::size_t i = 0; i < I; ++i) {
    double column[L];
    store(column, acc[i]);
    for (std::size_t l = 0; l < L; ++l) gs[i][(r + l) * n + c] = column[l];
  }
}

template <std::size_t L, std::size_t I>
LUMRA_INLINE void fold_matrices(double* const* gs, std::size_t n, bool upper, const FoldFrames& fr) {
  const std::size_t nv = n - n % L;
  for (std::size_t r = 0; r < n; ++r) {
    std::size_t c = upper ? r - r % L : 0;
    for (; c + 2 * L <= nv; c += 2 * L) fold_row_vectors<L, I, 2>(gs, n, r, c, fr);
    for (; c < nv; c += L) fold_row_vectors<L, I, 1>(gs, n, r, c, fr);
  }
  for (std::size_t c = nv; c < n; ++c)
    for (std::size_t r = 0; r < nv; r += L) fold_column_vector<L, I>(gs, n, r, c, fr);
  for (std::size_t r = nv; r < n; ++r)
    for (std::size_t c = upper ? r : nv; c < n; ++c)
      for (std::size_t i = 0; i < I; ++i) {
        double a = gs[i][r * n + c];
        for (std::size_t f = 0; f < fr.m; ++f) a = a + fr.bs[i][f] * (fr.xs[f][r] * fr.xs[f][c]);
        gs[i][r * n + c] = a;
      }
}

// Folding K: K(r, c) = K(r, c) + a_fr * x_f[c] for frame after frame f whose
// a_fr is not 0, where xs[f] is frame f's [x; 1] followed by its a.
template <std::size_t L>
LUMRA_INLINE void fold_k_rows(double* k, std::size_t dim, std::size_t n, const double* const* xs, std::size_t m) {
  using D = typename Lanes<L>::D;
  const std::size_t nv = n - n % L;
  for (std::size_t r = 0; r < dim; ++r) {
    double* row = k + r * n;
    std::size_t c = 0;
    for (; c + 2 * L <= nv; c += 2 * L) {
      D a0 = load<D>(row + c), a1 = load<D>(row + c + L);
      for (std::size_t f = 0; f < m; ++f) {
        const double ar = xs[f][n + r];
        if (ar == 0.0) continue;
        a0 = a0 + ar * load<D>(xs[f] + c);
        a1 = a1 + ar * load<D>(xs[f] + c + L);
      }
      store(row + c, a0);
      store(row + c + L, a1);
    }
    for (; c < nv; c += L) {
      D a0 = load<D>(row + c);
      for (std::size_t f = 0; f < m; ++f) {
        const double ar = xs[f][n + r];
        if (ar != 0.0) a0 = a0 + ar * load<D>(xs[f] + c);
      }
      store(row + c, a0);
    }
    for (; c < n; ++c) {
      double a0 = row[c];
      for (std::size_t f = 0; f < m; ++f) {
        const double ar = xs[f][n + r];
        if (ar != 0.0) a0 = a0 + ar * xs[f][c];
      }
      row[c] = a0;
    }
  }
}

using FoldKFn = void (*)(double*, std::size_t, std::size_t, const double* const*, std::size_t);

__attribute__((target("avx512f"))) void fold_k_avx512(double* k, std::size_t dim, std::size_t n,
                                                      const double* const* xs, std::size_t m) {
  fold_k_rows<8>(k, dim, n, xs, m);
}
__attribute__((target("avx2"))) void fold_k_avx2(double* k, std::size_t dim, std::size_t n, const double* const* xs,
                                                 std::size_t m) {
  fold_k_rows<4>(k, dim, n, xs, m);
}
void fold_k_plain(double* k, std::size_t dim, std::size_t n, const double* const* xs, std::size_t m) {
  fold_k_rows<2>(k, dim, n, xs, m);
}

// Matrices folded together, sharing each product.
constexpr std::size_t kFoldGroup = 4;

using FoldFn = void (*)(double* const*, std::size_t, std::size_t, bool, const FoldFrames&);

template <std::size_t L>
LUMRA_INLINE void fold_any(double* const* gs, std::size_t count, std::size_t n, bool upper, const FoldFrames& fr) {
  if (count == kFoldGroup)
    fold_matrices<L, kFoldGroup>(gs, n, upper, fr);
  else
    for (std::size_t i = 0; i < count; ++i) fold_matrices<L, 1>(gs + i, n, upper, FoldFrames{fr.xs, fr.bs + i, fr.m});
}

__attribute__((target("avx512f"))) void fold_avx512(double* const* gs, std::size_t count, std::size_t n, bool upper,
                                                    const FoldFrames& fr) {
  fold_any<8>(gs, count, n, upper, fr);
}
__attribute__((target("avx2"))) void fold_avx2(double* const* gs, std::size_t count, std::size_t n, bool upper,
                                               const FoldFrames& fr) {
  fold_any<4>(gs, count, n, upper, fr);
}
void fold_plain(double* const* gs, std::size_t count, std::size_t n, bool upper, const FoldFrames& fr) {
  fold_any<2>(gs, count, n, upper, fr);
}

// Whether a square matrix equals its transpose, bit for bit.
bool exactly_symmetric(const double* m, std::size_t n) {
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < r; ++c)
      if (std::memcmp(&m[r * n + c], &m[c * n + r], sizeof(double)) != 0) return false;
  return true;
}

FoldFn pick_fold() { return base::for_simd_level<FoldFn>(fold_avx512, fold_avx2, fold_plain); }
FoldKFn pick_fold_k() { return base::for_simd_level<FoldKFn>(fold_k_avx512, fold_k_avx2, fold_k_plain); }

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
  static const FoldFn fold = pick_fold();
  static const FoldKFn fold_k = pick_fold_k();
  const std::size_t n = dim_ + 1, stride = n + 2 * dim_;
  const double* all[kFoldFrames];
  for (std::size_t f = 0; f < block_frames_; ++f) all[f] = block_.data() + f * stride;
  // K row by row, frame after frame (rows whose a is 0 skip the frame).
  fold_k(k.data(), dim_, n, all, block_frames_);
  // G_i += b_i [x; 1] [x; 1]^T for the frames whose b_i is not 0: matrices
  // whose b is not 0 in any frame of the block in groups that share each
  // product, the others alone with their own frames.
  double bs[kFoldGroup][kFoldFrames];
  const double* b_rows[kFoldGroup];
  double* group[kFoldGroup];
  std::size_t grouped = 0;
  std::vector<bool> folded(dim_, false);
  const auto fold_group = [&] {
    fold(group, grouped, n, g_symmetric_, FoldFrames{all, b_rows, block_frames_});
    grouped = 0;
  };
  for (std::size_t i = 0; i < dim_; ++i) {
    std::size_t zeros = 0;
    for (std::size_t f = 0; f < block_frames_; ++f) zeros += all[f][n + dim_ + i] == 0.0;
    if (zeros == block_frames_) continue;
    folded[i] = true;
    if (zeros == 0) {
      for (std::size_t f = 0; f < block_frames_; ++f) bs[grouped][f] = all[f][n + dim_ + i];
      b_rows[grouped] = bs[grouped];
      group[grouped++] = g[i].data();
      if (grouped == kFoldGroup) fold_group();
      continue;
    }
    const double* xs[kFoldFrames];
    double own[kFoldFrames];
    std::size_t m = 0;
    for (std::size_t f = 0; f < block_frames_; ++f) {
      const double b = all[f][n + dim_ + i];
      if (b == 0.0) continue;
      xs[m] = all[f];
      own[m++] = b;
    }
    const double* own_row = own;
    double* gi = g[i].data();
    fold(&gi, 1, n, g_symmetric_, FoldFrames{xs, &own_row, m});
  }
  if (grouped > 0) fold_group();
  // b (x_r x_c) and b (x_c x_r) are the same product, so element (c, r)
  // went through the very additions of (r, c).
  if (g_symmetric_)
    for (std::size_t i = 0; i < dim_; ++i) {
      if (!folded[i]) continue;
      double* gi = g[i].data();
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

void FmllrAccs::add_in_order(std::span<const FmllrAccs> others) {
  bool pending = false;
  for (const FmllrAccs& o : others) {
    if (o.dim_ != dim_) base::fatal("fMLLR: adding stats of different dim");
    pending = pending || o.has_pending();
  }
  if (pending) {
    for (const FmllrAccs& o : others) add(o);
    return;
  }
  commit_single_frame_stats();
  for (const FmllrAccs& o : others) {
    o.fold_block();
    beta_ += o.beta_;
    g_symmetric_ = g_symmetric_ && o.g_symmetric_;
  }
  // Every element still receives the others' values one after another.
  base::parallel_for_each_index(dim_ + 1, [&](std::size_t i) {
    std::vector<double>& dst = i == dim_ ? k_.vec() : g_[i].vec();
    for (const FmllrAccs& o : others) {
      const std::vector<double>& src = i == dim_ ? o.k_.vec() : o.g_[i].vec();
      for (std::size_t e = 0; e < dst.size(); ++e) dst[e] += src[e];
    }
  });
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
