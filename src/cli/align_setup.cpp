/*
 * Copies the `lumra align` arguments into the alignment settings field by field: unset optional
 * values stay unset, and refinement is on unless `--no-refine` was given.
 */
#include "cli/align_setup.h"

namespace lumra::cli {

app::AlignSettings align_settings_from_args(const AlignArgs& args) {
  return app::AlignSettings{
      .beam = args.beam,
      .retry_beam = args.retry_beam,
      .acoustic_scale = args.acoustic_scale,
      .boost_silence = args.boost_silence,
      .silence_prob = args.silence_prob,
      .initial_silence_prob = args.initial_silence_prob,
      .final_silence_correction = args.final_silence_correction,
      .final_non_silence_correction = args.final_non_silence_correction,
      .refine = !args.no_refine,
  };
}

}  // namespace lumra::cli
