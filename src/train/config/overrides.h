// Changes that callers make to a configuration after reading it: the stage
// switches and the limit on speaker-adaptive rounds, shared by `lumra train` and
// the Python `train`.
#pragma once

#include <cstdint>

#include "train/config/train_config.h"

namespace lumra::train {

// Flags that turn stages off. A flag never turns a switch on.
struct StageSwitches {
  bool no_tri = false;  // turns tri, lda and sat off
  bool no_lda = false;
  bool no_sat = false;
  bool no_pron_probs = false;
};

void apply_stage_switches(TrainConfig& config, const StageSwitches& switches);

// Keeps the first `rounds` Sat entries of the schedule and the PronProbs entries
// that fewer than `rounds` Sat entries precede; other entries stay. Order and
// fields (rounds are not renumbered) are kept, so 0 drops every Sat and
// PronProbs entry.
void limit_sat_rounds(TrainConfig& config, std::uint64_t rounds);

}  // namespace lumra::train
