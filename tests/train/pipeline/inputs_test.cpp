#include "train/pipeline/inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../train_fixture.h"
#include "align/intervals.h"
#include "align/levels.h"
#include "align/pass.h"
#include "base/error.h"
#include "kaldi/align/equal.h"
#include "kaldi/hmm/selfloops.h"
#include "train/stages/mono.h"

namespace lumra::test {
namespace {

using namespace lumra::align;
using namespace lumra::train;

using Ids = std::vector<std::size_t>;

io::Utterance utterance(std::string id, std::string speaker) {
  io::Utterance u;
  u.id = std::move(id);
  u.speaker = std::move(speaker);
  return u;
}

// A corpus and base features with the given frame counts and speaker indices.
struct Fixture {
  io::Corpus corpus;
  TrainConfig config;
  CorpusFeatures features;

  Fixture(const std::vector<std::size_t>& frames, const std::vector<std::size_t>& speakers) {
    std::size_t num_speakers = 1;
    for (std::size_t s : speakers) num_speakers = std::max(num_speakers, s + 1);
    for (std::size_t s = 0; s < num_speakers; ++s) corpus.speakers.push_back("spk" + std::to_string(s));
    corpus.silence_phones = {1, 2};
    for (std::size_t i = 0; i < frames.size(); ++i) {
      corpus.utterances.push_back(utterance("utt" + std::to_string(i), corpus.speakers[speakers[i]]));
      features.features.emplace_back(frames[i], 2, static_cast<float>(i));
      features.speaker_of.push_back(speakers[i]);
    }
    features.num_speakers = num_speakers;
    features.fmllr.assign(num_speakers, std::nullopt);
  }
  TrainState state(std::uint64_t stage_subset = 0) {
    TrainState s(corpus, config, features);
    s.stage_subset = stage_subset;
    return s;
  }
};

TEST(SelectSubset, ShortestUtterancesInCorpusOrder) {
  Fixture fx({5, 3, 5, 1, 3}, {0, 0, 0, 0, 0});
  EXPECT_EQ(select_subset(fx.state(3)), (Ids{1, 3, 4}));
  EXPECT_EQ(select_subset(fx.state(4)), (Ids{0, 1, 3, 4}));  // the tie at 5 goes to index 0
  EXPECT_EQ(select_subset(fx.state(1)), (Ids{3}));
  const Ids all{0, 1, 2, 3, 4};
  EXPECT_EQ(select_subset(fx.state(0)), all);
  EXPECT_EQ(select_subset(fx.state(5)), all);
  EXPECT_EQ(select_subset(fx.state(6)), all);
  fx.config.subset = false;
  EXPECT_EQ(select_subset(fx.state(3)), all);
}

TEST(UtterancePronunciations, LearnedValuesReplaceTheDictionary) {
  Fixture fx({1}, {0});
  io::Utterance& u = fx.corpus.utterances[0];
  const io::WordPronunciation dict_a{{3, 4}, 0.9f, std::nullopt, std::nullopt, std::nullopt};
  const io::WordPronunciation dict_b{{5}, std::nullopt, 0.2f, std::nullopt, std::nullopt};
  u.words = {"hello", "world"};
  u.prons = {{dict_a, dict_b}, {dict_b}};

  TrainState s = fx.state();
  EXPECT_EQ(utterance_pronunciations(s, 0), u.prons);

  // "hello" has a record for its first pronunciation only; "world" has none.
  s.pron_probs = model::PronProbs{};
  s.pron_probs->by_word["hello"] = {model::PronProbEntry{0.5f, 0.6f, 0.7f, 0.8f}};
  const auto prons = utterance_pronunciations(s, 0);
  ASSERT_EQ(prons.size(), 2u);
  const io::WordPronunciation learned{{3, 4}, 0.5f, 0.6f, 0.7f, 0.8f};
  EXPECT_EQ(prons[0], (std::vector<io::WordPronunciation>{learned, dict_b}));
  EXPECT_EQ(prons[1], (std::vector<io::WordPronunciation>{dict_b}));

  EXPECT_THROW(utterance_pronunciations(s, 1), base::Fatal);
}

// A held pronunciation leaves the word's others without phones, so that the
// indices stay the dictionary's; -1, an index beyond the list and words past
// the held list keep every pronunciation.
TEST(UtterancePronunciations, HeldPronunciationsKeepTheirIndex) {
  Fixture fx({1}, {0});
  io::Utterance& u = fx.corpus.utterances[0];
  const io::WordPronunciation a{{3, 4}, 0.9f, std::nullopt, std::nullopt, std::nullopt};
  const io::WordPronunciation b{{5}, std::nullopt, 0.2f, std::nullopt, std::nullopt};
  io::WordPronunciation a_none = a, b_none = b;
  a_none.phones.clear();
  b_none.phones.clear();
  u.words = {"w", "x", "y", "z"};
  u.prons = {{a, b}, {a, b}, {a, b}, {a, b}};
  TrainState s = fx.state();
  s.held_prons = {{1, -1, 7}};
  const auto prons = utterance_pronunciations(s, 0);
  using P = std::vector<io::WordPronunciation>;
  EXPECT_EQ(prons, (std::vector<P>{{a_none, b}, {a, b}, {a, b}, {a, b}}));
  s.held_prons = {{0, 1, 0, 1}};
  EXPECT_EQ(utterance_pronunciations(s, 0), (std::vector<P>{{a, b_none}, {a_none, b}, {a, b_none}, {a_none, b}}));
}

TEST(AlignmentSlots, CopiesAndStores) {
  EXPECT_TRUE(alignment_slots(std::nullopt, 0).empty());
  const kaldi::AlignResult r{.id = "", .alignment = {1, 2, 2}, .words = {0}, .prons = {0}, .score = -3.5f};
  const auto copies = alignment_slots(r, 3);
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& c : copies) EXPECT_EQ(c, r);

  EXPECT_EQ(store_batch_alignments(3, Ids{}, {}), (std::vector<AlignmentSlot>(3)));
  std::vector<AlignmentSlot> results = {r, std::nullopt};
  const auto slots = store_batch_alignments(4, Ids{2, 0}, std::move(results));
  EXPECT_EQ(slots, (std::vector<AlignmentSlot>{std::nullopt, std::nullopt, r, std::nullopt}));
  EXPECT_THROW(store_batch_alignments(2, Ids{2}, {r}), base::Fatal);
  EXPECT_THROW(store_batch_alignments(2, Ids{0, 1}, {r}), base::Fatal);
}

// A stage keeps one graph per position of its utterance list. When speakers
// interleave in that list, a chunk's positions are scattered: taking the run
// from a chunk's first to its last position would hand the aligner graphs of
// other utterances (and too many of them).
TEST(ChunkGraphs, GatheredPositionByPosition) {
  //                utt: 0  1  2  3  4  5  6  7
  Fixture fx({4, 4, 4, 4, 4, 4, 4, 4}, {0, 1, 0, 1, 2, 0, 2, 1});
  const Ids list{1, 2, 3, 5, 6, 7};  // a stage subset; positions 0..5
  std::vector<std::string> graphs;   // the graph set, one per position
  for (std::size_t u : list) graphs.push_back("graph of utt" + std::to_string(u));

  const auto chunks = plan_pass_chunks(fx.features, list, 8);
  ASSERT_EQ(chunks.size(), 3u);
  bool some_chunk_scattered = false;
  for (const PassChunk& c : chunks) {
    const auto gathered = gather_by_position(std::span<const std::string>(graphs), c.positions);
    ASSERT_EQ(gathered.size(), c.utterances.size());
    for (std::size_t k = 0; k < gathered.size(); ++k)
      EXPECT_EQ(gathered[k].get(), "graph of utt" + std::to_string(c.utterances[k]));
    // The fault this guards against: the consecutive run picks other graphs.
    const std::size_t run = c.positions.back() - c.positions.front() + 1;
    if (run != c.positions.size() || c.positions.front() > c.positions.back()) some_chunk_scattered = true;
  }
  EXPECT_TRUE(some_chunk_scattered);

  // The same graphs laid out in chunk order: each chunk is one consecutive range.
  const auto order = chunk_order(chunks);
  const auto ranges = chunk_ranges(chunks);
  const std::vector<std::string> arranged = arrange_by_position(std::vector<std::string>(graphs), order);
  for (std::size_t c = 0; c < chunks.size(); ++c)
    for (std::size_t k = ranges[c].begin; k < ranges[c].end; ++k)
      EXPECT_EQ(arranged[k], "graph of utt" + std::to_string(chunks[c].utterances[k - ranges[c].begin]));

  // Results of each chunk go back to the slots of their own positions.
  std::vector<std::string> slots(list.size());
  for (const PassChunk& c : chunks) {
    std::vector<std::string> results;
    for (std::size_t u : c.utterances) results.push_back("result of utt" + std::to_string(u));
    store_by_position(slots, c.positions, std::move(results));
  }
  for (std::size_t p = 0; p < list.size(); ++p) EXPECT_EQ(slots[p], "result of utt" + std::to_string(list[p]));

  EXPECT_THROW(arrange_by_position(std::vector<int>{1, 2}, Ids{0, 0}), base::Fatal);
  EXPECT_THROW(gather_by_position(std::span<const std::string>(graphs), Ids{6}), base::Fatal);
}

TEST(ChunkFeatures, DerivedOneChunkAtATime) {
  Fixture fx({3, 5, 2, 4}, {0, 1, 0, 1});
  const Ids list{0, 1, 2, 3};
  const auto chunks = plan_pass_chunks(fx.features, list, 6);
  std::size_t visits = 0;
  for_each_chunk_features(fx.features, chunks, StageFeatures::deltas(),
                          [&](std::size_t c, const PassChunk& chunk, std::vector<base::MatrixF>& feats) {
                            EXPECT_EQ(c, visits++);
                            const auto whole =
                                derive_stage_features(fx.features, chunk.utterances, StageFeatures::deltas());
                            ASSERT_EQ(feats.size(), chunk.utterances.size());
                            for (std::size_t k = 0; k < feats.size(); ++k) EXPECT_EQ(feats[k], whole[k]);
                          });
  EXPECT_EQ(visits, chunks.size());
}

TEST(TrainState, StartsWithoutModel) {
  Fixture fx({2, 2}, {0, 0});
  fx.config.seed = 9;
  const TrainState s = fx.state();
  EXPECT_EQ(s.alignments.size(), 2u);
  EXPECT_EQ(s.silence_phones, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(s.rng.state(), base::Xoshiro256pp::from_seed(9).state());
  try {
    s.require_model();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "stage ran before monophone initialization");
  }
}

// A monophone model trained on the generated corpus, in its training state.
struct TrainedState {
  TrainConfig config = small_mono_config();
  ProgressReporter reporter{quiet_progress()};
  std::optional<TrainState> state;
};

TrainedState* trained_state() {
  static const std::unique_ptr<TrainedState> fx = []() -> std::unique_ptr<TrainedState> {
    const io::Corpus* corpus = generated_io_corpus();
    if (!corpus) return nullptr;
    base::log::CaptureLog quiet(training_log_filter());
    auto f = std::make_unique<TrainedState>();
    f->config.mono.num_iterations = 8;
    f->config.chunk_frames = 2000;
    CorpusFeatures features =
        extract_features(*corpus, f->config.mfcc, f->config.deltas, 3, 3, f->reporter, load_utterance_audio);
    f->state.emplace(*corpus, f->config, std::move(features), &f->reporter);
    train_mono(*f->state, f->config.mono);
    return f;
  }();
  return fx.get();
}

// Aligning any subset, in any order, gives every utterance the alignment it
// gets alone: each chunk is aligned with its own utterances' graphs.
TEST(AlignWithPreviousModel, EveryUtteranceWithItsOwnGraph) {
  TrainedState* f = trained_state();
  if (!f) GTEST_SKIP() << generated_corpus_skip_reason();
  TrainState& state = *f->state;
  const std::size_t n = state.corpus->utterances.size();
  // Descending and every third left out: speakers are out of order and chunks
  // (about eight utterances each) are not runs of the subset.
  std::vector<std::size_t> subset;
  for (std::size_t i = n; i-- > 0;)
    if (i % 3 != 1) subset.push_back(i);

  state.held_prons.clear();
  const std::vector<AlignmentSlot> slots = align_with_previous_model(state, subset);
  ASSERT_EQ(slots.size(), subset.size());
  // Each aligned utterance's first choice of pronunciations is held; the
  // others hold nothing yet.
  ASSERT_EQ(state.held_prons.size(), n);
  for (std::size_t k = 0; k < subset.size(); ++k) {
    if (!slots[k]) continue;
    const std::vector<std::int32_t>& held = state.held_prons[subset[k]];
    ASSERT_EQ(held.size(), state.corpus->utterances[subset[k]].prons.size());
    for (std::size_t i = 0; i < slots[k]->words.size(); ++i) EXPECT_EQ(held[slots[k]->words[i]], slots[k]->prons[i]);
  }
  for (std::size_t i = 1; i < n; i += 3) EXPECT_TRUE(state.held_prons[i].empty()) << i;
  state.held_prons.clear();

  const TrainedModel& model = state.require_model();
  for (std::size_t k = 0; k < subset.size(); ++k) {
    const std::size_t u = subset[k];
    const std::vector<std::size_t> one = {u};
    GraphBatch graph;
    {
      const PassGuard pass = f->reporter.begin_pass("graphs", 0, 0);
      graph = compile_graph_set(state, one, pass);
    }
    const auto features = derive_stage_features(state.features, one, StageFeatures::deltas());
    const PassGuard pass = f->reporter.begin_pass("align", 0, 0);
    const BatchAlignment alone = align_batch({.transition_model = model.transition_model,
                                              .am = model.am,
                                              .device = nullptr,
                                              .options = state.config->align,
                                              .batch_utts = 64},
                                             graph, features, pass);
    ASSERT_EQ(slots[k].has_value(), alone.results[0].has_value()) << u;
    if (slots[k]) {
      EXPECT_EQ(slots[k]->alignment, alone.results[0]->alignment) << u;
    }
  }
}

// A silence between two words at the level of speech is aligned away. A
// silence model made broad (the Gaussian of every frame) and cheap fits
// whatever the speech models fit less well, as it does a rare voice's frames:
// the pass's alignments put silences over speech between words (29 gaps), and
// the realignment leaves none, every utterance still aligned.
TEST(AlignTwoPass, NoSilenceAtTheLevelOfSpeechBetweenWords) {
  TrainedState* f = trained_state();
  if (!f) GTEST_SKIP() << generated_corpus_skip_reason();
  TrainState& state = *f->state;
  const TrainedModel& model = state.require_model();
  const std::size_t n = state.corpus->utterances.size();
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  // The silence becomes the Gaussian of every frame of the corpus.
  kaldi::AmDiagGmm broad = model.am;
  std::vector<double> sum(broad.dim(), 0.0), square(broad.dim(), 0.0);
  double frames = 0.0;
  for (const base::MatrixF& m : derive_stage_features(state.features, all, StageFeatures::deltas()))
    for (std::size_t t = 0; t < m.rows(); ++t, frames += 1.0)
      for (std::size_t d = 0; d < broad.dim(); ++d) {
        sum[d] += m(t, d);
        square[d] += static_cast<double>(m(t, d)) * m(t, d);
      }
  std::vector<float> mean(broad.dim()), var(broad.dim());
  for (std::size_t d = 0; d < broad.dim(); ++d) {
    mean[d] = static_cast<float>(sum[d] / frames);
    var[d] = static_cast<float>(square[d] / frames - mean[d] * mean[d]);
  }
  for (const std::uint32_t pdf : model.transition_model.pdfs_for_phones(state.silence_phones))
    broad.get_pdf_mut(pdf) = kaldi::DiagGmm::from_single_gaussian(mean, var);
  broad.compute_gconsts();
  const AlignModels models{.transition_model = model.transition_model, .tree = model.context_dependency, .am = broad};
  const kaldi::GraphOptions graph = state.graph;
  state.graph.silence_prob = 0.9f;
  const auto loud_gaps = [&](bool realign, std::size_t& aligned) {
    const TwoPassResult out = align_two_pass(state, all, models, TwoPassOptions{.realign_loud_silences = realign});
    std::size_t gaps = 0;
    aligned = 0;
    for (std::size_t u = 0; u < n; ++u) {
      if (!out.slots[u]) continue;
      ++aligned;
      const io::UtteranceIntervals intervals =
          alignment_to_phone_intervals(model.transition_model, *out.slots[u], state.corpus->utterances[u].prons, 1.0f);
      gaps +=
          words_before_loud_silences(intervals, state.features.features[u], state.features.level_units_per_db).size();
    }
    return gaps;
  };
  std::size_t aligned_before = 0, aligned_after = 0;
  const std::size_t before = loud_gaps(false, aligned_before);
  const std::size_t after = loud_gaps(true, aligned_after);
  state.graph = graph;
  EXPECT_GT(before, 0u);
  EXPECT_EQ(after, 0u) << "of " << before;
  EXPECT_EQ(aligned_after, aligned_before);
  EXPECT_EQ(aligned_after, n);
}

// A transcript far longer than its audio can hold fails as before ("fewer
// frames than the shortest path", "too few frames"), but its graph is built
// only as far as the frames could reach: 100,000 words over a few hundred
// frames used to cost a graph of every word (1.5 GB).
TEST(CompileUtteranceGraph, TranscriptTooLongForItsAudio) {
  TrainedState* f = trained_state();
  if (!f) GTEST_SKIP() << generated_corpus_skip_reason();
  const TrainState& trained = *f->state;
  const TrainedModel& model = trained.require_model();
  io::Corpus corpus = *trained.corpus;
  io::Utterance& u = corpus.utterances[0];
  const std::size_t frames = trained.features.features[0].rows();
  while (u.prons.size() < 100'000) {
    u.prons.push_back(u.prons[u.prons.size() % 3]);
    u.words.push_back(u.words[u.words.size() % 3]);
  }
  TrainState state(corpus, *trained.config, trained.features, &f->reporter);
  state.model = model;

  // An utterance that fits compiles whole.
  const auto whole = kaldi::compile_training_graph(utterance_pronunciations(state, 1), model.transition_model,
                                                   model.context_dependency, state.graph);
  EXPECT_EQ(compile_utterance_graph(state, 1, model.transition_model, model.context_dependency, state.graph), whole);

  const std::vector<std::size_t> one = {0};
  GraphBatch graphs;
  {
    const PassGuard pass = f->reporter.begin_pass("graphs", 0, 0);
    graphs = compile_graph_set(state, one, pass);
  }
  // A few dozen states per word, for about as many words as frames.
  EXPECT_LT(graphs.graphs[0].num_states(), 100 * frames);

  base::log::CaptureLog log(base::log::Filter::parse("warn"));
  const auto features = derive_stage_features(state.features, one, StageFeatures::deltas());
  const PassGuard pass = f->reporter.begin_pass("align", 0, 0);
  const BatchAlignment aligned = align_batch({.transition_model = model.transition_model,
                                              .am = model.am,
                                              .device = nullptr,
                                              .options = state.config->align,
                                              .batch_utts = 64},
                                             graphs, features, pass);
  EXPECT_FALSE(aligned.results[0]);
  ASSERT_EQ(aligned.failures.size(), 1u);
  EXPECT_NE(aligned.failures[0].second.find("fewer frames than the shortest path"), std::string::npos);

  EXPECT_FALSE(kaldi::EqualAlign(graphs.graphs[0], frames, model.transition_model, 0, 0));
  EXPECT_TRUE(log.contains("EqualAlign: utterance has too few frames to align"));
}

TEST(RefreshGraphWeights, FollowsTheTransitionModel) {
  TrainedState* f = trained_state();
  if (!f) GTEST_SKIP() << generated_corpus_skip_reason();
  TrainState& state = *f->state;
  const std::vector<std::size_t> some = {0, 5, 9};
  GraphBatch graphs;
  {
    const PassGuard pass = f->reporter.begin_pass("graphs", 0, 0);
    graphs = compile_graph_set(state, some, pass);
  }
  // Other transition probabilities: every self-loop of the first states halved.
  TrainState changed_state(*state.corpus, *state.config, state.features, &f->reporter);
  changed_state.model = state.require_model();
  kaldi::TransitionModel& tm = changed_state.model->transition_model;
  for (std::uint32_t id = 1; id <= tm.num_transition_ids(); ++id)
    if (tm.is_self_loop(id)) tm.set_transition_log_prob(id, tm.transition_log_prob(id) + std::log(0.5f));
  tm.compute_non_self_loop_log_probs();

  GraphBatch expected;
  {
    const PassGuard pass = f->reporter.begin_pass("graphs", 0, 0);
    expected = compile_graph_set(changed_state, some, pass);
  }
  ASSERT_NE(graphs.graphs, expected.graphs);
  refresh_graph_weights(graphs.graphs, tm, state.graph.transition_scale, state.graph.self_loop_scale);
  EXPECT_EQ(graphs.graphs, expected.graphs);
}

}  // namespace
}  // namespace lumra::test
