// A two-way table between symbol strings and dense unsigned 32-bit ids, ids given
// in insertion order. The phone table has "<eps>" at id 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace lumra::base {

class SymbolTable {
 public:
  SymbolTable() = default;

  // The existing id of `symbol`, or the table's previous size as the new id.
  std::uint32_t add(std::string_view symbol) {
    if (auto id = find(symbol)) return *id;
    const auto id = static_cast<std::uint32_t>(symbols_.size());
    symbols_.emplace_back(symbol);
    index_.emplace(symbols_.back(), id);
    return id;
  }
  std::optional<std::uint32_t> find(std::string_view symbol) const {
    auto it = index_.find(std::string(symbol));
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  // Fatal "index out of bounds: ..." for an id outside the table.
  const std::string& symbol(std::uint32_t id) const { return base::at(symbols_, id); }
  std::size_t size() const { return symbols_.size(); }
  bool empty() const { return symbols_.empty(); }
  const std::vector<std::string>& symbols() const { return symbols_; }

  bool operator==(const SymbolTable& o) const { return symbols_ == o.symbols_; }

 private:
  std::vector<std::string> symbols_;
  std::unordered_map<std::string, std::uint32_t> index_;
};

}  // namespace lumra::base
