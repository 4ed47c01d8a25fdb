// The scoring device of a model or a training run.
//
// A `Model` holds its device for its whole life and hands it to every
// alignment; `train` picks one for its run. Absent means CPU scoring.
#pragma once

#include "kaldi/device/gpu.h"

namespace lumra::py {

using SharedDevice = kaldi::SharedGpuContext;

// The device a new model or training run scores on: none when `cpu` is set,
// else the best suitable GPU, or none when no GPU can be opened. Never fails.
// May be called without the interpreter lock.
inline SharedDevice select_scoring_device(bool cpu) { return cpu ? nullptr : kaldi::select_scoring_device(); }

}  // namespace lumra::py
