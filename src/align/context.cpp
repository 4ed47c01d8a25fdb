/*
 * Fills n alignment slots with copies of one slot, moving the original into the last to spare a
 * copy.
 */
#include "align/context.h"

#include <utility>

namespace lumra::align {

std::vector<AlignmentSlot> alignment_slots(AlignmentSlot slot, std::size_t n) {
  std::vector<AlignmentSlot> out;
  if (n == 0) return out;
  out.reserve(n);
  for (std::size_t k = 0; k + 1 < n; ++k) out.push_back(slot);
  out.push_back(std::move(slot));
  return out;
}

}  // namespace lumra::align
