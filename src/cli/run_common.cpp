#include "cli/run_common.h"

#include <fmt/format.h>

#include "audio/audio.h"
#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "cli/report.h"
#include "console/log_file.h"

namespace lumra::cli {

void install_progress_log(const std::filesystem::path& path) {
  try {
    console::set_progress_log(path);
  } catch (const base::Error& e) {
    throw base::make_error("cannot open log file {}: {}", base::display(path), e.chain().back());
  }
}

std::optional<double> audio_seconds(const std::filesystem::path& path) {
  try {
    const audio::Audio audio = audio::load_audio(path);
    if (audio.sample_rate == 0) return std::nullopt;
    return static_cast<double>(audio.samples.size()) / static_cast<double>(audio.sample_rate);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

double total_audio_seconds(std::span<const io::Utterance> utterances) {
  double total = 0;
  for (const auto& u : utterances) {
    base::check_interrupt();
    if (auto s = audio_seconds(u.audio_path)) total += *s;
  }
  return total;
}

kaldi::SharedGpuContext choose_device(bool cpu) {
  if (cpu) return nullptr;
  return kaldi::select_scoring_device();
}

std::string device_text(const kaldi::SharedGpuContext& device) {
  if (!device) return std::string(device_kind_name(DeviceKind::Cpu));
  return fmt::format("{} · {}", device_kind_name(DeviceKind::Gpu), kaldi::gpu_adapter_name(*device));
}

}  // namespace lumra::cli
