// The training configuration of `lumra train` (and of the Python `train`, which
// shares the stage-switch and SAT-round rules): the default configuration
// patched by the command-line flags, and the stage list the report shows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "train/config/train_config.h"

namespace lumra::cli {

// Turns stage switches off: `no_tri` turns tri, lda and sat off; each other flag
// its own switch. A flag never turns a switch on.
void apply_stage_flags(train::Stages& stages, bool no_tri, bool no_lda, bool no_sat, bool no_pron_probs);

// Keeps at most `rounds` Sat entries (in order) and the PronProbs entries that
// have fewer than `rounds` Sat entries before them; other entries stay. Kept
// entries keep their order and fields.
void limit_sat_rounds(std::vector<train::StageSpec>& schedule, std::size_t rounds);

// `TrainConfig::defaults()` with the seed, both position-dependence keys, the
// subset switch, the stage flags and the SAT-round limit of the arguments.
train::TrainConfig train_config_from_args(const TrainArgs& args);

// The stage keys the report lists for a corpus of `utterances`, joined by
// " -> ": entries whose switch is off are passed over; an optional Sat or
// PronProbs entry with a subset larger than the corpus ends the list. For
// display only: the pipeline decides what runs.
std::string listed_stages(const train::TrainConfig& config, std::size_t utterances);

}  // namespace lumra::cli
