#include "kaldi/device/cpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "base/error.h"
#include "base/parallel.h"

namespace lumra::kaldi {
namespace {

constexpr std::size_t kLanes = 16;
typedef float VecF __attribute__((vector_size(kLanes * sizeof(float))));
typedef std::int32_t VecI __attribute__((vector_size(kLanes * sizeof(std::int32_t))));

// Frame blocks hold at most this many Gaussian scores (512 KiB), so a block's
// score matrix stays in the core's cache between the product and the reduction.
constexpr std::size_t kBlockScores = 256 * 1024;
constexpr std::size_t kMinBlockFrames = 16;
constexpr std::size_t kMaxBlockFrames = 512;

#define LUMRA_INLINE inline __attribute__((always_inline))

LUMRA_INLINE VecF splat(float v) { return VecF{} + v; }
LUMRA_INLINE VecI splat_i(std::int32_t v) { return VecI{} + v; }

// 2^(i/16) for i = 0 .. 15, rounded to single precision.
constexpr VecF kExp2Sixteenths = {0x1p+0f,        0x1.0b5586p+0f, 0x1.172b84p+0f, 0x1.2387a6p+0f,
                                  0x1.306fep+0f,  0x1.3dea64p+0f, 0x1.4bfdaep+0f, 0x1.5ab07ep+0f,
                                  0x1.6a09e6p+0f, 0x1.7a1148p+0f, 0x1.8ace54p+0f, 0x1.9c4918p+0f,
                                  0x1.ae89fap+0f, 0x1.c199bep+0f, 0x1.d5818ep+0f, 0x1.ea4afap+0f};

// exp(x) for x <= 0 (and -inf, NaN), within 2 ulp. x = (16 e + i) ln(2) / 16 + r
// with |r| <= ln(2) / 32 (Cody-Waite with a two-part ln(2) / 16), exp(r) by its
// Taylor polynomial to r^3, 2^(i/16) from a table and 2^e from the exponent
// bits. Results below e^-87 (about 1.6e-38) are flushed to 0.
LUMRA_INLINE VecF exp_nonpositive(VecF x) {
  const VecF lo = splat(-87.0f);
  const auto tiny = x < lo;         // false for NaN, which runs through and stays NaN
  const VecF xc = lo > x ? lo : x;  // the maximum; NaN stays
  // k = round(16 x / ln 2) by adding and removing 1.5 * 2^23: the sum's low
  // mantissa bits hold k in two's complement.
  const VecF shifter = splat(0x1.8p23f);
  const VecF kf = xc * splat(23.0831206542234f) + shifter;
  const VecF k = kf - shifter;
  // k has at most 11 bits and the high part of ln(2) / 16 at most 12, so their
  // product is exact.
  VecF r = xc - k * splat(0x1.62ep-5f);
  r = r - k * splat(0x1.0bfbe8p-19f);
  VecF p = splat(1.0f / 6.0f);
  p = p * r + splat(0.5f);
  p = p * r + splat(1.0f);
  p = p * r + splat(1.0f);
  // 2^(k / 16) = 2^(i / 16) 2^e with i = k mod 16 and e = floor(k / 16): the
  // table entry with e added to its exponent field. (kbits >> 4) is the offset
  // 0x4b40000 plus e, and the shift by 23 drops the offset. For x >= -87, e >=
  // -126 and the sum stays a normal number.
  const VecI kbits = reinterpret_cast<VecI>(kf);
  const VecI table = reinterpret_cast<VecI>(__builtin_shuffle(kExp2Sixteenths, kbits & splat_i(15)));
  const VecF scaled = reinterpret_cast<VecF>(table + ((kbits >> 4) << 23));
  const VecF y = p * scaled;
  return tiny ? splat(0.0f) : y;
}

// ln(s) for normal positive s (and NaN), within 2 ulp: s = 2^e m with
// m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(u), u = (m - 1) / (m + 1), by its
// series to u^9.
LUMRA_INLINE VecF log_positive(VecF s) {
  const VecI bits = reinterpret_cast<VecI>(s);
  VecI e = (bits >> 23) - splat_i(127);
  VecF m = reinterpret_cast<VecF>((bits & splat_i(0x7fffff)) | splat_i(0x3f800000));
  const auto big = m > splat(1.41421356237309505f);
  m = big ? m * splat(0.5f) : m;
  e = big ? e + splat_i(1) : e;
  const VecF f = m - splat(1.0f);
  const VecF u = f / (f + splat(2.0f));
  const VecF u2 = u * u;
  VecF q = splat(1.0f / 9.0f);
  q = q * u2 + splat(1.0f / 7.0f);
  q = q * u2 + splat(1.0f / 5.0f);
  q = q * u2 + splat(1.0f / 3.0f);
  const VecF t = u + (u * u2) * q;
  const VecF ef = __builtin_convertvector(e, VecF);
  const VecF y = ef * splat(0.693359375f) + ((t + t) + ef * splat(-2.12194440e-4f));
  return s != s ? s : y;
}

// Lanes [0, n) of a row starting at its column t0; the other lanes are 0.
LUMRA_INLINE VecF load_lanes(const float* row, std::size_t n) {
  VecF v{};
  std::memcpy(&v, row, n * sizeof(float));
  return v;
}
LUMRA_INLINE VecF load_full(const float* row) {
  VecF v;
  std::memcpy(&v, row, sizeof v);
  return v;
}

// The reduction of one row range over U adjacent vectors of lanes: n frames in
// all (n = U * kLanes when Full). The U vectors are independent, which keeps the
// chains of the maximum and of the sum from stalling the core.
template <std::size_t U, bool Full>
LUMRA_INLINE void reduce_range(const float* scores, std::size_t stride, std::size_t n,
                               std::pair<std::uint32_t, std::uint32_t> range, VecF (&r)[U]) {
  const float neg_inf = -std::numeric_limits<float>::infinity();
  const auto [first, last] = range;
  VecF m[U], s[U];
#pragma GCC unroll 4
  for (std::size_t u = 0; u < U; ++u) {
    m[u] = splat(neg_inf);
    s[u] = splat(0.0f);
  }
  for (std::uint32_t g = first; g < last; ++g)
#pragma GCC unroll 4
    for (std::size_t u = 0; u < U; ++u) {
      const VecF v = Full ? load_full(scores + g * stride + u * kLanes) : load_lanes(scores + g * stride, n);
      m[u] = v > m[u] ? v : m[u];  // a NaN score never replaces the maximum
    }
  for (std::uint32_t g = first; g < last; ++g)
#pragma GCC unroll 4
    for (std::size_t u = 0; u < U; ++u) {
      const VecF v = Full ? load_full(scores + g * stride + u * kLanes) : load_lanes(scores + g * stride, n);
      s[u] = s[u] + exp_nonpositive(v - m[u]);
    }
#pragma GCC unroll 4
  for (std::size_t u = 0; u < U; ++u) {
    // An empty range keeps -inf; lanes whose maximum is infinite keep it (NaN is
    // never the maximum).
    const auto finite = (reinterpret_cast<VecI>(m[u]) & splat_i(0x7fffffff)) < splat_i(0x7f800000);
    r[u] = finite ? m[u] + log_positive(s[u]) : m[u];
  }
}

// Transposes 16 x 16 floats held as 16 vectors: four rounds of interleaving
// vector i with vector i + 8.
LUMRA_INLINE void transpose16(VecF (&a)[kLanes]) {
  constexpr VecI lo = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23};
  constexpr VecI hi = {8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  for (int round = 0; round < 4; ++round) {
    VecF b[kLanes];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kLanes / 2; ++i) {
      b[2 * i] = __builtin_shuffle(a[i], a[i + kLanes / 2], lo);
      b[2 * i + 1] = __builtin_shuffle(a[i], a[i + kLanes / 2], hi);
    }
#pragma GCC unroll 16
    for (std::size_t i = 0; i < kLanes; ++i) a[i] = b[i];
  }
}

// U * kLanes frames of every range. Results of 16 consecutive ranges are
// transposed in registers, so that each frame's 16 scores go out in one store.
template <std::size_t U>
LUMRA_INLINE void log_sum_exp_full(const float* scores, std::size_t stride,
                                   const std::pair<std::uint32_t, std::uint32_t>* ranges, std::size_t num_ranges,
                                   float* out, std::size_t out_stride) {
  VecF stage[U][kLanes];
  for (std::size_t j0 = 0; j0 < num_ranges; j0 += kLanes) {
    const std::size_t count = std::min(kLanes, num_ranges - j0);
    for (std::size_t jj = 0; jj < count; ++jj) {
      VecF r[U];
      reduce_range<U, true>(scores, stride, U * kLanes, ranges[j0 + jj], r);
#pragma GCC unroll 4
      for (std::size_t u = 0; u < U; ++u) stage[u][jj] = r[u];
    }
    for (std::size_t u = 0; u < U; ++u) {
      float* o = out + u * kLanes * out_stride + j0;
      if (count == kLanes) {
        transpose16(stage[u]);
        for (std::size_t l = 0; l < kLanes; ++l) std::memcpy(o + l * out_stride, &stage[u][l], sizeof(VecF));
      } else {
        for (std::size_t jj = 0; jj < count; ++jj)
          for (std::size_t l = 0; l < kLanes; ++l) o[l * out_stride + jj] = stage[u][jj][l];
      }
    }
  }
}

// The last n < kLanes frames of every range.
LUMRA_INLINE void log_sum_exp_tail(const float* scores, std::size_t stride, std::size_t n,
                                   const std::pair<std::uint32_t, std::uint32_t>* ranges, std::size_t num_ranges,
                                   float* out, std::size_t out_stride) {
  for (std::size_t j = 0; j < num_ranges; ++j) {
    VecF r[1];
    reduce_range<1, false>(scores, stride, n, ranges[j], r);
    for (std::size_t l = 0; l < n; ++l) out[l * out_stride + j] = r[0][l];
  }
}

// The reduction over one view; compiled for several vector widths (the results
// are the same on each: every lane runs the same IEEE operations in the same
// order).
__attribute__((target_clones("avx512f", "avx2", "default"))) void log_sum_exp_rows(
    const float* scores, std::size_t stride, std::size_t frames, const std::pair<std::uint32_t, std::uint32_t>* ranges,
    std::size_t num_ranges, float* out, std::size_t out_stride) {
  constexpr std::size_t kGroup = 4;
  std::size_t t0 = 0;
  for (; t0 + kGroup * kLanes <= frames; t0 += kGroup * kLanes)
    log_sum_exp_full<kGroup>(scores + t0, stride, ranges, num_ranges, out + t0 * out_stride, out_stride);
  for (; t0 + kLanes <= frames; t0 += kLanes)
    log_sum_exp_full<1>(scores + t0, stride, ranges, num_ranges, out + t0 * out_stride, out_stride);
  if (t0 < frames)
    log_sum_exp_tail(scores + t0, stride, frames - t0, ranges, num_ranges, out + t0 * out_stride, out_stride);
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

void pdf_log_sum_exp(base::MatrixView<const float> gauss_scores,
                     std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges, base::MatrixView<float> out) {
  if (out.rows() != gauss_scores.cols() || out.cols() != ranges.size())
    base::fatal("pdf_log_sum_exp: output is [{}, {}] for {} frames and {} pdfs", out.rows(), out.cols(),
                gauss_scores.cols(), ranges.size());
  for (const auto& [first, last] : ranges)
    if (first > last || last > gauss_scores.rows())
      base::fatal("pdf_log_sum_exp: range [{}, {}) outside {} Gaussians", first, last, gauss_scores.rows());
  log_sum_exp_rows(gauss_scores.data(), gauss_scores.stride(), gauss_scores.cols(), ranges.data(), ranges.size(),
                   out.data(), out.stride());
}

base::MatrixF score_on_cpu(base::MatrixView<const float> features, std::span<const std::uint32_t> pdfs,
                           const PackedModel& model) {
  const std::size_t frames = features.rows(), width = 2 * features.cols() + 1;
  if (model.num_gauss() > 0 && model.rows.cols() != width)
    base::fatal("feature dim {} does not match model dim {}", features.cols(), model.dim());

  // Column ranges of the listed pdfs in the gathered Gaussian matrix.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(pdfs.size());
  std::size_t gauss = 0;
  for (const std::uint32_t p : pdfs) {
    if (p >= model.num_pdfs()) base::fatal("pdf id {} out of range (model has {} pdfs)", p, model.num_pdfs());
    const std::size_t count = model.offsets[p + 1] - model.offsets[p];
    ranges.emplace_back(static_cast<std::uint32_t>(gauss), static_cast<std::uint32_t>(gauss + count));
    gauss += count;
  }
  if (gauss > std::numeric_limits<std::uint32_t>::max())
    base::fatal("score_on_cpu: {} Gaussians in one pdf list", gauss);

  base::MatrixF out(frames, pdfs.size());
  if (frames == 0 || pdfs.empty()) return out;

  // The listed pdfs' rows, in list order (a pdf listed twice is copied twice).
  // Every element is written below, so the buffer is not cleared first.
  const std::unique_ptr<float[]> gathered_rows(new float[gauss * width]);
  for (std::size_t j = 0; j < pdfs.size(); ++j) {
    const std::size_t rows = ranges[j].second - ranges[j].first;
    if (rows == 0) continue;
    std::memcpy(gathered_rows.get() + ranges[j].first * width, model.rows.row(model.offsets[pdfs[j]]).data(),
                rows * width * sizeof(float));
  }
  const base::MatrixView<const float> gathered(gathered_rows.get(), gauss, width, width);

  const std::size_t block = block_frames(gauss);
  const std::size_t blocks = (frames + block - 1) / block;
  base::parallel_for_each_index(blocks, [&](std::size_t b) {
    const std::size_t t0 = b * block, n = std::min(block, frames - t0);
    const std::size_t padded = (n + kLanes - 1) / kLanes * kLanes;
    // Per-thread scratch: a block task never waits for other tasks, so nothing
    // else runs on this thread while it uses the buffers.
    thread_local std::vector<float> packed, scores;
    packed.resize(n * width);
    scores.resize(gauss * padded);
    pack_rows_into(features, t0, n, packed.data());
    base::MatrixView<float> s(scores.data(), gauss, n, padded);
    base::matmul_transposed(gathered, base::MatrixView<const float>(packed.data(), n, width, width), s);
    pdf_log_sum_exp(s, ranges, out.view().row_range(t0, n));
  });
  return out;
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

  if (device) {
    std::vector<base::MatrixF> packed(features.size());
    base::parallel_for_each_index(features.size(), [&](std::size_t i) { packed[i] = pack_feature_rows(features[i]); });
    return score_on_gpu(*device, packed, pdf_lists, model);
  }
  std::vector<base::MatrixF> scores(features.size());
  base::parallel_for_each_index(features.size(),
                                [&](std::size_t i) { scores[i] = score_on_cpu(features[i], pdf_lists[i], *pack); });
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
