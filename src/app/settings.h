// The settings a caller of the application layer gives in its own terms (the
// command's switches, Python's keyword arguments), and the options and
// configuration the pipeline gets from them. The defaults live here or in the
// option records themselves, once for both callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "align/full_pass.h"
#include "kaldi/align/options.h"
#include "train/config/overrides.h"
#include "train/config/train_config.h"

namespace lumra::app {

// What one alignment call may change. Every value is optional: absent means
// the pass's default (or the model's own silence values).
struct AlignSettings {
  std::optional<float> beam{};
  std::optional<float> retry_beam{};
  std::optional<float> acoustic_scale{};
  std::optional<float> boost_silence{};
  std::optional<float> silence_prob{};
  std::optional<float> initial_silence_prob{};
  std::optional<float> final_silence_correction{};
  std::optional<float> final_non_silence_correction{};
  bool refine = true;

  // The aligner options: present only when a beam, a retry beam or an acoustic
  // scale was given, the others then taking `kaldi::AlignOptions`' defaults
  // (beam 10, retry beam 40, acoustic scale 0.1).
  std::optional<kaldi::AlignOptions> align_options() const;
  // The pass options: refinement with the default window (30 ms) unless
  // `refine` is off, and the silence values that were given.
  align::FullPassOptions pass_options() const;
};

// What a training call may change in the configuration it starts from.
struct TrainSettings {
  std::optional<std::uint64_t> seed{};  // absent: the configuration's own
  bool position_dependent = true;
  bool subset = true;
  train::StageSwitches switches{};
  std::optional<std::uint64_t> sat_rounds{};
};

// `config` patched by `settings`: the seed when given, position dependence,
// the subset switch, the stage switches and the SAT-round limit when given.
train::TrainConfig configure_training(train::TrainConfig config, const TrainSettings& settings);

// The stage keys a run over `utterances` utterances keeps (`train::kept_stages`),
// joined by " -> ". For display: the pipeline decides what runs.
std::string listed_stages(const train::TrainConfig& config, std::uint64_t utterances);

}  // namespace lumra::app
