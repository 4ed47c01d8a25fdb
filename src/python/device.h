// The scoring device of a model.
//
// No GPU compute layer exists yet, so every model scores on the CPU: the device
// is always absent. `select_scoring_device` is the one place that will open a
// GPU context once there is one; callers already hold the result for the life
// of their model and pass it to the alignment pass.
#pragma once

#include <memory>

namespace lumra::py {

// A shared GPU context; absent means CPU scoring.
struct ScoringDevice {};
using SharedDevice = std::shared_ptr<const ScoringDevice>;

// The device a new model or training run scores on: none when `cpu` is set or
// no GPU adapter can be opened (today: always none). Never fails. May be called
// without the interpreter lock.
inline SharedDevice select_scoring_device(bool cpu) {
  (void)cpu;
  return nullptr;
}

}  // namespace lumra::py
