// The stage schedule of a training run: one `StageSpec` per stage, in running
// order, and the iterations at which a stage realigns its utterances.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lumra::train {

// One schedule entry: a stage kind with its own fields. `subset` is the number of
// utterances the stage trains on (0: the whole corpus). `num_leaves` and
// `max_gaussians` replace the section keys of the same name for tree stages;
// `round` tells repeated Sat and PronProbs entries apart; `optional` lets the
// stage filter end the schedule at this entry when the corpus is smaller than a
// non-zero `subset`.
struct StageSpec {
  enum class Kind : std::uint8_t { Mono = 0, Tri = 1, Lda = 2, Sat = 3, PronProbs = 4 };

  struct Mono {
    std::uint64_t subset = 0;
    bool operator==(const Mono&) const = default;
  };
  struct Tri {
    std::uint64_t subset = 0;
    std::uint64_t num_leaves = 0;
    std::uint64_t max_gaussians = 0;
    bool operator==(const Tri&) const = default;
  };
  struct Lda {
    std::uint64_t subset = 0;
    std::uint64_t num_leaves = 0;
    std::uint64_t max_gaussians = 0;
    bool operator==(const Lda&) const = default;
  };
  struct Sat {
    std::uint64_t round = 0;
    std::uint64_t subset = 0;
    std::uint64_t num_leaves = 0;
    std::uint64_t max_gaussians = 0;
    std::uint64_t num_iterations = 0;
    bool quick = false;  // realign at 10 and 15 only, shorter fMLLR and mix-up schedule
    bool optional = false;
    bool operator==(const Sat&) const = default;
  };
  struct PronProbs {
    std::uint64_t round = 0;
    std::uint64_t subset = 0;
    bool optional = false;
    bool operator==(const PronProbs&) const = default;
  };
  // Alternatives in the order of `Kind`.
  using Variant = std::variant<Mono, Tri, Lda, Sat, PronProbs>;

  Variant value;

  // Spelled out: Clang does not count the alternatives' member initialisers
  // until the enclosing struct is complete, and so deletes a defaulted one.
  StageSpec() : value(Mono{}) {}
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, StageSpec> && std::is_constructible_v<Variant, T&&>) StageSpec(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit from each kind

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&value);
  }
  std::uint64_t subset() const noexcept;

  // The name of the entry in progress reports, timing rows and intermediate model
  // files: "mono", "tri", "lda", "sat" / "sat_{round}", "pronprob" /
  // "pronprob_{round}" (rounds 0 and 1 give the bare name). Not unique within a
  // schedule.
  std::string key() const;

  bool operator==(const StageSpec&) const = default;
};

// Variant names in `Kind` order.
inline constexpr std::string_view kStageKindNames[] = {"Mono", "Tri", "Lda", "Sat", "PronProbs"};

// The nine entries of the default schedule: mono, tri, lda, sat, sat_2, pronprob,
// sat_3, pronprob_2, sat_4.
std::vector<StageSpec> default_schedule();

// Realignment iterations of a stage of `n` iterations, ascending. Iterations
// count from 1, so the leading 0 of the monophone list never selects one.
// The lists are built whole: callers bound `n` first (the lists hold about n/3
// and n/10 numbers).
//
// Monophone: 0, then every iteration up to n/4, every second one (counted from
// the last realignment) up to n/2, every third one after that; never n itself.
std::vector<std::uint64_t> mono_realign_iterations(std::uint64_t n);
// 10, 20, ... below n; empty when n <= 10.
std::vector<std::uint64_t> realign_iterations(std::uint64_t n);
// [10, 15] for a quick stage whatever n is, otherwise realign_iterations(n).
std::vector<std::uint64_t> sat_realign_iterations(std::uint64_t n, bool quick);

}  // namespace lumra::train
