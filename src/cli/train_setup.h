// The training configuration of `lumra train`: the default configuration
// patched by the command-line flags (the stage-switch and SAT-round rules are
// train/config/overrides.h's, shared with the Python `train`), and the stage
// list the report shows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cli/args.h"
#include "train/config/train_config.h"

namespace lumra::cli {

// `TrainConfig::defaults()` with the seed, both position-dependence keys, the
// subset switch, the stage flags and the SAT-round limit of the arguments.
train::TrainConfig train_config_from_args(const TrainArgs& args);

// The stage keys the report lists for a corpus of `utterances`, joined by
// " -> ": entries whose switch is off are passed over; an optional Sat or
// PronProbs entry with a subset larger than the corpus ends the list. For
// display only: the pipeline decides what runs.
std::string listed_stages(const train::TrainConfig& config, std::size_t utterances);

}  // namespace lumra::cli
