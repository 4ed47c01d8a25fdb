/*
 * Opens the progress log file and picks and names the scoring device for the runners.
 */
#include "cli/run_common.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "cli/report.h"
#include "console/log_file.h"

namespace lumra::cli {

void install_progress_log(const std::filesystem::path& path) {
  try {
    console::set_progress_log(path);
  } catch (const base::Error& e) {
    // Only the last message of the error chain is kept, prefixed with the path.
    throw base::make_error("cannot open log file {}: {}", base::display(path), e.chain().back());
  }
}

kaldi::SharedGpuContext choose_device(bool cpu) {
  // Asking for the CPU gives a null context, which device_text prints as "Cpu".
  if (cpu) return nullptr;
  return kaldi::select_scoring_device();
}

std::string device_text(const kaldi::SharedGpuContext& device) {
  if (!device) return std::string(device_kind_name(DeviceKind::Cpu));
  return fmt::format("{} · {}", device_kind_name(DeviceKind::Gpu), kaldi::gpu_adapter_name(*device));
}

}  // namespace lumra::cli
