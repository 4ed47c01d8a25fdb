// The whole configuration of one training run. A plain value: `TrainConfig{}` is
// the default configuration (including the nine-entry default schedule); callers
// patch some keys from their own arguments before training, and training only
// reads it. Range checks happen where a value is used.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "align/defaults.h"
#include "kaldi/align/options.h"
#include "kaldi/feat/options.h"
#include "kaldi/hmm/graph_options.h"
#include "train/config/sections.h"
#include "train/config/stage_spec.h"

namespace lumra::train {

// The silence boost of the final alignment of a run, both passes.
inline constexpr float kDefaultFinalBoostSilence = 1.5f;

struct TrainConfig {
  std::uint64_t seed = 0;  // of the run's random generator
  kaldi::MfccOptions mfcc;
  kaldi::DeltaOptions deltas;
  std::uint64_t num_sil_states = 5;     // emitting states of a silence phone; at least 2
  std::uint64_t num_nonsil_states = 3;  // emitting states of other phones; at least 1
  // Training compiles its graphs with an optional silence after a word of
  // probability 0.2 rather than GraphOptions' 0.5: at even odds the silence
  // model, which fits room tone best, takes the silent closure of a stop that
  // starts the next word (a silence of 30-60 ms at a fifth of the word
  // boundaries of quiet and noisy recordings); a pause the audio has still
  // outweighs the extra cost (-ln 0.2 against -ln 0.8, 1.4 nats) within a
  // frame or two. The pronunciation-probability stages re-estimate it.
  //
  // `graph.position_dependent` is the run's one switch for word-position
  // variants of the phones (configuration text spells it as the top-level key
  // `position_dependent`); the graph compiler does not read it.
  kaldi::GraphOptions graph{.silence_prob = 0.2f};
  kaldi::AlignOptions align;
  MonoConfig mono;
  TriConfig tri;
  LdaConfig lda;
  SatConfig sat;
  Stages stages;
  std::vector<StageSpec> schedule = default_schedule();  // in running order
  // Train each stage on its entry's subset (when smaller than the corpus) rather
  // than the whole corpus.
  bool subset = true;
  std::uint64_t batch_utts = align::kDefaultBatchUtts;  // batch size of the aligner; 0 acts as 1
  // Frames per pass chunk; the default when configuration text leaves it out.
  std::uint64_t chunk_frames = align::kDefaultChunkFrames;
  // Silence boost of the final alignment (run.h); configuration text does not
  // carry it, so it keeps this default there.
  float final_boost_silence = kDefaultFinalBoostSilence;

  // The default configuration; same as `TrainConfig{}`.
  static TrainConfig defaults() { return TrainConfig{}; }

  // A configuration from the text of a TOML document or from JSON text, by the
  // rules of train/config/read.h. Every key must be given except
  // `chunk_frames`; a failure throws base::Error whose root is a
  // `ConfigTextError` naming the problem and its place in the text.
  static TrainConfig from_toml(std::string_view text);
  static TrainConfig from_json(std::string_view text);

  bool operator==(const TrainConfig&) const = default;
};

}  // namespace lumra::train
