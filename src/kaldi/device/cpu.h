// Frame scoring: the log-likelihood of every frame of an utterance under each pdf
// of a per-utterance pdf list, log sum_g exp(component log-likelihood).
//
// A Gaussian is scored by one dot product: the frame packed as the row
// [1, x, x*x] (width 2 * dim + 1) against the Gaussian's row of the model's
// `PackedModel` [gconst, means_invvars, -0.5 inv_vars]. On the CPU an utterance's
// frames are scored in blocks of at most 512 frames (fewer for long pdf lists, so
// a block's scores stay in the core's cache): each block gathers the rows of the
// Gaussians of the list's distinct pdfs, forms their dot products with its packed
// frames (`dot_products`, kaldi/device/dot.h, one thread per call) and reduces
// each pdf's row range with `pdf_log_sum_exp`. A pdf listed more than once is
// scored once and its column copied. The blocks of all utterances of a call are
// tasks of one parallel loop on the worker pool; blocks are cut by frame index,
// so results do not depend on the thread count.
//
// Numerics: all scoring arithmetic is single precision. Each dot product is one
// fixed sequence of fused multiply-adds over the row (plain multiply and add on
// processors without FMA), so a score's bits do not depend on the frame's or
// the pdf's position, the blocking or the vector width. The reduction takes the
// largest score m of a pdf's range (NaN never replaces it), then
// m + ln(sum over the range, in column order, of exp(S_g - m)). The exponential
// and logarithm are our own vectorised ones (glibc has no vector form that gives
// the same bits at every width), within 2 ulp of the exact values and built from
// IEEE additions, multiplications, divisions and bit operations only, so the
// reduction gives the same bits at every vector width.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/matrix.h"
#include "kaldi/device/dot.h"
#include "kaldi/device/gpu.h"
#include "kaldi/gmm/am.h"
#include "kaldi/gmm/packed.h"

namespace lumra::kaldi {

// Scores every utterance against its pdf list: one matrix [frames, list length]
// per utterance, in input order; element (t, j) is the log-likelihood of frame t
// under pdf list[j]. A pdf may be listed several times (one column each); a pdf
// without Gaussians scores minus infinity on the CPU. With a context the GPU
// scores instead (a pdf without Gaussians then scores -3.4028235e38, the lowest
// finite float), unless it cannot take the request (a model of dimension 48 or
// more, a failed or lost device): then the CPU scores and a WARN says why.
//
// Fatal errors, checked before any scoring: "one pdf list per utterance (left:
// {}, right: {})" (pdf lists, features); "feature dim {} does not match model dim
// {}" (also for utterances without frames); "pdf id {} out of range (model has {}
// pdfs)". No utterances: an empty result, nothing else checked.
std::vector<base::MatrixF> score_utterances(const SharedGpuContext& device,
                                            std::span<const base::MatrixView<const float>> features,
                                            const AmDiagGmm& model,
                                            std::span<const std::vector<std::uint32_t>> pdf_lists);
std::vector<base::MatrixF> score_utterances(const SharedGpuContext& device, std::span<const base::MatrixF> features,
                                            const AmDiagGmm& model,
                                            std::span<const std::vector<std::uint32_t>> pdf_lists);

// One utterance's scores computed piecemeal on the CPU: block by block of
// `block_frames` frames, only the columns asked for, each cell once. A cell's
// bits are those score_on_cpu gives it (see Numerics above: a score depends on
// its frame and its pdf alone). One object serves one thread; it borrows the
// features, the pdf list and the model.
class PartialScores {
 public:
  // Preconditions as for score_on_cpu (dimension and pdf ids checked by the
  // caller); 0 < block_frames <= kPackedFramesMax (fatal otherwise).
  // Allocates the [frames, list length] matrix.
  PartialScores(base::MatrixView<const float> features, std::span<const std::uint32_t> pdfs, const PackedModel& model,
                std::size_t block_frames);

  std::size_t block_frames() const { return block_; }
  // The matrix; only the cells that `fill` made hold scores.
  base::MatrixView<const float> scores() const { return out_.view(); }

  // Computes rows [first, min(first + block_frames, frames)) of every listed
  // column (an index into the pdf list, below its length) that this block has
  // not computed yet, and returns those columns (valid until the next call).
  // `first` must be a multiple of block_frames below the frame count.
  std::span<const std::uint32_t> fill(std::size_t first, std::span<const std::uint32_t> columns);

  // Cells computed so far.
  std::size_t computed() const { return computed_; }

 private:
  base::MatrixView<const float> features_;
  std::span<const std::uint32_t> pdfs_;
  const PackedModel& model_;
  std::size_t block_;
  base::MatrixF out_;
  std::vector<std::uint8_t> done_;  // [blocks, list length]
  std::vector<std::uint32_t> fresh_;
  std::size_t computed_ = 0;
  PackedFrames panel_;  // the frames of block panel_block_
  std::size_t panel_block_ = static_cast<std::size_t>(-1);
};

// The packed rows [frames, 2 * dim + 1] of a feature matrix: [1, x, x * x] per
// frame (squares in single precision). A matrix of dimension 0 packs to [1].
base::MatrixF pack_feature_rows(base::MatrixView<const float> features);

// The CPU scoring of one utterance. The caller has checked the dimension and the
// pdf ids against `model`.
base::MatrixF score_on_cpu(base::MatrixView<const float> features, std::span<const std::uint32_t> pdfs,
                           const PackedModel& model);

// The reduction of scored Gaussians. `gauss_scores` holds one row per gathered
// Gaussian and one column per frame ([G, frames]: Gaussian-major, so that
// consecutive frames fill the vector lanes); `ranges[j]` is the
// row range [first, second) of list entry j. Fills out(t, j) for every frame t
// and entry j: minus infinity for an empty range; the largest score when it is
// not finite (minus or plus infinity); NaN when a score of the range is NaN and
// the largest is finite.
void pdf_log_sum_exp(base::MatrixView<const float> gauss_scores,
                     std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges, base::MatrixView<float> out);

namespace detail {

// The reduction kernels of pdf_log_sum_exp: pdf_log_sum_exp runs the one that
// base::simd_level() names; all give the same bits.
enum class ReductionKernel { Avx512, Avx2, Plain };

// pdf_log_sum_exp with the given kernel; false (and nothing written) when the
// processor cannot run it.
bool pdf_log_sum_exp_with(ReductionKernel kernel, base::MatrixView<const float> gauss_scores,
                          std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges, base::MatrixView<float> out);

}  // namespace detail

}  // namespace lumra::kaldi
