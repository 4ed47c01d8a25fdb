/*
 * Fills a StageBodies with this build's stage functions: one for each kind of schedule entry, plus
 * the per-speaker fMLLR transform estimator.
 */
#include "train/bodies.h"

#include "train/stages/lda.h"
#include "train/stages/mono.h"
#include "train/stages/pronprob.h"
#include "train/stages/sat.h"
#include "train/stages/tri.h"

namespace lumra::train {

StageBodies available_stage_bodies() {
  StageBodies bodies;
  bodies.mono = train_mono;
  bodies.tri = train_tri;
  bodies.lda = train_lda;
  bodies.sat = train_sat;
  bodies.pron_probs = train_pron_probs;
  bodies.estimate_fmllr_transforms = estimate_state_fmllr_transforms;
  return bodies;
}

}  // namespace lumra::train
