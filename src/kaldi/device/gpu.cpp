#include "kaldi/device/gpu.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "kaldi/device/gpu_context.h"
#include "kaldi/transform/fmllr.h"
#include "spirv/score_pdfs.h"

namespace lumra::kaldi {
namespace {

// What the kernels need of an adapter: the scoring kernel's 8 x 16 workgroup
// sharing a tile of 32 frames x 24 four-float vectors, the 64-wide workgroups
// of accumulation and fMLLR, and the 14 storage buffers of accumulation.
constexpr std::uint32_t kMinWorkgroupStorage = 12288;
constexpr std::uint32_t kMinInvocations = 128;
constexpr std::uint32_t kMinWorkgroupSizeX = 64;
constexpr std::uint32_t kMinWorkgroupSizeY = 16;
constexpr std::uint32_t kMinStorageBuffers = 14;
constexpr std::uint32_t kMinWorkgroupCount = 65535;
constexpr std::uint64_t kBindingCap = 256ull << 20;

// Selection touches volk's process-wide function pointers; one at a time.
std::mutex& selection_mutex() {
  static std::mutex m;
  return m;
}

// The system's Vulkan loader, opened the way volk would open it, but checked:
// volk takes any library of the name as a loader and reports success even when
// it lacks vkGetInstanceProcAddr, after which the first Vulkan call jumps to
// null. A library without that entry point, or whose entry point cannot give
// the global functions, is no loader: the CPU is used.
VkResult load_vulkan_loader() {
#if defined(__SANITIZE_ADDRESS__)
  // Mesa's software driver keeps a buffer reachable only from its own globals,
  // and the loader unloads the driver with its last instance: the leak checker
  // then reports the buffer as lost. Sanitizer builds keep the driver loaded.
  ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
#endif
  void* module = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!module) module = ::dlopen("libvulkan.so", RTLD_NOW | RTLD_LOCAL);
  if (!module) return VK_ERROR_INITIALIZATION_FAILED;
  const auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(module, "vkGetInstanceProcAddr"));
  if (!get_proc || !get_proc(VK_NULL_HANDLE, "vkCreateInstance")) {
    ::dlclose(module);
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  // The module stays open for the life of the process, as with volk.
  volkInitializeCustom(get_proc);
  return VK_SUCCESS;
}

VkResult load_vulkan_once() {
  static const VkResult result = load_vulkan_loader();
  return result;
}

// Every instance-level entry point selection calls; a broken loader may leave
// any of them null.
bool instance_functions_loaded() {
  return vkDestroyInstance && vkEnumeratePhysicalDevices && vkGetPhysicalDeviceProperties &&
         vkGetPhysicalDeviceFeatures && vkGetPhysicalDeviceProperties2 && vkGetPhysicalDeviceQueueFamilyProperties &&
         vkGetPhysicalDeviceMemoryProperties && vkCreateDevice && vkGetDeviceProcAddr;
}

struct Candidate {
  VkPhysicalDevice physical;
  VkPhysicalDeviceProperties props;
  std::uint64_t max_buffer_size;
  int rank;
  bool float64;  // double-precision arithmetic in shaders
};

// Discrete, integrated, virtual, then (when allowed) CPU; other kinds never.
int type_rank(VkPhysicalDeviceType type, bool allow_cpu) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return allow_cpu ? 3 : -1;
    default:
      return -1;
  }
}

bool limits_suffice(const VkPhysicalDeviceLimits& l) {
  return l.maxComputeSharedMemorySize >= kMinWorkgroupStorage && l.maxComputeWorkGroupInvocations >= kMinInvocations &&
         l.maxComputeWorkGroupSize[0] >= kMinWorkgroupSizeX && l.maxComputeWorkGroupSize[1] >= kMinWorkgroupSizeY &&
         l.maxPerStageDescriptorStorageBuffers >= kMinStorageBuffers &&
         l.maxDescriptorSetStorageBuffers >= kMinStorageBuffers && l.maxDescriptorSetUniformBuffersDynamic >= 1 &&
         l.maxUniformBufferRange >= 32 && l.maxComputeWorkGroupCount[0] >= kMinWorkgroupCount &&
         l.maxComputeWorkGroupCount[1] >= kMinWorkgroupCount && l.maxComputeWorkGroupCount[2] >= kMinWorkgroupCount;
}

// Opens the device on one adapter; nullptr when it has no compute queue or the
// request is refused.
std::unique_ptr<vk::Device> open_device(VkInstance instance, PFN_vkDestroyInstance destroy_instance,
                                        const Candidate& c) {
  // Double precision is the one feature asked for: the accumulation kernels
  // sum in it.
  VkPhysicalDeviceFeatures features{};
  features.shaderFloat64 = c.float64 ? VK_TRUE : VK_FALSE;
  std::uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(c.physical, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(c.physical, &family_count, families.data());
  std::optional<std::uint32_t> family;
  for (std::uint32_t i = 0; i < family_count; ++i)
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
      family = i;
      break;
    }
  if (!family) return nullptr;
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qi{};
  qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qi.queueFamilyIndex = *family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  VkDeviceCreateInfo di{};
  di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  di.pEnabledFeatures = &features;
  VkDevice device = VK_NULL_HANDLE;
  if (vkCreateDevice(c.physical, &di, nullptr, &device) != VK_SUCCESS) return nullptr;
  auto d = std::make_unique<vk::Device>();
  d->device = device;
  volkLoadDeviceTable(&d->fn, device);
  d->physical = c.physical;
  d->queue_family = *family;
  d->fn.vkGetDeviceQueue(device, *family, 0, &d->queue);
  vkGetPhysicalDeviceMemoryProperties(c.physical, &d->memory);
  d->non_coherent_atom = c.props.limits.nonCoherentAtomSize;
  // The context owns the instance from here on (destroyed after the device).
  d->instance = instance;
  d->destroy_instance = destroy_instance;
  return d;
}

std::shared_ptr<GpuContext> build_context(const detail::DeviceSelection& selection) {
  const VkResult loaded = selection.load_vulkan ? static_cast<VkResult>(selection.load_vulkan()) : load_vulkan_once();
  if (loaded != VK_SUCCESS) return nullptr;
  if (volkGetInstanceVersion() < VK_API_VERSION_1_1) return nullptr;

  VkApplicationInfo app{};

  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "lumra";
  app.pEngineName = "lumra-kaldi";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ii.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (!vkCreateInstance || vkCreateInstance(&ii, nullptr, &instance) != VK_SUCCESS) return nullptr;
  volkLoadInstanceOnly(instance);
  // Without its destroy function the instance cannot be released; left as is.
  if (!instance_functions_loaded()) return nullptr;
  const PFN_vkDestroyInstance destroy_instance = vkDestroyInstance;
  struct InstanceGuard {
    VkInstance instance;
    PFN_vkDestroyInstance destroy;
    ~InstanceGuard() {
      if (instance != VK_NULL_HANDLE) destroy(instance, nullptr);
    }
  } guard{instance, destroy_instance};

  std::uint32_t count = 0;
  if (vkEnumeratePhysicalDevices(instance, &count, nullptr) != VK_SUCCESS || count == 0) return nullptr;
  std::vector<VkPhysicalDevice> physicals(count);
  if (vkEnumeratePhysicalDevices(instance, &count, physicals.data()) < 0) return nullptr;
  physicals.resize(count);

  std::vector<Candidate> candidates;
  for (const VkPhysicalDevice p : physicals) {
    Candidate c{p, {}, 0, 0, false};
    vkGetPhysicalDeviceProperties(p, &c.props);
    VkPhysicalDeviceFeatures features{};
    vkGetPhysicalDeviceFeatures(p, &features);
    c.float64 = features.shaderFloat64 == VK_TRUE && !selection.without_float64;
    c.rank = type_rank(c.props.deviceType, selection.allow_cpu_adapter);
    if (c.rank < 0 || c.props.apiVersion < VK_API_VERSION_1_1 || !limits_suffice(c.props.limits)) continue;
    // The largest buffer: maintenance4's bound where the device has it, else the
    // largest single allocation.
    VkPhysicalDeviceMaintenance3Properties m3{};
    m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    VkPhysicalDeviceMaintenance4Properties m4{};
    m4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES;
    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &m3;
    if (c.props.apiVersion >= VK_API_VERSION_1_3) m3.pNext = &m4;
    vkGetPhysicalDeviceProperties2(p, &p2);
    c.max_buffer_size = m3.maxMemoryAllocationSize;
    if (c.props.apiVersion >= VK_API_VERSION_1_3 && m4.maxBufferSize > 0)
      c.max_buffer_size = std::min<std::uint64_t>(c.max_buffer_size, m4.maxBufferSize);
    candidates.push_back(c);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });

  for (const Candidate& c : candidates) {
    auto device = open_device(instance, destroy_instance, c);
    if (!device) continue;
    guard.instance = VK_NULL_HANDLE;  // owned by the device now
    auto ctx = std::make_shared<GpuContext>();
    ctx->device = std::move(device);
    const VkPhysicalDeviceLimits& l = c.props.limits;
    ctx->adapter_name = fmt::format("{} (Vulkan)", c.props.deviceName);
    ctx->cpu_adapter = c.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    ctx->float64 = c.float64;
    ctx->max_binding_bytes = std::min<std::uint64_t>({l.maxStorageBufferRange, c.max_buffer_size, kBindingCap});
    if (selection.max_binding_bytes_cap)
      ctx->max_binding_bytes = std::min(ctx->max_binding_bytes, selection.max_binding_bytes_cap);
    ctx->job_stride = std::max<std::uint64_t>(l.minUniformBufferOffsetAlignment, 32);
    ctx->max_workgroups_per_dim =
        std::min({l.maxComputeWorkGroupCount[0], l.maxComputeWorkGroupCount[1], l.maxComputeWorkGroupCount[2]});
    if (selection.max_workgroups_per_dim_cap)
      ctx->max_workgroups_per_dim = std::min(ctx->max_workgroups_per_dim, selection.max_workgroups_per_dim_cap);
    try {
      static constexpr std::array kScoreBindings = {
          vk::Binding::UniformDynamic, vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage,
          vk::Binding::Storage,        vk::Binding::Storage, vk::Binding::Storage};
      ctx->score_layout = std::make_unique<vk::KernelLayout>(*ctx->device, kScoreBindings);
      ctx->score_pipeline =
          std::make_unique<vk::Pipeline>(*ctx->device, *ctx->score_layout, kSpirv_score_pdfs, "score_pdfs");
    } catch (const vk::GpuFailure& e) {
      // A driver that cannot build the kernel: this adapter is not usable.
      base::log::warn(kDeviceLogTarget, "GPU kernel could not be built",
                      {{"adapter", ctx->adapter_name}, {"reason", std::string(e.what())}});
      return nullptr;
    }
    return ctx;
  }
  return nullptr;
}

}  // namespace

std::string_view device_kind_name(DeviceKind kind) { return kind == DeviceKind::Gpu ? "Gpu" : "Cpu"; }

const std::string& gpu_adapter_name(const GpuContext& device) { return device.adapter_name; }

GpuContext::~GpuContext() {
  // Wait for the device before anything it may use goes.
  if (device && device->device != VK_NULL_HANDLE) device->fn.vkDeviceWaitIdle(device->device);
}

SharedGpuContext select_scoring_device() {
  detail::DeviceSelection selection;
  const char* allow = std::getenv(kAllowCpuAdapterEnv);
  selection.allow_cpu_adapter = allow && std::strcmp(allow, "1") == 0;
  return detail::select_scoring_device_with(selection);
}

namespace detail {

SharedGpuContext select_scoring_device_with(const DeviceSelection& selection) {
  std::shared_ptr<GpuContext> ctx;
  {
    std::lock_guard lock(selection_mutex());
    ctx = build_context(selection);
  }
  if (!ctx) {
    base::log::info(kDeviceLogTarget, "no suitable GPU adapter; using CPU device for scoring");
    return nullptr;
  }
  base::log::info(kDeviceLogTarget, "using GPU device for scoring", {{"adapter", ctx->adapter_name}});
  if (!ctx->float64)
    base::log::info(kDeviceLogTarget, "GPU lacks double precision; accumulating GMM and fMLLR statistics on the CPU",
                    {{"adapter", ctx->adapter_name}});
  return ctx;
}

}  // namespace detail

ResidentModel ResidentModel::upload(const vk::Device& device, std::uint64_t version, const PackedModel& pack) {
  const std::size_t width = pack.rows.cols();
  const std::size_t stride = (width + 3) / 4 * 4;
  const std::size_t rows = pack.rows.rows();
  std::vector<float> padded(rows * stride, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) std::copy_n(pack.rows.row(r).data(), width, padded.data() + r * stride);
  const std::size_t pdfs = pack.num_pdfs();
  std::vector<std::uint32_t> starts(pack.offsets.begin(), pack.offsets.begin() + static_cast<std::ptrdiff_t>(pdfs));
  std::vector<std::uint32_t> ends(pack.offsets.begin() + (pack.offsets.empty() ? 0 : 1), pack.offsets.end());
  const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  ResidentModel m;
  m.packed_rows = vk::Buffer::with_contents(device, std::as_bytes(std::span<const float>(padded)), usage);
  m.seg_start = vk::Buffer::with_contents(device, std::as_bytes(std::span<const std::uint32_t>(starts)), usage);
  m.seg_end = vk::Buffer::with_contents(device, std::as_bytes(std::span<const std::uint32_t>(ends)), usage);
  m.version = version;
  m.num_pdfs = pdfs;
  m.row_stride = static_cast<std::uint32_t>(stride);
  return m;
}

const ResidentModel& refresh_resident(GpuContext& ctx, const AmDiagGmm& model, const PackedModel& pack) {
  const std::uint64_t version = model.version();
  if (!ctx.resident_model || ctx.resident_model->version != version) {
    ResidentModel fresh = ResidentModel::upload(*ctx.device, version, pack);
    ctx.resident_model = std::move(fresh);  // the old copy's buffers go here
    ctx.uploads.fetch_add(1);
  }
  return *ctx.resident_model;
}

}  // namespace lumra::kaldi
