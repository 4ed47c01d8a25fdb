// Shared pieces of the training tests: the generated corpus scanned with its
// dictionary, and a small monophone-only configuration that trains in seconds.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../fixtures/corpus_fixture.h"
#include "align/progress.h"
#include "base/log.h"
#include "io/corpus.h"
#include "train/config/train_config.h"

namespace lumra::test {

using console::ProgressOptions;
using train::StageSpec;
using train::TrainConfig;

// The generated corpus as a scanned corpus, or nothing (the test skips).
inline const io::Corpus* generated_io_corpus() {
  static const std::optional<io::Corpus> corpus = []() -> std::optional<io::Corpus> {
    const auto& generated = generated_corpus();
    if (!generated) return std::nullopt;
    return io::Corpus::scan(generated->corpus, io::CorpusOptions{.dict = generated->dictionary});
  }();
  return corpus ? &*corpus : nullptr;
}

// Every second utterance of the corpus, in its order: every speaker keeps half
// of its utterances. Tests that compare two training runs (threads, chunk sizes,
// devices) rather than judge a model train on it in half the time.
inline io::Corpus every_second_utterance(const io::Corpus& corpus) {
  io::Corpus out = corpus;
  out.utterances.clear();
  for (std::size_t i = 0; i < corpus.utterances.size(); i += 2) out.utterances.push_back(corpus.utterances[i]);
  return out;
}

#define REQUIRE_GENERATED_CORPUS(c)                           \
  const io::Corpus* c = ::lumra::test::generated_io_corpus(); \
  if (!c) GTEST_SKIP() << ::lumra::test::generated_corpus_skip_reason()

// Monophone only, few iterations: realignment at 1, 2, 3 and 5, mixing up over
// the first four iterations.
inline TrainConfig small_mono_config() {
  TrainConfig config;
  config.schedule = {StageSpec::Mono{}};
  config.mono.num_iterations = 14;
  config.mono.max_gaussians = 300;
  config.mono.initial_gaussians = 120;
  return config;
}

// Every stage, small: monophone, triphone, LDA+MLLT (MLLT at iteration 10,
// which also realigns, over several chunks), speaker-adaptive training and
// pronunciation probabilities.
inline TrainConfig small_stage_schedule() {
  TrainConfig config = small_mono_config();
  config.tri.num_iterations = 12;
  config.lda.num_iterations = 12;
  config.lda.mllt_iterations = {2, 4, 10};
  config.chunk_frames = 3000;
  config.sat.fmllr_iterations = {2, 4};
  config.sat.fmllr.min_count = 200.0;
  config.schedule = {
      StageSpec::Mono{},
      StageSpec::Tri{.num_leaves = 100, .max_gaussians = 400},
      StageSpec::Lda{.num_leaves = 120, .max_gaussians = 500},
      StageSpec::Sat{.num_leaves = 120, .max_gaussians = 500, .num_iterations = 12},
      StageSpec::PronProbs{},
  };
  return config;
}

inline ProgressOptions quiet_progress() { return ProgressOptions{.quiet = true, .no_terminal = true}; }

// Captures what training tests look at without paying for trace events.
inline base::log::Filter training_log_filter() {
  return base::log::Filter::parse(
      "warn,lumra_train::pipeline::progress=debug,lumra_train::pipeline::chunk=debug,lumra_train=info");
}

}  // namespace lumra::test
