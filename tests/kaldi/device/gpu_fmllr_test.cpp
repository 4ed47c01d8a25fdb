/*
 * Checks that the fMLLR statistics K, G and beta computed on the GPU by
 * accumulate_speaker_fmllr_on_gpu match those of the CPU path, accumulate_fmllr_groups_on_cpu.
 * random_speaker builds one speaker's utterances with a pdf and a weight for each frame. on_gpu
 * and on_cpu feed that same speaker to each path. expect_stats_close then compares the two
 * results, with bounds taken from the CPU's own posteriors. The tests cover random and
 * corpus-derived models, thousands of frames, small binding and workgroup caps, bit-exact
 * agreement, zero weights, fatal bad input, the batch entry accumulate_fmllr_stats and a lost
 * device.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../fatal_matchers.h"
#include "base/log.h"
#include "device_fixtures.h"
#include "gpu_fixture.h"
#include "kaldi/device/fmllr.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/topology.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using base::MatrixF;
using Ids = std::vector<std::uint32_t>;

// The tolerance is relative: it is multiplied by the sum of the absolute values of an entry's
// terms, so entries whose terms cancel are not held to an impossible bound. For example, a K entry
// whose terms have absolute values summing to 200 may differ by 2e-4.
constexpr double kStatsTolerance = 1e-6;

// One speaker's utterances: features, the pdf and the weight of every frame
// (weights 0, 0.5 and 1 mixed; one utterance with more weights than frames).
struct Speaker {
  // One matrix per utterance, at the same index as its entry in frames.
  std::vector<MatrixF> features;
  // Always filled by random_speaker, so the tests dereference these without checking.
  std::vector<std::optional<FrameWeights>> frames;
};

// The same seed always gives the same speaker. When `given` is set, its matrices are copied and no
// frames are drawn, so lengths only fixes the number of utterances and dim is unused.
Speaker random_speaker(std::uint64_t seed, std::span<const std::size_t> lengths, std::size_t num_pdfs, std::size_t dim,
                       const std::vector<MatrixF>* given = nullptr) {
  // Pdfs and weights are drawn from this generator after the features of each utterance, so all of
  // them depend on the seed.
  auto rng = base::Xoshiro256pp::from_seed(seed);
  Speaker s;
  for (std::size_t u = 0; u < lengths.size(); ++u) {
    s.features.push_back(given ? (*given)[u] : random_frames(rng, lengths[u], dim));
    FrameWeights f;
    // Utterance 0 gets three more pdf and weight entries than it has frames, so both paths must
    // ignore entries past the last frame. With 70 frames it gets 73 entries.
    const std::size_t n = s.features.back().rows() + (u == 0 ? 3 : 0);
    for (std::size_t t = 0; t < n; ++t) {
      // A uniform draw is scaled by num_pdfs and truncated to an id.
      f.pdfs.push_back(static_cast<std::uint32_t>(rng.uniform() * static_cast<double>(num_pdfs)));
      const double r = rng.uniform();
      // The weight is 0 below a draw of 0.1, 0.5 below 0.3, and 1 otherwise.
      f.weights.push_back(r < 0.1 ? 0.0f : r < 0.3 ? 0.5f : 1.0f);
    }
    s.frames.push_back(std::move(f));
  }
  return s;
}

// Passes pointers into `s`, so `s` must outlive the call. The result is empty when the GPU run
// fails, as the lost-device test expects.
std::optional<FmllrAccs> on_gpu(GpuContext& gpu, const AmDiagGmm& am, const Speaker& s) {
  std::vector<const MatrixF*> feats;
  std::vector<const Ids*> pdfs;
  std::vector<const std::vector<float>*> weights;
  std::vector<std::size_t> chunks;
  for (std::size_t u = 0; u < s.features.size(); ++u) {
    feats.push_back(&s.features[u]);
    pdfs.push_back(&s.frames[u]->pdfs);
    weights.push_back(&s.frames[u]->weights);
    // Each utterance's chunk is its index divided by fmllr_chunk_positions, matching how the CPU
    // groups its sums. With 40 utterances in chunks of 8, utterances 0-7 form chunk 0 and 8-15
    // form chunk 1.
    chunks.push_back(u / fmllr_chunk_positions(s.features.size()));  // the CPU's chunks
  }
  return accumulate_speaker_fmllr_on_gpu(gpu, am, feats, pdfs, weights, chunks, am.dim());
}

FmllrAccs on_cpu(const AmDiagGmm& am, const Speaker& s) {
  // One group holds every utterance position of the speaker, so the CPU sums the same frames as
  // on_gpu.
  SpeakerGroup g{0, {}};
  for (std::size_t u = 0; u < s.features.size(); ++u) g.positions.push_back(u);
  auto accs = accumulate_fmllr_groups_on_cpu(std::span(&g, 1), s.frames, s.features, am, am.dim());
  // The CPU result is committed before it is returned because expect_stats_close requires the GPU
  // result to have nothing pending.
  accs[0].second.commit_single_frame_stats();
  return std::move(accs[0].second);
}

// GPU statistics within the tolerance of the CPU's, relative to the sums of the
// absolute values of their terms: sum_t |a_t,i x_t,j| for K, sum_t b_t,l
// |x_t,r x_t,c| for G (computed here from the CPU's posteriors).
void expect_stats_close(const FmllrAccs& gpu, const FmllrAccs& cpu, const AmDiagGmm& am, const Speaker& s) {
  // For each kept frame, a_i = w·Σ_c post_c·means_invvars(c,i) and b_i = w·Σ_c
  // post_c·inv_vars(c,i). xp is the frame with a 1 appended, so with d = 2, k_abs has 6 entries
  // and g_abs has 18.
  const std::size_t d = am.dim(), d1 = d + 1;
  std::vector<double> k_abs(d * d1, 0.0), g_abs(d * d1 * d1, 0.0);
  std::vector<float> post;
  std::vector<double> xp(d1), a(d), b(d);
  for (std::size_t u = 0; u < s.features.size(); ++u) {
    const auto& f = *s.frames[u];
    // Taking the minimum drops utterance 0's extra pdf entries, just as the paths must.
    for (std::size_t t = 0; t < std::min(s.features[u].rows(), f.pdfs.size()); ++t) {
      // Zero-weight frames add nothing to the statistics, so they add nothing to the bounds
      // either.
      if (f.weights[t] == 0.0f) continue;
      const DiagGmm& gmm = am.get_pdf(f.pdfs[t]);
      gmm.component_posteriors(s.features[u].row(t), post);
      std::fill(a.begin(), a.end(), 0.0);
      std::fill(b.begin(), b.end(), 0.0);
      for (std::size_t c = 0; c < post.size(); ++c)
        for (std::size_t i = 0; i < d; ++i) {
          a[i] += f.weights[t] * post[c] * gmm.means_invvars(c, i);
          b[i] += f.weights[t] * post[c] * gmm.inv_vars(c, i);
        }
      for (std::size_t i = 0; i < d; ++i) xp[i] = s.features[u](t, i);
      xp[d] = 1.0;
      for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d1; ++j) {
          k_abs[i * d1 + j] += std::fabs(a[i] * xp[j]);
          // The G bound is flattened as ((i·d1)+j)·d1+c, row j and column c of the i-th G matrix.
          for (std::size_t c = 0; c < d1; ++c) g_abs[(i * d1 + j) * d1 + c] += b[i] * std::fabs(xp[j] * xp[c]);
        }
    }
  }
  ASSERT_EQ(gpu.dim(), cpu.dim());
  EXPECT_FALSE(gpu.has_pending());
  // Beta is held to a plain relative bound on the CPU value.
  EXPECT_NEAR(gpu.beta(), cpu.beta(), kStatsTolerance * cpu.beta());
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d1; ++j) {
      // ASSERT stops at the first mismatching entry instead of reporting every one, and the
      // message names its indices.
      ASSERT_NEAR(gpu.k()(i, j), cpu.k()(i, j), kStatsTolerance * k_abs[i * d1 + j]) << "K " << i << "," << j;
      for (std::size_t c = 0; c < d1; ++c)
        ASSERT_NEAR(gpu.g(i)(j, c), cpu.g(i)(j, c), kStatsTolerance * g_abs[(i * d1 + j) * d1 + c])
            << "G " << i << " " << j << "," << c;
    }
}

// Dimension 47 and 48 sit at either side of 48. The lengths include a single-frame utterance and
// lengths straddling 64. The dimension also seeds the model and the speaker.
TEST(FmllrOnGpu, RandomModelsAgreeWithTheCpuPath) {
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  const std::size_t lengths[] = {70, 1, 63, 64, 65};
  for (const std::size_t dim : {2, 13, 47, 48}) {
    SCOPED_TRACE(fmt::format("dim {}", dim));
    const AmDiagGmm am = random_model(dim, 9, 6, dim);
    const Speaker s = random_speaker(dim, lengths, 9, dim);
    const auto got = on_gpu(*gpu, am, s);
    ASSERT_TRUE(got.has_value());
    expect_stats_close(*got, on_cpu(am, s), am, s);
  }
}

// The lengths are all zero and only size the speaker, since the corpus frames are passed in as
// `given` and dim 0 is then unused.
TEST(FmllrOnGpu, GeneratedCorpusAgreesWithTheCpuPath) {
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  const auto& corpus = corpus_features();
  if (!corpus) GTEST_SKIP() << generated_corpus_skip_reason();
  const AmDiagGmm am = model_from_frames(3, *corpus, 20, 6);
  const std::vector<std::size_t> lengths(corpus->size());
  const Speaker s = random_speaker(3, lengths, 20, 0, &*corpus);
  const auto got = on_gpu(*gpu, am, s);
  ASSERT_TRUE(got.has_value());
  expect_stats_close(*got, on_cpu(am, s), am, s);
}

// Four-dimensional pdfs of 128, 129 and 3 Gaussians are scored over 4095 and 4096 frames of one
// utterance.
TEST(FmllrOnGpu, CachedPosteriorsFromFourThousandNinetySixFrames) {
  // Thousands of frames of pdfs with 128 and 129 Gaussians (the sizes around
  // the posterior cache the kernel once had).
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  auto rng = base::Xoshiro256pp::from_seed(4);
  AmDiagGmm am;
  am.add_pdf(random_gmm(rng, 128, 4));
  am.add_pdf(random_gmm(rng, 129, 4));
  am.add_pdf(random_gmm(rng, 3, 4));
  for (const std::size_t frames : {4095, 4096}) {
    SCOPED_TRACE(frames);
    const std::size_t lengths[] = {frames};
    Speaker s = random_speaker(frames, lengths, 3, 4);
    for (auto& w : s.frames[0]->weights) w = 1.0f;  // every frame kept
    // The resize trims the three extra entries random_speaker adds to utterance 0, so the pdf and
    // weight counts equal the frame count exactly.
    s.frames[0]->pdfs.resize(frames);
    s.frames[0]->weights.resize(frames);
    const auto got = on_gpu(*gpu, am, s);
    ASSERT_TRUE(got.has_value());
    expect_stats_close(*got, on_cpu(am, s), am, s);
  }
}

// The caps are fixed when a context opens, so each case opens its own context instead of using the
// shared one. The lengths straddle 170 and include one long utterance.
TEST(FmllrOnGpu, SubBatchesAndChunksWithinSmallLimits) {
  // 8 KiB per binding: at dim 4 a sub-batch holds 113 frame groups and the sums
  // of 8 chunks; with 6 workgroups per dimension 384 groups and 6 chunks.
  for (const std::uint32_t groups : {0u, 6u}) {
    SCOPED_TRACE(groups);
    const SharedGpuContext gpu = open_test_gpu({.max_binding_bytes_cap = 8192, .max_workgroups_per_dim_cap = groups});
    LUMRA_REQUIRE_GPU(gpu);
    const AmDiagGmm am = random_model(12, 5, 4, 4);
    const std::size_t lengths[] = {169, 170, 171, 500};
    const Speaker s = random_speaker(12, lengths, 5, 4);
    const auto got = on_gpu(*gpu, am, s);
    ASSERT_TRUE(got.has_value());
    expect_stats_close(*got, on_cpu(am, s), am, s);
  }
}

// K, G and beta bit for bit: the GPU forms the single-frame statistics with the
// CPU's arithmetic and sums in double precision in the CPU's order and chunks.
TEST(FmllrOnGpu, StatisticsEqualTheCpuPathBitForBit) {
  // Each case has its own selection caps, so the contexts are opened per case below.
  struct Case {
    const char* name;
    kaldi::detail::DeviceSelection limits;
    std::size_t dim, utterances;
  };
  // 40 utterances make 5 chunks of 8; the small limits cut them between
  // sub-batches.
  const Case cases[] = {
      {"dim 13, one chunk", {}, 13, 5},
      {"dim 13, five chunks", {}, 13, 40},
      {"dim 48", {}, 48, 12},
      {"dim 4, small limits", {.max_binding_bytes_cap = 8192, .max_workgroups_per_dim_cap = 6}, 4, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedGpuContext gpu = open_test_gpu(c.limits);
    LUMRA_REQUIRE_GPU(gpu);
    const AmDiagGmm am = random_model(c.dim + 5, 9, 6, c.dim);
    std::vector<std::size_t> lengths;
    // Lengths run from 20 to 79: u = 1 gives 57 and u = 2 gives 34. Every utterance therefore has
    // rows 0 to 7 for the edits below.
    for (std::size_t u = 0; u < c.utterances; ++u) lengths.push_back(20 + (u * 37) % 60);
    Speaker s = random_speaker(c.dim, lengths, 9, c.dim);
    // Repeated frames, which the CPU folds as one: within an utterance, across
    // a frame of weight 0, from one utterance into the next (the same chunk
    // when the utterance is not a multiple of 8) and across chunks.
    for (std::size_t u = 0; u + 1 < c.utterances; ++u) {
      MatrixF& x = s.features[u];
      for (std::size_t d = 0; d < c.dim; ++d) {
        // Frames 5 and 7 repeat frame 4, and frame 6 between them gets weight 0. The last frame of
        // u is copied into frame 0 of u + 1.
        x(5, d) = x(4, d);
        x(7, d) = x(4, d);
        s.features[u + 1](0, d) = x(x.rows() - 1, d);
      }
      s.frames[u]->weights[6] = 0.0f;
    }
    const auto got = on_gpu(*gpu, am, s);
    ASSERT_TRUE(got.has_value());
    const FmllrAccs cpu = on_cpu(am, s);
    // These are exact comparisons of doubles, with no tolerance.
    EXPECT_EQ(got->beta(), cpu.beta());
    EXPECT_EQ(got->k().vec(), cpu.k().vec());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < c.dim; ++i)
      for (std::size_t e = 0; e < cpu.g(i).vec().size(); ++e) differ += got->g(i).vec()[e] != cpu.g(i).vec()[e];
    EXPECT_EQ(differ, 0u);
  }
}

TEST(FmllrOnGpu, ZeroWeightsAndBadInput) {
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  // The model has 4 pdfs of dimension 5, which the pdf id, the K size (5·6) and the dim checks
  // below depend on.
  const AmDiagGmm am = random_model(2, 4, 3, 5);
  const std::size_t lengths[] = {20, 30};
  Speaker silent = random_speaker(2, lengths, 4, 5);
  for (auto& f : silent.frames) std::fill(f->weights.begin(), f->weights.end(), 0.0f);
  const auto zero = on_gpu(*gpu, am, silent);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->beta(), 0.0);
  // With every weight 0, beta and all 30 entries of K must be exactly zero.
  EXPECT_EQ(zero->k().vec(), std::vector<double>(5 * 6, 0.0));

  Speaker bad = random_speaker(2, lengths, 4, 5);
  // Id 4 equals the model's pdf count, so it is out of range. The weight is forced to 1 so the
  // frame is used.
  bad.frames[1]->pdfs[3] = 4;
  bad.frames[1]->weights[3] = 1.0f;
  EXPECT_FATAL(on_gpu(*gpu, am, bad), "pdf id 4 out of range (model has 4 pdfs)");
  Speaker nan = random_speaker(2, lengths, 4, 5);
  // A NaN in frame 2 of a weighted frame must surface as the posterior error.
  nan.features[0](2, 1) = std::numeric_limits<float>::quiet_NaN();
  nan.frames[0]->weights[2] = 1.0f;
  EXPECT_FATAL(on_gpu(*gpu, am, nan),
               "DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");
  std::vector<const MatrixF*> feats = {&bad.features[0]};
  std::vector<const Ids*> pdfs = {&bad.frames[0]->pdfs};
  std::vector<const std::vector<float>*> weights = {&bad.frames[0]->weights};
  // The dimension 4 passed here differs from the model's 5. The expected error is the dim
  // mismatch, even though the chunk list is empty.
  EXPECT_FATAL(accumulate_speaker_fmllr_on_gpu(*gpu, am, feats, pdfs, weights, {}, 4),
               "fMLLR accs dim does not match the model");
}

TEST(FmllrOnGpu, BatchStatisticsWithTheGpuContext) {
  // Silence phone 1 (pdfs 0-4), phones 2 and 3.
  const Topology topo = build_topology(Ids{1}, Ids{2, 3}, 5, 3);
  std::int32_t leaves = 0;
  // leaves is an output of stub_map_for_phone_sets and is not read afterwards.
  const ContextDependency ctx(1, 0, stub_map_for_phone_sets({{1}, {2}, {3}}, topo, std::vector<bool>(3), leaves));
  const TransitionModel tm(ctx, topo);
  const SharedGpuContext& gpu = shared_test_gpu();
  LUMRA_REQUIRE_GPU(gpu);
  const AmDiagGmm am = random_model(5, tm.num_pdfs(), 4, 6);
  auto rng = base::Xoshiro256pp::from_seed(5);
  // Speaker 1 has two utterances, and speakers 0 and 2 have one each.
  const std::vector<std::size_t> speaker_of = {1, 0, 1, 2};
  const std::vector<std::size_t> utterances = {2, 0, 1, 3};
  std::vector<std::optional<AlignResult>> alignments;
  std::vector<MatrixF> features;
  for (std::size_t i = 0; i < utterances.size(); ++i) {
    features.push_back(random_frames(rng, 40, 6));
    AlignResult r;
    for (std::size_t t = 0; t < 40; ++t) r.alignment.push_back(1 + static_cast<std::uint32_t>(rng.uniform() * 30));
    // The fourth utterance gets no alignment, which is why speaker 2 ends with zero beta.
    alignments.push_back(i == 3 ? std::nullopt : std::optional(std::move(r)));
  }
  const std::uint32_t silence[] = {1};
  SpeakerFmllrStats with_gpu(3, 6), with_cpu(3, 6);
  const base::log::CaptureLog log;
  accumulate_fmllr_stats(with_gpu, {speaker_of, silence, gpu}, tm, am, utterances, 0.5f, alignments, features);
  // The same call with nullptr instead of a context takes the CPU path.
  accumulate_fmllr_stats(with_cpu, {speaker_of, silence, nullptr}, tm, am, utterances, 0.5f, alignments, features);
  // Across both calls, exactly one "fmllr accumulate" record is expected.
  EXPECT_EQ(log.find("fmllr accumulate").size(), 1u);
  for (std::size_t sp = 0; sp < 3; ++sp) {
    ASSERT_TRUE(with_gpu.slots[sp].has_value()) << sp;
    // A copy is committed so that it can be compared with the GPU slot, which is compared as
    // stored.
    FmllrAccs cpu = *with_cpu.slots[sp];
    cpu.commit_single_frame_stats();
    // Here the bounds are looser and have a floor of 1, because the statistics pass through the
    // batch path.
    EXPECT_NEAR(with_gpu.slots[sp]->beta(), cpu.beta(), 1e-5 * std::max(1.0, cpu.beta()));
    for (std::size_t e = 0; e < cpu.k().vec().size(); ++e)
      EXPECT_NEAR(with_gpu.slots[sp]->k().vec()[e], cpu.k().vec()[e],
                  1e-4 * std::max(1.0, std::fabs(cpu.k().vec()[e])));
  }
  EXPECT_EQ(with_gpu.slots[2]->beta(), 0.0);  // its one utterance did not align
}

TEST(FmllrOnGpu, LostDeviceLeavesTheSpeakerToTheCpu) {
  // The 8 KiB binding cap, with 600 frames, gives more than one submission, and the device is lost
  // on the second.
  const SharedGpuContext gpu = open_test_gpu({.max_binding_bytes_cap = 8192});
  LUMRA_REQUIRE_GPU(gpu);
  const AmDiagGmm am = random_model(12, 5, 4, 4);
  const std::size_t lengths[] = {300, 300};
  const Speaker s = random_speaker(12, lengths, 5, 4);
  gpu->device->lose_at_submission = 2;
  const base::log::CaptureLog log;
  EXPECT_FALSE(on_gpu(*gpu, am, s).has_value());
  // The second call also returns nothing, and the warning is expected only once across both calls.
  EXPECT_FALSE(on_gpu(*gpu, am, s).has_value());
  EXPECT_EQ(log.find("fMLLR statistics failed on the GPU; running it on the CPU", base::log::Level::Warn).size(), 1u);
}

}  // namespace
}  // namespace lumra::test
