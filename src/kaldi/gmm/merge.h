// Mixing up and merging: growing and shrinking the mixtures of an acoustic model
// towards a total Gaussian budget shared out by `split_targets`.
//
// Splitting halves the heaviest component and moves the two halves' means apart
// by +-perturb_factor standard deviations times a normal draw. Merging joins, over
// and over, the pair of components whose merge loses the least likelihood.
// Both run between passes with exclusive access to the model.
#pragma once

#include <cstddef>
#include <span>

#include "base/rng.h"
#include "kaldi/gmm/split_targets.h"

namespace lumra::kaldi {

struct DiagGmm;
class AmDiagGmm;

// Splits `gmm` from n to `target` components (n >= 1, n <= target, else fatal
// "DiagGmm::split: cannot split from {} to {} components"). Draws two generator
// outputs per dimension for every new component, in component then dimension
// order.
void split(DiagGmm& gmm, std::size_t target, float perturb_factor, base::Xoshiro256pp& rng);

// Merges `gmm` down to `target` components (1 <= target <= n, else fatal). With
// target 1 the result is the moment-matched single Gaussian of the mixture; if
// its weights do not sum to 1 they are normalised first (with a warning). With
// target >= 2 the cheapest pair is merged repeatedly; the merged component keeps
// the larger index. Merged variances that are not positive stop with a fatal
// error ("DiagGmm::merge: failed to find a pair to merge", or the NaN error of
// DiagGmm::compute_gconsts).
void merge(DiagGmm& gmm, std::size_t target);

// Mixing up: shares `target_components` out over the pdfs by occupancy and splits
// every mixture below its share (pdfs ascending, so random numbers are drawn in
// pdf order). Mixtures never shrink. Renews the model's version and logs INFO
// "split states" (target "lumra_kaldi::gmm::am"). One occupancy per pdf, else fatal.
// `shortfall` as for split_targets.
void split_by_count(AmDiagGmm& model, std::span<const double> occupancies, std::size_t target_components, float power,
                    float perturb_factor, float min_count, base::Xoshiro256pp& rng,
                    SplitShortfall* shortfall = nullptr);

// Merging: the same share rule; every mixture above its share is merged down to
// it. Mixtures never grow. Renews the version and logs INFO "merged states"
// (and no warning where the shares stop short of the target).
void merge_by_count(AmDiagGmm& model, std::span<const double> occupancies, std::size_t target_components, float power,
                    float min_count);

}  // namespace lumra::kaldi
