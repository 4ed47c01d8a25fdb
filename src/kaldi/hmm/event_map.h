// Event maps: the decision trees that map a phonetic context to a pdf id.
//
// An `Event` is a list of (key, value) pairs sorted ascending by key, each key at
// most once. Key -1 carries the pdf class; keys 0 .. N-1 the phone ids of the
// context window (0, "<eps>", beyond either end of the utterance). Lookups
// binary-search the keys, so an unsorted event gives wrong answers.
//
// A tree node is one of:
//   Constant(answer)                  a leaf: a pdf id (or a leaf number while trees
//                                     are built);
//   Table(key, children)              child v for value v of the key, positions
//                                     without a child absent;
//   Split(key, yes_set, yes, no)      yes when the key's value is in yes_set
//                                     (ascending), else no.
// Trees are values: copying copies the whole tree, == compares structure.
// Lookups walk the tree; the recursive operations (multi_map, copy_with_leaves,
// copying, comparison, destruction) recurse once per level, so readers of stored
// trees must bound the depth they accept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace lumra::kaldi {

using Event = std::vector<std::pair<std::int32_t, std::int32_t>>;

class EventMap {
 public:
  struct Constant {
    std::uint32_t answer = 0;
    bool operator==(const Constant&) const = default;
  };
  struct Table {
    std::int32_t key = 0;
    // Child v answers value v; an empty slot is an absent child.
    std::vector<std::optional<EventMap>> children;
    bool operator==(const Table&) const;
  };
  struct Split {
    std::int32_t key = 0;
    std::vector<std::int32_t> yes_set;  // ascending
    // Never null for a well-formed tree.
    std::unique_ptr<EventMap> yes;
    std::unique_ptr<EventMap> no;

    Split() = default;
    Split(std::int32_t k, std::vector<std::int32_t> set, EventMap yes_map, EventMap no_map);
    Split(const Split& o);
    Split(Split&&) noexcept = default;
    Split& operator=(const Split& o);
    Split& operator=(Split&&) noexcept = default;
    ~Split();
    bool operator==(const Split&) const;
  };
  using Node = std::variant<Constant, Table, Split>;

  EventMap() = default;  // Constant(0)
  explicit EventMap(Constant c) : node_(std::in_place_type<Constant>, c) {}
  explicit EventMap(Table t) : node_(std::in_place_type<Table>, std::move(t)) {}
  explicit EventMap(Split s) : node_(std::in_place_type<Split>, std::move(s)) {}

  static EventMap constant(std::uint32_t answer) { return EventMap(Constant{answer}); }
  static EventMap table(std::int32_t key, std::vector<std::optional<EventMap>> children);
  static EventMap split(std::int32_t key, std::vector<std::int32_t> yes_set, EventMap yes, EventMap no);

  const Node& node() const { return node_; }
  Node& node() { return node_; }

  // The answer for `event`, or nothing: a Table or Split node whose key the event
  // lacks, a Table value outside its positions or at an absent child.
  std::optional<std::uint32_t> map(const Event& event) const;

  // Appends to `out` every answer reachable when keys missing from `event` may take
  // any value, depth first (Table children ascending, yes before no), repeats kept.
  void multi_map(const Event& event, std::vector<std::uint32_t>& out) const;

  // A copy in which each Constant(a) with a tree at replacements[a] becomes a copy
  // of that tree; other leaves stay.
  EventMap copy_with_leaves(std::span<const std::optional<EventMap>> replacements) const;

  EventMap clone() const { return *this; }
  bool operator==(const EventMap& o) const { return node_ == o.node_; }

 private:
  Node node_{Constant{}};
};

// The value of `key` in a sorted event, or nothing.
std::optional<std::int32_t> event_value(const Event& event, std::int32_t key);

}  // namespace lumra::kaldi
