#include "kaldi/gmm/block.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"

namespace lumra::kaldi {
namespace {

#define LUMRA_INLINE inline __attribute__((always_inline))

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Exponents below this give exp(x) < 2^-150, which rounds to 0 in single
// precision; sums from this value up are unchanged by adding such a term.
constexpr double kNegligibleExponent = -104.5;
constexpr double kNegligibleSum = 0x1p-97;

// Frames per scoring tile: the transposed frames and the tile's scores stay in
// the core's cache.
constexpr std::size_t kTileFrames = 128;
// Frames gathered (as doubles) per block while summing.
constexpr std::size_t kSumFrames = 128;
// Rows of gathered frames are padded to a multiple of the widest double vector,
// and tiles to a multiple of the widest float vector; the padding holds zeros.
constexpr std::size_t kDoublePad = 8;
constexpr std::size_t kFloatPad = 16;

std::size_t round_up(std::size_t n, std::size_t m) { return (n + m - 1) / m * m; }

// Vectors of L lanes (GCC vector extensions): every lane runs the same IEEE
// operations as the scalar code it replaces.
template <std::size_t L>
struct Vec {
  typedef float F __attribute__((vector_size(L * sizeof(float))));
  typedef double D __attribute__((vector_size(L * sizeof(double))));
};

template <class V, class T>
LUMRA_INLINE V load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V, class T>
LUMRA_INLINE void store(T* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// ---------------------------------------------------------------------------
// Scoring: frames in the lanes, components four at a time.

struct ScoreArgs {
  const float* xt;       // [dim][np]: the tile's frames, transposed
  std::size_t np;        // frames in the tile, a multiple of kFloatPad
  std::size_t dim;       // feature dimension
  std::size_t gauss;     // components
  const float* m;        // [gauss][dim] means_invvars
  std::size_t m_stride;  // row stride of m
  const float* h;        // [gauss][dim] inv_vars * 0.5f
  const float* g;        // gconsts
  float* out;            // [gauss][np]
};

// s = s + (m x - ((v 0.5) x) x) over the dimensions in order, then gconst + s:
// DiagGmm::component_log_likes for L frames at once.
template <std::size_t L>
LUMRA_INLINE void score_tile(const ScoreArgs& a) {
  using F = typename Vec<L>::F;
  const std::size_t last = a.gauss - 1;
  for (std::size_t k0 = 0; k0 < a.gauss; k0 += 4) {
    // A group past the last component repeats it; only real rows are stored.
    const std::size_t k1 = std::min(k0 + 1, last), k2 = std::min(k0 + 2, last), k3 = std::min(k0 + 3, last);
    const float *m0 = a.m + k0 * a.m_stride, *m1 = a.m + k1 * a.m_stride, *m2 = a.m + k2 * a.m_stride,
                *m3 = a.m + k3 * a.m_stride;
    const float *h0 = a.h + k0 * a.dim, *h1 = a.h + k1 * a.dim, *h2 = a.h + k2 * a.dim, *h3 = a.h + k3 * a.dim;
    for (std::size_t j = 0; j < a.np; j += L) {
      F s0{}, s1{}, s2{}, s3{};
      const float* x = a.xt + j;
      for (std::size_t d = 0; d < a.dim; ++d, x += a.np) {
        const F xv = load<F>(x);
        s0 = s0 + (m0[d] * xv - (h0[d] * xv) * xv);
        s1 = s1 + (m1[d] * xv - (h1[d] * xv) * xv);
        s2 = s2 + (m2[d] * xv - (h2[d] * xv) * xv);
        s3 = s3 + (m3[d] * xv - (h3[d] * xv) * xv);
      }
      store(a.out + k0 * a.np + j, a.g[k0] + s0);
      if (k0 + 1 <= last) store(a.out + (k0 + 1) * a.np + j, a.g[k1] + s1);
      if (k0 + 2 <= last) store(a.out + (k0 + 2) * a.np + j, a.g[k2] + s2);
      if (k0 + 3 <= last) store(a.out + (k0 + 3) * a.np + j, a.g[k3] + s3);
    }
  }
}

// The largest score of every frame of the tile, NaN skipped, from minus
// infinity: best[j] = max over k in order, as DiagGmm::component_posteriors.
template <std::size_t L>
LUMRA_INLINE void tile_best(const float* scores, std::size_t np, std::size_t gauss, float* best) {
  using F = typename Vec<L>::F;
  for (std::size_t j = 0; j < np; j += L) {
    F b = F{} - std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < gauss; ++k) {
      const F l = load<F>(scores + k * np + j);
      b = l > b ? l : b;
    }
    store(best + j, b);
  }
}

// p = (p widened) / sum, rounded to single precision, for frames [0, n) of a
// posterior row; sums[j] is frame j's sum.
template <std::size_t L>
LUMRA_INLINE void row_divide(float* p, const double* sums, std::size_t n) {
  using F = typename Vec<L>::F;
  using D = typename Vec<L>::D;
  std::size_t j = 0;
  for (; j + L <= n; j += L) {
    // Zero posteriors stay +0 (a sum is at least 1): vectors of them are
    // left alone.
    const F v = load<F>(p + j);
    std::uint64_t bits[L * sizeof(float) / sizeof(std::uint64_t)];
    std::memcpy(bits, &v, sizeof bits);
    std::uint64_t any = 0;
    for (const std::uint64_t b : bits) any |= b;
    if (any == 0) continue;
    store(p + j, __builtin_convertvector(__builtin_convertvector(v, D) / load<D>(sums + j), F));
  }
  for (; j < n; ++j) p[j] = static_cast<float>(static_cast<double>(p[j]) / sums[j]);
}

// The exponents x = l - best of a posterior row (stored), the row's posteriors
// set to 0, and the frames whose exponential is needed listed in order (those
// not below kNegligibleExponent, or whose sum is still below kNegligibleSum;
// NaN included): the count. Scalar, without branches on the data.
LUMRA_INLINE std::size_t list_needed_plain(const float* l, const float* best, const double* sums, std::size_t j,
                                           std::size_t n, double* x, float* p, std::uint32_t* needed,
                                           std::size_t count) {
  for (; j < n; ++j) {
    const double e = static_cast<double>(l[j]) - static_cast<double>(best[j]);
    x[j] = e;
    p[j] = 0.0f;
    needed[count] = static_cast<std::uint32_t>(j);
    count += !(e < kNegligibleExponent && sums[j] >= kNegligibleSum);
  }
  return count;
}

// The frames in [j, n) whose posterior is not 0 (NaN included), appended in
// order to `out` from `count`; returns the new count.
LUMRA_INLINE std::size_t list_nonzero_plain(const float* p, std::size_t j, std::size_t n, std::uint32_t* out,
                                            std::size_t count) {
  for (; j < n; ++j) {
    out[count] = static_cast<std::uint32_t>(j);
    count += p[j] != 0.0f;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Summing: the dimensions of a frame in the lanes, in slabs of S vectors whose
// run sums stay in registers across the frames.

struct SumArgs {
  const double* x;               // [n][dp]: the block's frames as doubles, padded with zeros
  std::size_t dp;                // padded dimension, a multiple of kDoublePad
  std::size_t dim;               // real dimension
  const float* p;                // the component's posteriors of the block's frames
  const std::uint32_t* nonzero;  // the frames whose posterior is not 0, ascending
  std::size_t num_nonzero;
  const std::uint32_t* ends;  // per run end in the block: the count of nonzero frames before it
  std::size_t num_ends;
  double* pend_m;  // [dp]: the open run's sums (in and out)
  double* pend_v;  // [dp], null without variances
  double* acc_m;   // the accumulator's rows of the component
  double* acc_v;   // null without variances
};

// acc[d] = acc[d] + r[d] for the real dimensions of one vector.
template <std::size_t L>
LUMRA_INLINE void flush_vector(double* acc, std::size_t d0, std::size_t dim, const typename Vec<L>::D& r) {
  using D = typename Vec<L>::D;
  if (d0 + L <= dim) {
    store(acc + d0, load<D>(acc + d0) + r);
  } else {
    double lanes[L];
    store(lanes, r);
    for (std::size_t l = 0; d0 + l < dim; ++l) acc[d0 + l] = acc[d0 + l] + lanes[l];
  }
}

// One slab of S vectors from dimension d0: for every frame with a nonzero
// posterior, r_m = r_m + p x and r_v = r_v + (p x) x (as AccumDiagGmm::
// accumulate_from_posteriors, whose p x is exact); at every run end the run's
// sums are added to the accumulator and start again from zero.
template <std::size_t L, std::size_t S, bool Vars>
LUMRA_INLINE void sum_slab(const SumArgs& a, std::size_t d0) {
  using D = typename Vec<L>::D;
  D rm[S], rv[S];
#pragma GCC unroll 8
  for (std::size_t s = 0; s < S; ++s) {
    rm[s] = load<D>(a.pend_m + d0 + s * L);
    if constexpr (Vars) rv[s] = load<D>(a.pend_v + d0 + s * L);
  }
  // A run's sums go to the accumulator at its end (also a run without a
  // nonzero posterior, whose zero sums AccumDiagGmm::add adds as well), then
  // start again from zero.
  auto flush = [&] {
#pragma GCC unroll 8
    for (std::size_t s = 0; s < S; ++s) {
      const std::size_t d = d0 + s * L;
      if (d < a.dim) {
        flush_vector<L>(a.acc_m, d, a.dim, rm[s]);
        if constexpr (Vars) flush_vector<L>(a.acc_v, d, a.dim, rv[s]);
      }
      rm[s] = D{};
      if constexpr (Vars) rv[s] = D{};
    }
  };
  std::size_t e = 0;
  for (std::size_t i = 0; i < a.num_nonzero; ++i) {
    for (; e < a.num_ends && a.ends[e] == i; ++e) flush();
    const std::size_t j = a.nonzero[i];
    const double p = a.p[j];
    const double* xr = a.x + j * a.dp + d0;
#pragma GCC unroll 8
    for (std::size_t s = 0; s < S; ++s) {
      const D xv = load<D>(xr + s * L);
      const D px = p * xv;
      rm[s] = rm[s] + px;
      if constexpr (Vars) rv[s] = rv[s] + px * xv;
    }
  }
  for (; e < a.num_ends; ++e) flush();
#pragma GCC unroll 8
  for (std::size_t s = 0; s < S; ++s) {
    store(a.pend_m + d0 + s * L, rm[s]);
    if constexpr (Vars) store(a.pend_v + d0 + s * L, rv[s]);
  }
}

// Rows of n frames as doubles, padded with zeros to dp.
template <std::size_t L>
LUMRA_INLINE void gather_rows(const float* const* frames, std::size_t n, std::size_t dim, std::size_t dp, double* x) {
  using F = typename Vec<L>::F;
  using D = typename Vec<L>::D;
  for (std::size_t j = 0; j < n; ++j) {
    const float* f = frames[j];
    double* row = x + j * dp;
    std::size_t d = 0;
    for (; d + L <= dim; d += L) store(row + d, __builtin_convertvector(load<F>(f + d), D));
    for (; d < dim; ++d) row[d] = static_cast<double>(f[d]);
    for (; d < dp; ++d) row[d] = 0.0;
  }
}

// All slabs of a component's block: full slabs of SMax vectors, then one of
// the remaining vectors.
template <std::size_t L, std::size_t SMax, bool Vars>
LUMRA_INLINE void sum_block(const SumArgs& a) {
  const std::size_t vectors = a.dp / L;
  std::size_t v = 0;
  for (; v + SMax <= vectors; v += SMax) sum_slab<L, SMax, Vars>(a, v * L);
  switch (vectors - v) {
    case 0:
      break;
#define LUMRA_SLAB(n)                                       \
  case n:                                                   \
    if constexpr (n < SMax) sum_slab<L, n, Vars>(a, v * L); \
    break;
      LUMRA_SLAB(1)
      LUMRA_SLAB(2)
      LUMRA_SLAB(3)
      LUMRA_SLAB(4)
      LUMRA_SLAB(5)
#undef LUMRA_SLAB
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// The kernels per vector unit.

using ScoreFn = void (*)(const ScoreArgs&);
using SumFn = void (*)(const SumArgs&, bool vars);
using GatherFn = void (*)(const float* const*, std::size_t, std::size_t, std::size_t, double*);
using BestFn = void (*)(const float*, std::size_t, std::size_t, float*);
using NeededFn = std::size_t (*)(const float*, const float*, const double*, std::size_t, double*, float*,
                                 std::uint32_t*);
using NonzeroFn = std::size_t (*)(const float*, std::size_t, std::size_t, std::uint32_t*, std::size_t);
using DivideFn = void (*)(float*, const double*, std::size_t);

__attribute__((target("avx512f"))) void gather_avx512(const float* const* f, std::size_t n, std::size_t dim,
                                                      std::size_t dp, double* x) {
  gather_rows<8>(f, n, dim, dp, x);
}
__attribute__((target("avx2"))) void gather_avx2(const float* const* f, std::size_t n, std::size_t dim, std::size_t dp,
                                                 double* x) {
  gather_rows<4>(f, n, dim, dp, x);
}
void gather_plain(const float* const* f, std::size_t n, std::size_t dim, std::size_t dp, double* x) {
  gather_rows<2>(f, n, dim, dp, x);
}
// Eight floats widened to doubles (GCC's _mm512_cvtps_pd draws a warning from
// its undefined pass-through operand). The load is written out here: `load`
// has no target, and Clang refuses it a 256-bit return value.
__attribute__((target("avx512f"))) LUMRA_INLINE __m512d widen8(const float* p) {
  Vec<8>::F v;
  std::memcpy(&v, p, sizeof v);
  return reinterpret_cast<__m512d>(__builtin_convertvector(v, Vec<8>::D));
}

// The AVX-512 lists: 16 frames per step, compressed stores of the listed
// indices; the comparisons are the scalar ones (ordered <, >=; unordered !=).
__attribute__((target("avx512f"))) std::size_t needed_avx512(const float* l, const float* best, const double* sums,
                                                             std::size_t n, double* x, float* p,
                                                             std::uint32_t* needed) {
  std::size_t count = 0, j = 0;
  const __m512d limit = _mm512_set1_pd(kNegligibleExponent), floor = _mm512_set1_pd(kNegligibleSum);
  const __m512i step = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (; j + 16 <= n; j += 16) {
    const __m512d x0 = _mm512_sub_pd(widen8(l + j), widen8(best + j));
    const __m512d x1 = _mm512_sub_pd(widen8(l + j + 8), widen8(best + j + 8));
    _mm512_storeu_pd(x + j, x0);
    _mm512_storeu_pd(x + j + 8, x1);
    _mm512_storeu_ps(p + j, _mm512_setzero_ps());
    const __mmask8 skip0 =
        _mm512_cmp_pd_mask(x0, limit, _CMP_LT_OQ) & _mm512_cmp_pd_mask(_mm512_loadu_pd(sums + j), floor, _CMP_GE_OQ);
    const __mmask8 skip1 = _mm512_cmp_pd_mask(x1, limit, _CMP_LT_OQ) &
                           _mm512_cmp_pd_mask(_mm512_loadu_pd(sums + j + 8), floor, _CMP_GE_OQ);
    const __mmask16 keep =
        static_cast<__mmask16>(~(static_cast<unsigned>(skip0) | (static_cast<unsigned>(skip1) << 8)));
    _mm512_mask_compressstoreu_epi32(needed + count, keep,
                                     _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(j)), step));
    count += static_cast<std::size_t>(__builtin_popcount(keep));
  }
  return list_needed_plain(l, best, sums, j, n, x, p, needed, count);
}
__attribute__((target("avx512f"))) std::size_t nonzero_avx512(const float* p, std::size_t j, std::size_t n,
                                                              std::uint32_t* out, std::size_t count) {
  const __m512i step = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (; j + 16 <= n; j += 16) {
    const __mmask16 keep = _mm512_cmp_ps_mask(_mm512_loadu_ps(p + j), _mm512_setzero_ps(), _CMP_NEQ_UQ);
    _mm512_mask_compressstoreu_epi32(out + count, keep, _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(j)), step));
    count += static_cast<std::size_t>(__builtin_popcount(keep));
  }
  return list_nonzero_plain(p, j, n, out, count);
}
std::size_t needed_plain(const float* l, const float* best, const double* sums, std::size_t n, double* x, float* p,
                         std::uint32_t* needed) {
  return list_needed_plain(l, best, sums, 0, n, x, p, needed, 0);
}
std::size_t nonzero_plain(const float* p, std::size_t j, std::size_t n, std::uint32_t* out, std::size_t count) {
  return list_nonzero_plain(p, j, n, out, count);
}

__attribute__((target("avx512f"))) void best_avx512(const float* s, std::size_t np, std::size_t g, float* b) {
  tile_best<16>(s, np, g, b);
}
__attribute__((target("avx2"))) void best_avx2(const float* s, std::size_t np, std::size_t g, float* b) {
  tile_best<8>(s, np, g, b);
}
void best_plain(const float* s, std::size_t np, std::size_t g, float* b) { tile_best<4>(s, np, g, b); }
__attribute__((target("avx512f"))) void divide_avx512(float* p, const double* sums, std::size_t n) {
  row_divide<8>(p, sums, n);
}
__attribute__((target("avx2"))) void divide_avx2(float* p, const double* sums, std::size_t n) {
  row_divide<4>(p, sums, n);
}
void divide_plain(float* p, const double* sums, std::size_t n) { row_divide<2>(p, sums, n); }
__attribute__((target("avx512f"))) void score_avx512(const ScoreArgs& a) { score_tile<16>(a); }
__attribute__((target("avx512f"))) void sum_avx512(const SumArgs& a, bool vars) {
  if (vars)
    sum_block<8, 6, true>(a);
  else
    sum_block<8, 6, false>(a);
}
__attribute__((target("avx2"))) void score_avx2(const ScoreArgs& a) { score_tile<8>(a); }
__attribute__((target("avx2"))) void sum_avx2(const SumArgs& a, bool vars) {
  if (vars)
    sum_block<4, 3, true>(a);
  else
    sum_block<4, 3, false>(a);
}
void score_plain(const ScoreArgs& a) { score_tile<4>(a); }
void sum_plain(const SumArgs& a, bool vars) {
  if (vars)
    sum_block<2, 3, true>(a);
  else
    sum_block<2, 3, false>(a);
}

struct Kernels {
  ScoreFn score;
  SumFn sum;
  GatherFn gather;
  BestFn best;
  DivideFn divide;
  NeededFn needed;
  NonzeroFn nonzero;
};

constexpr Kernels kAvx512{score_avx512,  sum_avx512,    gather_avx512, best_avx512,
                          divide_avx512, needed_avx512, nonzero_avx512};
constexpr Kernels kAvx2{score_avx2, sum_avx2, gather_avx2, best_avx2, divide_avx2, needed_plain, nonzero_plain};
constexpr Kernels kPlain{score_plain, sum_plain, gather_plain, best_plain, divide_plain, needed_plain, nonzero_plain};

bool supported(detail::BlockKernel kernel) {
  switch (kernel) {
    case detail::BlockKernel::Avx512:
      return base::cpu_supports(base::SimdLevel::Avx512);
    case detail::BlockKernel::Avx2:
      return base::cpu_supports(base::SimdLevel::Avx2);
    case detail::BlockKernel::Plain:
      return true;
  }
  return false;
}

const Kernels& kernels_of(detail::BlockKernel kernel) {
  switch (kernel) {
    case detail::BlockKernel::Avx512:
      return kAvx512;
    case detail::BlockKernel::Avx2:
      return kAvx2;
    case detail::BlockKernel::Plain:
      break;
  }
  return kPlain;
}

const Kernels& widest_kernels() {
  static const Kernels* const k = base::for_simd_level(&kAvx512, &kAvx2, &kPlain);
  return *k;
}

thread_local const Kernels* forced = nullptr;

const Kernels& active() { return forced ? *forced : widest_kernels(); }

// Per-thread scratch of the kernels.
struct Scratch {
  std::vector<float> half_inv_vars;       // [gauss][dim]
  std::vector<float> xt;                  // [dim][kTileFrames]
  std::vector<float> scores;              // [gauss][kTileFrames]
  std::vector<float> best;                // [kTileFrames]
  std::vector<double> sums;               // [kTileFrames]
  std::vector<double> exponents;          // [kTileFrames]
  std::vector<std::uint32_t> needed;      // [kTileFrames]
  std::vector<double> x;                  // [kSumFrames][dp]
  std::vector<double> pending;            // [2][dp]
  std::vector<std::size_t> runs;          // ends of the nonempty runs
  std::vector<std::size_t> ends;          // run ends inside a block, from its start
  std::vector<std::uint32_t> nonzero;     // a component's frames with a nonzero posterior in a block
  std::vector<std::uint32_t> end_counts;  // nonzero frames before each run end of a block
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

void check_mixture(const DiagGmm& gmm) {
  const std::size_t g = gmm.num_gauss(), dim = gmm.dim();
  if (gmm.gconsts.size() != g || gmm.inv_vars.rows() < g || gmm.means_invvars.rows() < g ||
      gmm.means_invvars.cols() < dim)
    base::fatal("block scoring: mixture arrays of {} components disagree", g);
}

// Scores frames [j0, j0 + n) of `frames` into s.scores ([gauss][np]).
std::size_t score_frames(const DiagGmm& gmm, std::span<const float* const> frames, std::size_t j0, std::size_t n,
                         Scratch& s) {
  const std::size_t dim = gmm.dim(), gauss = gmm.num_gauss();
  const std::size_t np = round_up(std::max<std::size_t>(n, 1), kFloatPad);
  s.xt.assign(dim * np, 0.0f);
  for (std::size_t j = 0; j < n; ++j) {
    const float* f = frames[j0 + j];
    for (std::size_t d = 0; d < dim; ++d) s.xt[d * np + j] = f[d];
  }
  s.scores.resize(gauss * np);
  active().score(ScoreArgs{s.xt.data(), np, dim, gauss, gmm.means_invvars.data(), gmm.means_invvars.cols(),
                           s.half_inv_vars.data(), gmm.gconsts.data(), s.scores.data()});
  return np;
}

void prepare_half_inv_vars(const DiagGmm& gmm, Scratch& s) {
  const std::size_t dim = gmm.dim(), gauss = gmm.num_gauss();
  s.half_inv_vars.resize(gauss * dim);
  for (std::size_t k = 0; k < gauss; ++k) {
    const float* v = gmm.inv_vars.row(k).data();
    for (std::size_t d = 0; d < dim; ++d) s.half_inv_vars[k * dim + d] = v[d] * 0.5f;
  }
}

[[noreturn]] void invalid_answer() {
  base::fatal("DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");
}

}  // namespace

void block_component_log_likes(const DiagGmm& gmm, std::span<const float* const> frames, base::MatrixView<float> out) {
  const std::size_t gauss = gmm.num_gauss();
  if (out.rows() != gauss || out.cols() != frames.size())
    base::fatal("block_component_log_likes: output is [{}, {}] for {} components and {} frames", out.rows(), out.cols(),
                gauss, frames.size());
  if (gauss == 0 || frames.empty()) return;
  check_mixture(gmm);
  Scratch& s = scratch();
  prepare_half_inv_vars(gmm, s);
  for (std::size_t j0 = 0; j0 < frames.size(); j0 += kTileFrames) {
    const std::size_t n = std::min(kTileFrames, frames.size() - j0);
    const std::size_t np = score_frames(gmm, frames, j0, n, s);
    for (std::size_t k = 0; k < gauss; ++k) std::memcpy(&out(k, j0), s.scores.data() + k * np, n * sizeof(float));
  }
}

void block_component_posteriors(const DiagGmm& gmm, std::span<const float* const> frames,
                                base::MatrixView<float> posteriors, std::span<float> totals) {
  const std::size_t gauss = gmm.num_gauss();
  if (posteriors.rows() != gauss || posteriors.cols() != frames.size() || totals.size() != frames.size())
    base::fatal("block_component_posteriors: outputs [{}, {}] and {} totals for {} components and {} frames",
                posteriors.rows(), posteriors.cols(), totals.size(), gauss, frames.size());
  if (frames.empty()) return;
  if (gauss == 0) invalid_answer();
  check_mixture(gmm);
  Scratch& s = scratch();
  prepare_half_inv_vars(gmm, s);
  for (std::size_t j0 = 0; j0 < frames.size(); j0 += kTileFrames) {
    const std::size_t n = std::min(kTileFrames, frames.size() - j0);
    const std::size_t np = score_frames(gmm, frames, j0, n, s);
    const float* sc = s.scores.data();
    // DiagGmm::component_posteriors for every frame of the tile, components in
    // order for each frame.
    s.best.resize(np);
    s.sums.assign(np, 0.0);
    s.exponents.resize(np);
    s.needed.resize(np);
    active().best(sc, np, gauss, s.best.data());
    for (std::size_t j = 0; j < n; ++j)
      if (s.best[j] == kNegInf) invalid_answer();
    for (std::size_t k = 0; k < gauss; ++k) {
      const float* l = sc + k * np;
      float* p = &posteriors(k, j0);
      // exp(x) < 2^-150 for x below kNegligibleExponent: it rounds to a
      // posterior of 0 and, once the frame's sum has reached 2^-97, is below
      // half an ulp of it and cannot change it. Only such terms are skipped,
      // so the bits stay those of the complete sum. The others are listed
      // first, so that the data steer no branch.
      const std::size_t count =
          active().needed(l, s.best.data(), s.sums.data(), n, s.exponents.data(), p, s.needed.data());
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t j = s.needed[i];
        const double e = std::exp(s.exponents[j]);
        p[j] = static_cast<float>(e);
        s.sums[j] += e;
      }
    }
    for (std::size_t k = 0; k < gauss; ++k) active().divide(&posteriors(k, j0), s.sums.data(), n);
    for (std::size_t j = 0; j < n; ++j) {
      const float total = static_cast<float>(std::log(s.sums[j]) + static_cast<double>(s.best[j]));
      if (!std::isfinite(total)) invalid_answer();
      totals[j0 + j] = total;
    }
  }
}

namespace {

// The sums of accumulate_runs over the nonempty runs ending at s.runs; with
// `direct`, one run that starts from acc's values and ends in them
// (accumulate_frames).
void sum_runs(AccumDiagGmm& acc, std::size_t first, std::size_t last, std::span<const float* const> frames,
              base::MatrixView<const float> posteriors, bool direct, Scratch& s) {
  const std::size_t n = frames.size();
  // Occupancies: a chain per component, every posterior added in order;
  // eight components at a time, so that their chains overlap.
  for (std::size_t k0 = first; k0 < last; k0 += 8) {
    const std::size_t kn = std::min<std::size_t>(8, last - k0);
    const float* p[8];
    for (std::size_t q = 0; q < 8; ++q) p[q] = posteriors.row(k0 + std::min(q, kn - 1)).data();
    double r[8] = {};
    if (direct)
      for (std::size_t q = 0; q < kn; ++q) r[q] = acc.occupancy[k0 + q];
    std::size_t e = 0;
    for (std::size_t j = 0; j < n; ++j) {
#pragma GCC unroll 8
      for (std::size_t q = 0; q < 8; ++q) r[q] += static_cast<double>(p[q][j]);
      if (e < s.runs.size() && s.runs[e] == j + 1) {
        ++e;
        for (std::size_t q = 0; q < kn; ++q) acc.occupancy[k0 + q] += r[q];
#pragma GCC unroll 8
        for (std::size_t q = 0; q < 8; ++q) r[q] = 0.0;
      }
    }
    if (direct)
      for (std::size_t q = 0; q < kn; ++q) acc.occupancy[k0 + q] = r[q];
  }
  const bool means = acc.flags & kGmmMeans;
  const bool vars = acc.flags & kGmmVariances;
  if (!means) return;
  const std::size_t dim = acc.dim();
  const std::size_t dp = round_up(dim, kDoublePad);
  const Kernels& k = active();
  const std::size_t comps = last - first;
  s.pending.assign(comps * 2 * dp, 0.0);
  if (direct)
    for (std::size_t c = 0; c < comps; ++c) {
      double* pend = s.pending.data() + c * 2 * dp;
      std::copy_n(acc.mean_accumulator.row(first + c).data(), dim, pend);
      if (vars) std::copy_n(acc.variance_accumulator.row(first + c).data(), dim, pend + dp);
    }
  s.x.resize(kSumFrames * dp);
  s.nonzero.resize(kSumFrames);
  s.end_counts.resize(kSumFrames + 1);
  std::size_t e = 0;  // first run end not below the block's start
  for (std::size_t j0 = 0; j0 < n; j0 += kSumFrames) {
    const std::size_t nb = std::min(kSumFrames, n - j0);
    k.gather(frames.data() + j0, nb, dim, dp, s.x.data());
    s.ends.clear();
    for (; e < s.runs.size() && s.runs[e] <= j0 + nb; ++e) s.ends.push_back(s.runs[e] - j0);
    for (std::size_t c = 0; c < comps; ++c) {
      // The frames with a nonzero posterior (NaN included), without branches
      // on the data, and where the runs end among them.
      const float* p = posteriors.row(first + c).data() + j0;
      std::size_t count = 0, from = 0;
      for (std::size_t r = 0; r < s.ends.size(); ++r) {
        count = k.nonzero(p, from, s.ends[r], s.nonzero.data(), count);
        s.end_counts[r] = static_cast<std::uint32_t>(count);
        from = s.ends[r];
      }
      count = k.nonzero(p, from, nb, s.nonzero.data(), count);
      double* pend = s.pending.data() + c * 2 * dp;
      k.sum(SumArgs{s.x.data(), dp, dim, p, s.nonzero.data(), count, s.end_counts.data(), s.ends.size(), pend,
                    vars ? pend + dp : nullptr, acc.mean_accumulator.row(first + c).data(),
                    vars ? acc.variance_accumulator.row(first + c).data() : nullptr},
            vars);
    }
  }
  if (direct)
    for (std::size_t c = 0; c < comps; ++c) {
      const double* pend = s.pending.data() + c * 2 * dp;
      std::copy_n(pend, dim, acc.mean_accumulator.row(first + c).data());
      if (vars) std::copy_n(pend + dp, dim, acc.variance_accumulator.row(first + c).data());
    }
}

void check_sums(const AccumDiagGmm& acc, std::size_t first, std::size_t last, std::size_t n,
                base::MatrixView<const float> posteriors) {
  if (first > last || last > acc.num_gauss())
    base::fatal("accumulate_runs: components [{}, {}) of {}", first, last, acc.num_gauss());
  if (posteriors.rows() != acc.num_gauss() || posteriors.cols() != n)
    base::fatal("accumulate_runs: posteriors are [{}, {}] for {} components and {} frames", posteriors.rows(),
                posteriors.cols(), acc.num_gauss(), n);
}

}  // namespace

void accumulate_runs(AccumDiagGmm& acc, std::size_t first, std::size_t last, std::span<const float* const> frames,
                     base::MatrixView<const float> posteriors, std::span<const std::size_t> run_ends) {
  const std::size_t n = frames.size();
  check_sums(acc, first, last, n, posteriors);
  if (run_ends.empty() ? n != 0 : run_ends.back() != n || !std::is_sorted(run_ends.begin(), run_ends.end()))
    base::fatal("accumulate_runs: runs do not cover the {} frames", n);
  if (n == 0 || first == last) return;
  Scratch& s = scratch();
  // Empty runs add nothing: keep the ends of the others.
  s.runs.clear();
  for (const std::size_t end : run_ends)
    if (end > (s.runs.empty() ? 0 : s.runs.back())) s.runs.push_back(end);
  sum_runs(acc, first, last, frames, posteriors, false, s);
}

void accumulate_frames(AccumDiagGmm& acc, std::size_t first, std::size_t last, std::span<const float* const> frames,
                       base::MatrixView<const float> posteriors) {
  check_sums(acc, first, last, frames.size(), posteriors);
  if (frames.empty() || first == last) return;
  Scratch& s = scratch();
  s.runs.clear();
  sum_runs(acc, first, last, frames, posteriors, true, s);
}

bool detail::force_block_kernel(BlockKernel kernel) {
  if (!supported(kernel)) return false;
  forced = &kernels_of(kernel);
  return true;
}

void detail::reset_block_kernel() { forced = nullptr; }

}  // namespace lumra::kaldi
