/*
 * Describes the training schedule: each entry's `subset` and output key, the default nine-entry
 * schedule, and the iterations at which stages realign. `key()` uses `numbered()` so that rounds
 * after the first of Sat and PronProbs get distinct names, while round 1 keeps the bare name.
 */
#include "train/config/stage_spec.h"

#include <fmt/format.h>

namespace lumra::train {
namespace {

// Round 0 or 1 gives the bare base; round 2 of "sat" gives "sat_2".
std::string numbered(std::string_view base, std::uint64_t round) {
  if (round <= 1) return std::string(base);
  return fmt::format("{}_{}", base, round);
}

}  // namespace

std::uint64_t StageSpec::subset() const noexcept {
  // Every alternative of the variant has a `subset` member, so one generic lambda serves all
  // kinds.
  return std::visit([](const auto& s) { return s.subset; }, value);
}

std::string StageSpec::key() const {
  switch (kind()) {
    case Kind::Mono:
      return "mono";
    case Kind::Tri:
      return "tri";
    case Kind::Lda:
      return "lda";
    case Kind::Sat:
      return numbered("sat", std::get<Sat>(value).round);
    case Kind::PronProbs:
      return numbered("pronprob", std::get<PronProbs>(value).round);
  }
  // Reached only for a kind value outside the enumerators; it yields an empty key.
  return {};
}

std::vector<StageSpec> default_schedule() {
  using S = StageSpec;
  return {
      S::Mono{.subset = 10000},
      S::Tri{.subset = 20000, .num_leaves = 2000, .max_gaussians = 10000},
      S::Lda{.subset = 20000, .num_leaves = 2500, .max_gaussians = 15000},
      S::Sat{.round = 1,
             .subset = 20000,
             .num_leaves = 2500,
             .max_gaussians = 15000,
             .num_iterations = 35,
             .quick = false,
             .optional = false},
      S::Sat{.round = 2,
             .subset = 50000,
             .num_leaves = 4200,
             .max_gaussians = 40000,
             .num_iterations = 35,
             .quick = false,
             .optional = false},
      S::PronProbs{.round = 1, .subset = 50000, .optional = false},
      S::Sat{.round = 3,
             .subset = 150000,
             .num_leaves = 5000,
             .max_gaussians = 100000,
             .num_iterations = 35,
             .quick = false,
             .optional = false},
      S::PronProbs{.round = 2, .subset = 150000, .optional = true},
      S::Sat{.round = 4,
             .subset = 0,
             .num_leaves = 7000,
             .max_gaussians = 150000,
             .num_iterations = 20,
             .quick = true,
             .optional = true},
  };
}

// Always starts with 0. For n = 40 it keeps 1 through 10 (up to n/4), then every second iteration
// up to 20 (12 to 20), then every third (23, 26, and so on to 38). An n of 0 or 1 gives just {0}.
std::vector<std::uint64_t> mono_realign_iterations(std::uint64_t n) {
  std::vector<std::uint64_t> out{0};
  for (std::uint64_t j = 1; j < n; ++j) {
    const std::uint64_t since = j - out.back();
    if (j <= n / 4 || (j <= n / 2 ? since >= 2 : since >= 3)) out.push_back(j);
  }
  return out;
}

std::vector<std::uint64_t> realign_iterations(std::uint64_t n) {
  std::vector<std::uint64_t> out;
  // Multiples of 10 below n: n = 35 gives {10, 20, 30}, and n ≤ 10 gives none.
  for (std::uint64_t j = 10; j < n; j += 10) {
    out.push_back(j);
    if (j > UINT64_MAX - 10) break;  // no wrap-around
  }
  return out;
}

std::vector<std::uint64_t> sat_realign_iterations(std::uint64_t n, bool quick) {
  // A quick entry ignores n.
  if (quick) return {10, 15};
  return realign_iterations(n);
}

}  // namespace lumra::train
