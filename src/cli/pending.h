// The services the runners call that this build does not have yet: the
// training pipeline, the full alignment pass, the MFA import and the choice of
// a GPU. Each throws "`lumra {command}` is not available yet" (exit code 1)
// where the runner would call the service. Plugging a service in means
// replacing its call in the runner and deleting its function here.
#pragma once

#include <optional>

#include "cli/report.h"

namespace lumra::cli {

// Stands for `run_training` (and what `train` does after it).
[[noreturn]] void run_training_pending();
// Stands for `run_full_pass` (and what `align` does after it).
[[noreturn]] void run_full_pass_pending();
// Stands for `import_mfa_model` (and what `import` does after it).
[[noreturn]] void import_mfa_model_pending();
// Stands for `select_scoring_device`: no GPU context yet, so scoring is on the CPU.
inline DeviceKind select_scoring_device_pending() { return DeviceKind::Cpu; }

}  // namespace lumra::cli
