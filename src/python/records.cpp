/*
 * Builds the record of an aligned utterance from its TextGrid. Phones are collected first, because
 * each word then takes its phones from that list by midpoint. The TextGrid is moved into the
 * record last, after its tiers have been read.
 */
#include "python/records.h"

#include <utility>

namespace lumra::py {
namespace {

const io::Tier* find_tier(const io::TextGrid& tg, std::string_view name) {
  for (const io::Tier& t : tg.tiers)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

AlignmentRecord alignment_from_textgrid(io::TextGrid textgrid) {
  AlignmentRecord record;
  if (const io::Tier* phones = find_tier(textgrid, "phones")) {
    for (const io::Interval& iv : phones->intervals)
      if (!iv.text.empty()) record.phones.push_back(PhoneRecord{iv.text, iv.xmin, iv.xmax});
  }
  if (const io::Tier* words = find_tier(textgrid, "words")) {
    for (const io::Interval& iv : words->intervals) {
      if (iv.text.empty()) continue;
      WordRecord w{iv.text, iv.xmin, iv.xmax, {}};
      for (const PhoneRecord& p : record.phones) {
        const double mid = (p.start + p.end) / 2;
        // The half-open bounds give a phone on a shared boundary to one word only. For example, a
        // phone from 0.4 to 0.8 (midpoint 0.6) goes to the word [0.6, 0.9), not to the word [0.2,
        // 0.6).
        if (mid >= w.start && mid < w.end) w.phones.push_back(p);
      }
      record.words.push_back(std::move(w));
    }
  }
  record.duration = textgrid.xmax;
  record.textgrid = std::move(textgrid);
  return record;
}

}  // namespace lumra::py
