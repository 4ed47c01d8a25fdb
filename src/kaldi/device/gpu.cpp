#include "kaldi/device/gpu.h"

#include "base/error.h"
#include "kaldi/transform/fmllr.h"

namespace lumra::kaldi {
namespace {

// No context can exist without the Vulkan back end; reaching this is a bug.
[[noreturn]] void no_gpu_back_end() { base::fatal("this build has no GPU back end"); }

}  // namespace

std::string_view device_kind_name(DeviceKind kind) { return kind == DeviceKind::Gpu ? "Gpu" : "Cpu"; }

std::vector<base::MatrixF> score_on_gpu(GpuContext&, std::span<const base::MatrixF>,
                                        std::span<const std::vector<std::uint32_t>>, const AmDiagGmm&) {
  no_gpu_back_end();
}

void accumulate_on_gpu(GpuContext&, std::span<const base::MatrixF>, std::span<const std::vector<std::uint32_t>>,
                       const AmDiagGmm&, AccumAmDiagGmm&) {
  no_gpu_back_end();
}

FmllrAccs accumulate_speaker_fmllr_on_gpu(GpuContext&, const AmDiagGmm&, std::span<const base::MatrixF* const>,
                                          std::span<const std::vector<std::uint32_t>* const>,
                                          std::span<const std::vector<float>* const>, std::size_t) {
  no_gpu_back_end();
}

}  // namespace lumra::kaldi
