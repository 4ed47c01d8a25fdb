// The shared state of one opened GPU: the device and its queue, the limits the
// GPU paths size their work by, the scoring pipeline, the resident copy of the
// packed model and the scratch buffers, each behind its own lock, and the
// accumulation and fMLLR pipelines, built on first use and released with the
// context.
//
// Locks: `resident_mutex` is taken first and held for a whole GPU operation
// (scoring, accumulation, the fMLLR statistics of one speaker), so operations on
// one context run one after another; a scratch lock is taken after it and
// released before it. The pipeline slots are filled once, before
// `resident_mutex` is taken.
#pragma once

#include <tbb/task_arena.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "base/parallel.h"
#include "kaldi/device/gpu.h"
#include "kaldi/device/vulkan.h"
#include "kaldi/gmm/am.h"
#include "kaldi/gmm/packed.h"

namespace lumra::kaldi {

inline constexpr const char* kGpuLogTarget = "lumra_kaldi::device::gpu";
inline constexpr const char* kAccumLogTarget = "lumra_kaldi::device::accum";
inline constexpr const char* kFmllrGpuLogTarget = "lumra_kaldi::device::fmllr";

// Widest packed row (2 * dim + 1) the scoring and accumulation kernels take.
inline constexpr std::size_t kMaxPackedWidth = 96;

// The GPU copy of a PackedModel: rows padded with zeros to `row_stride` floats (a
// multiple of 4), and per pdf its first and one-past-last row. A buffer whose
// contents would be empty holds one zero word.
struct ResidentModel {
  vk::Buffer packed_rows, seg_start, seg_end;
  std::uint64_t version = 0;
  std::uint64_t num_pdfs = 0;
  std::uint32_t row_stride = 0;

  static ResidentModel upload(const vk::Device& device, std::uint64_t version, const PackedModel& pack);
};

// Scoring scratch: buffers reused by every group of every call; they only grow.
struct ScoreScratch {
  vk::Buffer feats, sel, jobs, scores, readback;
};

// Accumulation scratch: one slot per binding, grown by 1.5 times.
struct AccumScratch {
  std::vector<vk::Buffer> slots;
  vk::Buffer params, readback;
};

struct AccumPipelines {
  explicit AccumPipelines(const vk::Device& device);
  vk::KernelLayout layout;
  vk::Pipeline posteriors, reduce;
  std::mutex scratch_mutex;
  AccumScratch scratch;
};

struct FmllrPipelines {
  explicit FmllrPipelines(const vk::Device& device);
  vk::KernelLayout ab_layout, gemm_layout;
  vk::Pipeline ab, gemm;
};

// A slot filled once by the first caller that needs it; a builder that throws
// leaves it empty for the next caller.
template <class T>
class SetOnce {
 public:
  T& get(const std::function<std::unique_ptr<T>()>& build) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = build();
    return *value_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<T> value_;
};

class GpuContext {
 public:
  GpuContext() = default;
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;
  ~GpuContext();

  // Declared first so that it is destroyed last.
  std::unique_ptr<vk::Device> device;
  std::string adapter_name;
  // Whether the adapter is a software (CPU-type) one.
  bool cpu_adapter = false;
  // Whether shaders may use double precision (the feature is enabled on the
  // device); without it GMM statistics accumulate on the CPU.
  bool float64 = false;
  // The largest byte count of one storage binding: min(max storage buffer range,
  // max buffer size, 256 MiB).
  std::uint64_t max_binding_bytes = 0;
  // Byte distance of the scoring Job records: max(min uniform offset alignment, 32).
  std::uint64_t job_stride = 32;
  // The smallest of the device's workgroup counts per dispatch dimension.
  std::uint32_t max_workgroups_per_dim = 0;

  std::unique_ptr<vk::KernelLayout> score_layout;
  std::unique_ptr<vk::Pipeline> score_pipeline;

  std::mutex resident_mutex;
  std::optional<ResidentModel> resident_model;
  std::mutex score_scratch_mutex;
  std::optional<ScoreScratch> score_scratch;

  SetOnce<AccumPipelines> accum_pipelines;
  SetOnce<FmllrPipelines> fmllr_pipelines;

  // Set when the device was lost: every later request runs on the CPU.
  std::atomic<bool> lost{false};
  // Whether the one WARN about a model too wide for the scoring kernel was given.
  std::atomic<bool> warned_wide{false};
  // Uploads of the resident model so far (tests read it).
  std::atomic<std::uint64_t> uploads{0};
};

// With `resident_mutex` held: the resident copy of `model`'s current version,
// uploaded when the slot is empty or holds another version.
const ResidentModel& refresh_resident(GpuContext& ctx, const AmDiagGmm& model, const PackedModel& pack);

// A parallel loop run while a context lock is held: isolated, so that a thread
// waiting for it never picks up unrelated work that could want the same lock.
template <class F>
void parallel_while_locked(std::size_t n, F&& fn) {
  tbb::this_task_arena::isolate([&] { base::parallel_for_each_index(n, fn); });
}

// Runs GPU work; a failed Vulkan call is logged as WARN "{operation} failed on
// the GPU; running it on the CPU" {reason} (and marks a lost device) and gives
// nullopt. A context whose device is lost gives nullopt without trying.
template <class F>
auto run_on_gpu(GpuContext& ctx, const char* operation, F&& work) -> std::optional<std::invoke_result_t<F>> {
  if (ctx.lost.load()) return std::nullopt;
  try {
    return std::forward<F>(work)();
  } catch (const vk::GpuFailure& e) {
    if (e.device_lost()) ctx.lost.store(true);
    base::log::warn(kGpuLogTarget,
                    [&] { return fmt::format("{} failed on the GPU; running it on the CPU", operation); },
                    {{"reason", std::string(e.what())}});
    return std::nullopt;
  }
}

}  // namespace lumra::kaldi
