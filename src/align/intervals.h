// Alignments of a pass turned into phone and word intervals.
//
// Every aligned utterance becomes one `io::UtteranceIntervals` record (see
// `alignment_to_phone_intervals` below for the segmentation rules): phone
// intervals that tile its frames from 0 to the alignment's length, word
// intervals in transcript order, the utterance's corpus id as `id`, and
// `frame_shift` as the time unit: seconds per frame here, 0.001 once boundary
// refinement has moved the times to whole milliseconds (refine.h). Callers
// multiply every time by that unit.
#pragma once

#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "align/context.h"
#include "io/corpus.h"
#include "io/intervals.h"
#include "kaldi/align/result.h"
#include "kaldi/hmm/transition.h"
#include "kaldi/hmm/utils.h"

namespace lumra::align {

// The pronunciation candidates of an utterance are given per transcript word
// position: a list of pronunciations, each either a list of phone ids or a record
// with a `phones` member holding one (such as the corpus's WordPronunciation).

// The phone ids of one pronunciation candidate.
inline std::span<const std::uint32_t> pronunciation_phones(const std::vector<std::uint32_t>& phones) { return phones; }
template <class P>
requires requires(const P& p) { std::span<const std::uint32_t>(p.phones); }
std::span<const std::uint32_t> pronunciation_phones(const P& pron) {
  return std::span<const std::uint32_t>(pron.phones);
}

// A type-erased view of the candidates, so the word placement lives in one place.
class PronunciationCandidates {
 public:
  template <class Candidates>
  explicit PronunciationCandidates(const Candidates& candidates)
      : ctx_(&candidates),
        num_words_(std::size(candidates)),
        count_([](const void* ctx, std::size_t w) -> std::size_t {
          return std::size(static_cast<const Candidates*>(ctx)->at(w));
        }),
        phones_([](const void* ctx, std::size_t w, std::size_t e) -> std::span<const std::uint32_t> {
          return pronunciation_phones(static_cast<const Candidates*>(ctx)->at(w).at(e));
        }) {}

  std::size_t num_words() const { return num_words_; }
  std::size_t num_candidates(std::size_t word) const { return count_(ctx_, word); }
  std::span<const std::uint32_t> phones(std::size_t word, std::size_t candidate) const {
    return phones_(ctx_, word, candidate);
  }

 private:
  const void* ctx_;
  std::size_t num_words_;
  std::size_t (*count_)(const void*, std::size_t);
  std::span<const std::uint32_t> (*phones_)(const void*, std::size_t, std::size_t);
};

// Turns one aligned utterance into phone intervals (one per phone run) and word
// intervals. A word is placed at the next phone interval, from a cursor that only
// moves forward, whose phone equals its pronunciation's first phone, and covers
// as many intervals as its pronunciation has phones; intervals no word claims
// (silences) belong to no word. Word entries that cannot be placed are skipped;
// the word scan stops when the phone intervals run out. Never fails on the
// alignment's content.
io::UtteranceIntervals alignment_to_phone_intervals(const kaldi::TransitionModel& model,
                                                    const kaldi::AlignResult& result,
                                                    const PronunciationCandidates& candidates, float frame_shift);

template <class Candidates>
requires(!std::is_same_v<std::remove_cvref_t<Candidates>, PronunciationCandidates>) io::UtteranceIntervals
    alignment_to_phone_intervals(const kaldi::TransitionModel& model, const kaldi::AlignResult& result,
                                 const Candidates& candidates, float frame_shift) {
  return alignment_to_phone_intervals(model, result, PronunciationCandidates(candidates), frame_shift);
}

// One optional record per alignment slot, in slot order: absent where the slot
// is absent. Slot i belongs to corpus utterance i; `frame_shift` is the seconds
// per frame recorded by feature extraction. Utterances are converted in parallel.
// More slots than corpus utterances is a fatal bounds error.
std::vector<std::optional<io::UtteranceIntervals>> alignment_to_intervals(std::span<const AlignmentSlot> slots,
                                                                          const kaldi::TransitionModel& model,
                                                                          const io::Corpus& corpus, float frame_shift);

}  // namespace lumra::align
