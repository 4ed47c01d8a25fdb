/*
 * Fills only the monophone body of a default StageBodies.
 */
#include "train/stages/bodies.h"

#include "train/stages/mono.h"

namespace lumra::train {

StageBodies available_stage_bodies() {
  StageBodies bodies;
  bodies.mono = train_mono;
  return bodies;
}

}  // namespace lumra::train
