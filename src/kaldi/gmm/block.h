// Kernels over many frames of one mixture at once, for the statistics passes:
// the component log-likelihoods and posteriors of a block of frames, and the
// occupancies and first- and second-order sums of runs of frames.
//
// Each gives bit for bit what the per-frame operations give
// (DiagGmm::component_log_likes, DiagGmm::component_posteriors,
// AccumDiagGmm::accumulate_from_posteriors): every value goes through the same
// IEEE operations in the same order, and only independent values share a
// vector (the frames of a block while scoring, the dimensions of a frame while
// summing). The widest vector unit of the processor is chosen once at run time;
// every width gives the same bits.
//
// Frames are passed as pointers to `dim` floats each, so that a caller can
// gather the frames of one pdf from many utterances without copying them.
// Scratch memory is per thread and reused; the kernels allocate only while
// their scratch grows. They read the mixture and may run on many threads at
// once.
#pragma once

#include <cstddef>
#include <span>

#include "base/matrix.h"
#include "kaldi/gmm/accum.h"
#include "kaldi/gmm/diag.h"

namespace lumra::kaldi {

// out(k, j) = DiagGmm::component_log_likes(frames[j])[k] for every component k
// and frame j. `out` is [num_gauss, frames.size()] (any row stride). The
// caller guarantees dim() floats behind every frame pointer.
void block_component_log_likes(const DiagGmm& gmm, std::span<const float* const> frames, base::MatrixView<float> out);

// posteriors(k, j) and totals[j] are the posterior list and the return value
// of DiagGmm::component_posteriors(frames[j]). `posteriors` is [num_gauss,
// frames.size()], `totals` one entry per frame. Fatal "DiagGmm::
// component_posteriors: invalid answer (overflow or invalid variances/
// features?)" when any frame fails (outputs then partly written).
void block_component_posteriors(const DiagGmm& gmm, std::span<const float* const> frames,
                                base::MatrixView<float> posteriors, std::span<float> totals);

// Adds runs of frames to components [first, last) of `acc`: frames[j] (acc's
// dimension in floats; not read without kGmmMeans) with posterior
// posteriors(k, j) for component k. `run_ends` cuts the frames into
// consecutive runs, [0, run_ends[0]), [run_ends[0], run_ends[1]), ..., the
// last ending at frames.size() (empty runs add nothing). Each run is summed on its own from zero, then
// added to acc: the bits of accumulating the run frame by frame with
// AccumDiagGmm::accumulate_from_posteriors into a zeroed accumulator and
// adding that with AccumDiagGmm::add, run after run. `posteriors` has a row per
// component of acc (rows outside [first, last) are not read).
void accumulate_runs(AccumDiagGmm& acc, std::size_t first, std::size_t last, std::span<const float* const> frames,
                     base::MatrixView<const float> posteriors, std::span<const std::size_t> run_ends);

// Adds the frames one after another straight into components [first, last)
// of `acc`: the bits of AccumDiagGmm::accumulate_from_posteriors called frame
// by frame (with those components' posteriors), so that a long sequence of
// frames can be added in several calls. Same arguments as accumulate_runs.
void accumulate_frames(AccumDiagGmm& acc, std::size_t first, std::size_t last, std::span<const float* const> frames,
                       base::MatrixView<const float> posteriors);

namespace detail {

// The vector units the kernels are compiled for; the public functions use the
// widest one the processor has.
enum class BlockKernel { Avx512, Avx2, Plain };

// Makes this thread's kernels use `kernel` (tests); false, and nothing
// changed, when the processor cannot run it. reset_block_kernel goes back to
// the widest.
bool force_block_kernel(BlockKernel kernel);
void reset_block_kernel();

}  // namespace detail

}  // namespace lumra::kaldi
