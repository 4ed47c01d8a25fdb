/*
 * Implements the frame-level operations declared in the header with plain row loops. Deltas come
 * from tap vectors built by delta_scales and applied to clamped neighbour frames. CMVN accumulates
 * sums in double and later subtracts the mean as a float. PreparedTransform rearranges a transform
 * once into a transposed, zero-padded table; a SIMD kernel, chosen once per process, walks that
 * table frame by frame, and the offsets are added afterwards. compose_transforms reduces to a
 * plain matrix product, first extending b to an affine form when a carries an offset column.
 */
#include "kaldi/feat/transform.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"
#include "base/text.h"

namespace lumra::kaldi {
namespace {

// Precondition: frames > 0, since frames - 1 would wrap. Negative indices map to the first frame
// and indices past the end map to the last, so edge frames repeat.
std::size_t clamp_frame(std::ptrdiff_t t, std::size_t frames) {
  if (t < 0) return 0;
  return std::min(static_cast<std::size_t>(t), frames - 1);
}

// out[d] += s * in[d]; a plain loop over contiguous rows that the compiler can
// vectorise without changing the arithmetic (each element is independent).
void add_scaled(float* __restrict out, const float* __restrict in, float s, std::size_t n) {
  for (std::size_t d = 0; d < n; ++d) out[d] += s * in[d];
}

// Forced inlining puts the body of transform_frames inside each wrapper below, so it is compiled
// with that wrapper's target instruction set.
#define LUMRA_INLINE inline __attribute__((always_inline))

// y = sum over k in ascending order of x[k] * mt[k] (rows padded to rp, a
// multiple of 16), for every frame: each output element adds its products one
// after another from 0, as the plain loop does, with up to four vectors of
// outputs held in registers across k.
template <std::size_t L>
LUMRA_INLINE void transform_frames(base::MatrixView<const float> x, const float* mt, std::size_t rp, float* out) {
  // A GCC vector type of L floats. The memcpy loads and stores below mean that mt and out need no
  // particular alignment.
  typedef float F __attribute__((vector_size(L * sizeof(float))));
  const std::size_t dim = x.cols();
  auto load = [](const float* p) {
    F v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  for (std::size_t t = 0; t < x.rows(); ++t) {
    const float* xt = x.row(t).data();
    float* y = out + t * rp;
    // rp is a multiple of 16, and so of L, so the 4L blocks plus the single-vector tail cover
    // every padded column exactly. For example, L = 16 and rp = 48 skip the block loop and run the
    // tail three times.
    std::size_t r0 = 0;
    for (; r0 + 4 * L <= rp; r0 += 4 * L) {
      F a0{}, a1{}, a2{}, a3{};
      // k ascends from 0 for every output column whatever L is, so the three variants make the
      // same additions in the same order.
      for (std::size_t k = 0; k < dim; ++k) {
        const float xk = xt[k];
        const float* m = mt + k * rp + r0;
        a0 = a0 + xk * load(m);
        a1 = a1 + xk * load(m + L);
        a2 = a2 + xk * load(m + 2 * L);
        a3 = a3 + xk * load(m + 3 * L);
      }
      std::memcpy(y + r0, &a0, sizeof a0);
      std::memcpy(y + r0 + L, &a1, sizeof a1);
      std::memcpy(y + r0 + 2 * L, &a2, sizeof a2);
      std::memcpy(y + r0 + 3 * L, &a3, sizeof a3);
    }
    for (; r0 < rp; r0 += L) {
      F a{};
      for (std::size_t k = 0; k < dim; ++k) a = a + xt[k] * load(mt + k * rp + r0);
      std::memcpy(y + r0, &a, sizeof a);
    }
  }
}

using TransformFn = void (*)(base::MatrixView<const float>, const float*, std::size_t, float*);

__attribute__((target("avx512f"))) void transform_avx512(base::MatrixView<const float> x, const float* mt,
                                                         std::size_t rp, float* out) {
  transform_frames<16>(x, mt, rp, out);
}
__attribute__((target("avx2"))) void transform_avx2(base::MatrixView<const float> x, const float* mt, std::size_t rp,
                                                    float* out) {
  transform_frames<8>(x, mt, rp, out);
}
void transform_plain(base::MatrixView<const float> x, const float* mt, std::size_t rp, float* out) {
  transform_frames<4>(x, mt, rp, out);
}

// The three variants go to base::for_simd_level widest first, and it returns the one to use.
TransformFn pick_transform() {
  return base::for_simd_level<TransformFn>(transform_avx512, transform_avx2, transform_plain);
}

// out = a * b: out(i, j) sums a(i, k) * b(k, j) in single precision from zero,
// k ascending (multiply, then add). The matrices are small (at most a few
// hundred rows), so a plain loop does.
void multiply(base::MatrixView<const float> a, base::MatrixView<const float> b, base::MatrixView<float> out) {
  for (std::size_t i = 0; i < a.rows(); ++i) {
    float* o = out.row(i).data();
    // Zeroing the row first, then adding b's rows in ascending k, makes each out(i, j) the running
    // sum a(i,0) b(0,j) + a(i,1) b(1,j) + ...
    std::fill(o, o + b.cols(), 0.0f);
    for (std::size_t k = 0; k < a.cols(); ++k) add_scaled(o, b.row(k).data(), a(i, k), b.cols());
  }
}

}  // namespace

std::vector<std::vector<float>> delta_scales(std::uint32_t order, std::uint32_t window) {
  std::vector<std::vector<float>> scales;
  scales.reserve(order + 1);
  // Order 0 is the identity tap. Each further order convolves the previous taps with j over
  // -window..window and divides by the sum of j squared, which grows the vector by 2 * window.
  // With window 2, order 1 is {-2, -1, 0, 1, 2} / 10 = {-0.2, -0.1, 0, 0.1, 0.2}, and order 2 has
  // 9 taps.
  scales.push_back({1.0f});
  const auto w = static_cast<std::ptrdiff_t>(window);
  for (std::uint32_t i = 1; i <= order; ++i) {
    const std::vector<float>& prev = scales.back();
    const auto hp = static_cast<std::ptrdiff_t>((prev.size() - 1) / 2);
    const std::ptrdiff_t h = hp + w;
    // h = hp + window is the new half-width, and output index j + k + h puts offset j + k at its
    // centred position.
    std::vector<float> cur(prev.size() + 2 * window, 0.0f);
    float normaliser = 0.0f;
    for (std::ptrdiff_t j = -w; j <= w; ++j) {
      normaliser += static_cast<float>(j * j);
      for (std::ptrdiff_t k = -hp; k <= hp; ++k)
        cur[static_cast<std::size_t>(j + k + h)] += prev[static_cast<std::size_t>(k + hp)] * static_cast<float>(j);
    }
    const float inv = 1.0f / normaliser;
    for (float& v : cur) v *= inv;
    scales.push_back(std::move(cur));
  }
  return scales;
}

base::MatrixF compute_deltas(base::MatrixView<const float> features, std::uint32_t order, std::uint32_t window) {
  const std::size_t frames = features.rows(), dim = features.cols();
  // This check runs before the limits, so an empty input with any order or window returns its
  // empty [frames, dim * (order + 1)] result.
  if (frames == 0 || dim == 0) return base::MatrixF(frames, dim * (static_cast<std::size_t>(order) + 1));
  if (order > 999) base::fatal("implausible delta order");
  if (window < 1 || window > 999) base::fatal("implausible delta window");

  const auto scales = delta_scales(order, window);
  // order is at most 999 here, so order + 1 cannot wrap.
  base::MatrixF out(frames, dim * (order + 1));
  for (std::size_t t = 0; t < frames; ++t) {
    float* row = out.row(t).data();
    for (std::uint32_t i = 0; i <= order; ++i) {
      const std::vector<float>& s = scales[i];
      const auto h = static_cast<std::ptrdiff_t>((s.size() - 1) / 2);
      float* block = row + static_cast<std::size_t>(i) * dim;
      for (std::ptrdiff_t j = -h; j <= h; ++j) {
        const float scale = s[static_cast<std::size_t>(j + h)];
        // Zero taps, such as the centre tap of order 1, are skipped.
        if (scale == 0.0f) continue;
        // Frame t + j is clamped to 0 .. frames - 1, so near the edges the first or last frame
        // stands in for missing neighbours.
        const std::size_t src = clamp_frame(static_cast<std::ptrdiff_t>(t) + j, frames);
        add_scaled(block, features.row(src).data(), scale, dim);
      }
    }
  }
  return out;
}

void CmvnStats::accumulate(base::MatrixView<const float> features) {
  const std::size_t dim = features.cols();
  // A record is empty only when it has no sums and a count of 0. A record made by zeros(dim)
  // already fixes its dimension, and an empty record given zero rows still takes the dimension.
  if (empty()) {
    sum.assign(dim, 0.0);
    sum_sq.assign(dim, 0.0);
  } else if (sum.size() != dim) {
    base::fatal("CMVN dim mismatch: stats {} vs feats {}", sum.size(), dim);
  }
  for (std::size_t t = 0; t < features.rows(); ++t) {
    const float* x = features.row(t).data();
    // count is the number of frames, and the sums are kept in double.
    count += 1.0;
    for (std::size_t d = 0; d < dim; ++d) {
      const double v = x[d];
      sum[d] += v;
      sum_sq[d] += v * v;
    }
  }
}

void apply_cmvn(base::MatrixView<float> features, const CmvnStats& stats) {
  const std::size_t dim = features.cols();
  if (dim != stats.sum.size()) base::fatal("CMVN dim mismatch: stats {} vs feats {}", stats.sum.size(), dim);
  // The test is written as a negation so that a NaN count is refused too.
  if (!(stats.count >= 1.0))
    base::fatal("insufficient stats for cepstral mean normalization: count = {}", base::text::number_text(stats.count));
  std::vector<float> offset(dim);
  // The mean is formed in double and rounded once to float before it is added to each element.
  for (std::size_t d = 0; d < dim; ++d) offset[d] = static_cast<float>(-stats.sum[d] / stats.count);
  for (std::size_t t = 0; t < features.rows(); ++t) {
    float* x = features.row(t).data();
    for (std::size_t d = 0; d < dim; ++d) x[d] = offset[d] + x[d];
  }
}

base::MatrixF SpliceFrames(base::MatrixView<const float> features, std::size_t left, std::size_t right) {
  const std::size_t frames = features.rows(), dim = features.cols();
  if (frames == 0 || dim == 0) base::fatal("SpliceFrames: empty input");
  // The context comes from the configuration: a width that wraps around would
  // allocate a small matrix and write far beyond it.
  std::size_t blocks = 0, width = 0;
  // blocks = left + right + 1. For example, left = right = 2 with dim 13 gives 5 blocks and 65
  // columns.
  if (__builtin_add_overflow(left, right, &blocks) || __builtin_add_overflow(blocks, 1, &blocks) ||
      __builtin_mul_overflow(dim, blocks, &width))
    base::fatal("SpliceFrames: context {} + {} is too wide for dim {}", left, right, dim);
  base::MatrixF out(frames, width);
  for (std::size_t t = 0; t < frames; ++t) {
    float* row = out.row(t).data();
    for (std::size_t k = 0; k < blocks; ++k) {
      // Block k of row t holds frame t + k - left, clamped at both ends.
      const std::size_t src =
          clamp_frame(static_cast<std::ptrdiff_t>(t + k) - static_cast<std::ptrdiff_t>(left), frames);
      const auto in = features.row(src);
      std::copy(in.begin(), in.end(), row + k * dim);
    }
  }
  return out;
}

PreparedTransform::PreparedTransform(base::MatrixView<const float> transform, std::size_t dim)
    : rows_(transform.rows()), cols_(transform.cols()), dim_(dim) {
  if (cols_ != dim && cols_ != dim + 1)
    base::fatal("transform is [{}, {}] but features have dim {}", rows_, cols_, dim);
  // Work on the transposed linear part (rows padded to a multiple of 16) so
  // that all output rows of a frame are summed together over contiguous
  // memory; each output element still adds its products in ascending k from
  // 0, then the offset.
  padded_rows_ = (rows_ + 15) / 16 * 16;
  transposed_.assign(dim * padded_rows_, 0.0f);
  for (std::size_t r = 0; r < rows_; ++r)
    for (std::size_t k = 0; k < dim; ++k) transposed_[k * padded_rows_ + r] = transform(r, k);
  // For an affine matrix the last column is kept apart as the offset and added after the dot
  // product.
  if (cols_ == dim + 1) {
    offset_.resize(rows_);
    for (std::size_t r = 0; r < rows_; ++r) offset_[r] = transform(r, dim);
  }
}

base::MatrixF PreparedTransform::apply(base::MatrixView<const float> features) const {
  const std::size_t frames = features.rows();
  if (features.cols() != dim_)
    base::fatal("transform is [{}, {}] but features have dim {}", rows_, cols_, features.cols());
  base::MatrixF out(frames, rows_);
  if (frames == 0 || rows_ == 0) return out;
  // The kernel is chosen on the first call and shared by every later call in the process.
  static const TransformFn run = pick_transform();
  // Each thread has one scratch buffer, which only grows and is reused across calls, so concurrent
  // calls never share it.
  thread_local std::vector<float> padded;
  if (padded.size() < frames * padded_rows_) padded.resize(frames * padded_rows_);
  run(features, transposed_.data(), padded_rows_, padded.data());
  for (std::size_t t = 0; t < frames; ++t) {
    float* y = out.row(t).data();
    // Only the first rows_ entries of each padded row are real outputs.
    std::memcpy(y, padded.data() + t * padded_rows_, rows_ * sizeof(float));
    if (!offset_.empty())
      for (std::size_t r = 0; r < rows_; ++r) y[r] += offset_[r];
  }
  return out;
}

base::MatrixF apply_transform(base::MatrixView<const float> features, base::MatrixView<const float> transform) {
  const std::size_t dim = features.cols();
  const std::size_t rows = transform.rows(), cols = transform.cols();
  if (cols != dim && cols != dim + 1) base::fatal("transform is [{}, {}] but features have dim {}", rows, cols, dim);
  // The dimension check comes first, so a mismatch is refused even when the input is empty. An
  // empty input or transform then returns the zero-filled [T, R] result without building a table.
  if (features.rows() == 0 || rows == 0) return base::MatrixF(features.rows(), rows);
  return PreparedTransform(transform, dim).apply(features);
}

base::MatrixF compose_transforms(base::MatrixView<const float> a, base::MatrixView<const float> b, bool b_is_affine) {
  const std::size_t ra = a.rows(), ca = a.cols(), rb = b.rows(), cb = b.cols();
  if (rb == 0 || ca == 0) base::fatal("compose_transforms: empty matrix");
  // b's affine flag plays no part here: a linear a times an affine b carries b's offset column
  // multiplied by a.
  if (ca == rb) {
    base::MatrixF out(ra, cb);
    multiply(a, b, out);
    return out;
  }
  if (ca != rb + 1)
    base::fatal("compose_transforms: mismatched dimensions, a has {} columns and b has {} rows", ca, rb);
  // When b is affine, its last column already holds the offset, so only the row [0 .. 0 1] is
  // added. When b is linear, a zero offset column is added first, then the same row. For example,
  // a [R, 4] and a linear b [3, 3] give ext [4, 4] and a result [R, 4].
  const std::size_t ext_cols = b_is_affine ? cb : cb + 1;
  base::MatrixF ext(rb + 1, ext_cols);
  for (std::size_t r = 0; r < rb; ++r) std::copy(b.row(r).begin(), b.row(r).end(), ext.row(r).begin());
  if (ext_cols > 0) ext(rb, ext_cols - 1) = 1.0f;
  base::MatrixF out(ra, ext_cols);
  multiply(a, ext, out);
  return out;
}

}  // namespace lumra::kaldi
