/*
 * Turns the caller's settings into pipeline options and configuration, where only the values that
 * were given replace anything and absent ones leave the records' or configuration's own values.
 */
#include "app/settings.h"

#include "train/run.h"

namespace lumra::app {

std::optional<kaldi::AlignOptions> AlignSettings::align_options() const {
  // For example, a retry beam of 60 alone gives a record whose beam and acoustic scale keep
  // AlignOptions' own values.
  if (!beam && !retry_beam && !acoustic_scale) return std::nullopt;
  kaldi::AlignOptions o;
  if (beam) o.beam = *beam;
  if (retry_beam) o.retry_beam = *retry_beam;
  if (acoustic_scale) o.acoustic_scale = *acoustic_scale;
  return o;
}

align::FullPassOptions AlignSettings::pass_options() const {
  align::FullPassOptions o;
  if (refine) o.refine = align::RefineOptions{};
  // The silence values pass through as optionals, so an absent one stays absent for the pass to
  // fill.
  o.silence_prob = silence_prob;
  o.initial_silence_prob = initial_silence_prob;
  o.final_silence_correction = final_silence_correction;
  o.final_non_silence_correction = final_non_silence_correction;
  o.boost_silence = boost_silence;
  return o;
}

train::TrainConfig configure_training(train::TrainConfig config, const TrainSettings& settings) {
  if (settings.seed) config.seed = *settings.seed;
  config.graph.position_dependent = settings.position_dependent;
  config.subset = settings.subset;
  train::apply_stage_switches(config, settings.switches);
  // The round limit comes after the stage switches, so it works on the configuration they leave.
  if (settings.sat_rounds) train::limit_sat_rounds(config, *settings.sat_rounds);
  return config;
}

std::string listed_stages(const train::TrainConfig& config, std::uint64_t utterances) {
  std::string out;
  for (const train::StageSpec& entry : train::kept_stages(config, utterances)) {
    if (!out.empty()) out += " -> ";
    out += entry.key();
  }
  return out;
}

}  // namespace lumra::app
