// The GPU of the device tests: Mesa's lavapipe (a CPU-type adapter, allowed
// here explicitly) or whatever Vulkan adapter the machine has. Tests that need
// it skip when no Vulkan loader or adapter exists.
#pragma once

#include <gtest/gtest.h>

#include "kaldi/device/gpu.h"
#include "kaldi/device/gpu_context.h"

namespace lumra::test {

using namespace lumra::kaldi;

// A new context allowing CPU-type adapters, with the given caps on its limits.
inline SharedGpuContext open_test_gpu(kaldi::detail::DeviceSelection selection = {}) {
  selection.allow_cpu_adapter = true;
  return kaldi::detail::select_scoring_device_with(selection);
}

// One context shared by the tests of a program (selection is not free on lavapipe).
inline const SharedGpuContext& shared_test_gpu() {
  static const SharedGpuContext ctx = open_test_gpu();
  return ctx;
}

}  // namespace lumra::test

#define LUMRA_REQUIRE_GPU(ctx) \
  if (!(ctx)) GTEST_SKIP() << "no Vulkan loader or adapter on this machine"
