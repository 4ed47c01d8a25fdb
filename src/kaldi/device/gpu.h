// The compute-device seam: every operation that can run on a GPU takes an
// optional shared GPU context, and a null context means the CPU.
//
// `GpuContext` is the shared state of one opened GPU (device, queue, pipelines,
// the resident copy of the packed model and scratch buffers). Its definition and
// `select_scoring_device` come with the Vulkan back end; until then no context can
// be created, so every caller runs the CPU path. The GPU halves of scoring,
// accumulation and fMLLR statistics are declared here so that the dispatching
// code is already in place.
//
// Threads: a context is shared by reference counting between the calling
// threads, the worker pool and the scoring thread of batch alignment.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/matrix.h"

namespace lumra::kaldi {

class GpuContext;
class AmDiagGmm;
class AccumAmDiagGmm;
class FmllrAccs;

// An optional shared GPU context; null selects the CPU.
using SharedGpuContext = std::shared_ptr<GpuContext>;

// The device a run uses, as reports show it.
enum class DeviceKind { Cpu, Gpu };

// "Cpu" or "Gpu".
std::string_view device_kind_name(DeviceKind kind);
inline DeviceKind device_kind(const SharedGpuContext& device) { return device ? DeviceKind::Gpu : DeviceKind::Cpu; }

// GPU halves of the device operations. Each requires a non-null context; they
// are reached only through score_utterances, accumulate_on_device and
// accumulate_fmllr_stats, which have already checked their inputs.

// One score matrix [frames, pdfs.size()] per utterance. `packed` is the packed
// feature rows of each utterance ([frames, 2 * dim + 1]).
std::vector<base::MatrixF> score_on_gpu(GpuContext& device, std::span<const base::MatrixF> packed,
                                        std::span<const std::vector<std::uint32_t>> pdf_lists, const AmDiagGmm& model);

// Adds the statistics of the batch to `acc` (models of dimension 47 or less).
void accumulate_on_gpu(GpuContext& device, std::span<const base::MatrixF> features,
                       std::span<const std::vector<std::uint32_t>> frame_pdfs, const AmDiagGmm& model,
                       AccumAmDiagGmm& acc);

// The fMLLR statistics of one speaker's frames: per utterance its features, the
// pdf of every frame and the frame weights.
FmllrAccs accumulate_speaker_fmllr_on_gpu(GpuContext& device, const AmDiagGmm& model,
                                          std::span<const base::MatrixF* const> features,
                                          std::span<const std::vector<std::uint32_t>* const> pdfs,
                                          std::span<const std::vector<float>* const> weights, std::size_t dim);

}  // namespace lumra::kaldi
