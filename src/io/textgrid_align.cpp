#include "io/textgrid_align.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/error.h"
#include "io/lexicon.h"

namespace lumra::io {
namespace {

// std::round rounds halves away from zero.
double to_microseconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

// Stretches or cuts the last interval to `end` when it stops less than 20 ms short.
void snap_end(std::vector<Interval>& intervals, double end) {
  if (!intervals.empty() && end - intervals.back().xmax < 0.02) intervals.back().xmax = end;
}

}  // namespace

Tier build_interval_tier(std::string name, std::vector<Interval> intervals, double end) {
  Tier tier;
  tier.name = std::move(name);
  tier.xmin = 0.0;
  tier.xmax = end;
  double cursor = 0.0;
  for (Interval& iv : intervals) {
    const double start = std::max(cursor, iv.xmin);
    const double stop = std::min(end, iv.xmax);
    if (start >= stop) continue;
    if (start > cursor) tier.intervals.push_back({cursor, start, std::string()});
    tier.intervals.push_back({start, stop, std::move(iv.text)});
    cursor = stop;
  }
  if (end > cursor) tier.intervals.push_back({cursor, end, std::string()});
  if (tier.intervals.empty()) tier.intervals.push_back({0.0, end, std::string()});
  return tier;
}

TextGrid TextGrid::from_alignment(const io::UtteranceIntervals& intervals, std::span<const std::string> phone_symbols,
                                  std::span<const std::string> words, double duration) {
  const double shift = to_microseconds(static_cast<double>(intervals.frame_shift));
  // Written so that a NaN duration also counts as 0.
  const double end = to_microseconds(duration > 0.0 ? duration : 0.0);
  const auto time = [shift](std::uint32_t frame) { return to_microseconds(static_cast<double>(frame) * shift); };

  std::vector<Interval> phones;
  phones.reserve(intervals.phones.size());
  for (const io::PhoneInterval& p : intervals.phones) {
    const std::string& symbol = base::at(phone_symbols, p.phone);
    phones.push_back({time(p.start), time(p.end), std::string(strip_position_suffix(symbol))});
  }
  std::vector<Interval> word_intervals;
  word_intervals.reserve(intervals.words.size());
  for (const io::WordInterval& w : intervals.words) {
    std::string label = w.word < words.size() ? words[w.word] : std::string();
    word_intervals.push_back({time(w.start), time(w.end), std::move(label)});
  }
  // The words tier follows the phones tier: its last interval moves with the
  // last phone only when it ends with it, so a final silence lies outside every
  // word however short it is (with refined boundaries a word often ends 10 to
  // 20 ms before the audio does). An interval past the end is cut either way.
  const bool has_phones = !phones.empty();
  const double last_phone_end = has_phones ? phones.back().xmax : 0.0;
  snap_end(phones, end);
  if (!word_intervals.empty()) {
    double& word_end = word_intervals.back().xmax;
    if (word_end > end)
      word_end = end;
    else if (has_phones && word_end == last_phone_end)
      word_end = phones.back().xmax;
  }

  TextGrid doc;
  doc.xmin = 0.0;
  doc.xmax = end;
  doc.tiers.push_back(build_interval_tier("words", std::move(word_intervals), end));
  doc.tiers.push_back(build_interval_tier("phones", std::move(phones), end));
  return doc;
}

}  // namespace lumra::io
