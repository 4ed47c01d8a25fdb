/*
 * Computes out[g][t] = sum over k of w[g][k] * x[t][k] for rows of Gaussian parameters against
 * frames, using kernels compiled three times from one shared tile source: for AVX-512, for AVX2
 * with FMA, and for plain x86-64. Frames reach a kernel as panels of at most 64 frames laid out
 * [k][64]. A panel comes either from pack_feature_panel, built straight from features as [1, x,
 * x*x], or, in dot_products, from a frame matrix through per-thread scratch. Each entry point
 * first checks shapes (a mismatch is fatal), then returns early on an empty output. It then calls
 * a kernel chosen once per process by base::for_simd_level and held in a function-local static.
 */
#include "kaldi/device/dot.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"

namespace lumra::kaldi {
namespace {

// always_inline makes every vector wrapper below compile into the kernel body that calls it,
// including within target-specific code.
#define LUMRA_INLINE inline __attribute__((always_inline))

// Gaussians per register tile, and frames per packed panel (a multiple of
// every kernel's two vectors of frames). A panel of K = 81 rows takes 20 KiB.
constexpr std::size_t kTileRows = 6;
// Worked size: a model of dimension 40 gives K = 2 * 40 + 1 = 81, so a panel is 81 * 64 * 4 =
// 20736 bytes.
constexpr std::size_t kPanel = 64;

// One argument block serves every kernel form. Pointers that a form does not read are passed as
// null with stride 0: x for both packed forms, and w for the row-pointer form.
struct DotArgs {
  const float* w;  // [g][k] at w_stride
  std::size_t w_stride;
  const float* x;  // [n][k] at x_stride
  std::size_t x_stride;
  float* out;  // [g][n] at out_stride
  std::size_t out_stride;
  std::size_t g, n, k;
  float* xt;  // scratch, [k][kPanel]
};

// Frames [t0, t0 + n) of x transposed into the panel: xt[k][j] = x(t0 + j, k),
// zeros in the columns from n on.
void pack_panel(const DotArgs& a, std::size_t t0, std::size_t n) {
  // Zero-filling columns n to kPanel lets a kernel always read full vectors of frames; the zero
  // lanes produce results for frames that do not exist.
  for (std::size_t k = 0; k < a.k; ++k) {
    float* row = a.xt + k * kPanel;
    const float* src = a.x + t0 * a.x_stride + k;
    for (std::size_t j = 0; j < n; ++j) row[j] = src[j * a.x_stride];
    std::fill(row + n, row + kPanel, 0.0f);
  }
}

// The vector wrappers: each operation is one instruction (two for the pair).
#define LUMRA_AVX512 LUMRA_INLINE __attribute__((target("avx512f")))
// FMA is enabled with AVX2 so that Avx2 and Avx2Pair fuse each multiply-add exactly as AVX-512
// does.
#define LUMRA_AVX2 LUMRA_INLINE __attribute__((target("avx2,fma")))

struct Avx512 {
  static constexpr std::size_t kWidth = 16;
  using R = __m512;
  static LUMRA_AVX512 R zero() { return _mm512_setzero_ps(); }
  static LUMRA_AVX512 R load(const float* p) { return _mm512_loadu_ps(p); }
  static LUMRA_AVX512 void store(float* p, R v) { _mm512_storeu_ps(p, v); }
  static LUMRA_AVX512 R splat(float v) { return _mm512_set1_ps(v); }
  static LUMRA_AVX512 R fma(R a, R b, R c) { return _mm512_fmadd_ps(a, b, c); }
};

struct Avx2 {
  static constexpr std::size_t kWidth = 8;
  using R = __m256;
  static LUMRA_AVX2 R zero() { return _mm256_setzero_ps(); }
  static LUMRA_AVX2 R load(const float* p) { return _mm256_loadu_ps(p); }
  static LUMRA_AVX2 void store(float* p, R v) { _mm256_storeu_ps(p, v); }
  static LUMRA_AVX2 R splat(float v) { return _mm256_set1_ps(v); }
  static LUMRA_AVX2 R fma(R a, R b, R c) { return _mm256_fmadd_ps(a, b, c); }
};

// 16 lanes as two AVX2 vectors: the Avx512 kernel's code on AVX2 machines.
struct Avx2Pair {
  static constexpr std::size_t kWidth = 16;
  struct R {
    __m256 lo, hi;
  };
  static LUMRA_AVX2 R zero() { return {Avx2::zero(), Avx2::zero()}; }
  static LUMRA_AVX2 R load(const float* p) { return {Avx2::load(p), Avx2::load(p + 8)}; }
  static LUMRA_AVX2 void store(float* p, R v) {
    Avx2::store(p, v.lo);
    Avx2::store(p + 8, v.hi);
  }
  static LUMRA_AVX2 R splat(float v) { return {Avx2::splat(v), Avx2::splat(v)}; }
  static LUMRA_AVX2 R fma(R a, R b, R c) { return {Avx2::fma(a.lo, b.lo, c.lo), Avx2::fma(a.hi, b.hi, c.hi)}; }
};

// Plain x86-64: a product and a sum, each rounded (the build never contracts
// them).
struct Plain {
  static constexpr std::size_t kWidth = 4;
  typedef float R __attribute__((vector_size(kWidth * sizeof(float))));
  static LUMRA_INLINE R zero() { return R{}; }
  static LUMRA_INLINE R load(const float* p) {
    R v;
    // memcpy lets the plain kernel load from unaligned addresses, like loadu in the wider forms.
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static LUMRA_INLINE void store(float* p, R v) { std::memcpy(p, &v, sizeof v); }
  // Adding a scalar to a GCC vector broadcasts it, so R{} + v puts v in all 4 lanes.
  static LUMRA_INLINE R splat(float v) { return R{} + v; }
  static LUMRA_INLINE R fma(R a, R b, R c) { return a * b + c; }
};

// Every function between the two gets the instruction set `isa`: GCC's target
// pragma, or Clang's attribute applied to each function.
#define LUMRA_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
// Including dot_tile.inc three times, each time in its own namespace between a push and a pop,
// gives three copies of the kernel templates. Each copy is compiled for its own instruction set,
// and the plain copy is compiled for the build's baseline.
#define LUMRA_TARGET_PUSH(isa) LUMRA_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define LUMRA_TARGET_POP LUMRA_PRAGMA(clang attribute pop)
#else
#define LUMRA_TARGET_PUSH(isa) LUMRA_PRAGMA(GCC push_options) LUMRA_PRAGMA(GCC target(isa))
#define LUMRA_TARGET_POP LUMRA_PRAGMA(GCC pop_options)
#endif

namespace avx512 {
LUMRA_TARGET_PUSH("avx512f")
#include "kaldi/device/dot_tile.inc"
LUMRA_TARGET_POP
}  // namespace avx512

namespace avx2 {
LUMRA_TARGET_PUSH("avx2,fma")
#include "kaldi/device/dot_tile.inc"
LUMRA_TARGET_POP
}  // namespace avx2

namespace plain {
#include "kaldi/device/dot_tile.inc"
}  // namespace plain

using DotFn = void (*)(const DotArgs&);

// Plain and any value outside the enum both fall through to the plain kernel.
DotFn kernel_fn(detail::DotKernel kernel) {
  switch (kernel) {
    case detail::DotKernel::Avx512:
      return avx512::dot_products_v<Avx512>;
    case detail::DotKernel::Avx2Pair:
      return avx2::dot_products_v<Avx2Pair>;
    case detail::DotKernel::Avx2:
      return avx2::dot_products_v<Avx2>;
    case detail::DotKernel::Plain:
      break;
  }
  return plain::dot_products_v<Plain>;
}

// Avx2Pair needs only AVX2 (with FMA), so it maps to the same level as Avx2.
base::SimdLevel level_of(detail::DotKernel kernel) {
  switch (kernel) {
    case detail::DotKernel::Avx512:
      return base::SimdLevel::Avx512;
    case detail::DotKernel::Avx2Pair:
    case detail::DotKernel::Avx2:
      return base::SimdLevel::Avx2;
    case detail::DotKernel::Plain:
      break;
  }
  return base::SimdLevel::Plain;
}

// Automatic dispatch never picks Avx2Pair; that kernel runs only when it is named through
// dot_products_with.
DotFn widest() {
  return base::for_simd_level(kernel_fn(detail::DotKernel::Avx512), kernel_fn(detail::DotKernel::Avx2),
                              kernel_fn(detail::DotKernel::Plain));
}

void run(DotFn fn, base::MatrixView<const float> rows, base::MatrixView<const float> frames,
         base::MatrixView<float> out) {
  if (rows.cols() != frames.cols() || out.rows() != rows.rows() || out.cols() != frames.rows())
    base::fatal("dot_products: shape mismatch ([{}, {}] by [{}, {}] into [{}, {}])", rows.rows(), rows.cols(),
                frames.rows(), frames.cols(), out.rows(), out.cols());
  // An empty output (zero Gaussians or zero frames) returns before the scratch is sized or a
  // kernel is called.
  if (out.empty()) return;
  // The scratch is per thread, so concurrent calls on different threads never share a panel.
  // Resizing only grows the capacity, so after the first call, repeated calls with the same K do
  // not allocate.
  thread_local std::vector<float> xt;
  xt.resize(rows.cols() * kPanel);
  fn(DotArgs{rows.data(), rows.stride(), frames.data(), frames.stride(), out.data(), out.stride(), rows.rows(),
             frames.rows(), rows.cols(), xt.data()});
}

using PackedFn = void (*)(const DotArgs&);

PackedFn widest_packed() {
  return base::for_simd_level<PackedFn>(avx512::dot_products_packed_v<Avx512>, avx2::dot_products_packed_v<Avx2>,
                                        plain::dot_products_packed_v<Plain>);
}

using RowsFn = void (*)(const DotArgs&, const float* const*);

RowsFn widest_rows() {
  return base::for_simd_level<RowsFn>(avx512::dot_products_rows_v<Avx512>, avx2::dot_products_rows_v<Avx2>,
                                      plain::dot_products_rows_v<Plain>);
}

}  // namespace

void pack_feature_panel(base::MatrixView<const float> features, std::size_t first, std::size_t n, PackedFrames& out) {
  // PackedFrames users size their blocks by kPackedFramesMax, so it must equal the panel width
  // that the kernels assume.
  static_assert(kPackedFramesMax == kPanel);
  if (n > kPanel || first + n > features.rows())
    base::fatal("pack_feature_panel: frames [{}, {}) of {} (at most {})", first, first + n, features.rows(), kPanel);
  const std::size_t dim = features.cols();
  out.n = n;
  out.k = 2 * dim + 1;
  // Assigning zeros to the whole panel clears the columns from n on, and also any rows left over
  // from an earlier, larger use of the same object.
  out.panel.assign(out.k * kPanel, 0.0f);
  float* xt = out.panel.data();
  for (std::size_t j = 0; j < n; ++j) {
    const float* x = features.row(first + j).data();
    xt[j] = 1.0f;
    for (std::size_t d = 0; d < dim; ++d) {
      // Rows are 0 for the constant 1, then 1 .. dim for x, then dim + 1 .. 2 * dim for x * x.
      // Example with dim = 2 and frame j = 3: xt[3] = 1, xt[67] = x0, xt[131] = x1, xt[195] = x0 *
      // x0, xt[259] = x1 * x1.
      xt[(1 + d) * kPanel + j] = x[d];
      xt[(1 + dim + d) * kPanel + j] = x[d] * x[d];
    }
  }
}

void dot_products_packed(base::MatrixView<const float> rows, const PackedFrames& frames, base::MatrixView<float> out) {
  if (rows.cols() != frames.k || out.rows() != rows.rows() || out.cols() != frames.n)
    base::fatal("dot_products: shape mismatch ([{}, {}] by [{}, {}] into [{}, {}])", rows.rows(), rows.cols(), frames.n,
                frames.k, out.rows(), out.cols());
  if (out.empty()) return;
  static const PackedFn fn = widest_packed();
  // No frame matrix is passed; the finished panel is handed over in the scratch slot.
  fn(DotArgs{rows.data(), rows.stride(), nullptr, 0, out.data(), out.stride(), rows.rows(), frames.n, rows.cols(),
             const_cast<float*>(frames.panel.data())});
}

void dot_products_packed(std::span<const float* const> rows, const PackedFrames& frames, base::MatrixView<float> out) {
  // Only the row count can be checked here: each pointer must address frames.k floats in the
  // layout of a PackedModel row. This lets gathered Gaussians be scored without being copied into
  // one matrix.
  if (out.rows() != rows.size() || out.cols() != frames.n)
    base::fatal("dot_products: shape mismatch ([{}, {}] by [{}, {}] into [{}, {}])", rows.size(), frames.k, frames.n,
                frames.k, out.rows(), out.cols());
  if (out.empty()) return;
  static const RowsFn fn = widest_rows();
  fn(DotArgs{nullptr, 0, nullptr, 0, out.data(), out.stride(), rows.size(), frames.n, frames.k,
             const_cast<float*>(frames.panel.data())},
     rows.data());
}

void dot_products(base::MatrixView<const float> rows, base::MatrixView<const float> frames,
                  base::MatrixView<float> out) {
  static const DotFn fn = widest();
  run(fn, rows, frames, out);
}

bool detail::dot_products_with(DotKernel kernel, base::MatrixView<const float> rows,
                               base::MatrixView<const float> frames, base::MatrixView<float> out) {
  // The processor check comes before the shape check, so an unsupported kernel returns false even
  // when the shapes do not match.
  if (!base::cpu_supports(level_of(kernel))) return false;
  run(kernel_fn(kernel), rows, frames, out);
  return true;
}

}  // namespace lumra::kaldi
