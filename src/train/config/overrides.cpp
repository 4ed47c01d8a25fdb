/*
 * Applies caller overrides to a configuration that has already been read. The stage switches only
 * ever clear flags. The Sat-round limit filters the schedule in a single pass and keeps the
 * entries in their order.
 */
#include "train/config/overrides.h"

#include <utility>
#include <vector>

namespace lumra::train {

void apply_stage_switches(TrainConfig& config, const StageSwitches& s) {
  if (s.no_tri) {
    config.stages.tri = false;
    config.stages.lda = false;
    config.stages.sat = false;
  }
  if (s.no_lda) config.stages.lda = false;
  if (s.no_sat) config.stages.sat = false;
  if (s.no_pron_probs) config.stages.pron_probs = false;
}

void limit_sat_rounds(TrainConfig& config, std::uint64_t rounds) {
  std::vector<StageSpec> kept;
  std::uint64_t sat_seen = 0;
  for (StageSpec& entry : config.schedule) {
    if (entry.kind() == StageSpec::Kind::Sat) {
      ++sat_seen;
      if (sat_seen > rounds) continue;
    } else if (entry.kind() == StageSpec::Kind::PronProbs) {
      // With rounds 1, the schedule Sat, PronProbs, Sat keeps only the first Sat, because by the
      // PronProbs entry sat_seen is already 1.
      if (sat_seen >= rounds) continue;
    }
    kept.push_back(std::move(entry));
  }
  config.schedule = std::move(kept);
}

}  // namespace lumra::train
