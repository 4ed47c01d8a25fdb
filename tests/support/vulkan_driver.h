// Keeps Mesa's software Vulkan driver (lavapipe) loaded for the life of a test
// program built with AddressSanitizer. The driver keeps a small allocation
// reachable only from its own globals; the Vulkan loader unloads the driver with
// the last instance, after which LeakSanitizer counts that allocation as lost.
// Include this header in exactly one source file of each suite that creates
// Vulkan instances.
#pragma once

#include <dlfcn.h>

namespace lumra::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kKeepVulkanDriver = true;
#elif defined(__clang__)
inline constexpr bool kKeepVulkanDriver = __has_feature(address_sanitizer);
#else
inline constexpr bool kKeepVulkanDriver = false;
#endif

namespace {

struct KeepVulkanDriver {
  KeepVulkanDriver() {
    // A missing driver is no error: the device tests then skip or use another.
    if (kKeepVulkanDriver) (void)dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
};
const KeepVulkanDriver keep_vulkan_driver;

}  // namespace
}  // namespace lumra::test
