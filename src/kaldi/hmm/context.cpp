/*
 * Builds and queries context-dependency trees. ContextDependency checks the window width and
 * central position, then answers pdf lookups by turning a phone window into a sorted Event and
 * walking its EventMap. The stub builder recurses over ranges of phone sets. For each range it
 * makes a single-set subtree, a Table indexed by phone, or a Split on halves. Every branch draws
 * leaf numbers from one shared counter in set order, so earlier sets get lower numbers.
 */
#include "kaldi/hmm/context.h"

#include <algorithm>
#include <set>

#include "base/error.h"
#include "base/log.h"

namespace lumra::kaldi {
namespace {

// Log target for warnings from the stub builder.
constexpr const char* kTarget = "lumra_kaldi::hmm::context";

// Clamps a negative central position to 0 and reports in ok whether it lies inside the window:
// width 3 with position -2 gives 0 and ok, while width 3 with position 3 fails. Both construction
// paths share it, so they accept the same inputs.
std::size_t checked_central(std::int32_t width, std::int32_t central, bool* ok) {
  const std::int32_t p = std::max(central, 0);
  *ok = width > p;
  return static_cast<std::size_t>(p);
}

using Sets = std::vector<std::vector<std::uint32_t>>;

EventMap stub_map(const Sets& sets, std::size_t begin, std::size_t end, const Topology& topology,
                  const std::vector<bool>& share, std::int32_t& counter);

// The subtree of one phone set.
EventMap stub_single(const std::vector<std::uint32_t>& set, bool shared, const Topology& topology,
                     std::int32_t& counter) {
  // A shared set takes a single leaf that answers every pdf class, so the counter moves by one.
  if (shared) return EventMap::constant(static_cast<std::uint32_t>(counter++));
  // An empty set gives a Table with no positions, on which every lookup returns nothing, and it
  // uses no leaf numbers.
  if (set.empty()) return EventMap::table(-1, {});
  std::size_t k = topology.num_pdf_classes(set[0]);
  for (std::size_t i = 1; i < set.size(); ++i) {
    const std::size_t len = topology.num_pdf_classes(set[i]);
    if (len != k) {
      base::log::warn(kTarget, "mismatching HMM lengths within a phone set (unusual but not fatal)",
                      {{"len", len}, {"max_len", k}});
    }
    // k ends as the largest pdf-class count, so phones with fewer classes never reach the upper
    // leaves. The warning's max_len is the running maximum before this phone.
    k = std::max(k, len);
  }
  std::vector<std::optional<EventMap>> children;
  children.reserve(k);
  for (std::size_t c = 0; c < k; ++c)
    children.emplace_back(EventMap::constant(static_cast<std::uint32_t>(counter + static_cast<std::int32_t>(c))));
  counter += static_cast<std::int32_t>(k);
  return EventMap::table(-1, std::move(children));
}

EventMap stub_map(const Sets& sets, std::size_t begin, std::size_t end, const Topology& topology,
                  const std::vector<bool>& share, std::int32_t& counter) {
  const std::size_t n = end - begin;
  if (n == 0) base::fatal("assertion failed: !phone_sets.is_empty()");
  if (n == 1) return stub_single(sets[begin], share[begin], topology, counter);

  std::size_t largest_set = 0;
  std::uint32_t largest_phone = 0;
  for (std::size_t i = begin; i < end; ++i) {
    largest_set = std::max(largest_set, sets[i].size());
    for (auto p : sets[i]) largest_phone = std::max(largest_phone, p);
  }

  // The table form needs every set to hold at most one phone and n not to exceed twice the largest
  // phone id. For example, sets {1},{2},{3} give 3 <= 6 and a 4-position table. A largest phone of
  // 0 never qualifies. The product is taken in 64 bits so it cannot wrap.
  if (largest_set == 1 && n <= 2 * static_cast<std::uint64_t>(largest_phone)) {
    std::vector<std::optional<EventMap>> children;
    std::set<std::uint32_t> taken;
    std::vector<std::pair<std::uint32_t, EventMap>> subtrees;
    for (std::size_t i = begin; i < end; ++i) {
      // Subtrees are built in set order, so leaf numbers follow the sets and not the table
      // positions.
      auto subtree = stub_single(sets[i], share[i], topology, counter);
      const std::uint32_t phone = base::at(sets[i], 0);
      if (!taken.insert(phone).second) base::fatal("phone {} appears in more than one phone set", phone);
      subtrees.emplace_back(phone, std::move(subtree));
    }
    // The table has positions up to the largest phone. Ids that belong to no set stay absent, so
    // lookups on them return nothing.
    const std::uint32_t top = *taken.rbegin();
    children.resize(static_cast<std::size_t>(top) + 1);
    for (auto& [phone, subtree] : subtrees) children[phone] = std::move(subtree);
    return EventMap::table(0, std::move(children));
  }

  // Halves the range: five sets put the first two on the yes side. The yes half is built first, so
  // its leaves are numbered lower.
  const std::size_t mid = begin + n / 2;
  EventMap yes = stub_map(sets, begin, mid, topology, share, counter);
  EventMap no = stub_map(sets, mid, end, topology, share, counter);
  std::vector<std::int32_t> yes_set;
  for (std::size_t i = begin; i < mid; ++i)
    for (auto p : sets[i]) yes_set.push_back(static_cast<std::int32_t>(p));
  // Sorted because lookups binary-search the yes set.
  std::sort(yes_set.begin(), yes_set.end());
  return EventMap::split(0, std::move(yes_set), std::move(yes), std::move(no));
}

}  // namespace

ContextDependency::ContextDependency(std::int32_t context_width, std::int32_t central_position, EventMap to_pdf)
    : context_width_(0), central_position_(0), to_pdf_(std::move(to_pdf)) {
  // The fields start at zero and are set only after the check passes; a central position outside
  // the window ends the process.
  bool ok = false;
  central_position_ = checked_central(context_width, central_position, &ok);
  if (!ok) base::fatal("central position must lie inside the context window");
  // The check proved width > max(P, 0) >= 0, so the width is positive when cast.
  context_width_ = static_cast<std::size_t>(context_width);
}

ContextDependency ContextDependency::checked(std::int32_t context_width, std::int32_t central_position,
                                             EventMap to_pdf) {
  bool ok = false;
  // Validates before construction, so a bad value read from a file becomes a recoverable error and
  // never reaches the constructor's fatal path.
  checked_central(context_width, central_position, &ok);
  if (!ok) throw base::Error("central position must lie inside the context window");
  return ContextDependency(context_width, central_position, std::move(to_pdf));
}

std::optional<std::uint32_t> ContextDependency::compute(std::span<const std::uint32_t> window,
                                                        std::int32_t pdf_class) const {
  base::check_eq(window.size(), context_width_, "context window has the wrong width");
  Event event;
  event.reserve(window.size() + 1);
  // Key -1 goes first and the window keys follow in ascending order, so the event is sorted as
  // event_value's binary search requires. For example, window {3,7,0} with pdf class 1 gives
  // {(-1,1),(0,3),(1,7),(2,0)}.
  event.emplace_back(-1, pdf_class);
  for (std::size_t i = 0; i < window.size(); ++i)
    event.emplace_back(static_cast<std::int32_t>(i), static_cast<std::int32_t>(window[i]));
  return to_pdf_.map(event);
}

EventMap stub_map_for_phone_sets(const std::vector<std::vector<std::uint32_t>>& phone_sets, const Topology& topology,
                                 const std::vector<bool>& share_roots, std::int32_t& leaf_counter) {
  // Checks the inputs once for the whole recursion, which then works only on index ranges.
  if (phone_sets.empty()) base::fatal("assertion failed: !phone_sets.is_empty()");
  base::check_eq(share_roots.size(), phone_sets.size(), "assertion failed: one share flag per phone set");
  return stub_map(phone_sets, 0, phone_sets.size(), topology, share_roots, leaf_counter);
}

}  // namespace lumra::kaldi
