/*
 * Rebuilds Error's joined text whenever its message chain changes, and raises the index fatal
 * error.
 */
#include "base/error.h"

namespace lumra::base {

Error::Error(std::string message) {
  chain_.push_back(std::move(message));
  rejoin();
}

Error& Error::add_context(std::string outer) {
  // Inserted at the front, so the outermost context comes first in the joined text.
  chain_.insert(chain_.begin(), std::move(outer));
  rejoin();
  return *this;
}

void Error::rejoin() {
  joined_.clear();
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) joined_ += ": ";
    joined_ += chain_[i];
  }
}

void index_out_of_bounds(std::size_t len, std::size_t index) {
  fatal("index out of bounds: the len is {} but the index is {}", len, index);
}

}  // namespace lumra::base
