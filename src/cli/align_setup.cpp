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

}  // namespace lumra::cli
