#include "cli/train_setup.h"

namespace lumra::cli {

using train::StageSpec;

void apply_stage_flags(train::Stages& stages, bool no_tri, bool no_lda, bool no_sat, bool no_pron_probs) {
  if (no_tri) stages.tri = stages.lda = stages.sat = false;
  if (no_lda) stages.lda = false;
  if (no_sat) stages.sat = false;
  if (no_pron_probs) stages.pron_probs = false;
}

void limit_sat_rounds(std::vector<StageSpec>& schedule, std::size_t rounds) {
  std::vector<StageSpec> kept;
  std::size_t sat_seen = 0;
  for (auto& entry : schedule) {
    if (entry.kind() == StageSpec::Kind::Sat) {
      ++sat_seen;
      if (sat_seen > rounds) continue;
    } else if (entry.kind() == StageSpec::Kind::PronProbs) {
      if (sat_seen >= rounds) continue;
    }
    kept.push_back(std::move(entry));
  }
  schedule = std::move(kept);
}

train::TrainConfig train_config_from_args(const TrainArgs& args) {
  train::TrainConfig config = train::TrainConfig::defaults();
  config.seed = args.seed;
  config.position_dependent = !args.corpus_args.no_position_dependent;
  config.graph.position_dependent = config.position_dependent;
  config.subset = !args.no_subset;
  apply_stage_flags(config.stages, args.no_tri, args.no_lda, args.no_sat, args.no_pron_probs);
  if (args.sat_rounds) limit_sat_rounds(config.schedule, *args.sat_rounds);
  return config;
}

std::string listed_stages(const train::TrainConfig& config, std::size_t utterances) {
  std::string out;
  for (const auto& entry : config.schedule) {
    bool on = true;
    bool optional = false;
    switch (entry.kind()) {
      case StageSpec::Kind::Mono:
        break;
      case StageSpec::Kind::Tri:
        on = config.stages.tri;
        break;
      case StageSpec::Kind::Lda:
        on = config.stages.lda;
        break;
      case StageSpec::Kind::Sat:
        on = config.stages.sat;
        optional = entry.get_if<StageSpec::Sat>()->optional;
        break;
      case StageSpec::Kind::PronProbs:
        on = config.stages.pron_probs;
        optional = entry.get_if<StageSpec::PronProbs>()->optional;
        break;
    }
    if (!on) continue;
    if (optional && entry.subset() != 0 && entry.subset() > utterances) break;
    if (!out.empty()) out += " -> ";
    out += entry.key();
  }
  return out;
}

}  // namespace lumra::cli
