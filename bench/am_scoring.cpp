// Frame scoring over the packed acoustic model: a 39-dimensional model with
// 150,000 Gaussians (5,000 pdfs of 30 components), one core.
//
// Reported as items per second, one item being one Gaussian evaluated for one
// frame. Variants:
//   PackedRows        one frame at a time, a plain dot product per packed row;
//   PackedDot/B       B frames at a time, the scoring kernel's dot products
//                     (kaldi::dot_products) of the packed rows with the expanded
//                     frames [1, x, x^2], one thread;
//   PackedDotPdf/B    the same plus the per-pdf log-sum-exp, i.e. the frame
//                     log-likelihood of every pdf;
//   DiagGmmLoop       DiagGmm::component_log_likes pdf by pdf (the unpacked form).
//
//   ./build/bench/bench_am_scoring
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "base/matrix.h"
#include "base/rng.h"
#include "kaldi/device/dot.h"
#include "kaldi/gmm/am.h"

namespace {

using lumra::base::MatrixF;
using lumra::kaldi::AmDiagGmm;
using lumra::kaldi::DiagGmm;
using lumra::kaldi::PackedModel;

constexpr std::size_t kDim = 39, kPdfs = 5000, kComponents = 30;

const AmDiagGmm& model() {
  static const AmDiagGmm am = [] {
    auto rng = lumra::base::Xoshiro256pp::from_seed(1);
    std::vector<DiagGmm> gmms;
    gmms.reserve(kPdfs);
    for (std::size_t p = 0; p < kPdfs; ++p) {
      DiagGmm g;
      g.weights.assign(kComponents, 1.0f / kComponents);
      g.means_invvars = MatrixF(kComponents, kDim);
      g.inv_vars = MatrixF(kComponents, kDim);
      for (std::size_t i = 0; i < kComponents; ++i)
        for (std::size_t d = 0; d < kDim; ++d) {
          g.inv_vars(i, d) = static_cast<float>(0.5 + rng.uniform());
          g.means_invvars(i, d) = static_cast<float>(rng.normal()) * g.inv_vars(i, d);
        }
      g.compute_gconsts();
      gmms.push_back(std::move(g));
    }
    return AmDiagGmm(std::move(gmms));
  }();
  return am;
}

MatrixF random_frames(std::size_t n) {
  auto rng = lumra::base::Xoshiro256pp::from_seed(2);
  MatrixF x(n, kDim);
  for (auto& v : x.vec()) v = static_cast<float>(rng.normal());
  return x;
}

// [1, x, x^2] per frame.
void expand(const MatrixF& frames, MatrixF& out) {
  for (std::size_t f = 0; f < frames.rows(); ++f) {
    float* o = out.row(f).data();
    o[0] = 1.0f;
    for (std::size_t d = 0; d < kDim; ++d) {
      const float x = frames(f, d);
      o[1 + d] = x;
      o[1 + kDim + d] = x * x;
    }
  }
}

void PackedRows(benchmark::State& state) {
  const auto pack = model().packed_model();
  const MatrixF frames = random_frames(16);
  MatrixF expanded(frames.rows(), 2 * kDim + 1);
  expand(frames, expanded);
  std::vector<float> out(pack->num_gauss());
  const std::size_t width = pack->rows.cols();
  std::size_t f = 0;
  for (auto _ : state) {
    const float* e = expanded.row(f++ % frames.rows()).data();
    for (std::size_t r = 0; r < out.size(); ++r) {
      const float* row = pack->rows.row(r).data();
      float s = 0.0f;
      for (std::size_t j = 0; j < width; ++j) s += row[j] * e[j];
      out[r] = s;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pack->num_gauss()));
}

void PackedDot(benchmark::State& state, bool per_pdf) {
  const auto pack = model().packed_model();
  const auto batch = static_cast<std::size_t>(state.range(0));
  const MatrixF frames = random_frames(batch);
  MatrixF expanded(batch, 2 * kDim + 1), scores(pack->num_gauss(), batch);
  MatrixF pdf_ll(batch, pack->num_pdfs());
  for (auto _ : state) {
    expand(frames, expanded);
    lumra::kaldi::dot_products(pack->rows, expanded, scores);
    if (per_pdf) {
      for (std::size_t f = 0; f < batch; ++f) {
        for (std::size_t p = 0; p < pack->num_pdfs(); ++p) {
          const std::uint32_t b = pack->offsets[p], e = pack->offsets[p + 1];
          float best = -INFINITY;
          for (std::uint32_t r = b; r < e; ++r) best = std::max(best, scores(r, f));
          double sum = 0.0;
          for (std::uint32_t r = b; r < e; ++r) sum += std::exp(static_cast<double>(scores(r, f) - best));
          pdf_ll(f, p) = static_cast<float>(std::log(sum) + best);
        }
      }
      benchmark::DoNotOptimize(pdf_ll.data());
    }
    benchmark::DoNotOptimize(scores.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch * pack->num_gauss()));
}

void DiagGmmLoop(benchmark::State& state) {
  const auto& am = model();
  const MatrixF frames = random_frames(16);
  std::vector<float> out;
  std::size_t f = 0;
  for (auto _ : state) {
    const auto x = frames.row(f++ % frames.rows());
    for (const auto& g : am.densities()) {
      g.component_log_likes(x, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(am.num_gauss()));
}

BENCHMARK(PackedRows)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PackedDot, Gauss, false)->Arg(1)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PackedDot, PerPdf, true)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(DiagGmmLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
