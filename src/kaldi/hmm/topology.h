// HMM topologies: per group of phones, the HMM states with their pdf classes and
// outgoing transitions.
//
// Conventions every user relies on:
// - A state has one pdf class, used by its forward transitions and its self-loop;
//   pdf class -1 marks a non-emitting state.
// - The self-loop of a state is its first transition whose destination is the
//   state's own index (a state may have none).
// - The position of a transition in its state's list is its transition index
//   (the transition model numbers transition ids in that order).
// - In the topologies built here the last state of an entry is the final state
//   (pdf class -1, no transitions); emitting state i has pdf class i.
// - Probabilities are stored as given: neither normalised nor checked here.
//
// Lookups by phone that find no entry are fatal ("TopologyForPhone(): phone {} not
// covered"). The types are plain values, read concurrently once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace lumra::kaldi {

struct HmmState {
  // The pdf class this state emits with; -1 for a non-emitting state.
  std::int32_t pdf_class = -1;
  // Outgoing arcs in order: (destination state index, probability).
  std::vector<std::pair<std::size_t, float>> transitions;

  bool operator==(const HmmState&) const = default;
};

// The most states either entry builder makes. The counts come from the training
// configuration, which accepts any unsigned value; the silence entry grows with
// the square of its count, so a bound keeps a mistyped count from exhausting
// memory (real topologies have a handful of states).
inline constexpr std::size_t kMaxTopologyStates = 1000;

struct TopologyEntry {
  // The phones this entry covers, strictly ascending.
  std::vector<std::uint32_t> phones;
  // The HMM states; state 0 is where the phone is entered.
  std::vector<HmmState> states;

  // The silence entry for `phones` (copied, sorted, de-duplicated) with `n` emitting
  // states (n >= 2, else fatal "silence topology needs >= 2 states"; at most
  // kMaxTopologyStates, else fatal "silence topology needs <= 1000 states"),
  // p = 1/(n-1):
  //   state 0          -> 0, 1, ..., n-2 with p each (the first arc is its self-loop);
  //                       for n = 2 this is (0, 0.5), (1, 0.5) so state 0 can be left;
  //   states 1 .. n-2  -> 1, 2, ..., n-1 with p each;
  //   state n-1        -> (n-1, 0.75), (n, 0.25);
  //   state n          final.
  static TopologyEntry silence(std::span<const std::uint32_t> phones, std::size_t n);

  // The non-silence entry with `n` emitting states (n >= 1, else fatal "non-silence
  // topology needs >= 1 emitting state"; at most kMaxTopologyStates, else fatal
  // "non-silence topology needs <= 1000 emitting states"), p = 1/n:
  //   n = 1: state 0 -> (1, 1.0);
  //   n >= 2: state 0 -> 1, 2, ..., n with p each (no self-loop, the last arc skips
  //   to the final state); states 1 .. n-2 -> (i, 0.5), (i+1, 0.5); state n-1 ->
  //   (n, 1.0); state n final.
  static TopologyEntry non_silence(std::span<const std::uint32_t> phones, std::size_t n);

  // 1 + max(0, largest pdf class among the states); 1 for an entry without states.
  std::size_t num_pdf_classes() const;

  bool operator==(const TopologyEntry&) const = default;
};

struct Topology {
  std::vector<TopologyEntry> entries;

  // The first entry whose phone list holds `phone`; fatal
  // "TopologyForPhone(): phone {} not covered" when none does.
  const TopologyEntry& topology_for_phone(std::uint32_t phone) const;
  // The number of pdf classes of the phone's entry (fatal like topology_for_phone).
  std::size_t num_pdf_classes(std::uint32_t phone) const;
  // Every phone of every entry, ascending, without duplicates.
  std::vector<std::uint32_t> phones() const;
  // Indexed by phone id, length (largest phone + 1), or 1 when no phone is covered:
  // the number of pdf classes of each covered phone, 0 for the others.
  std::vector<std::size_t> phone_to_num_pdf_classes() const;

  Topology clone() const { return *this; }
  bool operator==(const Topology&) const = default;
};

// The topology of a training run: the silence entry for `silence_phones` with
// `num_sil_states` states (when that list is not empty), then the non-silence
// entry for `other_phones` with `num_nonsil_states` states (when not empty).
// A count that the entry builders refuse is an ordinary error (a configuration
// problem), thrown as base::Error with the builder's message; an entry without
// phones is not built and its count not checked.
Topology build_topology(std::span<const std::uint32_t> silence_phones, std::span<const std::uint32_t> other_phones,
                        std::size_t num_sil_states, std::size_t num_nonsil_states);

// The entry covering `phone` (same as Topology::topology_for_phone).
inline const TopologyEntry& TopologyForPhone(const Topology& topology, std::uint32_t phone) {
  return topology.topology_for_phone(phone);
}

}  // namespace lumra::kaldi
