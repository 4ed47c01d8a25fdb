/*
 * Maps the parsed train flags onto the shared training settings and applies them to the default
 * configuration.
 */
#include "cli/train_setup.h"

namespace lumra::cli {

app::TrainSettings train_settings_from_args(const TrainArgs& args) {
  // The negative flags are inverted here, so position dependence and the subset stay on unless
  // turned off.
  return app::TrainSettings{
      .seed = args.seed,
      .position_dependent = !args.corpus_args.no_position_dependent,
      .subset = !args.no_subset,
      .switches = {.no_tri = args.no_tri,
                   .no_lda = args.no_lda,
                   .no_sat = args.no_sat,
                   .no_pron_probs = args.no_pron_probs},
      .sat_rounds = args.sat_rounds,
  };
}

train::TrainConfig train_config_from_args(const TrainArgs& args) {
  return app::configure_training(train::TrainConfig::defaults(), train_settings_from_args(args));
}

}  // namespace lumra::cli
