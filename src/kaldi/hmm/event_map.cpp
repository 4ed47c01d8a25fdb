/*
 * Implements the EventMap node operations. map walks the tree from the root in a loop, while
 * multi_map, copy_with_leaves, Split copying and comparison recurse through the children. Split
 * owns its two subtrees through unique_ptr: its copy constructor deep-copies them, and its copy
 * assignment builds a fresh copy and moves it in. event_value is the key lookup in a sorted Event
 * that both walkers use.
 */
#include "kaldi/hmm/event_map.h"

#include <algorithm>

namespace lumra::kaldi {

// Compares optional children: an absent child equals only an absent child, and present children
// compare as whole subtrees.
bool EventMap::Table::operator==(const Table& o) const { return key == o.key && children == o.children; }

EventMap::Split::Split(std::int32_t k, std::vector<std::int32_t> set, EventMap yes_map, EventMap no_map)
    : key(k),
      yes_set(std::move(set)),
      yes(std::make_unique<EventMap>(std::move(yes_map))),
      no(std::make_unique<EventMap>(std::move(no_map))) {}

// Deep copy; a null child stays null rather than becoming a default Constant(0).
EventMap::Split::Split(const Split& o)
    : key(o.key),
      yes_set(o.yes_set),
      yes(o.yes ? std::make_unique<EventMap>(*o.yes) : nullptr),
      no(o.no ? std::make_unique<EventMap>(*o.no) : nullptr) {}

EventMap::Split& EventMap::Split::operator=(const Split& o) {
  // Copies into a temporary first and then move-assigns, so the old subtrees are released only
  // after the copy has finished.
  if (this != &o) *this = Split(o);
  return *this;
}

// Defined out of line because destroying a unique_ptr<EventMap> needs the complete EventMap type.
EventMap::Split::~Split() = default;

bool EventMap::Split::operator==(const Split& o) const {
  auto same = [](const std::unique_ptr<EventMap>& a, const std::unique_ptr<EventMap>& b) {
    // Two null children count as equal; one null and one present child do not.
    return a && b ? *a == *b : !a && !b;
  };
  return key == o.key && yes_set == o.yes_set && same(yes, o.yes) && same(no, o.no);
}

EventMap EventMap::table(std::int32_t key, std::vector<std::optional<EventMap>> children) {
  return EventMap(Table{key, std::move(children)});
}

EventMap EventMap::split(std::int32_t key, std::vector<std::int32_t> yes_set, EventMap yes, EventMap no) {
  return EventMap(Split(key, std::move(yes_set), std::move(yes), std::move(no)));
}

std::optional<std::int32_t> event_value(const Event& event, std::int32_t key) {
  // lower_bound finds the first pair whose key is not below the one sought. In {(-1,2),(0,5)}, key
  // 0 gives 5, and key 1 runs off the end and gives nothing.
  auto it =
      std::lower_bound(event.begin(), event.end(), key,
                       [](const std::pair<std::int32_t, std::int32_t>& p, std::int32_t k) { return p.first < k; });
  if (it == event.end() || it->first != key) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> EventMap::map(const Event& event) const {
  const EventMap* at = this;
  // A loop rather than recursion, so the depth of a lookup does not use stack.
  for (;;) {
    if (const auto* c = std::get_if<Constant>(&at->node_)) return c->answer;
    if (const auto* t = std::get_if<Table>(&at->node_)) {
      const auto v = event_value(event, t->key);
      // Negative values and values past the last position are rejected before indexing.
      if (!v || *v < 0 || static_cast<std::size_t>(*v) >= t->children.size()) return std::nullopt;
      const auto& child = t->children[static_cast<std::size_t>(*v)];
      if (!child) return std::nullopt;
      at = &*child;
      continue;
    }
    const auto& s = std::get<Split>(at->node_);
    const auto v = event_value(event, s.key);
    if (!v) return std::nullopt;
    // Relies on yes_set being ascending; an unsorted set can send a value to the wrong branch.
    const bool yes = std::binary_search(s.yes_set.begin(), s.yes_set.end(), *v);
    const EventMap* next = yes ? s.yes.get() : s.no.get();
    if (!next) return std::nullopt;
    at = next;
  }
}

void EventMap::multi_map(const Event& event, std::vector<std::uint32_t>& out) const {
  if (const auto* c = std::get_if<Constant>(&node_)) {
    out.push_back(c->answer);
    return;
  }
  if (const auto* t = std::get_if<Table>(&node_)) {
    // When the key is present, only the matching branch is followed, as in map, and a missing
    // position or child appends nothing.
    if (const auto v = event_value(event, t->key)) {
      if (*v >= 0 && static_cast<std::size_t>(*v) < t->children.size()) {
        if (const auto& child = t->children[static_cast<std::size_t>(*v)]) child->multi_map(event, out);
      }
      return;
    }
    // When the key is absent, every present child contributes in ascending position. A Table on -1
    // holding Constant(4) and Constant(5), with an event lacking -1, appends 4 then 5.
    for (const auto& child : t->children)
      if (child) child->multi_map(event, out);
    return;
  }
  const auto& s = std::get<Split>(node_);
  if (const auto v = event_value(event, s.key)) {
    const bool yes = std::binary_search(s.yes_set.begin(), s.yes_set.end(), *v);
    if (const EventMap* next = yes ? s.yes.get() : s.no.get()) next->multi_map(event, out);
    return;
  }
  if (s.yes) s.yes->multi_map(event, out);
  if (s.no) s.no->multi_map(event, out);
}

EventMap EventMap::copy_with_leaves(std::span<const std::optional<EventMap>> replacements) const {
  if (const auto* c = std::get_if<Constant>(&node_)) {
    // The replacement is copied as it is and not searched for further leaves. An answer past the
    // span or at an empty slot keeps its leaf.
    if (c->answer < replacements.size() && replacements[c->answer]) return *replacements[c->answer];
    return *this;
  }
  if (const auto* t = std::get_if<Table>(&node_)) {
    std::vector<std::optional<EventMap>> children;
    children.reserve(t->children.size());
    for (const auto& child : t->children) {
      if (child)
        children.emplace_back(child->copy_with_leaves(replacements));
      else
        children.emplace_back(std::nullopt);
    }
    return table(t->key, std::move(children));
  }
  const auto& s = std::get<Split>(node_);
  // Built field by field so that null children stay null instead of being wrapped.
  Split out;
  out.key = s.key;
  out.yes_set = s.yes_set;
  if (s.yes) out.yes = std::make_unique<EventMap>(s.yes->copy_with_leaves(replacements));
  if (s.no) out.no = std::make_unique<EventMap>(s.no->copy_with_leaves(replacements));
  return EventMap(std::move(out));
}

}  // namespace lumra::kaldi
