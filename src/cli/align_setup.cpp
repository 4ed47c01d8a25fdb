#include "cli/align_setup.h"

namespace lumra::cli {

std::optional<kaldi::AlignOptions> align_options_from_args(const AlignArgs& args) {
  if (!args.beam && !args.retry_beam && !args.acoustic_scale) return std::nullopt;
  kaldi::AlignOptions o;
  o.beam = args.beam.value_or(10.0f);
  o.retry_beam = args.retry_beam.value_or(40.0f);
  o.acoustic_scale = args.acoustic_scale.value_or(0.1f);
  return o;
}

train::FullPassOptions full_pass_options_from_args(const AlignArgs& args) {
  train::FullPassOptions o;
  if (!args.no_refine) o.refine = train::RefineOptions{.max_shift_ms = 30};
  o.silence_prob = args.silence_prob;
  o.initial_silence_prob = args.initial_silence_prob;
  o.final_silence_correction = args.final_silence_correction;
  o.final_non_silence_correction = args.final_non_silence_correction;
  o.boost_silence = args.boost_silence;
  return o;
}

}  // namespace lumra::cli
