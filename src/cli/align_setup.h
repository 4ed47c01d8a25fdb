// Options of `lumra align` built from its arguments.
#pragma once

#include <optional>

#include "align/full_pass.h"
#include "cli/args.h"
#include "kaldi/align/options.h"

namespace lumra::cli {

// Aligner options only when a beam setting was given (beam, retry beam or
// acoustic scale); the missing ones are 10, 40 and 0.1.
std::optional<kaldi::AlignOptions> align_options_from_args(const AlignArgs& args);

// The pass options: refinement with a 30 ms window unless `no_refine`, and the
// silence values that were given.
train::FullPassOptions full_pass_options_from_args(const AlignArgs& args);

}  // namespace lumra::cli
