/*
 * Tests an acoustic model that holds a list of diagonal mixtures: construction and bounds-checked
 * access, a per-model version number, copy and move, and a packed matrix of every component that
 * is cached per model state. Each test builds mixtures with the local gmm helper, changes the
 * model through get_pdf_mut, add_pdf, compute_gconsts or invalidate_cache, and compares version()
 * and packed_model() before and after. The version must rise on every change, and a changed model
 * must hand out a new pack while packs given out earlier keep their contents. The last two tests
 * run threads at once to check that one pack is shared per model state and that versions are
 * unique across the process.
 */
#include "kaldi/gmm/am.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "../fatal_matchers.h"
#include "base/log.h"
#include "base/rng.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

// A mixture of `n` components in `dim` dimensions with distinct parameters.
DiagGmm gmm(std::size_t n, std::size_t dim, float base = 0.0f) {
  // Weights are uniform at 1/n; the ternary keeps n == 0 from dividing by zero, and assign(0, ...)
  // then leaves the weights empty.
  DiagGmm g;
  g.weights.assign(n, n ? 1.0f / static_cast<float>(n) : 0.0f);
  g.means_invvars = base::MatrixF(n, dim);
  g.inv_vars = base::MatrixF(n, dim);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d = 0; d < dim; ++d) {
      // Values rise with component and dimension so no two components match, e.g. with base 5,
      // component 2, dimension 1 holds 7.25 and inverse variance 1 + 0.5·3 = 2.5.
      g.means_invvars(i, d) = base + static_cast<float>(i) + 0.25f * static_cast<float>(d);
      g.inv_vars(i, d) = 1.0f + 0.5f * static_cast<float>(i + d);
    }
  // Constants are rebuilt from the parameters just set, so the mixture scores consistently.
  g.compute_gconsts();
  return g;
}

TEST(AmDiagGmmDeathTest, FirstModelOfAProcessHasVersionOne) {
  // The "threadsafe" style re-runs this test alone in a new process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child builds the process's first two models and reports through its exit code whether
  // their versions are 1 and then 2. std::_Exit ends it without running destructors or exit
  // handlers.
  EXPECT_EXIT(
      {
        AmDiagGmm first;
        AmDiagGmm second;
        std::_Exit(first.version() == 1 && second.version() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AmDiagGmm, ConstructionAndAccess) {
  // Two mixtures of 2 and 3 components in 3 dimensions give num_gauss 5; index 2 is one past the
  // last pdf.
  const std::vector<DiagGmm> gmms = {gmm(2, 3), gmm(3, 3, 5.0f)};
  const auto am = AmDiagGmm::from_gmms(gmms);
  EXPECT_EQ(am.num_pdfs(), 2u);
  EXPECT_EQ(am.dim(), 3u);
  EXPECT_EQ(am.num_gauss(), 5u);
  EXPECT_EQ(am.get_pdf(1), gmms[1]);
  EXPECT_FATAL(am.get_pdf(2), "index out of bounds: the len is 2 but the index is 2");
  const std::vector<float> x = {0.1f, -0.2f, 0.3f};
  // Scoring through the model must equal scoring the stored mixture directly, and an unknown pdf
  // index is fatal.
  EXPECT_EQ(am.log_likelihood(1, x), gmms[1].log_likelihood(x));
  EXPECT_FATAL(am.log_likelihood(7, x), "index out of bounds: the len is 2 but the index is 7");

  // A default model has no pdfs and dimension 0.
  EXPECT_EQ(AmDiagGmm().dim(), 0u);
  EXPECT_EQ(AmDiagGmm().num_pdfs(), 0u);
  // init copies one mixture n times, so n == 0 is rejected.
  EXPECT_FATAL(AmDiagGmm::init(gmms[0], 0), "AmDiagGmm::init needs at least one pdf");
  const auto three = AmDiagGmm::init(gmms[0], 3);
  ASSERT_EQ(three.num_pdfs(), 3u);
  for (const auto& g : three.densities()) EXPECT_EQ(g, gmms[0]);

  AmDiagGmm grow;
  grow.add_pdf(gmm(1, 13));  // an empty model takes any dimension
  // The first add fixed the dimension at 13, so a 39-dimension mixture is fatal and the model
  // keeps its single pdf.
  EXPECT_FATAL_PREFIX(grow.add_pdf(gmm(1, 39)), "AmDiagGmm::add_pdf: dimension mismatch");
  EXPECT_EQ(grow.num_pdfs(), 1u);
}

TEST(AmDiagGmm, VersionsRenewOnEveryChange) {
  auto am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{gmm(2, 2)});
  std::vector<std::uint64_t> seen = {am.version()};
  // Checks that the version is strictly above the last one seen and records it, labelling any
  // failure with the operation's name.
  auto renewed = [&](const char* what) {
    EXPECT_GT(am.version(), seen.back()) << what;
    seen.push_back(am.version());
  };
  // Taking a mutable reference to a pdf counts as a change.
  am.get_pdf_mut(0).weights[0] = 0.75f;
  renewed("get_pdf_mut");
  am.add_pdf(gmm(1, 2));
  renewed("add_pdf");
  am.compute_gconsts();
  renewed("compute_gconsts");
  // invalidate_cache renews the version even though no parameter changed.
  am.invalidate_cache();
  renewed("invalidate_cache");
  // A copy takes a new, larger version yet compares equal, so equality ignores the version.
  const AmDiagGmm copy = am;
  EXPECT_GT(copy.version(), am.version());
  EXPECT_EQ(copy, am);
  // Moving renews the source's version as well and leaves it with no pdfs.
  AmDiagGmm moved = std::move(am);
  EXPECT_GT(am.version(), moved.version());  // the source changed too
  EXPECT_EQ(am.num_pdfs(), 0u);
  EXPECT_EQ(moved, copy);
  // The moved-to model holds 2 pdfs: the original one plus the one added above.
  EXPECT_FATAL(moved.get_pdf_mut(5), "index out of bounds: the len is 2 but the index is 5");
}

TEST(AmDiagGmm, ComputeGconstsLogsBadComponents) {
  auto am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{gmm(2, 2), gmm(1, 2)});
  // log records the events logged during the test so their level, target and fields can be
  // checked.
  base::log::CaptureLog log;
  auto v = am.version();
  am.compute_gconsts();
  // Healthy mixtures log nothing, but the call still renews the version.
  EXPECT_TRUE(log.events().empty());
  EXPECT_GT(am.version(), v);

  // A zero weight makes one bad component, and compute_gconsts logs exactly one warning with
  // num_bad = 1.
  am.get_pdf_mut(0).weights[1] = 0.0f;
  v = am.version();
  am.compute_gconsts();
  EXPECT_GT(am.version(), v);
  const auto events = log.find("found bad Gaussian components", base::log::Level::Warn);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "lumra_kaldi::gmm::am");
  EXPECT_EQ(events[0].field("num_bad"), "1");

  // A failure part-way (pdf 1's negative weight) still renews the version, since
  // pdf 0's constants were already rewritten: the old pack is not handed out again.
  am.get_pdf_mut(0).means_invvars(0, 0) += 1.0f;
  am.get_pdf_mut(1).weights[0] = -1.0f;
  // stale is taken before the failing call so it can be compared with the pack built afterwards.
  const auto stale = am.packed_model();
  v = am.version();
  EXPECT_FATAL(am.compute_gconsts(), "DiagGmm::compute_gconsts: negative weight at component 0");
  EXPECT_GT(am.version(), v);
  const auto fresh = am.packed_model();
  EXPECT_NE(fresh.get(), stale.get());
  // Row 0 of the new pack is pdf 0's rewritten constant, which differs from the old pack's row 0.
  EXPECT_EQ(fresh->rows(0, 0), am.get_pdf(0).gconsts[0]);
  EXPECT_NE(fresh->rows(0, 0), stale->rows(0, 0));

  // A model with no pdfs also renews its version on compute_gconsts.
  AmDiagGmm empty;
  v = empty.version();
  empty.compute_gconsts();
  EXPECT_GT(empty.version(), v);
}

TEST(AmDiagGmm, PackLayout) {
  const std::size_t dim = 3;
  // Pdfs of 2, 0 and 3 components give offsets as running sums 0, 2, 2, 5; the empty pdf takes no
  // rows.
  auto am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{gmm(2, dim), gmm(0, dim), gmm(3, dim, 5.0f)});
  const auto pack = am.packed_model();
  EXPECT_EQ(pack->offsets, (std::vector<std::uint32_t>{0, 2, 2, 5}));
  ASSERT_EQ(pack->rows.rows(), 5u);
  // Each row is 1 constant, dim means_invvars and dim scaled inverse variances: 2·3 + 1 = 7
  // columns.
  ASSERT_EQ(pack->rows.cols(), 2 * dim + 1);
  EXPECT_EQ(pack->num_pdfs(), 3u);
  EXPECT_EQ(pack->dim(), dim);
  // Row 3 is component 1 of pdf 2.
  const auto& g = am.get_pdf(2);
  EXPECT_EQ(pack->rows(3, 0), g.gconsts[1]);
  for (std::size_t d = 0; d < dim; ++d) {
    EXPECT_EQ(pack->rows(3, 1 + d), g.means_invvars(1, d));
    EXPECT_EQ(pack->rows(3, 1 + dim + d), -0.5f * g.inv_vars(1, d));
  }
  // Row r . [1, x, x^2] is the log-likelihood of Gaussian r.
  const std::vector<float> x = {0.3f, -1.2f, 2.0f};
  std::vector<float> lls;
  for (std::size_t p = 0; p < am.num_pdfs(); ++p) {
    am.get_pdf(p).component_log_likes(x, lls);
    for (std::size_t k = 0; k < lls.size(); ++k) {
      const auto row = pack->rows.row(pack->offsets[p] + k);
      // The dot product is summed in double, so it agrees with the float log-likelihoods only
      // within 1e-4.
      double dot = row[0];
      for (std::size_t d = 0; d < dim; ++d) dot += double(row[1 + d]) * x[d] + double(row[1 + dim + d]) * x[d] * x[d];
      EXPECT_NEAR(dot, lls[k], 1e-4);
    }
  }

  // With no pdfs the pack has offsets {0}, no rows and 2·0 + 1 = 1 column.
  const auto empty = AmDiagGmm().packed_model();
  EXPECT_EQ(empty->offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(empty->rows.rows(), 0u);
  EXPECT_EQ(empty->rows.cols(), 1u);
}

TEST(AmDiagGmm, PackCache) {
  auto am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{gmm(2, 2), gmm(3, 2)});
  const auto first = am.packed_model();
  EXPECT_EQ(am.packed_model(), first);  // same object until a change

  // Pdf 0 has 2 components, so pdf 1's component 0 is row 2 of the pack.
  am.get_pdf_mut(1).gconsts[0] = -3.0f;
  const auto second = am.packed_model();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->rows(2, 0), -3.0f);
  EXPECT_NE(first->rows(2, 0), -3.0f);  // packs handed out earlier stay unchanged
  // Recomputing constants is a change even when they come out the same, so a new pack follows.
  am.compute_gconsts();
  EXPECT_NE(am.packed_model(), second);
  const auto before_add = am.packed_model();
  am.add_pdf(gmm(1, 2));
  const auto third = am.packed_model();
  EXPECT_NE(third, before_add);
  // Adding a 1-component pdf after pdfs of 2 and 3 components appends offset 6.
  EXPECT_EQ(third->offsets, (std::vector<std::uint32_t>{0, 2, 5, 6}));

  // A copy has its own version and an empty cache.
  const AmDiagGmm copy = am.clone();
  EXPECT_NE(copy.version(), am.version());
  const auto copied = copy.packed_model();
  EXPECT_NE(copied, third);
  // The copy's pack is a separate object with equal contents.
  EXPECT_EQ(*copied, *third);

  // A mixture with stale constants cannot be packed; the cache survives the failure.
  am.get_pdf_mut(0).gconsts.pop_back();
  EXPECT_FATAL(am.packed_model(), "index out of bounds: the len is 1 but the index is 1");
  am.get_pdf_mut(0).compute_gconsts();
  // Recomputing pdf 0's constants restores a packable model with 2 + 3 + 1 = 6 rows.
  EXPECT_EQ(am.packed_model()->rows.rows(), 6u);
}

// Many threads take the first pack of each model state at once: one pack is
// built per state, and every thread receives it.
TEST(AmDiagGmm, ConcurrentFirstUseSharesOnePack) {
  // Each pdf has 4 components, so pdf 1's component 0 is row 4.
  auto am = AmDiagGmm::from_gmms(std::vector<DiagGmm>{gmm(4, 8), gmm(4, 8, 2.0f)});
  constexpr int kThreads = 8;
  std::shared_ptr<const PackedModel> previous;
  for (int round = 0; round < 20; ++round) {
    // Each round changes constant 0 of pdf 0 or pdf 1 in turn to -round, so every round is a new
    // state whose value can be found in the pack.
    am.get_pdf_mut(round % 2).gconsts[0] = static_cast<float>(-round);
    std::vector<std::shared_ptr<const PackedModel>> got(kThreads);
    std::vector<std::thread> threads;
    // Every thread asks for the pack at once, racing on the first build for this state.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { got[t] = am.packed_model(); });
    for (auto& th : threads) th.join();
    for (const auto& p : got) EXPECT_EQ(p, got[0]);
    // Each round's pack must differ from the previous round's.
    EXPECT_NE(got[0], previous);
    EXPECT_EQ(got[0]->rows(round % 2 == 0 ? 0 : 4, 0), static_cast<float>(-round));
    previous = got[0];
  }
}

// Versions never repeat, whichever thread takes them and however models are
// constructed, copied, moved and changed.
TEST(AmDiagGmm, VersionsNeverRepeatAcrossThreads) {
  // The shared model is const; threads only copy it and ask for its pack.
  const auto shared = AmDiagGmm::from_gmms(std::vector<DiagGmm>{gmm(2, 4), gmm(1, 4)});
  constexpr int kThreads = 8, kRounds = 300;
  std::vector<std::vector<std::uint64_t>> versions(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = versions[t];
      for (int r = 0; r < kRounds; ++r) {
        AmDiagGmm copy = shared;  // concurrent copies of one shared model
        mine.push_back(copy.version());
        copy.get_pdf_mut(0).weights[0] = 0.5f;
        mine.push_back(copy.version());
        copy.add_pdf(gmm(1, 4));
        mine.push_back(copy.version());
        // The pack is built on the copy just before compute_gconsts; its result is unused.
        copy.packed_model();
        copy.compute_gconsts();
        mine.push_back(copy.version());
        AmDiagGmm moved = std::move(copy);
        mine.push_back(moved.version());
        // The moved-from copy is read after the move target, and its renewed version must be
        // larger still.
        mine.push_back(copy.version());
        mine.push_back(AmDiagGmm().version());
        // next_model_version draws from the same counter as the models.
        mine.push_back(next_model_version());
        // Within one thread versions only grow.
        for (std::size_t i = mine.size() - 7; i < mine.size(); ++i) EXPECT_LT(mine[i - 1], mine[i]);
        // Packing the shared model runs alongside every thread's copying and changing.
        shared.packed_model();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (const auto& v : versions) all.insert(all.end(), v.begin(), v.end());
  // 8 threads × 300 rounds × 8 versions = 19200 values.
  ASSERT_EQ(all.size(), std::size_t{kThreads} * kRounds * 8);
  std::sort(all.begin(), all.end());
  // Once sorted, no equal neighbours means every version is distinct, and the smallest must be
  // above 0.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GT(all.front(), 0u);
}

}  // namespace
}  // namespace lumra::test
