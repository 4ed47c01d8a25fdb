// Shared set-up of the full-pass benchmarks: the generated benchmark corpus of
// 20 minutes (tests/fixtures/make_corpus.py --minutes 20) as a corpus whose
// phones follow a model's phone table, and the hand-trained monophone models of
// tests/fixtures/hand_model.h, speaker-independent and speaker-adapted.
#pragma once

#include <sys/resource.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/corpus_fixture.h"
#include "fixtures/hand_model.h"
#include "io/corpus.h"
#include "model/model_file/bundle.h"

namespace lumra::bench {

inline constexpr unsigned kBenchMinutes = 20;

// The corpus's items in manifest order, with their manifest ids.
struct BenchItems {
  std::vector<io::CorpusItem> items;
  std::map<std::string, std::string> id_of_audio;  // audio path -> manifest id ("adam/adam-000")
};

inline BenchItems bench_items(const test::GeneratedCorpus& g) {
  BenchItems out;
  for (const auto& u : g.utterances) {
    out.items.push_back(io::CorpusItem{u.audio.string(), u.speaker, u.text});
    out.id_of_audio[u.audio.string()] = u.id;
  }
  return out;
}

// The generated corpus with its phones in `phones` (a model's table).
inline io::Corpus bench_corpus(const test::GeneratedCorpus& g, const base::SymbolTable& phones,
                               bool position_dependent = true) {
  io::CorpusOptions options;
  options.dict = g.dictionary;
  options.position_dependent = position_dependent;
  return io::Corpus::from_items(bench_items(g).items, options, phones);
}

// Hand-trained monophone models of the benchmark corpus, built once.
struct BenchModels {
  const test::GeneratedCorpus* generated = nullptr;
  io::Corpus corpus;  // scanned: its phone table is the models'
  std::optional<model::ModelBundle> si;
  std::optional<model::ModelBundle> sa;
};

inline test::HandModelOptions bench_model_options(bool adapted) {
  return test::HandModelOptions{.iterations = 32,
                                .gaussians = 2000,
                                .speaker_adapted = adapted,
                                .align = kaldi::AlignOptions{.beam = 20.0f, .retry_beam = 80.0f},
                                .boost_silence = 0.01f};
}

// Nothing when espeak-ng is missing (see test::generated_corpus_skip_reason).
inline const BenchModels* bench_models() {
  static const std::unique_ptr<BenchModels> models = []() -> std::unique_ptr<BenchModels> {
    const auto& g = test::generated_corpus_minutes(kBenchMinutes);
    if (!g) return nullptr;
    auto m = std::make_unique<BenchModels>();
    m->generated = &*g;
    m->corpus = io::Corpus::scan(g->corpus, io::CorpusOptions{.dict = g->dictionary});
    m->si = test::train_hand_model(m->corpus, align::load_utterance_audio, bench_model_options(false));
    m->sa = test::train_hand_model(m->corpus, align::load_utterance_audio, bench_model_options(true));
    return m;
  }();
  return models.get();
}

// CPU time of the whole process so far (every thread, user and system), in seconds.
inline double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Peak resident memory of the process so far, in MB.
inline double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace lumra::bench
