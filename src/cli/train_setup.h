// The training configuration of `lumra train`: the default configuration
// patched by the command-line flags (the rules are app/settings.h's, shared
// with the Python `train`).
#pragma once

#include "app/settings.h"
#include "cli/args.h"
#include "train/config/train_config.h"

namespace lumra::cli {

// The seed, position dependence, the subset switch, the stage flags and the
// SAT-round limit of the arguments.
app::TrainSettings train_settings_from_args(const TrainArgs& args);

// `TrainConfig::defaults()` patched by `train_settings_from_args`.
train::TrainConfig train_config_from_args(const TrainArgs& args);

}  // namespace lumra::cli
