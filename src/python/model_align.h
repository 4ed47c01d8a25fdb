// The alignment methods of `Model`: `align` and `align_many` (utterances held
// in hand) and `align_corpus` (a corpus directory written as TextGrids).
//
// Arguments are converted and checked here, the utterances are turned into a
// corpus, and the corpus goes to the application layer's `align_corpus` (and
// for `align_corpus`, its output writer) with the interpreter lock released.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/settings.h"
#include "base/error.h"
#include "io/corpus.h"
#include "io/intervals.h"
#include "python/records.h"

namespace lumra::py {

// Method bodies (classic calling convention; `self` is checked after binding).
PyObject* model_align(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_align_many(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_align_corpus(PyObject* self, PyObject* args, PyObject* kwargs);

inline constexpr char kAlignDoc[] =
    "align($self, audio, text, *, sample_rate=None, beam=None, retry_beam=None, refine=True, speaker=None, "
    "acoustic_scale=None, boost_silence=None, silence_prob=None, initial_silence_prob=None, "
    "final_silence_correction=None, final_non_silence_correction=None)\n--\n\n"
    "Align one utterance.\n\n"
    "`audio` is a path to read, or a 1-D float waveform in `[-1, 1]` (then `sample_rate`\n"
    "is required). `text` is the transcript, or a path to a `.txt`/`.lab` file. Raises\n"
    "`LumraError` if the utterance cannot be aligned.";
inline constexpr char kAlignManyDoc[] =
    "align_many($self, items, *, speakers=None, beam=None, retry_beam=None, refine=True, acoustic_scale=None, "
    "boost_silence=None, silence_prob=None, initial_silence_prob=None, final_silence_correction=None, "
    "final_non_silence_correction=None)\n--\n\n"
    "Align a batch of utterances, returning `None` for each one that failed.\n\n"
    "`items` holds `(audio, text)` or `(audio, text, sample_rate)` tuples. `speakers`\n"
    "names the speaker of each item; items sharing a speaker share one fMLLR transform.";
inline constexpr char kAlignCorpusDoc[] =
    "align_corpus($self, corpus_dir, out_dir, *, ctm=False, beam=None, retry_beam=None, refine=True, "
    "acoustic_scale=None, boost_silence=None, silence_prob=None, initial_silence_prob=None, "
    "final_silence_correction=None, final_non_silence_correction=None)\n--\n\n"
    "Align a whole corpus directory and write TextGrids under `out_dir`, mirroring the\n"
    "corpus layout \xe2\x80\x94 the same output `lumra align` produces.\n\n"
    "`acoustic_scale`, `boost_silence` and the silence settings are the options of `lumra align`\n"
    "of the same names (all alignment methods take them); `None` keeps the model's own values.";

// In-memory audio of one utterance, handed to the pass (which resamples it), or
// the error of a file that could not be decoded beforehand.
struct PassAudio {
  std::span<const float> samples;
  std::uint32_t sample_rate = 0;
  const base::Error* error = nullptr;
};

// The alignment of `corpus` with the model's bundle and device
// (`app::align_corpus`): one entry per utterance in corpus order, absent for an
// utterance that failed to align or whose audio could not be read (those are
// listed in `unreadable` when given). `in_memory` holds one entry per utterance
// (any rate; resampled to 16 kHz), or is null to decode the utterances' audio
// files. Runs without the interpreter lock.
std::vector<std::optional<io::UtteranceIntervals>> run_pass(const io::Corpus& corpus, const ModelRecord& model,
                                                            const app::AlignSettings& settings,
                                                            const std::vector<PassAudio>* in_memory,
                                                            std::vector<align::UnreadableAudio>* unreadable = nullptr);

}  // namespace lumra::py
