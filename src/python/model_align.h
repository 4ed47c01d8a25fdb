// The alignment methods of `Model`: `align` and `align_many` (utterances held
// in hand) and `align_corpus` (a corpus directory written as TextGrids).
//
// Arguments are converted and checked here, the utterances are turned into a
// corpus, and the corpus goes to the full alignment pass with the interpreter
// lock released.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "align/features.h"
#include "base/error.h"
#include "io/corpus.h"
#include "kaldi/align/options.h"
#include "kaldi/hmm/utils.h"
#include "python/records.h"

namespace lumra::py {

// Method bodies (classic calling convention; `self` is checked after binding).
PyObject* model_align(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_align_many(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_align_corpus(PyObject* self, PyObject* args, PyObject* kwargs);

inline constexpr char kAlignDoc[] =
    "align($self, audio, text, *, sample_rate=None, beam=None, retry_beam=None, refine=True, speaker=None)\n--\n\n"
    "Align one utterance.\n\n"
    "`audio` is a path to read, or a 1-D float waveform in `[-1, 1]` (then `sample_rate`\n"
    "is required). `text` is the transcript, or a path to a `.txt`/`.lab` file. Raises\n"
    "`LumraError` if the utterance cannot be aligned.";
inline constexpr char kAlignManyDoc[] =
    "align_many($self, items, *, speakers=None, beam=None, retry_beam=None, refine=True)\n--\n\n"
    "Align a batch of utterances, returning `None` for each one that failed.\n\n"
    "`items` holds `(audio, text)` or `(audio, text, sample_rate)` tuples. `speakers`\n"
    "names the speaker of each item; items sharing a speaker share one fMLLR transform.";
inline constexpr char kAlignCorpusDoc[] =
    "align_corpus($self, corpus_dir, out_dir, *, ctm=False, beam=None, retry_beam=None, refine=True)\n--\n\n"
    "Align a whole corpus directory and write TextGrids under `out_dir`, mirroring the\n"
    "corpus layout \xe2\x80\x94 the same output `lumra align` produces.";

// Aligner settings of one call.
struct BeamSettings {
  std::optional<float> beam;
  std::optional<float> retry_beam;
  bool refine = true;

  // The aligner options the pass gets: only when a beam was given, the missing
  // one filled with its default (beam 10, retry beam 40, acoustic scale 0.1).
  std::optional<kaldi::AlignOptions> align_options() const;
};

// In-memory audio of one utterance, handed to the pass (which resamples it), or
// the error of a file that could not be decoded beforehand.
struct PassAudio {
  std::span<const float> samples;
  std::uint32_t sample_rate = 0;
  const base::Error* error = nullptr;
};

// The full alignment pass over `corpus` with the model's bundle and device: one
// entry per utterance in corpus order, absent for an utterance that failed to
// align or whose audio could not be read (those are listed in `unreadable` when
// given). `in_memory` holds one entry per utterance (any rate; resampled to 16
// kHz), or is null to decode the utterances' audio files. Boundaries are
// refined (30 ms at most) when `beams.refine` is set. Runs without the
// interpreter lock.
std::vector<std::optional<kaldi::UtteranceIntervals>> run_pass(
    const io::Corpus& corpus, const ModelRecord& model, const BeamSettings& beams,
    const std::vector<PassAudio>* in_memory, std::vector<train::UnreadableAudio>* unreadable = nullptr);

}  // namespace lumra::py
