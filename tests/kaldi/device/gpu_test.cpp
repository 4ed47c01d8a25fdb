#include "kaldi/device/gpu.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../support/paths.h"
#include "../../support/temp_dir.h"
#include "../../support/vulkan_driver.h"
#include "base/log.h"
#include "gpu_fixture.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::log::CaptureLog;
using base::log::Level;

// Sets an environment variable for the scope of a test (ctest runs every test
// in a process of its own).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The one selection event, checked for its text and level.
void expect_one_selection_event(const CaptureLog& log, bool gpu) {
  const auto chosen = log.find("using GPU device for scoring", Level::Info);
  const auto cpu = log.find("no suitable GPU adapter; using CPU device for scoring", Level::Info);
  EXPECT_EQ(chosen.size(), gpu ? 1u : 0u);
  EXPECT_EQ(cpu.size(), gpu ? 0u : 1u);
  if (gpu && chosen.size() == 1) {
    EXPECT_EQ(chosen[0].target, kDeviceLogTarget);
    const auto adapter = chosen[0].field("adapter");
    ASSERT_TRUE(adapter.has_value());
    EXPECT_TRUE(adapter->ends_with(" (Vulkan)")) << *adapter;
  }
}

TEST(SelectScoringDevice, WithoutTheVariableNoSoftwareAdapterIsChosen) {
  const ScopedEnv unset(kAllowCpuAdapterEnv, "0");
  const CaptureLog log;
  const SharedGpuContext ctx = select_scoring_device();
  // On a machine with a real GPU it may be chosen; a CPU-type adapter never is.
  if (ctx) {
    EXPECT_FALSE(ctx->cpu_adapter) << ctx->adapter_name;
  }
  expect_one_selection_event(log, ctx != nullptr);
  EXPECT_EQ(device_kind(ctx), ctx ? DeviceKind::Gpu : DeviceKind::Cpu);
}

TEST(SelectScoringDevice, TheVariableAllowsASoftwareAdapter) {
  const ScopedEnv allow(kAllowCpuAdapterEnv, "1");
  const CaptureLog log;
  const SharedGpuContext ctx = select_scoring_device();
  LUMRA_REQUIRE_GPU(ctx);
  expect_one_selection_event(log, true);
  EXPECT_EQ(device_kind(ctx), DeviceKind::Gpu);
  EXPECT_EQ(device_kind_name(device_kind(ctx)), "Gpu");
  EXPECT_TRUE(gpu_adapter_name(*ctx).ends_with(" (Vulkan)"));
  // The derived limits.
  EXPECT_GT(ctx->max_binding_bytes, 0u);
  EXPECT_LE(ctx->max_binding_bytes, 256ull << 20);
  EXPECT_GE(ctx->job_stride, 32u);
  EXPECT_EQ(ctx->job_stride % 32, 0u);
  EXPECT_GE(ctx->max_workgroups_per_dim, 65535u);
}

TEST(SelectScoringDevice, NoVulkanLoaderMeansTheCpuWithOneInfoLine) {
  const CaptureLog log;
  kaldi::detail::DeviceSelection selection{.allow_cpu_adapter = true, .load_vulkan = [] { return -3; }};
  EXPECT_EQ(kaldi::detail::select_scoring_device_with(selection), nullptr);
  expect_one_selection_event(log, false);
}

// A library named libvulkan.so.1 without vkGetInstanceProcAddr first on the
// library path (volk takes it for a loader): the process selects the CPU with
// one INFO line instead of crashing.
TEST(SelectScoringDevice, BrokenLoaderMeansTheCpuWithOneInfoLine) {
  // The child's environment is built before the fork: only exec-safe calls after it.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("LD_LIBRARY_PATH=") && !entry.starts_with(std::string(kAllowCpuAdapterEnv) + "="))
      env_text.emplace_back(entry);
  }
  env_text.push_back("LD_LIBRARY_PATH=" + recorded_path("LUMRA_FAKE_VULKAN_DIR"));
  env_text.push_back(std::string(kAllowCpuAdapterEnv) + "=1");
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string probe = recorded_path("LUMRA_DEVICE_PROBE");
  char* const argv[] = {probe.data(), nullptr};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execve(argv[0], argv, env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  std::array<char, 4096> buf;
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;)
    out.append(buf.data(), static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the probe died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "INFO no suitable GPU adapter; using CPU device for scoring\nCpu\n");
}

TEST(SelectScoringDevice, NoDriverMeansTheCpuWithOneInfoLine) {
  // The loader finds no driver in an empty manifest list.
  const TempDir dir;
  const std::string empty = (dir.path() / "none.json").string();
  std::ofstream(empty) << "";
  const ScopedEnv icd("VK_ICD_FILENAMES", empty.c_str());
  const ScopedEnv drivers("VK_DRIVER_FILES", empty.c_str());
  const ScopedEnv allow(kAllowCpuAdapterEnv, "1");
  const CaptureLog log;
  EXPECT_EQ(select_scoring_device(), nullptr);
  expect_one_selection_event(log, false);
}

TEST(SelectScoringDevice, CapsLowerTheLimitsAndContextsAreIndependent) {
  const SharedGpuContext a = open_test_gpu();
  LUMRA_REQUIRE_GPU(a);
  const SharedGpuContext b = open_test_gpu({.max_binding_bytes_cap = 4096, .max_workgroups_per_dim_cap = 3});
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(b->max_binding_bytes, 4096u);
  EXPECT_EQ(b->max_workgroups_per_dim, 3u);
  EXPECT_GT(a->max_binding_bytes, 4096u);
}

}  // namespace
}  // namespace lumra::test
