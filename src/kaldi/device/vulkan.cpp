/*
 * Implements the owners declared in the header, each built in dependency order from the Device and
 * the objects before it, which it holds by reference and must outlive. Buffer chooses a memory
 * type from its MemoryUse, then allocates, binds and keeps a lifetime mapping of any host-visible
 * memory; with_contents fills it either directly or through a staging copy. KernelLayout, Pipeline
 * and DescriptorSet turn a list of binding kinds into a compute pipeline and one matching set of
 * buffers. OneShot records commands into a fresh pool, and submit_and_wait submits them under the
 * device's queue mutex and blocks on a fence. Results passed to check become GpuFailure, and
 * constructors that fail part-way destroy what they had already created.
 */
#include "kaldi/device/vulkan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace lumra::kaldi::vk {
namespace {

// The index of a memory type allowed by `type_bits` that has `required`,
// preferring one that also has `preferred`.
std::optional<std::uint32_t> find_memory(const VkPhysicalDeviceMemoryProperties& mem, std::uint32_t type_bits,
                                         VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
  // Remembers the first allowed type that has only the required flags, returned when no type also
  // has the preferred ones. Example: type_bits 0b110 with required host-visible and preferred
  // host-visible plus cached; if type 1 is visible but not cached and type 2 is visible and
  // cached, type 1 becomes the fallback and type 2 is returned.
  std::optional<std::uint32_t> fallback;
  for (std::uint32_t i = 0; i < mem.memoryTypeCount; ++i) {
    // Bit i of type_bits marks memory type i as usable for the resource.
    if (!(type_bits & (1u << i))) continue;
    const VkMemoryPropertyFlags f = mem.memoryTypes[i].propertyFlags;
    if ((f & required) != required) continue;
    if ((f & preferred) == preferred) return i;
    if (!fallback) fallback = i;
  }
  return fallback;
}

}  // namespace

GpuFailure::GpuFailure(const std::string& what, VkResult result) : std::runtime_error(what), result_(result) {}

const char* result_name(VkResult result) {
  switch (result) {
    case VK_SUCCESS:
      return "VK_SUCCESS";
    case VK_NOT_READY:
      return "VK_NOT_READY";
    case VK_TIMEOUT:
      return "VK_TIMEOUT";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
      return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
      return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
      return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
      return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED:
      return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT:
      return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
      return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
      return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
      return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS:
      return "VK_ERROR_TOO_MANY_OBJECTS";
    default:
      return "VkResult error";
  }
}

void check(VkResult result, const char* what) {
  // The unary plus turns the enum into its integer, so the message ends with the numeric code as
  // well as the name; codes without a case get the generic text from result_name.
  if (result != VK_SUCCESS) throw GpuFailure(fmt::format("{}: {} ({})", what, result_name(result), +result), result);
}

Device::~Device() {
  if (device != VK_NULL_HANDLE) {
    // Waits for queued work before destroying the device, and the device goes before the instance
    // it was created from.
    fn.vkDeviceWaitIdle(device);
    fn.vkDestroyDevice(device, nullptr);
  }
  // destroy_instance is checked as well, so a Device whose loader function was never set does not
  // call through a null pointer.
  if (instance != VK_NULL_HANDLE && destroy_instance) destroy_instance(instance, nullptr);
}

Buffer::Buffer(const Device& device, VkDeviceSize size, VkBufferUsageFlags usage, MemoryUse use)
    : device_(&device), size_(std::max<VkDeviceSize>(size, 4)) {
  const auto& fn = device.fn;
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size_;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  check(fn.vkCreateBuffer(device.device, &info, nullptr, &buffer_), "vkCreateBuffer");
  // From here on buffer_ exists, so any failure goes to the catch block, which calls release
  // because a throwing constructor never runs the destructor.
  try {
    VkMemoryRequirements req;
    fn.vkGetBufferMemoryRequirements(device.device, buffer_, &req);
    VkMemoryPropertyFlags required = 0, preferred = 0;
    // Device use has no required flags and only prefers device-local memory; Upload requires
    // host-visible coherent memory, so host writes need no flush; Readback requires only host
    // visibility and prefers cached memory, which may be non-coherent.
    switch (use) {
      case MemoryUse::Device:
        preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
      case MemoryUse::Upload:
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        preferred = required | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
      case MemoryUse::Readback:
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred = required | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    }
    const auto type = find_memory(device.memory, req.memoryTypeBits, required, preferred);
    if (!type) throw GpuFailure("no suitable memory type for a buffer", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // req.size rather than size_ is allocated, because the driver may require more memory than the
    // buffer's own size.
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = *type;
    check(fn.vkAllocateMemory(device.device, &alloc, nullptr, &memory_), "vkAllocateMemory");
    check(fn.vkBindBufferMemory(device.device, buffer_, memory_, 0), "vkBindBufferMemory");
    // The flags come from the chosen type, not the request: a Device buffer that lands in
    // host-visible memory is mapped too, and with_contents then writes it directly.
    const VkMemoryPropertyFlags flags = device.memory.memoryTypes[*type].propertyFlags;
    coherent_ = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    // The mapping covers the whole allocation and lasts until release; a non-null mapped_ is what
    // host_visible reports.
    if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)
      check(fn.vkMapMemory(device.device, memory_, 0, VK_WHOLE_SIZE, 0, &mapped_), "vkMapMemory");
  } catch (...) {
    release();
    throw;
  }
}

// device_ is copied rather than cleared, so the source stays tied to its Device but holds only
// null handles, and releasing it destroys nothing.
Buffer::Buffer(Buffer&& o) noexcept
    : device_(o.device_),
      buffer_(std::exchange(o.buffer_, VK_NULL_HANDLE)),
      memory_(std::exchange(o.memory_, VK_NULL_HANDLE)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, nullptr)),
      coherent_(o.coherent_) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // Frees this buffer's own handles before taking the other's; the self-check keeps a self-move
    // from releasing the handles it is about to take.
    release();
    device_ = o.device_;
    buffer_ = std::exchange(o.buffer_, VK_NULL_HANDLE);
    memory_ = std::exchange(o.memory_, VK_NULL_HANDLE);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, nullptr);
    coherent_ = o.coherent_;
  }
  return *this;
}

Buffer::~Buffer() { release(); }

void Buffer::release() noexcept {
  // A default-constructed buffer has no device and nothing to free.
  if (!device_) return;
  const auto& fn = device_->fn;
  // Unmaps before freeing, and destroys the buffer before the memory bound to it; clearing the
  // handles afterwards makes any later release or destructor call do nothing.
  if (mapped_) fn.vkUnmapMemory(device_->device, memory_);
  if (buffer_ != VK_NULL_HANDLE) fn.vkDestroyBuffer(device_->device, buffer_, nullptr);
  if (memory_ != VK_NULL_HANDLE) fn.vkFreeMemory(device_->device, memory_, nullptr);
  buffer_ = VK_NULL_HANDLE;
  memory_ = VK_NULL_HANDLE;
  mapped_ = nullptr;
}

void Buffer::invalidate() const {
  // Coherent memory needs no invalidation, and unmapped memory cannot be read by the host, so both
  // return at once. Otherwise the whole mapping is invalidated, which the caller must do after the
  // device's writes have finished and before reading mapped().
  if (coherent_ || !mapped_) return;
  VkMappedMemoryRange range{};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  range.memory = memory_;
  range.offset = 0;
  range.size = VK_WHOLE_SIZE;
  check(device_->fn.vkInvalidateMappedMemoryRanges(device_->device, 1, &range), "vkInvalidateMappedMemoryRanges");
}

Buffer Buffer::with_contents(const Device& device, std::span<const std::byte> bytes, VkBufferUsageFlags usage) {
  // Transfer-destination usage is added even when the direct path is taken, so the staging path
  // below can always copy into the buffer.
  Buffer out(device, bytes.size(), usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT, MemoryUse::Device);
  if (out.host_visible()) {
    // Zeroes the whole buffer first because size() can exceed bytes.size(): an empty span still
    // gives a 4-byte buffer, which ends up all zero.
    std::memset(out.mapped(), 0, out.size());
    if (!bytes.empty()) std::memcpy(out.mapped(), bytes.data(), bytes.size());
    // Non-coherent memory needs an explicit flush before the device can see the host writes.
    if (!out.coherent_) {
      VkMappedMemoryRange range{};
      range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
      range.memory = out.memory_;
      range.size = VK_WHOLE_SIZE;
      check(device.fn.vkFlushMappedMemoryRanges(device.device, 1, &range), "vkFlushMappedMemoryRanges");
    }
    return out;
  }
  // The staging buffer has out.size() bytes and is zeroed the same way, so the copy below also
  // carries the zero padding into the device buffer.
  Buffer staging(device, out.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, MemoryUse::Upload);
  std::memset(staging.mapped(), 0, staging.size());
  if (!bytes.empty()) std::memcpy(staging.mapped(), bytes.data(), bytes.size());
  OneShot shot(device);
  VkBufferCopy region{0, 0, out.size()};
  device.fn.vkCmdCopyBuffer(shot.cmd(), staging.handle(), out.handle(), 1, &region);
  // Later submissions on the queue read it from kernels.
  shot.transfer_to_compute();
  // The wait is required: staging is destroyed on return, so the copy must have finished first.
  shot.submit_and_wait();
  return out;
}

KernelLayout::KernelLayout(const Device& device, std::span<const Binding> bindings)
    : device_(device), bindings_(bindings.begin(), bindings.end()) {
  std::vector<VkDescriptorSetLayoutBinding> entries;
  // Binding numbers are the positions in bindings, the same numbering DescriptorSet uses when it
  // writes buffers[i].
  for (std::uint32_t i = 0; i < bindings.size(); ++i) {
    VkDescriptorSetLayoutBinding b{};
    b.binding = i;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    b.descriptorType = bindings[i] == Binding::Uniform          ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                       : bindings[i] == Binding::UniformDynamic ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC
                                                                : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    entries.push_back(b);
  }
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = static_cast<std::uint32_t>(entries.size());
  info.pBindings = entries.data();
  check(device.fn.vkCreateDescriptorSetLayout(device.device, &info, nullptr, &set_layout_),
        "vkCreateDescriptorSetLayout");
  VkPipelineLayoutCreateInfo pl{};
  pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &set_layout_;
  const VkResult r = device.fn.vkCreatePipelineLayout(device.device, &pl, nullptr, &pipeline_layout_);
  // The constructor is about to throw and its destructor will not run, so the set layout is
  // destroyed here to avoid leaking it.
  if (r != VK_SUCCESS) {
    device.fn.vkDestroyDescriptorSetLayout(device.device, set_layout_, nullptr);
    check(r, "vkCreatePipelineLayout");
  }
}

KernelLayout::~KernelLayout() {
  // Destroys the pipeline layout before the set layout it was built from.
  device_.fn.vkDestroyPipelineLayout(device_.device, pipeline_layout_, nullptr);
  device_.fn.vkDestroyDescriptorSetLayout(device_.device, set_layout_, nullptr);
}

Pipeline::Pipeline(const Device& device, const KernelLayout& layout, std::span<const std::uint32_t> spirv,
                   const char* entry, std::optional<bool> spec_bool0)
    : device_(device), layout_(layout) {
  const auto& fn = device.fn;
  VkShaderModuleCreateInfo mi{};
  mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  mi.codeSize = spirv.size_bytes();
  mi.pCode = spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  check(fn.vkCreateShaderModule(device.device, &mi, nullptr, &module), "vkCreateShaderModule");
  // The specialization data is one VkBool32 at offset 0, mapped to constant id 0; it is passed
  // only when spec_bool0 holds a value, otherwise the shader's default stays.
  VkBool32 spec_value = spec_bool0.value_or(false) ? VK_TRUE : VK_FALSE;
  VkSpecializationMapEntry spec_entry{0, 0, sizeof(VkBool32)};
  VkSpecializationInfo spec{1, &spec_entry, sizeof(VkBool32), &spec_value};
  VkComputePipelineCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = module;
  ci.stage.pName = entry;
  ci.stage.pSpecializationInfo = spec_bool0 ? &spec : nullptr;
  ci.layout = layout.pipeline_layout();
  const VkResult r = fn.vkCreateComputePipelines(device.device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline_);
  // The module is not needed once the pipeline exists.
  fn.vkDestroyShaderModule(device.device, module, nullptr);
  // The result is checked only after the module is destroyed, so a failed pipeline creation does
  // not leak the module.
  check(r, "vkCreateComputePipelines");
}

Pipeline::~Pipeline() { device_.fn.vkDestroyPipeline(device_.device, pipeline_, nullptr); }

DescriptorSet::DescriptorSet(const Device& device, const KernelLayout& layout, std::span<const VkBuffer> buffers,
                             VkDeviceSize dynamic_range)
    : device_(device) {
  const auto& fn = device.fn;
  const auto& kinds = layout.bindings();
  // Each binding of the layout takes exactly one buffer, matched by position.
  if (buffers.size() != kinds.size())
    throw GpuFailure("descriptor set: one buffer per binding", VK_ERROR_INITIALIZATION_FAILED);
  std::uint32_t uniform = 0, dynamic = 0, storage = 0;
  // Counts the bindings of each kind so the pool holds exactly the descriptors of this one set.
  // Example: bindings {Uniform, Storage, Storage} give pool sizes {uniform buffer 1, storage
  // buffer 2}; kinds with a zero count are left out.
  for (const Binding b : kinds) (b == Binding::Uniform ? uniform : b == Binding::UniformDynamic ? dynamic : storage)++;
  std::vector<VkDescriptorPoolSize> sizes;
  if (uniform) sizes.push_back({VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, uniform});
  if (dynamic) sizes.push_back({VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, dynamic});
  if (storage) sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, storage});
  VkDescriptorPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pi.maxSets = 1;
  pi.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
  pi.pPoolSizes = sizes.data();
  check(fn.vkCreateDescriptorPool(device.device, &pi, nullptr, &pool_), "vkCreateDescriptorPool");
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = pool_;
  ai.descriptorSetCount = 1;
  const VkDescriptorSetLayout set_layout = layout.set_layout();
  ai.pSetLayouts = &set_layout;
  const VkResult r = fn.vkAllocateDescriptorSets(device.device, &ai, &set_);
  if (r != VK_SUCCESS) {
    // Destroyed by hand because the throwing constructor will not run the destructor.
    fn.vkDestroyDescriptorPool(device.device, pool_, nullptr);
    check(r, "vkAllocateDescriptorSets");
  }
  // Both vectors are sized up front, so the pBufferInfo pointers into infos stay valid until
  // vkUpdateDescriptorSets has read them.
  std::vector<VkDescriptorBufferInfo> infos(buffers.size());
  std::vector<VkWriteDescriptorSet> writes(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    // A dynamic uniform binding covers dynamic_range bytes from offset 0, and the dynamic offset
    // given at bind time moves that window; every other binding covers the whole buffer.
    infos[i] = {buffers[i], 0, kinds[i] == Binding::UniformDynamic ? dynamic_range : VK_WHOLE_SIZE};
    auto& w = writes[i];
    w = VkWriteDescriptorSet{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set_;
    w.dstBinding = static_cast<std::uint32_t>(i);
    w.descriptorCount = 1;
    w.descriptorType = kinds[i] == Binding::Uniform          ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                       : kinds[i] == Binding::UniformDynamic ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC
                                                             : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &infos[i];
  }
  fn.vkUpdateDescriptorSets(device.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

// Destroying the pool also frees the set allocated from it.
DescriptorSet::~DescriptorSet() { device_.fn.vkDestroyDescriptorPool(device_.device, pool_, nullptr); }

OneShot::OneShot(const Device& device) : device_(device) {
  const auto& fn = device.fn;
  VkCommandPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // The transient pool holds one primary command buffer, which begins recording in this
  // constructor so commands can be added to cmd() at once.
  pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pi.queueFamilyIndex = device.queue_family;
  check(fn.vkCreateCommandPool(device.device, &pi, nullptr, &pool_), "vkCreateCommandPool");
  try {
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    check(fn.vkAllocateCommandBuffers(device.device, &ai, &cmd_), "vkAllocateCommandBuffers");
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    check(fn.vkCreateFence(device.device, &fi, nullptr, &fence_), "vkCreateFence");
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(fn.vkBeginCommandBuffer(cmd_, &bi), "vkBeginCommandBuffer");
    recording_ = true;
  } catch (...) {
    // fence_ is still null if command buffer allocation failed; the command buffer itself is freed
    // along with its pool.
    if (fence_ != VK_NULL_HANDLE) fn.vkDestroyFence(device.device, fence_, nullptr);
    fn.vkDestroyCommandPool(device.device, pool_, nullptr);
    throw;
  }
}

OneShot::~OneShot() {
  const auto& fn = device_.fn;
  // A OneShot that is dropped before submission, for example while an exception unwinds, still
  // ends its recording before its pool is destroyed.
  if (recording_) fn.vkEndCommandBuffer(cmd_);
  fn.vkDestroyFence(device_.device, fence_, nullptr);
  fn.vkDestroyCommandPool(device_.device, pool_, nullptr);
}

void OneShot::submit_and_wait() {
  const auto& fn = device_.fn;
  // Cleared before ending, so the destructor does not end the command buffer a second time when
  // this end fails.
  recording_ = false;
  check(fn.vkEndCommandBuffer(cmd_), "vkEndCommandBuffer");
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd_;
  // Test hook: the atomic is left untouched while it is zero; otherwise the decrement that returns
  // 1 fails this submission. Example: set to 2, the first submission leaves it at 1 and proceeds,
  // the second brings it to 0 and throws device lost, and later ones see 0 and proceed.
  if (device_.lose_at_submission.load() > 0 && device_.lose_at_submission.fetch_sub(1) == 1)
    check(VK_ERROR_DEVICE_LOST, "vkQueueSubmit");
  {
    // The lock covers only the submit, so other threads can submit while this one waits on its
    // fence.
    std::lock_guard lock(device_.queue_mutex);
    check(fn.vkQueueSubmit(device_.queue, 1, &si, fence_), "vkQueueSubmit");
  }
  // Waits with no timeout, and only for this submission's fence.
  check(fn.vkWaitForFences(device_.device, 1, &fence_, VK_TRUE, std::numeric_limits<std::uint64_t>::max()),
        "vkWaitForFences");
}

void OneShot::barrier(VkPipelineStageFlags src_stage, VkAccessFlags src, VkPipelineStageFlags dst_stage,
                      VkAccessFlags dst) {
  VkMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  // A single global memory barrier with no dependency flags and no buffer or image barriers, so it
  // applies to all memory.
  device_.fn.vkCmdPipelineBarrier(cmd_, src_stage, dst_stage, 0, 1, &b, 0, nullptr, 0, nullptr);
}

void OneShot::compute_to_compute() {
  // Makes one dispatch's writes visible to the reads and writes of the next, which also orders
  // write after write.
  barrier(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
}
void OneShot::compute_to_transfer() {
  // Placed before a transfer copies a kernel's output elsewhere.
  barrier(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_TRANSFER_READ_BIT);
}
void OneShot::transfer_to_compute() {
  // Placed after a copy into a buffer and before kernels read it, as with_contents does.
  barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
          VK_ACCESS_SHADER_READ_BIT);
}
void OneShot::transfer_to_host() {
  // Makes copy results visible to host reads; for non-coherent memory the host must still call
  // Buffer::invalidate after the wait.
  barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
          VK_ACCESS_HOST_READ_BIT);
}

}  // namespace lumra::kaldi::vk
