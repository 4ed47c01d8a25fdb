// The two-tier TextGrid ("words", then "phones") of one aligned utterance.
//
// Every time lies on a microsecond grid: the frame shift is rounded to whole
// microseconds first (an f32 shift of 0.01 becomes exactly 10000 us), and the
// time of frame f is round(f * shift * 1e6) / 1e6, rounding halves away from zero.
// The document spans [0, D], D being the duration rounded the same way (a negative
// duration counts as 0). Both tiers are contiguous, start at 0 and end at D.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "io/intervals.h"
#include "io/textgrid.h"

namespace lumra::io {

// TextGrid::from_alignment (declared in io/textgrid.h) builds the document of
// one aligned utterance:
// - Phone labels are the phone symbols (indexed by phone id) without one trailing
//   word-position suffix; a phone id outside the symbols is a fatal error.
// - Word labels are the transcript words at the intervals' word positions, empty
//   for a position outside the transcript.
// - End snap: the phones tier's last interval that ends less than 0.02 s before D
//   (or after it) is stretched or cut to end at D. The words tier's last interval
//   is stretched with it only when it ends where that phone ends (a word that
//   stops before a final silence keeps its end, and the silence its own empty
//   word interval), and cut at D when it ends after D.
// - The gaps that no interval covers become intervals with empty text.
// Never fails.

// One tier of such a document from intervals in time order: each interval is
// clipped to start no earlier than the previous one's end and to end no later than
// `end`; one that is empty after clipping is dropped; gaps before an interval and
// after the last are filled with empty-text intervals. A tier is never empty: with
// nothing to show it holds the single interval [0, end] (also when end is 0).
Tier build_interval_tier(std::string name, std::vector<Interval> intervals, double end);

}  // namespace lumra::io
