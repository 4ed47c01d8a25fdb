// The dot products of frame scoring: S(g, t) = sum over k of W(g, k) X(t, k),
// for the gathered Gaussian rows W [G, K] and the packed frame rows X [n, K]
// (K = 2 * dim + 1), into S [G, n] (Gaussian-major: consecutive frames are
// consecutive floats of a row).
//
// Numerics: every S(g, t) is one fixed sequence over k = 0 .. K - 1 from zero,
// s = fma(W(g, k), X(t, k), s) with one rounding per step on processors with
// FMA (the AVX2+FMA and AVX-512F kernels), s = s + W(g, k) X(t, k) with two
// roundings on the plain x86-64 kernel. So its bits depend only on the row of W,
// the row of X and the kernel class (fused or plain): never on g, t, the
// blocking, the vector width or the thread count. AVX-512F and AVX2+FMA give the
// same bits.
//
// The kernel: frames in vector lanes, a register tile of 6 Gaussians by two
// vectors of frames, frames packed transposed in panels of 64 that stay in the
// core's first-level cache. One thread per call (callers split work by frame
// blocks); scratch is per thread. The vector unit is the one base::simd_level()
// names.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/matrix.h"

namespace lumra::kaldi {

// out(g, t) = sum over k of rows(g, k) * frames(t, k). Shapes: rows [G, K],
// frames [n, K], out [G, n], any row strides; out must not overlap the inputs.
// Fatal "dot_products: shape mismatch ([{}, {}] by [{}, {}] into [{}, {}])".
void dot_products(base::MatrixView<const float> rows, base::MatrixView<const float> frames,
                  base::MatrixView<float> out);

// Up to kPackedFramesMax packed frame rows [1, x, x * x] laid out for the
// kernel once, for several dot_products_packed calls on the same frames.
inline constexpr std::size_t kPackedFramesMax = 64;
struct PackedFrames {
  std::vector<float> panel;  // [k][kPackedFramesMax], zeros past the frames
  std::size_t n = 0;         // frames
  std::size_t k = 0;         // 2 * dim + 1
};

// Packs rows [first, first + n) of `features` ([frames, dim], n <= 64) as the
// rows [1, x, x * x] (squares in single precision) would be packed.
void pack_feature_panel(base::MatrixView<const float> features, std::size_t first, std::size_t n, PackedFrames& out);

// dot_products against frames packed by pack_feature_panel: the same bits as
// dot_products with the packed rows. Fatal on a shape mismatch as above.
void dot_products_packed(base::MatrixView<const float> rows, const PackedFrames& frames, base::MatrixView<float> out);

// dot_products_packed with Gaussian g's row (frames.k floats) at rows[g]:
// rows gathered by pointer instead of by copy, the same bits. out is
// [rows.size(), frames.n]. Fatal on a shape mismatch.
void dot_products_packed(std::span<const float* const> rows, const PackedFrames& frames, base::MatrixView<float> out);

namespace detail {

// The kernels: Avx2Pair is the 16-lane kernel of Avx512 built from pairs of
// AVX2 vectors, so that the code of the 16-lane kernel runs (and is tested) on
// processors without AVX-512.
enum class DotKernel { Avx512, Avx2Pair, Avx2, Plain };

// dot_products with the given kernel; false (and nothing written) when the
// processor cannot run it.
bool dot_products_with(DotKernel kernel, base::MatrixView<const float> rows, base::MatrixView<const float> frames,
                       base::MatrixView<float> out);

}  // namespace detail

}  // namespace lumra::kaldi
