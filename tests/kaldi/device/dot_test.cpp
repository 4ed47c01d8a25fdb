#include "kaldi/device/dot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../fatal_matchers.h"
#include "base/rng.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::MatrixF;
using kaldi::detail::DotKernel;

// A dot product of K terms summed in any fixed order, with or without fused
// multiply-adds, is within K ulp-halves (2^-24) of sum |w x| of the exact value.
double dot_tolerance(std::size_t k, double abs_sum) { return static_cast<double>(k + 1) * 0x1p-24 * abs_sum; }

MatrixF random_matrix(base::Xoshiro256pp& rng, std::size_t rows, std::size_t cols) {
  MatrixF m(rows, cols);
  for (float& v : m.vec()) v = static_cast<float>(rng.normal() * 3.0);
  return m;
}

constexpr DotKernel kKernels[] = {DotKernel::Avx512, DotKernel::Avx2Pair, DotKernel::Avx2, DotKernel::Plain};

// Odd numbers of Gaussians and frames around the tile (6 rows, 2 vectors of 4,
// 8 or 16 frames) and the panel (64 frames); K as for dim 39, 40 and 1.
TEST(DotProducts, MatchDoubleReferenceAndFusedKernelsAgreeBitForBit) {
  const std::size_t counts[] = {1, 2, 3, 7, 15, 17, 31, 33, 70};
  auto rng = base::Xoshiro256pp::from_seed(21);
  for (const std::size_t k : {79u, 81u, 3u})
    for (const std::size_t g : counts)
      for (const std::size_t n : counts) {
        SCOPED_TRACE(fmt::format("G {} n {} K {}", g, n, k));
        // Strided views: every operand a block of a wider matrix.
        MatrixF wbig = random_matrix(rng, g, k + 3), xbig = random_matrix(rng, n, k + 5);
        const auto w = base::MatrixView<const float>(wbig.view()).block(0, g, 2, k);
        const auto x = base::MatrixView<const float>(xbig.view()).block(0, n, 1, k);
        MatrixF fused;
        for (const DotKernel kernel : kKernels) {
          MatrixF big(g, n + 4, -7.0f);
          const auto out = big.view().block(0, g, 2, n);
          if (!kaldi::detail::dot_products_with(kernel, w, x, out)) continue;  // not on this processor
          for (std::size_t r = 0; r < g; ++r) {
            EXPECT_EQ(big(r, 0), -7.0f);
            EXPECT_EQ(big(r, 1), -7.0f);
            EXPECT_EQ(big(r, n + 2), -7.0f);
            for (std::size_t t = 0; t < n; ++t) {
              double ref = 0.0, abs_sum = 0.0;
              for (std::size_t i = 0; i < k; ++i) {
                ref += double(w(r, i)) * double(x(t, i));
                abs_sum += std::fabs(double(w(r, i)) * double(x(t, i)));
              }
              ASSERT_LE(std::fabs(out(r, t) - ref), dot_tolerance(k, abs_sum))
                  << "kernel " << int(kernel) << " at (" << r << ", " << t << ")";
            }
          }
          if (kernel == DotKernel::Plain) continue;
          const MatrixF got(out);
          if (fused.empty())
            fused = got;
          else
            EXPECT_EQ(std::memcmp(got.data(), fused.data(), got.size() * sizeof(float)), 0) << int(kernel);
        }
      }
}

// A Gaussian row's score of a frame has the same bits wherever the row and the
// frame sit in the operands (tile row, vector lane, panel, edge chunk).
TEST(DotProducts, BitsDoNotDependOnPosition) {
  auto rng = base::Xoshiro256pp::from_seed(22);
  const MatrixF w = random_matrix(rng, 13, 81), x = random_matrix(rng, 100, 81);
  MatrixF all(13, 100);
  dot_products(w.view(), x.view(), all.view());
  for (std::size_t r = 0; r < 13; r += 5)
    for (std::size_t t = 0; t < 100; t += 9) {
      MatrixF one(1, 1);
      dot_products(w.view().row_range(r, 1), x.view().row_range(t, 1), one.view());
      EXPECT_EQ(std::memcmp(&one(0, 0), &all(r, t), sizeof(float)), 0) << r << ", " << t;
    }
}

// Frames packed once, and rows given by pointer, give the bits of
// dot_products for every count of frames a panel holds and of Gaussians around
// the tile's rows.
TEST(DotProducts, PackedFramesAndRowPointersGiveTheSameBits) {
  auto rng = base::Xoshiro256pp::from_seed(5);
  for (const std::size_t dim : {40u, 1u, 13u}) {
    const MatrixF features = random_matrix(rng, 70, dim);
    MatrixF packed(70, 2 * dim + 1);
    for (std::size_t t = 0; t < 70; ++t) {
      packed(t, 0) = 1.0f;
      for (std::size_t d = 0; d < dim; ++d) {
        packed(t, 1 + d) = features(t, d);
        packed(t, 1 + dim + d) = features(t, d) * features(t, d);
      }
    }
    for (const std::size_t g : {1u, 2u, 5u, 6u, 7u, 13u, 29u}) {
      const MatrixF rows = random_matrix(rng, 2 * g, 2 * dim + 1);
      // Every other row, last first: rows nowhere near one another.
      std::vector<const float*> pointers;
      MatrixF picked(g, 2 * dim + 1);
      for (std::size_t i = 0; i < g; ++i) {
        pointers.push_back(rows.row(2 * (g - 1 - i)).data());
        std::copy(rows.row(2 * (g - 1 - i)).begin(), rows.row(2 * (g - 1 - i)).end(), picked.row(i).begin());
      }
      for (const std::size_t n : {1u, 7u, 15u, 16u, 17u, 33u, 64u}) {
        SCOPED_TRACE(fmt::format("dim {}, {} Gaussians, {} frames", dim, g, n));
        PackedFrames panel;
        pack_feature_panel(features.view(), 70 - n, n, panel);
        MatrixF want(g, n), got(g, n), by_pointer(g, n);
        dot_products(picked.view(), packed.view().row_range(70 - n, n), want.view());
        dot_products_packed(picked.view(), panel, got.view());
        dot_products_packed(std::span<const float* const>(pointers), panel, by_pointer.view());
        ASSERT_EQ(std::memcmp(want.data(), got.data(), g * n * sizeof(float)), 0);
        ASSERT_EQ(std::memcmp(want.data(), by_pointer.data(), g * n * sizeof(float)), 0);
      }
    }
  }
  PackedFrames panel;
  const MatrixF features = random_matrix(rng, 70, 3);
  EXPECT_FATAL(pack_feature_panel(features.view(), 0, 65, panel),
               "pack_feature_panel: frames [0, 65) of 70 (at most 64)");
}

TEST(DotProducts, EmptyAndMismatchedShapes) {
  MatrixF w(4, 0), x(5, 0), out(4, 5, 3.0f);
  dot_products(w.view(), x.view(), out.view());  // K = 0: every sum is zero
  for (const float v : out.vec()) EXPECT_EQ(v, 0.0f);
  MatrixF none(0, 5);
  dot_products(MatrixF(0, 0).view(), x.view(), none.view());
  MatrixF a(3, 7), b(2, 6), c(3, 2);
  EXPECT_EQ(fatal_text([&] { dot_products(a.view(), b.view(), c.view()); }),
            "dot_products: shape mismatch ([3, 7] by [2, 6] into [3, 2])");
}

}  // namespace
}  // namespace lumra::test
