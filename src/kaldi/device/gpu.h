// The compute-device seam: every operation that can run on a GPU takes an
// optional shared GPU context, and a null context means the CPU.
//
// `select_scoring_device` opens a Vulkan device (the loader is loaded at run time
// through volk, so a machine without one simply gets the CPU). It takes only
// discrete, integrated and virtual GPUs, in that order; a software (CPU-type)
// adapter such as Mesa's lavapipe is slower than the CPU path and is taken only
// when the environment variable LUMRA_ALLOW_CPU_ADAPTER is "1" (tests do this).
// The adapter must offer what the kernels need (workgroup storage of 12,288
// bytes, 128 invocations per workgroup, workgroup sizes of 64 in x and 16 in y,
// 14 storage buffers per stage); otherwise the next candidate is tried. The
// choice is logged once at INFO (target "lumra_kaldi::device"): "using GPU
// device for scoring" {adapter}, or "no suitable GPU adapter; using CPU device
// for scoring". It never fails and never retries.
//
// GMM and fMLLR statistics are summed on the GPU in double precision, so that
// they equal the CPU's; an adapter without double-precision shaders
// (shaderFloat64) is still chosen for scoring, while the statistics then
// accumulate on the CPU, which selection reports with a second INFO line "GPU
// lacks double precision; accumulating GMM and fMLLR statistics on the CPU"
// {adapter}.
//
// GPU failures end only the request, never the process: a model too wide for
// the scoring kernel (dimension 48 and above), a request beyond the device's
// limits that cannot be split, a failed Vulkan call or a lost device make the
// operation log a WARN and run on the CPU instead. After a lost device the
// context sends every later request to the CPU.
//
// Threads: a context is shared by reference counting between the calling
// threads, the worker pool and the scoring thread of batch alignment. GPU work
// on one context is serialised by its resident-model lock and runs on the
// calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// Log target of device selection.
inline constexpr const char* kDeviceLogTarget = "lumra_kaldi::device";
// The environment variable that lets the automatic choice take a CPU-type adapter.
inline constexpr const char* kAllowCpuAdapterEnv = "LUMRA_ALLOW_CPU_ADAPTER";

// Opens the best suitable GPU, or null for the CPU (see above).
SharedGpuContext select_scoring_device();

// The adapter's name followed by " (Vulkan)", as reports show it.
const std::string& gpu_adapter_name(const GpuContext& device);

namespace detail {

// How select_scoring_device_with selects; select_scoring_device reads the
// environment into `allow_cpu_adapter` and leaves the rest at their defaults.
struct DeviceSelection {
  bool allow_cpu_adapter = false;
  // Loads the Vulkan loader: a VkResult, 0 on success. Null means volk's own
  // loading of libvulkan.so.1; tests put a failing one here to stand for a
  // machine without a loader.
  int (*load_vulkan)() = nullptr;
  // Lower caps on the limits the GPU paths size their work by (0 = the device's
  // own): let tests reach the splitting and fallback paths with small shapes.
  std::uint64_t max_binding_bytes_cap = 0;
  std::uint32_t max_workgroups_per_dim_cap = 0;
  // Treat the adapter as lacking double-precision arithmetic (tests).
  bool without_float64 = false;
};

SharedGpuContext select_scoring_device_with(const DeviceSelection& selection);

}  // namespace detail

// GPU halves of the device operations, reached only through score_utterances,
// accumulate_on_device and accumulate_fmllr_stats, which have already checked
// their inputs. Each returns nothing (nullopt, false) when the request must run
// on the CPU instead; it has then logged why, unless the context had already
// lost its device. Broken invariants of the inputs (a pdf id beyond the model)
// are fatal errors as on the CPU.

// One score matrix [frames, pdfs.size()] per utterance.
std::optional<std::vector<base::MatrixF>> score_on_gpu(GpuContext& device,
                                                       std::span<const base::MatrixView<const float>> features,
                                                       std::span<const std::vector<std::uint32_t>> pdf_lists,
                                                       const AmDiagGmm& model);

// Adds the statistics of the batch to `acc` (models of dimension 47 or less);
// `acc` is changed only when the whole batch succeeded.
bool accumulate_on_gpu(GpuContext& device, std::span<const base::MatrixF> features,
                       std::span<const std::vector<std::uint32_t>> frame_pdfs, const AmDiagGmm& model,
                       AccumAmDiagGmm& acc);

// The fMLLR statistics of one speaker's frames: per utterance its features, the
// pdf of every frame, the frame weights and the chunk it belongs to (chunks
// ascending; empty: one chunk). Each chunk is summed from zero and the chunks
// are added in order, as on the CPU (fmllr_chunk_positions), so that the
// statistics equal the CPU's.
std::optional<FmllrAccs> accumulate_speaker_fmllr_on_gpu(GpuContext& device, const AmDiagGmm& model,
                                                         std::span<const base::MatrixF* const> features,
                                                         std::span<const std::vector<std::uint32_t>* const> pdfs,
                                                         std::span<const std::vector<float>* const> weights,
                                                         std::span<const std::size_t> chunks, std::size_t dim);

// The same statistics chunk by chunk: one accumulator per chunk index from 0
// to the last chunk's, each summed from zero with nothing pending (a chunk
// without kept frames gives zeros); none for no utterances. The host holds
// every chunk's (dim + 1)^3 doubles at once, so callers bound the chunk count.
std::optional<std::vector<FmllrAccs>> accumulate_speaker_fmllr_chunks_on_gpu(
    GpuContext& device, const AmDiagGmm& model, std::span<const base::MatrixF* const> features,
    std::span<const std::vector<std::uint32_t>* const> pdfs, std::span<const std::vector<float>* const> weights,
    std::span<const std::size_t> chunks, std::size_t dim);

}  // namespace lumra::kaldi
