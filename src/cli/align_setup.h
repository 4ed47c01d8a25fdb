// The alignment settings of `lumra align` taken from its arguments.
#pragma once

#include "app/settings.h"
#include "cli/args.h"

namespace lumra::cli {

// The beams, the acoustic scale, the silence values that were given and the
// refinement switch (`no_refine` turns it off).
app::AlignSettings align_settings_from_args(const AlignArgs& args);

}  // namespace lumra::cli
