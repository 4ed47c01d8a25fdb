#include "kaldi/gmm/split_targets.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include "base/log.h"

namespace lumra::kaldi {
namespace {

struct Entry {
  std::size_t pdf;
  std::size_t components;  // its share of the budget so far, given or not
  double priority;         // occ^power; exactly 0 without occupancy
  std::size_t given;       // the components it may have (its share, up to the minimum count)
  bool frozen;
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
    entries.push_back({p, 1, static_cast<double>(powf(occ, power)), 1, false});
  }
  const auto empty_pdfs = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.priority == 0.0; }));
  std::priority_queue<Entry, std::vector<Entry>, Lower> queue(Lower{}, std::move(entries));

  // A pdf held back by the minimum count keeps its place in the share-out: the
  // components it cannot take stay unused rather than going to the pdfs with
  // the most data. Otherwise, on a corpus too small for the budget, most
  // speech pdfs stop at the minimum count and the surplus piles onto the
  // silence pdfs: hundreds of Gaussians each, scored on every frame of every
  // pass, for a sound a few dozen describe.
  std::size_t shares = num_pdfs;
  std::size_t given = num_pdfs;
  std::size_t frozen_pdfs = 0;
  while (shares < target_components) {
    Entry e = queue.top();
    queue.pop();
    if (e.priority == 0.0) {  // only pdfs without occupancy are left
      queue.push(e);
      break;
    }
    if (!e.frozen && occupancies[e.pdf] <= static_cast<double>(e.given + 1) * static_cast<double>(min_count)) {
      e.frozen = true;
      ++frozen_pdfs;
    }
    ++e.components;
    ++shares;
    if (!e.frozen) {
      ++e.given;
      ++given;
    }
    queue.push(e);
  }
  if (given < target_components) {
    if (shortfall) {
      *shortfall = SplitShortfall{.short_of_target = true,
                                  .target_components = target_components,
                                  .reached_components = given,
                                  .frozen_pdfs = frozen_pdfs,
                                  .empty_pdfs = empty_pdfs};
    } else {
      // One line per call, however many pdfs are stuck.
      base::log::warn("lumra_kaldi::gmm", "could not split up to target due to min-count (or no counts at all)",
                      {{"target_components", target_components},
                       {"min_count", min_count},
                       {"frozen_pdfs", frozen_pdfs},
                       {"empty_pdfs", empty_pdfs},
                       {"reached_components", given}});
    }
  }

  std::vector<std::size_t> targets(num_pdfs, 1);
  while (!queue.empty()) {
    targets[queue.top().pdf] = queue.top().given;
    queue.pop();
  }
  return targets;
}

}  // namespace lumra::kaldi
