// What every alignment pass reads: the corpus with its base features, how the
// utterances' graphs are compiled, how the aligner searches and where progress
// goes. Training extends it (`TrainState`) with the model under training; the
// align road builds one from a model bundle.
//
// A context is filled on one thread and then only read by the passes, which
// spread their work over the worker pool. The corpus and the reporter are
// borrowed: the owner keeps them alive while the context is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "align/defaults.h"
#include "align/features.h"
#include "align/progress.h"
#include "io/corpus.h"
#include "kaldi/align/options.h"
#include "kaldi/align/result.h"
#include "kaldi/device/gpu.h"
#include "kaldi/hmm/graph_options.h"
#include "model/model_file/pron_probs.h"

namespace lumra::align {

// One utterance's alignment; absent when it failed or lay outside the pass.
using AlignmentSlot = std::optional<kaldi::AlignResult>;

struct AlignContext {
  const io::Corpus* corpus = nullptr;
  // Where every pass reports; never null once the context is in use.
  const ProgressReporter* reporter = nullptr;
  // The shared GPU context, or null for the CPU worker pool.
  kaldi::SharedGpuContext device;
  CorpusFeatures features;
  // The corpus's silence phones (the silence phone and the OOV phone).
  std::vector<std::uint32_t> silence_phones;
  // The options the utterances' graphs are compiled with.
  kaldi::GraphOptions graph;
  // Learned pronunciation and silence probabilities: when present, the
  // pronunciations of every graph carry them (utterance_pronunciations).
  std::optional<model::PronProbs> pron_probs;
  // Per corpus utterance, per transcript word position: the pronunciation
  // (index in the word's list) its graphs keep, the others left without
  // phones; -1, a missing entry or an empty list: every pronunciation.
  // Training holds the choice of the monophone model's alignments here
  // (train/pipeline/inputs.h).
  std::vector<std::vector<std::int32_t>> held_prons;
  // Beam, retry beam and scales of the search.
  kaldi::AlignOptions align;
  std::uint64_t batch_utts = kDefaultBatchUtts;
  // Frames per chunk of a pass, before LUMRA_CHUNK_FRAMES (chunk.h).
  std::uint64_t chunk_frames = kDefaultChunkFrames;
};

// `n` copies of `slot` (the last one is `slot` itself); empty for n = 0.
std::vector<AlignmentSlot> alignment_slots(AlignmentSlot slot, std::size_t n);

}  // namespace lumra::align
