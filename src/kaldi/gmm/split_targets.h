// The share rule that distributes a total Gaussian budget over the pdfs of an
// acoustic model, used by mixing up and by merging.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace lumra::kaldi {

// Number of components each pdf should have when `target_components` Gaussians
// are shared out by occupancy. Every pdf starts with one component; the next one
// goes to the pdf with the largest occ^power / components (ties to the smaller
// pdf id), except that no pdf is given a component that would leave less than
// `min_count` occupancy per Gaussian. Such a pdf is frozen: it goes on drawing
// its share of the budget, but the components it draws stay unused, so a frozen
// pdf never hands its share to the others. When the pdfs end up with fewer than
// `target_components` in all, the rule logs one warning (target
// "lumra_kaldi::gmm") with how many pdfs stopped short:
// `frozen_pdfs` by the minimum count, `empty_pdfs` for lack of any occupancy,
// and the components given out in all (`reached_components`).
//
// The budget is counted from one Gaussian per pdf, so with at least as many pdfs
// as `target_components` every target is 1. The power is taken in single
// precision (the occupancy rounded to float, then powf). Result: one count >= 1
// per pdf, in pdf order.
//
// `shortfall`, when given, receives what the warning would say and the warning
// is left to the caller (a training stage reports the iterations that stopped
// short in one line).
struct SplitShortfall {
  bool short_of_target = false;
  std::size_t target_components = 0;
  std::size_t reached_components = 0;
  std::size_t frozen_pdfs = 0;
  std::size_t empty_pdfs = 0;
};
std::vector<std::size_t> split_targets(std::span<const double> occupancies, std::size_t target_components, float power,
                                       float min_count, SplitShortfall* shortfall = nullptr);

}  // namespace lumra::kaldi
