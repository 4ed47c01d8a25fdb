// Trains a monophone model on a corpus, aligns it with the full alignment pass
// and writes one TextGrid per utterance ("phones" tier, word-position marks
// removed, silence unlabelled) for bench/accuracy.py:
//
//   bench_align_accuracy OUT [CORPUS DICTIONARY]
//   python3 bench/accuracy.py build/tests/generated/reference_boundaries.tsv OUT
//
// Without CORPUS the generated test corpus (built on first use) is taken; it is
// too small (1.5 minutes) for a flat start to settle, so accuracy figures come
// from a larger generated corpus: bench/accuracy_run.sh builds one and runs
// both steps.
// Settings from the environment, for experiments: MONO_ITERS (default 40),
// MONO_GAUSS (1000), BOOST (monophone silence boost), DITHER, REFINE=1
// (millisecond refinement of the boundaries), SILP (silence probability between
// words), NONSIL_STATES.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "align/full_pass.h"
#include "fixtures/corpus_fixture.h"
#include "io/corpus.h"
#include "train/config/train_config.h"
#include "train/run.h"

namespace {

using namespace lumra;

std::string base_phone(std::string label) {
  if (label.size() > 2 && label[label.size() - 2] == '_') label.resize(label.size() - 2);
  return label == "sil" ? std::string() : label;
}

void write_textgrid(const std::filesystem::path& path, const io::UtteranceIntervals& u, const base::SymbolTable& phones,
                    double unit) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path);
  const double end = u.phones.empty() ? 0.0 : u.phones.back().end * unit;
  out << "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n0\n" << end << "\n<exists>\n1\n";
  out << "\"IntervalTier\"\n\"phones\"\n0\n" << end << "\n" << u.phones.size() << "\n";
  for (const auto& p : u.phones)
    out << p.start * unit << "\n" << p.end * unit << "\n\"" << base_phone(phones.symbol(p.phone)) << "\"\n";
}

const char* env(const char* name) { return std::getenv(name); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: bench_align_accuracy OUT [CORPUS DICTIONARY]\n");
    return 2;
  }
  const std::filesystem::path out_dir = argv[1];
  io::Corpus corpus;
  if (argc == 4) {
    corpus = io::Corpus::scan(argv[2], io::CorpusOptions{.dict = std::filesystem::path(argv[3])});
  } else {
    const auto& generated = test::generated_corpus();
    if (!generated) {
      std::fprintf(stderr, "no generated corpus: %s\n", test::generated_corpus_skip_reason().c_str());
      return 1;
    }
    corpus = io::Corpus::scan(generated->corpus, io::CorpusOptions{.dict = generated->dictionary});
  }
  if (env("DUMP_FEATS")) {
    // Base features of one utterance, one frame per line, for plots.
    const console::ProgressReporter reporter(console::ProgressOptions{.quiet = true, .no_terminal = true});
    const align::CorpusFeatures f = align::extract_features(corpus, kaldi::MfccOptions{}, kaldi::DeltaOptions{}, 3, 3,
                                                            reporter, align::load_utterance_audio);
    for (std::size_t i = 0; i < corpus.utterances.size(); ++i) {
      if (corpus.utterances[i].id != env("DUMP_FEATS")) continue;
      std::ofstream out(out_dir / "features.txt");
      for (std::size_t t = 0; t < f.features[i].rows(); ++t) {
        for (const float x : f.features[i].row(t)) out << x << " ";
        out << "\n";
      }
    }
    return 0;
  }
  train::TrainConfig config;
  config.schedule = {train::StageSpec::Mono{}};
  if (env("MONO_ITERS")) config.mono.num_iterations = std::strtoull(env("MONO_ITERS"), nullptr, 10);
  if (env("MONO_GAUSS")) config.mono.max_gaussians = std::strtoull(env("MONO_GAUSS"), nullptr, 10);
  if (env("BOOST")) config.mono.boost_silence = std::strtof(env("BOOST"), nullptr);
  if (env("DITHER")) config.mfcc.dither = std::strtof(env("DITHER"), nullptr);
  if (env("SILP")) config.graph.silence_prob = std::strtof(env("SILP"), nullptr);
  if (env("NONSIL_STATES")) config.num_nonsil_states = std::strtoull(env("NONSIL_STATES"), nullptr, 10);
  train::TrainOptions options;
  options.progress = console::ProgressOptions{.quiet = !env("VERBOSE"), .no_terminal = true};
  const train::TrainOutput trained = train::run_training(corpus, config, nullptr, std::nullopt, options);

  align::FullPassOptions pass;
  const bool refine = env("REFINE") && std::string(env("REFINE")) == "1";
  if (refine) pass.refine = align::RefineOptions{};
  const auto results =
      align::run_full_pass(corpus, trained.bundle, nullptr, std::nullopt, pass, align::load_utterance_audio);
  std::size_t written = 0;
  for (const auto& r : results) {
    if (!r) continue;
    const double unit = refine ? 0.001 : r->frame_shift;
    write_textgrid(out_dir / (r->id + ".TextGrid"), *r, trained.bundle.phones, unit);
    ++written;
  }
  std::printf("%zu of %zu utterances aligned into %s\n", written, results.size(), out_dir.c_str());
  return 0;
}
