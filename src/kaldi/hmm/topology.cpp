/*
 * Builds the two standard HMM topology entries, silence and non-silence, from a state count, and
 * answers per-phone lookups over a list of entries. Both builders check the count with the same
 * helpers that build_topology uses. That lets build_topology report a bad configured count as an
 * ordinary error before a builder would stop fatally. Lookups scan the entries in order and
 * binary-search each entry's phone list, which the builders keep sorted and de-duplicated.
 */
#include "kaldi/hmm/topology.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/error.h"

namespace lumra::kaldi {
namespace {

// Sorting first lets std::unique drop every duplicate, not only adjacent ones; the result is the
// strictly ascending list that topology_for_phone's binary search needs.
std::vector<std::uint32_t> sorted_unique(std::span<const std::uint32_t> phones) {
  std::vector<std::uint32_t> out(phones.begin(), phones.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// States 0 .. n-1 emitting with pdf class i, state n final.
std::vector<HmmState> emitting_states(std::size_t n) {
  // Holds n + 1 states: for n = 3, states 0, 1 and 2 get pdf classes 0, 1 and 2, and state 3 is
  // the non-emitting final state.
  std::vector<HmmState> states(n + 1);
  for (std::size_t i = 0; i < n; ++i) states[i].pdf_class = static_cast<std::int32_t>(i);
  states[n].pdf_class = -1;
  return states;
}

// The builders' refusal of a state count, or nothing when they accept it.
std::optional<std::string> silence_count_error(std::size_t n) {
  if (n < 2) return "silence topology needs >= 2 states";
  if (n > kMaxTopologyStates) return fmt::format("silence topology needs <= {} states", kMaxTopologyStates);
  return std::nullopt;
}

std::optional<std::string> non_silence_count_error(std::size_t n) {
  if (n == 0) return "non-silence topology needs >= 1 emitting state";
  if (n > kMaxTopologyStates)
    return fmt::format("non-silence topology needs <= {} emitting states", kMaxTopologyStates);
  return std::nullopt;
}

}  // namespace

TopologyEntry TopologyEntry::silence(std::span<const std::uint32_t> phones, std::size_t n) {
  if (auto error = silence_count_error(n)) base::fatal("{}", *error);
  TopologyEntry entry{sorted_unique(phones), emitting_states(n)};
  // p is used only when n >= 3: for n = 4 it is 1/3, so state 0 spreads over states 0, 1, 2 and
  // each middle state over 1, 2, 3.
  const float p = 1.0f / static_cast<float>(n - 1);
  auto& s = entry.states;
  if (n == 2) {
    // With only one state before the looping exit state, state 0 must be able to
    // move on: a self-loop and a forward arc, like every other state's shape.
    s[0].transitions = {{0, 0.5f}, {1, 0.5f}};
  } else {
    for (std::size_t j = 0; j + 1 < n; ++j) s[0].transitions.emplace_back(j, p);
    for (std::size_t i = 1; i + 1 < n; ++i)
      for (std::size_t j = 1; j < n; ++j) s[i].transitions.emplace_back(j, p);
  }
  // The last emitting state is the only way out of the entry: it loops with 0.75 and reaches the
  // final state n with 0.25.
  s[n - 1].transitions = {{n - 1, 0.75f}, {n, 0.25f}};
  return entry;
}

TopologyEntry TopologyEntry::non_silence(std::span<const std::uint32_t> phones, std::size_t n) {
  if (auto error = non_silence_count_error(n)) base::fatal("{}", *error);
  TopologyEntry entry{sorted_unique(phones), emitting_states(n)};
  auto& s = entry.states;
  if (n == 1) {
    s[0].transitions = {{1, 1.0f}};
    return entry;
  }
  // For n = 3, p = 1/3: state 0 goes to 1, 2 or 3, state 1 loops or moves to 2 with 0.5 each, and
  // state 2 goes straight to the final state 3.
  const float p = 1.0f / static_cast<float>(n);
  for (std::size_t j = 1; j <= n; ++j) s[0].transitions.emplace_back(j, p);
  for (std::size_t i = 1; i + 1 < n; ++i) s[i].transitions = {{i, 0.5f}, {i + 1, 0.5f}};
  s[n - 1].transitions = {{n, 1.0f}};
  return entry;
}

std::size_t TopologyEntry::num_pdf_classes() const {
  // Starting from 0 means an entry with no states, or with only non-emitting (-1) states, still
  // counts one pdf class.
  std::int32_t largest = 0;
  for (const auto& st : states) largest = std::max(largest, st.pdf_class);
  return static_cast<std::size_t>(largest) + 1;
}

const TopologyEntry& Topology::topology_for_phone(std::uint32_t phone) const {
  for (const auto& entry : entries) {
    // Entries are tried in order, so a phone listed in two entries resolves to the earlier one.
    if (!entry.phones.empty() && std::binary_search(entry.phones.begin(), entry.phones.end(), phone)) return entry;
  }
  base::fatal("TopologyForPhone(): phone {} not covered", phone);
}

std::size_t Topology::num_pdf_classes(std::uint32_t phone) const { return topology_for_phone(phone).num_pdf_classes(); }

std::vector<std::uint32_t> Topology::phones() const {
  std::vector<std::uint32_t> out;
  for (const auto& entry : entries) out.insert(out.end(), entry.phones.begin(), entry.phones.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::size_t> Topology::phone_to_num_pdf_classes() const {
  const auto all = phones();
  // For covered phones {1, 4} the vector has length 5; slots 1 and 4 are filled, and slots 0, 2
  // and 3 stay 0.
  std::vector<std::size_t> out(all.empty() ? 1 : static_cast<std::size_t>(all.back()) + 1, 0);
  for (auto p : all) out[p] = num_pdf_classes(p);
  return out;
}

Topology build_topology(std::span<const std::uint32_t> silence_phones, std::span<const std::uint32_t> other_phones,
                        std::size_t num_sil_states, std::size_t num_nonsil_states) {
  Topology topo;
  if (!silence_phones.empty()) {
    // Runs the builder's own check first, so a bad configured count throws base::Error instead of
    // reaching the builder's fatal path.
    if (auto error = silence_count_error(num_sil_states)) throw base::Error(*error);
    topo.entries.push_back(TopologyEntry::silence(silence_phones, num_sil_states));
  }
  if (!other_phones.empty()) {
    if (auto error = non_silence_count_error(num_nonsil_states)) throw base::Error(*error);
    topo.entries.push_back(TopologyEntry::non_silence(other_phones, num_nonsil_states));
  }
  return topo;
}

}  // namespace lumra::kaldi
