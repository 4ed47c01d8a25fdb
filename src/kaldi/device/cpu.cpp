#include "kaldi/device/cpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

#include "base/cpu.h"
#include "base/error.h"
#include "base/parallel.h"
#include "kaldi/device/dot.h"

namespace lumra::kaldi {
namespace {

// Frame blocks hold at most this many Gaussian scores (1 MiB), so a block's
// score matrix stays in the core's cache between the product and the reduction.
constexpr std::size_t kBlockScores = 256 * 1024;
constexpr std::size_t kMinBlockFrames = 16;
constexpr std::size_t kMaxBlockFrames = 512;
// Pdf lists with more Gaussians than this have short frame blocks, and their
// rows are gathered once per utterance instead of once per block. Below it a
// block gathers its own copy into per-thread scratch, which stays in cache.
constexpr std::size_t kSharedGatherGauss = 2048;

#define LUMRA_INLINE inline __attribute__((always_inline))

// The reduction is written once for vectors of L lanes (frames) and compiled for
// 16 lanes (AVX-512), 8 lanes (AVX2) and 8 lanes of plain x86-64. Every lane runs
// the same IEEE operations in the same order whatever L, so all three give the
// same bits; only the instructions differ.
template <std::size_t L>
struct Lanes {
  typedef float F __attribute__((vector_size(L * sizeof(float))));
  typedef std::int32_t I __attribute__((vector_size(L * sizeof(std::int32_t))));
};

template <std::size_t L>
LUMRA_INLINE typename Lanes<L>::F splat(float v) {
  return typename Lanes<L>::F{} + v;
}
template <std::size_t L>
LUMRA_INLINE typename Lanes<L>::I splat_i(std::int32_t v) {
  return typename Lanes<L>::I{} + v;
}

// 2^(i/16) for i = 0 .. 15, rounded to single precision.
constexpr float kExp2Sixteenths[16] = {0x1p+0f,        0x1.0b5586p+0f, 0x1.172b84p+0f, 0x1.2387a6p+0f,
                                       0x1.306fep+0f,  0x1.3dea64p+0f, 0x1.4bfdaep+0f, 0x1.5ab07ep+0f,
                                       0x1.6a09e6p+0f, 0x1.7a1148p+0f, 0x1.8ace54p+0f, 0x1.9c4918p+0f,
                                       0x1.ae89fap+0f, 0x1.c199bep+0f, 0x1.d5818ep+0f, 0x1.ea4afap+0f};

// Lane k[l] of `table` in every lane l (k holds indices below the lane count).
// Clang has no shuffle with run-time indices, so there each lane picks its entry
// on its own; the result is the same.
template <class F, class I>
LUMRA_INLINE F permute(F table, I k) {
#if defined(__clang__)
  F r{};
  for (std::size_t l = 0; l < sizeof(F) / sizeof(float); ++l) r[l] = table[k[l]];
  return r;
#else
  return __builtin_shuffle(table, k);
#endif
}

// Table entry i & 15 of every lane: one permute of 16 lanes, or two permutes of
// 8 lanes and a blend.
template <std::size_t L>
LUMRA_INLINE typename Lanes<L>::F exp2_sixteenths(typename Lanes<L>::I i) {
  using F = typename Lanes<L>::F;
  if constexpr (L == 16) {
    F table;
    std::memcpy(&table, kExp2Sixteenths, sizeof table);
    return permute(table, i & splat_i<L>(15));
  } else {
    static_assert(L == 8);
    F lo, hi;
    std::memcpy(&lo, kExp2Sixteenths, sizeof lo);
    std::memcpy(&hi, kExp2Sixteenths + 8, sizeof hi);
    const auto k = i & splat_i<L>(7);
    return (i & splat_i<L>(8)) != 0 ? permute(hi, k) : permute(lo, k);
  }
}

// exp(x) for x <= 0 (and -inf, NaN), within 2 ulp. x = (16 e + i) ln(2) / 16 + r
// with |r| <= ln(2) / 32 (Cody-Waite with a two-part ln(2) / 16), exp(r) by its
// Taylor polynomial to r^3, 2^(i/16) from a table and 2^e from the exponent
// bits. Results below e^-87 (about 1.6e-38) are flushed to 0.
template <std::size_t L>
LUMRA_INLINE typename Lanes<L>::F exp_nonpositive(typename Lanes<L>::F x) {
  using F = typename Lanes<L>::F;
  using I = typename Lanes<L>::I;
  const F lo = splat<L>(-87.0f);
  const auto tiny = x < lo;      // false for NaN, which runs through and stays NaN
  const F xc = lo > x ? lo : x;  // the maximum; NaN stays
  // k = round(16 x / ln 2) by adding and removing 1.5 * 2^23: the sum's low
  // mantissa bits hold k in two's complement.
  const F shifter = splat<L>(0x1.8p23f);
  const F kf = xc * splat<L>(23.0831206542234f) + shifter;
  const F k = kf - shifter;
  // k has at most 11 bits and the high part of ln(2) / 16 at most 12, so their
  // product is exact.
  F r = xc - k * splat<L>(0x1.62ep-5f);
  r = r - k * splat<L>(0x1.0bfbe8p-19f);
  F p = splat<L>(1.0f / 6.0f);
  p = p * r + splat<L>(0.5f);
  p = p * r + splat<L>(1.0f);
  p = p * r + splat<L>(1.0f);
  // 2^(k / 16) = 2^(i / 16) 2^e with i = k mod 16 and e = floor(k / 16): the
  // table entry with e added to its exponent field. (kbits >> 4) is the offset
  // 0x4b40000 plus e, and the shift by 23 drops the offset. For x >= -87, e >=
  // -126 and the sum stays a normal number.
  const I kbits = reinterpret_cast<I>(kf);
  const I table = reinterpret_cast<I>(exp2_sixteenths<L>(kbits));
  const F scaled = reinterpret_cast<F>(table + ((kbits >> 4) << 23));
  const F y = p * scaled;
  return tiny ? splat<L>(0.0f) : y;
}

// ln(s) for normal positive s (and NaN), within 2 ulp: s = 2^e m with
// m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(u), u = (m - 1) / (m + 1), by its
// series to u^9.
template <std::size_t L>
LUMRA_INLINE typename Lanes<L>::F log_positive(typename Lanes<L>::F s) {
  using F = typename Lanes<L>::F;
  using I = typename Lanes<L>::I;
  const I bits = reinterpret_cast<I>(s);
  I e = (bits >> 23) - splat_i<L>(127);
  F m = reinterpret_cast<F>((bits & splat_i<L>(0x7fffff)) | splat_i<L>(0x3f800000));
  const auto big = m > splat<L>(1.41421356237309505f);
  m = big ? m * splat<L>(0.5f) : m;
  e = big ? e + splat_i<L>(1) : e;
  const F f = m - splat<L>(1.0f);
  const F u = f / (f + splat<L>(2.0f));
  const F u2 = u * u;
  F q = splat<L>(1.0f / 9.0f);
  q = q * u2 + splat<L>(1.0f / 7.0f);
  q = q * u2 + splat<L>(1.0f / 5.0f);
  q = q * u2 + splat<L>(1.0f / 3.0f);
  const F t = u + (u * u2) * q;
  const F ef = __builtin_convertvector(e, F);
  const F y = ef * splat<L>(0.693359375f) + ((t + t) + ef * splat<L>(-2.12194440e-4f));
  return s != s ? s : y;
}

// Lanes [0, n) of a row starting at its column t0; the other lanes are 0.
template <std::size_t L>
LUMRA_INLINE typename Lanes<L>::F load_lanes(const float* row, std::size_t n) {
  typename Lanes<L>::F v{};
  std::memcpy(&v, row, n * sizeof(float));
  return v;
}
template <std::size_t L>
LUMRA_INLINE typename Lanes<L>::F load_full(const float* row) {
  typename Lanes<L>::F v;
  std::memcpy(&v, row, sizeof v);
  return v;
}

// The reduction of one row range over U adjacent vectors of lanes: n frames in
// all (n = U * L when Full). The U vectors are independent, which keeps the
// chains of the maximum and of the sum from stalling the core.
template <std::size_t L, std::size_t U, bool Full>
LUMRA_INLINE void reduce_range(const float* scores, std::size_t stride, std::size_t n,
                               std::pair<std::uint32_t, std::uint32_t> range, typename Lanes<L>::F (&r)[U]) {
  using F = typename Lanes<L>::F;
  using I = typename Lanes<L>::I;
  const float neg_inf = -std::numeric_limits<float>::infinity();
  const auto [first, last] = range;
  F m[U], s[U];
#pragma GCC unroll 8
  for (std::size_t u = 0; u < U; ++u) {
    m[u] = splat<L>(neg_inf);
    s[u] = splat<L>(0.0f);
  }
  for (std::uint32_t g = first; g < last; ++g)
#pragma GCC unroll 8
    for (std::size_t u = 0; u < U; ++u) {
      const F v = Full ? load_full<L>(scores + g * stride + u * L) : load_lanes<L>(scores + g * stride, n);
      m[u] = v > m[u] ? v : m[u];  // a NaN score never replaces the maximum
    }
  for (std::uint32_t g = first; g < last; ++g)
#pragma GCC unroll 8
    for (std::size_t u = 0; u < U; ++u) {
      const F v = Full ? load_full<L>(scores + g * stride + u * L) : load_lanes<L>(scores + g * stride, n);
      s[u] = s[u] + exp_nonpositive<L>(v - m[u]);
    }
#pragma GCC unroll 8
  for (std::size_t u = 0; u < U; ++u) {
    // An empty range keeps -inf; lanes whose maximum is infinite keep it (NaN is
    // never the maximum).
    const auto finite = (reinterpret_cast<I>(m[u]) & splat_i<L>(0x7fffffff)) < splat_i<L>(0x7f800000);
    r[u] = finite ? m[u] + log_positive<L>(s[u]) : m[u];
  }
}

// The shuffle of `transpose`: lanes Base, L + Base, Base + 1, L + Base + 1, ...
// of the pair (a, b), named by the mask. Clang's two-vector shuffle takes its
// indices as constants, so there they are spelled out from Base.
#if defined(__clang__)
template <std::size_t Base, class F, std::size_t... J>
LUMRA_INLINE F interleave(F a, F b, std::index_sequence<J...>) {
  return __builtin_shufflevector(a, b, ((J % 2) * sizeof...(J) + Base + J / 2)...);
}
#define LUMRA_INTERLEAVE(base, a, b, mask) \
  interleave<base>(a, b, std::make_index_sequence<sizeof(mask) / sizeof(std::int32_t)>())
#else
#define LUMRA_INTERLEAVE(base, a, b, mask) __builtin_shuffle(a, b, mask)
#endif

// Transposes L x L floats held as L vectors: log2(L) rounds of interleaving
// vector i with vector i + L / 2.
template <std::size_t L>
LUMRA_INLINE void transpose(typename Lanes<L>::F (&a)[L]) {
  using F = typename Lanes<L>::F;
  using I = typename Lanes<L>::I;
  I lo, hi;
  for (std::size_t i = 0; i < L / 2; ++i) {
    lo[2 * i] = static_cast<std::int32_t>(i);
    lo[2 * i + 1] = static_cast<std::int32_t>(L + i);
    hi[2 * i] = static_cast<std::int32_t>(L / 2 + i);
    hi[2 * i + 1] = static_cast<std::int32_t>(L + L / 2 + i);
  }
  for (std::size_t round = 1; round < L; round *= 2) {
    F b[L];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < L / 2; ++i) {
      b[2 * i] = LUMRA_INTERLEAVE(0, a[i], a[i + L / 2], lo);
      b[2 * i + 1] = LUMRA_INTERLEAVE(L / 2, a[i], a[i + L / 2], hi);
    }
#pragma GCC unroll 16
    for (std::size_t i = 0; i < L; ++i) a[i] = b[i];
  }
}

// U * L frames of every range. Results of L consecutive ranges are transposed in
// registers, so that each frame's L scores go out in one store.
template <std::size_t L, std::size_t U>
LUMRA_INLINE void log_sum_exp_full(const float* scores, std::size_t stride,
                                   const std::pair<std::uint32_t, std::uint32_t>* ranges, std::size_t num_ranges,
                                   float* out, std::size_t out_stride) {
  using F = typename Lanes<L>::F;
  F stage[U][L];
  for (std::size_t j0 = 0; j0 < num_ranges; j0 += L) {
    const std::size_t count = std::min(L, num_ranges - j0);
    for (std::size_t jj = 0; jj < count; ++jj) {
      F r[U];
      reduce_range<L, U, true>(scores, stride, U * L, ranges[j0 + jj], r);
#pragma GCC unroll 8
      for (std::size_t u = 0; u < U; ++u) stage[u][jj] = r[u];
    }
    for (std::size_t u = 0; u < U; ++u) {
      float* o = out + u * L * out_stride + j0;
      if (count == L) {
        transpose<L>(stage[u]);
        for (std::size_t l = 0; l < L; ++l) std::memcpy(o + l * out_stride, &stage[u][l], sizeof(F));
      } else {
        for (std::size_t jj = 0; jj < count; ++jj)
          for (std::size_t l = 0; l < L; ++l) o[l * out_stride + jj] = stage[u][jj][l];
      }
    }
  }
}

// The last n < L frames of every range.
template <std::size_t L>
LUMRA_INLINE void log_sum_exp_tail(const float* scores, std::size_t stride, std::size_t n,
                                   const std::pair<std::uint32_t, std::uint32_t>* ranges, std::size_t num_ranges,
                                   float* out, std::size_t out_stride) {
  for (std::size_t j = 0; j < num_ranges; ++j) {
    typename Lanes<L>::F r[1];
    reduce_range<L, 1, false>(scores, stride, n, ranges[j], r);
    for (std::size_t l = 0; l < n; ++l) out[l * out_stride + j] = r[0][l];
  }
}

// The reduction over one view in groups of 64 frames, then single vectors, then
// the remaining frames.
template <std::size_t L>
LUMRA_INLINE void log_sum_exp_rows(const float* scores, std::size_t stride, std::size_t frames,
                                   const std::pair<std::uint32_t, std::uint32_t>* ranges, std::size_t num_ranges,
                                   float* out, std::size_t out_stride) {
  constexpr std::size_t kGroup = 64 / L;
  std::size_t t0 = 0;
  for (; t0 + kGroup * L <= frames; t0 += kGroup * L)
    log_sum_exp_full<L, kGroup>(scores + t0, stride, ranges, num_ranges, out + t0 * out_stride, out_stride);
  for (; t0 + L <= frames; t0 += L)
    log_sum_exp_full<L, 1>(scores + t0, stride, ranges, num_ranges, out + t0 * out_stride, out_stride);
  if (t0 < frames)
    log_sum_exp_tail<L>(scores + t0, stride, frames - t0, ranges, num_ranges, out + t0 * out_stride, out_stride);
}

using RowsFn = void (*)(const float*, std::size_t, std::size_t, const std::pair<std::uint32_t, std::uint32_t>*,
                        std::size_t, float*, std::size_t);

__attribute__((target("avx512f"))) void log_sum_exp_rows_avx512(const float* scores, std::size_t stride,
                                                                std::size_t frames,
                                                                const std::pair<std::uint32_t, std::uint32_t>* ranges,
                                                                std::size_t num_ranges, float* out,
                                                                std::size_t out_stride) {
  log_sum_exp_rows<16>(scores, stride, frames, ranges, num_ranges, out, out_stride);
}
__attribute__((target("avx2"))) void log_sum_exp_rows_avx2(const float* scores, std::size_t stride, std::size_t frames,
                                                           const std::pair<std::uint32_t, std::uint32_t>* ranges,
                                                           std::size_t num_ranges, float* out, std::size_t out_stride) {
  log_sum_exp_rows<8>(scores, stride, frames, ranges, num_ranges, out, out_stride);
}
void log_sum_exp_rows_plain(const float* scores, std::size_t stride, std::size_t frames,
                            const std::pair<std::uint32_t, std::uint32_t>* ranges, std::size_t num_ranges, float* out,
                            std::size_t out_stride) {
  log_sum_exp_rows<8>(scores, stride, frames, ranges, num_ranges, out, out_stride);
}

// The widest version the processor runs, chosen once.
RowsFn pick_log_sum_exp_rows() {
  return base::for_simd_level<RowsFn>(log_sum_exp_rows_avx512, log_sum_exp_rows_avx2, log_sum_exp_rows_plain);
}

std::size_t block_frames(std::size_t gauss) {
  std::size_t b = kBlockScores / std::max<std::size_t>(1, gauss);
  b = b / kMinBlockFrames * kMinBlockFrames;
  return std::clamp(b, kMinBlockFrames, kMaxBlockFrames);
}

void pack_rows_into(base::MatrixView<const float> features, std::size_t first, std::size_t count, float* dst) {
  const std::size_t dim = features.cols(), width = 2 * dim + 1;
  for (std::size_t t = 0; t < count; ++t) {
    const float* x = features.row(first + t).data();
    float* row = dst + t * width;
    row[0] = 1.0f;
    for (std::size_t d = 0; d < dim; ++d) {
      row[1 + d] = x[d];
      row[1 + dim + d] = x[d] * x[d];
    }
  }
}

}  // namespace

base::MatrixF pack_feature_rows(base::MatrixView<const float> features) {
  base::MatrixF packed(features.rows(), 2 * features.cols() + 1);
  pack_rows_into(features, 0, features.rows(), packed.data());
  return packed;
}

namespace {

void check_reduction(base::MatrixView<const float> gauss_scores,
                     std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges, base::MatrixView<float> out) {
  if (out.rows() != gauss_scores.cols() || out.cols() != ranges.size())
    base::fatal("pdf_log_sum_exp: output is [{}, {}] for {} frames and {} pdfs", out.rows(), out.cols(),
                gauss_scores.cols(), ranges.size());
  for (const auto& [first, last] : ranges)
    if (first > last || last > gauss_scores.rows())
      base::fatal("pdf_log_sum_exp: range [{}, {}) outside {} Gaussians", first, last, gauss_scores.rows());
}

}  // namespace

void pdf_log_sum_exp(base::MatrixView<const float> gauss_scores,
                     std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges, base::MatrixView<float> out) {
  check_reduction(gauss_scores, ranges, out);
  static const RowsFn rows = pick_log_sum_exp_rows();
  rows(gauss_scores.data(), gauss_scores.stride(), gauss_scores.cols(), ranges.data(), ranges.size(), out.data(),
       out.stride());
}

bool detail::pdf_log_sum_exp_with(ReductionKernel kernel, base::MatrixView<const float> gauss_scores,
                                  std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges,
                                  base::MatrixView<float> out) {
  check_reduction(gauss_scores, ranges, out);
  RowsFn rows = log_sum_exp_rows_plain;
  if (kernel == ReductionKernel::Avx512) {
    if (!base::cpu_supports(base::SimdLevel::Avx512)) return false;
    rows = log_sum_exp_rows_avx512;
  } else if (kernel == ReductionKernel::Avx2) {
    if (!base::cpu_supports(base::SimdLevel::Avx2)) return false;
    rows = log_sum_exp_rows_avx2;
  }
  rows(gauss_scores.data(), gauss_scores.stride(), gauss_scores.cols(), ranges.data(), ranges.size(), out.data(),
       out.stride());
  return true;
}

namespace {

// One utterance's scoring: its distinct pdfs with their ranges in the gathered
// Gaussian matrix, its frame blocks and its output.
struct ScoringJob {
  base::MatrixView<const float> features;
  // The distinct pdfs of the list in order of first appearance, and the row
  // range [first, second) of each in the gathered matrix.
  std::vector<std::uint32_t> distinct;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  // For each list entry, its pdf's index in `distinct`; empty when the list
  // names no pdf twice (then entry j is distinct[j]).
  std::vector<std::uint32_t> column_of;
  std::size_t gauss = 0;
  // The rows of the distinct pdfs' Gaussians, [gauss, 2 * dim + 1], gathered
  // once for all blocks when there are many Gaussians (see kSharedGatherGauss);
  // null when each block gathers its own copy.
  std::unique_ptr<float[]> gathered;
  std::size_t block = 0;
  std::size_t blocks = 0;
  base::MatrixF out;
};

// Copies the rows of the distinct pdfs' Gaussians, in order, to dst ([gauss,
// 2 * dim + 1]).
void gather_rows(const ScoringJob& job, const PackedModel& model, float* dst) {
  const std::size_t width = 2 * job.features.cols() + 1;
  for (std::size_t j = 0; j < job.distinct.size(); ++j) {
    const std::size_t rows = job.ranges[j].second - job.ranges[j].first;
    if (rows == 0) continue;
    std::memcpy(dst + job.ranges[j].first * width, model.rows.row(model.offsets[job.distinct[j]]).data(),
                rows * width * sizeof(float));
  }
}

ScoringJob prepare_job(base::MatrixView<const float> features, std::span<const std::uint32_t> pdfs,
                       const PackedModel& model) {
  const std::size_t width = 2 * features.cols() + 1;
  if (model.num_gauss() > 0 && model.rows.cols() != width)
    base::fatal("feature dim {} does not match model dim {}", features.cols(), model.dim());
  for (const std::uint32_t p : pdfs)
    if (p >= model.num_pdfs()) base::fatal("pdf id {} out of range (model has {} pdfs)", p, model.num_pdfs());
  ScoringJob job{features, {}, {}, {}, 0, nullptr, 0, 0, {}};
  // Each pdf is scored once; a pdf listed again gets a copy of its column.
  std::vector<std::uint32_t> order(pdfs.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return pdfs[a] < pdfs[b]; });
  std::vector<std::uint32_t> first_of(pdfs.size());
  bool repeats = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bool again = i > 0 && pdfs[order[i]] == pdfs[order[i - 1]];
    first_of[order[i]] = again ? first_of[order[i - 1]] : order[i];
    repeats = repeats || again;
  }
  if (repeats) job.column_of.resize(pdfs.size());
  for (std::size_t j = 0; j < pdfs.size(); ++j) {
    if (first_of[j] != j) {
      job.column_of[j] = job.column_of[first_of[j]];
      continue;
    }
    if (repeats) job.column_of[j] = static_cast<std::uint32_t>(job.distinct.size());
    const std::uint32_t p = pdfs[j];
    const std::size_t count = model.offsets[p + 1] - model.offsets[p];
    job.distinct.push_back(p);
    job.ranges.emplace_back(static_cast<std::uint32_t>(job.gauss), static_cast<std::uint32_t>(job.gauss + count));
    job.gauss += count;
  }
  if (job.gauss > std::numeric_limits<std::uint32_t>::max())
    base::fatal("score_on_cpu: {} Gaussians in one pdf list", job.gauss);
  job.out = base::MatrixF(features.rows(), pdfs.size());
  if (features.rows() == 0 || pdfs.empty()) return job;
  job.block = block_frames(job.gauss);
  job.blocks = (features.rows() + job.block - 1) / job.block;
  if (job.gauss > kSharedGatherGauss) {
    job.gathered.reset(new float[job.gauss * width]);  // every element written below
    gather_rows(job, model, job.gathered.get());
  }
  return job;
}

// Scores frame block b of a job: packs its frames, forms every gathered
// Gaussian's dot products with them and reduces each distinct pdf's range. The
// buffers are per thread: a block never waits for other tasks, so nothing else
// runs on its thread while it uses them.
void score_block(ScoringJob& job, std::size_t b, const PackedModel& model) {
  const std::size_t frames = job.features.rows(), width = 2 * job.features.cols() + 1;
  const std::size_t t0 = b * job.block, n = std::min(job.block, frames - t0);
  const std::size_t padded = (n + kMinBlockFrames - 1) / kMinBlockFrames * kMinBlockFrames;
  thread_local std::vector<float> own, packed, scores, distinct_out;
  const float* gathered = job.gathered.get();
  if (!gathered) {
    own.resize(job.gauss * width);
    gather_rows(job, model, own.data());
    gathered = own.data();
  }
  packed.resize(n * width);
  scores.resize(job.gauss * padded);
  pack_rows_into(job.features, t0, n, packed.data());
  base::MatrixView<float> s(scores.data(), job.gauss, n, padded);
  dot_products(base::MatrixView<const float>(gathered, job.gauss, width, width),
               base::MatrixView<const float>(packed.data(), n, width, width), s);
  // Blocks of one job run concurrently; each writes only its own rows.
  const base::MatrixView<float> out = job.out.view().row_range(t0, n);
  if (job.column_of.empty()) {
    pdf_log_sum_exp(s, job.ranges, out);
    return;
  }
  const std::size_t d = job.distinct.size();
  distinct_out.resize(n * d);
  pdf_log_sum_exp(s, job.ranges, base::MatrixView<float>(distinct_out.data(), n, d, d));
  for (std::size_t t = 0; t < n; ++t) {
    const float* src = distinct_out.data() + t * d;
    float* dst = out.row(t).data();
    for (std::size_t j = 0; j < job.column_of.size(); ++j) dst[j] = src[job.column_of[j]];
  }
}

// Scores every block of every job, all blocks as tasks of one parallel loop.
void run_jobs(std::vector<ScoringJob>& jobs, const PackedModel& model) {
  std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (job, block)
  for (std::size_t u = 0; u < jobs.size(); ++u)
    for (std::size_t b = 0; b < jobs[u].blocks; ++b) tasks.emplace_back(u, b);
  base::parallel_for_each_index(tasks.size(),
                                [&](std::size_t i) { score_block(jobs[tasks[i].first], tasks[i].second, model); });
}

}  // namespace

PartialScores::PartialScores(base::MatrixView<const float> features, std::span<const std::uint32_t> pdfs,
                             const PackedModel& model, std::size_t block_frames)
    : features_(features), pdfs_(pdfs), model_(model), block_(std::max<std::size_t>(1, block_frames)) {
  if (block_ > kPackedFramesMax)
    base::fatal("PartialScores: blocks of {} frames (at most {})", block_, kPackedFramesMax);
  const std::size_t blocks = (features.rows() + block_ - 1) / block_;
  out_ = base::MatrixF(features.rows(), pdfs.size());
  done_.assign(blocks * pdfs.size(), 0);
}

std::span<const std::uint32_t> PartialScores::fill(std::size_t first, std::span<const std::uint32_t> columns) {
  const std::size_t frames = features_.rows(), width = 2 * features_.cols() + 1;
  if (first % block_ != 0 || first >= frames)
    base::fatal("PartialScores::fill: frame {} is not a block start below {}", first, frames);
  const std::size_t b = first / block_, n = std::min(block_, frames - first);
  std::uint8_t* done = done_.data() + b * pdfs_.size();
  fresh_.clear();
  for (const std::uint32_t c : columns) {
    if (c >= pdfs_.size()) base::index_out_of_bounds(pdfs_.size(), c);
    if (done[c]) continue;
    done[c] = 1;
    fresh_.push_back(c);
  }
  if (fresh_.empty()) return {};

  thread_local std::vector<float> scores, reduced;
  thread_local std::vector<const float*> rows;
  thread_local std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  // The fresh pdfs' Gaussian rows, by pointer into the model.
  ranges.clear();
  rows.clear();
  for (const std::uint32_t c : fresh_) {
    const std::uint32_t p = pdfs_[c];
    const std::size_t begin = rows.size();
    for (std::uint32_t r = model_.offsets[p]; r < model_.offsets[p + 1]; ++r) rows.push_back(model_.rows.row(r).data());
    ranges.emplace_back(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(rows.size()));
  }
  const std::size_t gauss = rows.size();
  if (gauss > 0 && model_.rows.cols() != width)
    base::fatal("feature dim {} does not match model dim {}", features_.cols(), model_.dim());
  const std::size_t padded = (n + kMinBlockFrames - 1) / kMinBlockFrames * kMinBlockFrames;
  scores.resize(std::max<std::size_t>(1, gauss * padded));
  reduced.resize(n * fresh_.size());
  // A block is asked for again and again as the search moves through it: its
  // frames are packed once.
  if (panel_block_ != b) {
    pack_feature_panel(features_, first, n, panel_);
    panel_block_ = b;
  }
  const base::MatrixView<float> s(scores.data(), gauss, n, padded);
  dot_products_packed(std::span<const float* const>(rows), panel_, s);
  const std::size_t k = fresh_.size();
  pdf_log_sum_exp(s, ranges, base::MatrixView<float>(reduced.data(), n, k, k));
  for (std::size_t t = 0; t < n; ++t) {
    const float* src = reduced.data() + t * k;
    float* dst = out_.row(first + t).data();
    for (std::size_t j = 0; j < k; ++j) dst[fresh_[j]] = src[j];
  }
  computed_ += n * k;
  return fresh_;
}

base::MatrixF score_on_cpu(base::MatrixView<const float> features, std::span<const std::uint32_t> pdfs,
                           const PackedModel& model) {
  std::vector<ScoringJob> jobs;
  jobs.push_back(prepare_job(features, pdfs, model));
  run_jobs(jobs, model);
  return std::move(jobs[0].out);
}

std::vector<base::MatrixF> score_utterances(const SharedGpuContext& device,
                                            std::span<const base::MatrixView<const float>> features,
                                            const AmDiagGmm& model,
                                            std::span<const std::vector<std::uint32_t>> pdf_lists) {
  base::check_eq(pdf_lists.size(), features.size(), "one pdf list per utterance");
  if (features.empty()) return {};
  const std::size_t dim = model.dim();
  for (const auto& f : features)
    if (f.cols() != dim) base::fatal("feature dim {} does not match model dim {}", f.cols(), dim);
  const std::shared_ptr<const PackedModel> pack = model.packed_model();
  for (const auto& list : pdf_lists)
    for (const std::uint32_t p : list)
      if (p >= pack->num_pdfs()) base::fatal("pdf id {} out of range (model has {} pdfs)", p, pack->num_pdfs());

  // The GPU scores unless it cannot take this request; then the CPU does.
  if (device)
    if (auto scores = score_on_gpu(*device, features, pdf_lists, model)) return std::move(*scores);
  std::vector<ScoringJob> jobs(features.size());
  base::parallel_for_each_index(features.size(),
                                [&](std::size_t i) { jobs[i] = prepare_job(features[i], pdf_lists[i], *pack); });
  run_jobs(jobs, *pack);
  std::vector<base::MatrixF> scores;
  scores.reserve(jobs.size());
  for (auto& job : jobs) scores.push_back(std::move(job.out));
  return scores;
}

std::vector<base::MatrixF> score_utterances(const SharedGpuContext& device, std::span<const base::MatrixF> features,
                                            const AmDiagGmm& model,
                                            std::span<const std::vector<std::uint32_t>> pdf_lists) {
  std::vector<base::MatrixView<const float>> views;
  views.reserve(features.size());
  for (const auto& f : features) views.push_back(f.view());
  return score_utterances(device, views, model, pdf_lists);
}

}  // namespace lumra::kaldi
