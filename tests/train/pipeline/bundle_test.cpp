/*
 * Tests that build_model_bundle turns a training state into a model bundle. It refuses a state
 * without a model, fills metadata from the corpus and acoustic model, and carries over graph,
 * feature and adaptation settings. It copies the models so that later edits to the state don't
 * reach the bundle. A fixture supplies a small corpus and a hand-built monophone model, and each
 * test adjusts config or state before building. One test round-trips a bundle through ModelFile
 * write and read.
 */
#include "train/pipeline/bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "model/model_file/model_file.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::align;
using namespace lumra::train;

// A mixture of `k` unit Gaussians of dimension `d`.
kaldi::DiagGmm mixture(std::size_t k, std::size_t d) {
  kaldi::DiagGmm g;
  g.weights.assign(k, 1.0f / static_cast<float>(k));
  g.means_invvars = base::MatrixF(k, d, 0.0f);
  g.inv_vars = base::MatrixF(k, d, 1.0f);
  g.gconsts.assign(k, 0.0f);
  // Recomputed from the weights and variances set above, so the mixture is consistent before it is
  // used.
  g.compute_gconsts();
  return g;
}

// A corpus of 10 utterances by 3 speakers with phones <eps> sil spn a b, and a
// monophone model of it on 13 cepstra with deltas (39 dimensions).
struct Fixture {
  io::Corpus corpus;
  TrainConfig config;

  Fixture() {
    for (const char* p : {"<eps>", "sil", "spn", "a", "b"}) corpus.phones.add(p);
    // Indices into the phones added above: 1 is sil and 2 is spn, with 0 being <eps>.
    corpus.silence_phones = {1, 2};
    corpus.speakers = {"x", "y", "z"};
    for (int i = 0; i < 10; ++i) {
      io::Utterance u;
      u.id = "u" + std::to_string(i);
      // i % 3 deals u0..u9 to x, y, z in turn, so all three speakers appear; Metadata expects
      // num_speakers 3.
      u.speaker = corpus.speakers[static_cast<std::size_t>(i % 3)];
      corpus.utterances.push_back(u);
    }
  }

  static TrainedModel model() {
    const std::vector<std::uint32_t> sil{1, 2}, other{3, 4};
    kaldi::Topology topo = kaldi::build_topology(sil, other, 5, 3);
    std::int32_t leaves = 0;
    kaldi::EventMap map =
        kaldi::stub_map_for_phone_sets({{1}, {2}, {3}, {4}}, topo, {false, false, false, false}, leaves);
    kaldi::ContextDependency ctx(1, 0, std::move(map));
    kaldi::TransitionModel tm(ctx, topo);
    std::vector<kaldi::DiagGmm> gmms;
    // Gaussian counts cycle 1, 2, 3 over the pdf index, so the pdfs differ in size; 39 matches 13
    // cepstra with deltas.
    for (std::size_t p = 0; p < tm.num_pdfs(); ++p) gmms.push_back(mixture(1 + p % 3, 39));
    return TrainedModel{std::move(topo), std::move(ctx), std::move(tm), kaldi::AmDiagGmm(std::move(gmms)),
                        std::nullopt,    std::nullopt};
  }

  TrainState state() {
    TrainState s(corpus, config, CorpusFeatures{});
    s.model = model();
    return s;
  }
};

TEST(BuildModelBundle, NeedsAModel) {
  Fixture fx;
  const TrainState s(fx.corpus, fx.config, CorpusFeatures{});
  try {
    build_model_bundle(s);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "stage ran before monophone initialization");
  }
}

TEST(BuildModelBundle, Metadata) {
  Fixture fx;
  TrainState s = fx.state();
  // Two mixtures of 4 and 5 Gaussians give num_pdfs 2 and num_gaussians 9 (4 + 5). The speaker and
  // utterance counts come from the fixture.
  s.model->am = kaldi::AmDiagGmm({mixture(4, 39), mixture(5, 39)});
  const model::ModelBundle b = build_model_bundle(s);
  EXPECT_EQ(b.metadata, (std::map<std::string, std::string>{{"lumra_version", "0.5.1"},
                                                            {"num_gaussians", "9"},
                                                            {"num_pdfs", "2"},
                                                            {"num_speakers", "3"},
                                                            {"num_utterances", "10"}}));
}

TEST(BuildModelBundle, MonophoneModelWritesAndReadsBack) {
  Fixture fx;
  fx.config.graph.position_dependent = false;
  TrainState s = fx.state();
  s.graph.silence_prob = 0.25f;
  const model::ModelBundle b = build_model_bundle(s);
  EXPECT_EQ(b.origin, model::kOriginTrained);
  EXPECT_EQ(b.phones, fx.corpus.phones);
  EXPECT_EQ(b.silence_phones, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(b.position_dependent);
  EXPECT_FALSE(b.graph.position_dependent);
  EXPECT_EQ(b.graph.silence_prob, 0.25f);
  EXPECT_EQ(b.deltas, fx.config.deltas);
  EXPECT_FALSE(b.splice || b.lda || b.alignment_model || b.fmllr || b.pron_probs);
  EXPECT_EQ(b.am, s.model->am);
  // The contents are equal but the version differs, so the bundle holds its own copy of the model.
  EXPECT_NE(b.am.version(), s.model->am.version());
  EXPECT_EQ(model::find_inconsistency(b), std::nullopt);

  // Two bundles of one state are equal; the bundle is independent of the state.
  EXPECT_EQ(build_model_bundle(s), b);
  // Editing the state's model after building must leave b unchanged.
  s.model->am.get_pdf_mut(0).weights[0] = 0.5f;
  EXPECT_NE(b.am, s.model->am);

  TempDir dir;
  const auto path = dir.path() / "work" / "mono.lumra";
  // Reading back what was written must give an equal bundle.
  model::ModelFile::write(path, b);
  EXPECT_EQ(model::ModelFile::read(path), b);
}

TEST(BuildModelBundle, LdaAndSpeakerAdaptedModels) {
  Fixture fx;
  fx.config.lda.splice_left = 2;
  fx.config.lda.splice_right = 1;
  fx.config.sat.fmllr.num_iters = 7;
  TrainState s = fx.state();
  // Splicing 2 frames left and 1 right gives 4 frames of 13 cepstra, 52 values. The LDA matrix has
  // 39 rows and one column more than that.
  const std::size_t spliced = 13 * 4;
  s.model->lda = base::MatrixF(39, spliced + 1, 0.01f);
  s.model->alignment_model = s.model->am;
  s.pron_probs = model::PronProbs{};
  s.pron_probs->by_word["a"] = {model::PronProbEntry{1.0f, 0.5f, 1.0f, 1.0f}};
  const model::ModelBundle b = build_model_bundle(s);
  // With LDA the bundle reports no deltas, and the splice widths are taken from the config.
  EXPECT_FALSE(b.deltas);
  ASSERT_TRUE(b.splice);
  EXPECT_EQ(*b.splice, (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(b.lda, s.model->lda);
  ASSERT_TRUE(b.alignment_model);
  EXPECT_NE(b.alignment_model->version(), s.model->alignment_model->version());
  // The fMLLR options, including num_iters 7, are copied from the SAT config.
  EXPECT_EQ(b.fmllr, fx.config.sat.fmllr);
  EXPECT_EQ(b.pron_probs, s.pron_probs);
  EXPECT_EQ(model::find_inconsistency(b), std::nullopt);
}

}  // namespace
}  // namespace lumra::test
