/*
 * Builds each GMM stage's iteration schedule from its configuration section. The section helpers
 * copy an entry's tree sizes onto the configured section. The schedule builders then combine
 * realignment iterations, hook iterations and a mix-up from MixupSchedule::make.
 * MixupSchedule::target gives the Gaussian target of any iteration from that mix-up.
 */
#include "train/pipeline/iteration_schedule.h"

#include <algorithm>

#include "base/saturating.h"

namespace lumra::train {
namespace {

// The fMLLR iterations of every quick SAT stage, used in place of the section's own
// fmllr_iterations.
const std::vector<std::uint64_t> kQuickFmllrIterations = {2, 6, 12};

// Only num_leaves and max_gaussians come from the entry; every other field keeps the section's
// value, and the section is a copy, so the configuration itself is not changed.
template <class Section, class Entry>
Section with_tree_size(Section section, const Entry& entry) {
  section.num_leaves = entry.num_leaves;
  section.max_gaussians = entry.max_gaussians;
  return section;
}

}  // namespace

MixupSchedule MixupSchedule::make(std::uint64_t n, std::uint64_t reserve, std::uint64_t start, std::uint64_t max) {
  MixupSchedule m;
  m.start = start;
  // Example: n = 40, reserve 10, start 2000, max 10000 gives max_iter_inc 30 and increment 8000 /
  // 30 = 266, so the target ends at 9980, just short of max. With n ≤ reserve, or max ≤ start, the
  // increment is 0 and the target stays at start.
  m.max_iter_inc = base::saturating_sub(n, reserve);
  m.increment = m.max_iter_inc > 0 ? base::saturating_sub(max, start) / m.max_iter_inc : 0;
  return m;
}

std::uint64_t MixupSchedule::target(std::uint64_t iteration) const {
  // Iteration 1, and iteration 0 through the floored subtraction, give start; from iteration
  // max_iter_inc + 1 on the target no longer grows.
  const std::uint64_t grown = std::min(base::saturating_sub(iteration, 1), max_iter_inc);
  return base::saturating_add(start, base::saturating_mul(grown, increment));
}

TriConfig tri_section(const TrainConfig& config, const StageSpec::Tri& entry) {
  return with_tree_size(config.tri, entry);
}

LdaConfig lda_section(const TrainConfig& config, const StageSpec::Lda& entry) {
  return with_tree_size(config.lda, entry);
}

SatConfig sat_section(const TrainConfig& config, const StageSpec::Sat& entry) {
  SatConfig section = with_tree_size(config.sat, entry);
  // Unlike Tri and Lda, SAT also takes its iteration count and quick flag from the entry.
  section.num_iterations = entry.num_iterations;
  section.quick = entry.quick;
  return section;
}

IterationSchedule mono_schedule(const MonoConfig& section, std::uint64_t start) {
  const std::uint64_t n = section.num_iterations;
  return IterationSchedule{
      .num_iterations = n,
      .realign = mono_realign_iterations(n),
      .hook_iterations = {},
      .mixup = MixupSchedule::make(n, kMixupReserve, start, section.max_gaussians),
  };
}

IterationSchedule tri_schedule(const TriConfig& section) {
  const std::uint64_t n = section.num_iterations;
  return IterationSchedule{
      .num_iterations = n,
      .realign = realign_iterations(n),
      .hook_iterations = {},
      .mixup = MixupSchedule::make(n, kMixupReserve, section.num_leaves, section.max_gaussians),
  };
}

IterationSchedule lda_schedule(const LdaConfig& section) {
  const std::uint64_t n = section.num_iterations;
  return IterationSchedule{
      .num_iterations = n,
      .realign = realign_iterations(n),
      .hook_iterations = section.mllt_iterations,
      .mixup = MixupSchedule::make(n, kMixupReserve, section.num_leaves, section.max_gaussians),
  };
}

IterationSchedule sat_schedule(const SatConfig& section) {
  const std::uint64_t n = section.num_iterations;
  // Example: num_leaves 2500, max_gaussians 15000 gives a quick start of max(2500, 7500) = 7500.
  const std::uint64_t start =
      section.quick ? std::max(section.num_leaves, section.max_gaussians / 2) : section.num_leaves;
  return IterationSchedule{
      .num_iterations = n,
      .realign = sat_realign_iterations(n, section.quick),
      .hook_iterations = section.quick ? kQuickFmllrIterations : section.fmllr_iterations,
      .mixup = MixupSchedule::make(n, section.quick ? kQuickMixupReserve : kMixupReserve, start, section.max_gaussians),
  };
}

}  // namespace lumra::train
