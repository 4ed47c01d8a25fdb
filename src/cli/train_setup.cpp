#include "cli/train_setup.h"

#include "train/config/overrides.h"

namespace lumra::cli {

using train::StageSpec;

train::TrainConfig train_config_from_args(const TrainArgs& args) {
  train::TrainConfig config = train::TrainConfig::defaults();
  config.seed = args.seed;
  config.position_dependent = !args.corpus_args.no_position_dependent;
  config.graph.position_dependent = config.position_dependent;
  config.subset = !args.no_subset;
  train::apply_stage_switches(
      config,
      {.no_tri = args.no_tri, .no_lda = args.no_lda, .no_sat = args.no_sat, .no_pron_probs = args.no_pron_probs});
  if (args.sat_rounds) train::limit_sat_rounds(config, *args.sat_rounds);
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
