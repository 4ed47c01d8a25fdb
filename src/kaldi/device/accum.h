// GMM statistics of a batch of aligned utterances: for every frame, the
// posteriors of the Gaussians of the frame's aligned pdf, added with the frame
// and its square into the caller's `AccumAmDiagGmm`, and the frame's
// log-likelihood into the totals. Every frame has weight 1.
//
// On the CPU the frames of a wave of utterances are grouped by pdf: the
// posteriors of each pdf's frames are computed in blocks, in parallel, and each
// utterance's frames of a pdf are summed on their own and added to the batch's
// statistics of that pdf in utterance order (pdfs and their components in
// parallel); the batch is finally added to the caller's accumulator. The
// result is therefore bit for bit the sum, in utterance order, of the
// statistics of each utterance accumulated alone frame by frame, whatever the
// number of threads or the order in which workers finish. Nothing is added to
// the caller's accumulator until the whole batch has succeeded.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/matrix.h"
#include "kaldi/device/gpu.h"
#include "kaldi/gmm/accum.h"
#include "kaldi/gmm/am.h"

namespace lumra::kaldi {

// The pdf of a frame that accumulate_on_device leaves out.
inline constexpr std::uint32_t kSkipFrame = 0xffffffffu;

// Adds the statistics of the batch to `acc`, which must be shaped for `model`
// (one accumulator per pdf with the pdf's Gaussian count); the accumulated
// parameters are the flags of acc's first pdf (all three when it has none).
// Utterance i uses its first min(features[i].rows(), frame_pdfs[i].size()) frames;
// a frame whose pdf is kSkipFrame adds nothing and counts for nothing (the
// bits of the same batch with that frame's row removed).
// With a context, models of dimension 47 or less (and models without pdfs)
// accumulate on the GPU; wider ones go to the CPU silently, and a request the
// GPU cannot take (a failed or lost device, a single frame beyond the device's
// limits) runs on the CPU after a WARN. Both paths make the same checks and
// leave `acc` untouched on failure.
//
// Fatal errors, raised before anything is added: "one pdf list per utterance
// (left: {}, right: {})" (pdf lists, features); "feature dim {} does not match
// model dim {}"; "AccumAmDiagGmm::add: pdf count mismatch (left: {}, right: {})"
// (acc, model); "AccumDiagGmm::new needs positive sizes" (a pdf without Gaussians,
// or dimension 0); "AccumDiagGmm::add: component count mismatch (left: {}, right:
// {})" (acc, model); "AccumAmDiagGmm::accumulate_for_gmm: pdf out of range". While
// accumulating: "DiagGmm::component_posteriors: invalid answer (overflow or
// invalid variances/features?)" for a frame whose log-likelihood is not finite.
void accumulate_on_device(const SharedGpuContext& device, std::span<const base::MatrixF> features,
                          std::span<const std::vector<std::uint32_t>> frame_pdfs, const AmDiagGmm& model,
                          AccumAmDiagGmm& acc);

// The CPU path of accumulate_on_device, with the same checks and effect.
void accumulate_on_cpu(std::span<const base::MatrixF> features, std::span<const std::vector<std::uint32_t>> frame_pdfs,
                       const AmDiagGmm& model, AccumAmDiagGmm& acc);

namespace detail {

// The checks both paths make before anything is accumulated (the fatal errors
// listed above, up to the pdf range); returns the flags to accumulate.
GmmFlags check_accumulation(std::span<const base::MatrixF> features,
                            std::span<const std::vector<std::uint32_t>> frame_pdfs, const AmDiagGmm& model,
                            const AccumAmDiagGmm& acc);

}  // namespace detail

}  // namespace lumra::kaldi
