// A thin owner layer over the Vulkan calls of the GPU back end (loaded at run
// time through volk): the opened device with its queue, buffers with their
// memory, compute pipelines built from embedded SPIR-V, descriptor sets, and
// one-shot command buffers that are submitted and waited for on the calling
// thread.
//
// Every Vulkan handle has an owner that releases it in its destructor. A failed
// Vulkan call throws `GpuFailure`; the GPU paths catch it, log a warning and run
// the request on the CPU instead, so a GPU failure never ends the process.
//
// Memory: buffers the host fills are host-visible and coherent (device-local
// when the device offers such memory), buffers only the kernels write live in
// device-local memory, and readback buffers are host-visible (cached when
// offered). Buffers created with contents in device-local memory that the host
// cannot see are filled through a staging buffer.
//
// Threads: `Device` may be used from several threads; submissions to its queue
// are serialised by its own mutex. Buffers, pipelines and descriptor sets are
// used by one thread at a time (the callers hold the context's locks).
#pragma once

#include <volk.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumra::kaldi::vk {

// A Vulkan call that failed, with the call's name and result.
class GpuFailure : public std::runtime_error {
 public:
  GpuFailure(const std::string& what, VkResult result);
  VkResult result() const noexcept { return result_; }
  bool device_lost() const noexcept { return result_ == VK_ERROR_DEVICE_LOST; }

 private:
  VkResult result_;
};

// Throws GpuFailure "{what}: {result name}" unless `result` is VK_SUCCESS.
void check(VkResult result, const char* what);
const char* result_name(VkResult result);

// The opened logical device with the instance it came from; destroys both.
struct Device {
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  VkInstance instance = VK_NULL_HANDLE;
  PFN_vkDestroyInstance destroy_instance = nullptr;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VolkDeviceTable fn{};  // device-level functions of this device
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  VkDeviceSize non_coherent_atom = 1;
  mutable std::mutex queue_mutex;  // vkQueueSubmit needs the queue externally synchronised
  // Tests: when set to n > 0, the n-th submission from now fails as if the
  // device had been lost.
  mutable std::atomic<int> lose_at_submission{0};
};

enum class MemoryUse {
  Device,    // written and read by kernels
  Upload,    // filled by the host through a mapping, read by kernels
  Readback,  // copied into by the device, read by the host through a mapping
};

class Buffer {
 public:
  Buffer() = default;
  // A buffer of `size` bytes (at least 4) with its own memory, mapped for its
  // lifetime when host-visible.
  Buffer(const Device& device, VkDeviceSize size, VkBufferUsageFlags usage, MemoryUse use);
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  ~Buffer();

  // A device buffer holding `bytes` (usage storage | transfer dst added), filled
  // directly when its memory is host-visible, else through a staging copy.
  static Buffer with_contents(const Device& device, std::span<const std::byte> bytes, VkBufferUsageFlags usage);

  explicit operator bool() const { return buffer_ != VK_NULL_HANDLE; }
  VkBuffer handle() const { return buffer_; }
  VkDeviceSize size() const { return size_; }
  bool host_visible() const { return mapped_ != nullptr; }
  // The mapping of a host-visible buffer.
  std::byte* mapped() const { return static_cast<std::byte*>(mapped_); }
  // Makes device writes visible to the host (non-coherent memory only).
  void invalidate() const;

 private:
  void release() noexcept;
  const Device* device_ = nullptr;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkDeviceSize size_ = 0;
  void* mapped_ = nullptr;
  bool coherent_ = true;
};

// What a binding of a kernel's descriptor set holds.
enum class Binding { Uniform, UniformDynamic, Storage };

// A descriptor set layout with the pipeline layout of one set at index 0.
class KernelLayout {
 public:
  KernelLayout(const Device& device, std::span<const Binding> bindings);
  KernelLayout(const KernelLayout&) = delete;
  KernelLayout& operator=(const KernelLayout&) = delete;
  ~KernelLayout();

  VkDescriptorSetLayout set_layout() const { return set_layout_; }
  VkPipelineLayout pipeline_layout() const { return pipeline_layout_; }
  const std::vector<Binding>& bindings() const { return bindings_; }

 private:
  const Device& device_;
  std::vector<Binding> bindings_;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
};

// A compute pipeline from SPIR-V with entry point `entry`; `spec_bool0` sets
// the boolean specialization constant 0 when given.
class Pipeline {
 public:
  Pipeline(const Device& device, const KernelLayout& layout, std::span<const std::uint32_t> spirv, const char* entry,
           std::optional<bool> spec_bool0 = std::nullopt);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  VkPipeline handle() const { return pipeline_; }
  const KernelLayout& layout() const { return layout_; }

 private:
  const Device& device_;
  const KernelLayout& layout_;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

// One descriptor set of a kernel layout (with its own pool): binding i is
// buffers[i], whole, except uniform-dynamic bindings, which cover
// `dynamic_range` bytes from offset 0.
class DescriptorSet {
 public:
  DescriptorSet(const Device& device, const KernelLayout& layout, std::span<const VkBuffer> buffers,
                VkDeviceSize dynamic_range = 0);
  DescriptorSet(const DescriptorSet&) = delete;
  DescriptorSet& operator=(const DescriptorSet&) = delete;
  ~DescriptorSet();

  VkDescriptorSet handle() const { return set_; }

 private:
  const Device& device_;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
};

// A command buffer recorded once, submitted once and waited for.
class OneShot {
 public:
  explicit OneShot(const Device& device);
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot();

  VkCommandBuffer cmd() const { return cmd_; }
  const VolkDeviceTable& fn() const { return device_.fn; }
  // Ends recording, submits to the device's queue and blocks until the device
  // has finished it.
  void submit_and_wait();

  // Global memory barriers between the stages the kernels use.
  void compute_to_compute();
  void compute_to_transfer();
  void transfer_to_compute();
  void transfer_to_host();

 private:
  void barrier(VkPipelineStageFlags src_stage, VkAccessFlags src, VkPipelineStageFlags dst_stage, VkAccessFlags dst);
  const Device& device_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  bool recording_ = false;
};

// Bytes of a span, for Buffer::with_contents.
template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) {
  return std::as_bytes(values);
}

}  // namespace lumra::kaldi::vk
