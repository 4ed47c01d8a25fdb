#include "kaldi/gmm/split_targets.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include "base/log.h"

namespace lumra::kaldi {
namespace {

struct Entry {
  std::size_t pdf;
  std::size_t components;
  double priority;  // occ^power; exactly 0 once the pdf may not grow
  // A NaN key (from a NaN occupancy) sorts below every other so the heap order
  // stays well defined.
  double key() const {
    const double k = priority / (static_cast<double>(components) + 1e-10);
    return std::isnan(k) ? -HUGE_VAL : k;
  }
};

// Max-heap order: larger key first, equal keys to the smaller pdf id.
struct Lower {
  bool operator()(const Entry& a, const Entry& b) const {
    const double ka = a.key(), kb = b.key();
    if (ka != kb) return ka < kb;
    return a.pdf > b.pdf;
  }
};

}  // namespace

std::vector<std::size_t> split_targets(std::span<const double> occupancies, std::size_t target_components, float power,
                                       float min_count, SplitShortfall* shortfall) {
  const std::size_t num_pdfs = occupancies.size();
  if (num_pdfs == 0) return {};
  std::vector<Entry> entries;
  entries.reserve(num_pdfs);
  for (std::size_t p = 0; p < num_pdfs; ++p) {
    const float occ = static_cast<float>(occupancies[p]);
    entries.push_back({p, 1, static_cast<double>(powf(occ, power))});
  }
  const auto empty_pdfs = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.priority == 0.0; }));
  std::priority_queue<Entry, std::vector<Entry>, Lower> queue(Lower{}, std::move(entries));

  std::size_t total = num_pdfs;
  std::size_t frozen_pdfs = 0;
  while (total < target_components) {
    Entry e = queue.top();
    queue.pop();
    if (e.priority == 0.0) {
      if (shortfall) {
        *shortfall = SplitShortfall{.short_of_target = true,
                                    .target_components = target_components,
                                    .reached_components = total,
                                    .frozen_pdfs = frozen_pdfs,
                                    .empty_pdfs = empty_pdfs};
        queue.push(e);
        break;
      }
      // One line per call, however many pdfs are stuck.
      base::log::warn("lumra_kaldi::gmm", "could not split up to target due to min-count (or no counts at all)",
                      {{"target_components", target_components},
                       {"min_count", min_count},
                       {"frozen_pdfs", frozen_pdfs},
                       {"empty_pdfs", empty_pdfs},
                       {"reached_components", total}});
      queue.push(e);
      break;
    }
    if (occupancies[e.pdf] <= static_cast<double>(e.components + 1) * static_cast<double>(min_count)) {
      e.priority = 0.0;
      ++frozen_pdfs;
    } else {
      ++e.components;
      ++total;
    }
    queue.push(e);
  }

  std::vector<std::size_t> targets(num_pdfs, 1);
  while (!queue.empty()) {
    targets[queue.top().pdf] = queue.top().components;
    queue.pop();
  }
  return targets;
}

}  // namespace lumra::kaldi
