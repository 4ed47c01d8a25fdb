// A trained-looking model bundle for the model-file tests and benchmark: a phone
// set with word-position variants, the training topology, a context-dependent
// tree (tables by central phone and pdf class, splits on the left phone), the
// transition model built from them and random diagonal GMMs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/rng.h"
#include "model/model_file/bundle.h"

namespace lumra::test {

using namespace lumra::kaldi;
using model::kOriginTrained;
using model::ModelBundle;
using model::PronProbs;

// Picks the feature pipeline, which fixes the GMM dimension: Deltas gives num_ceps * 3, Spliced
// num_ceps * 4, Lda lda_dim, and Plain num_ceps.
enum class Pipeline { Deltas, Lda, Spliced, Plain };

struct SampleOptions {
  std::size_t num_base_phones = 2;  // non-silence base phones, each with _B, _E, _I, _S
  std::size_t num_pdfs = 40;        // at least one per (phone, emitting state)
  std::size_t total_gauss = 80;     // spread evenly over the pdfs
  Pipeline pipeline = Pipeline::Deltas;
  std::uint32_t num_ceps = 13;
  // Read only under Pipeline::Lda, as the row count of the random transform and as the model
  // dimension.
  std::size_t lda_dim = 40;
  bool speaker_adapted = false;  // alignment model and fMLLR options
  bool pron_probs = false;
  // Seeds the one generator that draws the LDA entries and every GMM parameter, so equal options
  // yield equal bundles.
  std::uint64_t seed = 7;
};

namespace detail {

// Leaves numbered from `next`, split on the left phone (key 0) into `n` leaves.
inline EventMap left_context_tree(std::size_t n, std::size_t level, std::uint32_t num_phones, std::uint32_t& next) {
  // Each leaf takes the current next and advances it, so leaves get consecutive pdf ids in build
  // order; n = 3 gives one yes leaf and two no leaves.
  if (n <= 1) return EventMap::constant(next++);
  std::vector<std::int32_t> yes;
  // The yes-set holds phones whose bit (level % 5) is set: the odd phones at level 0, phones with
  // bit 1 at level 1, so each depth asks a different question.
  for (std::uint32_t p = 0; p < num_phones; ++p)
    if ((p >> (level % 5)) & 1) yes.push_back(static_cast<std::int32_t>(p));
  // Yes is built before no, so it receives the lower ids.
  EventMap y = left_context_tree(n / 2, level + 1, num_phones, next);
  EventMap no = left_context_tree(n - n / 2, level + 1, num_phones, next);
  return EventMap::split(0, std::move(yes), std::move(y), std::move(no));
}

inline DiagGmm random_gmm(std::size_t num_gauss, std::size_t dim, base::Xoshiro256pp& rng) {
  base::MatrixF means(num_gauss, dim), vars(num_gauss, dim);
  for (std::size_t k = 0; k < num_gauss; ++k)
    for (std::size_t d = 0; d < dim; ++d) {
      means(k, d) = static_cast<float>(rng.normal());
      vars(k, d) = static_cast<float>(0.5 + rng.uniform());
    }
  // Weights are equal. The derived matrices and gconsts are sized num_gauss x dim before
  // set_means_vars receives the drawn means and variances offset by 0.5.
  DiagGmm g;
  g.weights.assign(num_gauss, 1.0f / static_cast<float>(num_gauss));
  g.means_invvars = base::MatrixF(num_gauss, dim);
  g.inv_vars = base::MatrixF(num_gauss, dim);
  g.gconsts.assign(num_gauss, 0.0f);
  g.set_means_vars(means, vars);
  return g;
}

inline AmDiagGmm random_am(std::size_t num_pdfs, std::size_t total_gauss, std::size_t dim, base::Xoshiro256pp& rng) {
  std::vector<DiagGmm> gmms;
  gmms.reserve(num_pdfs);
  for (std::size_t p = 0; p < num_pdfs; ++p) {
    // The first total_gauss % num_pdfs pdfs get one extra Gaussian: 82 over 40 gives 3 to pdfs 0
    // and 1 and 2 to the rest.
    const std::size_t n = total_gauss / num_pdfs + (p < total_gauss % num_pdfs ? 1 : 0);
    gmms.push_back(random_gmm(n, dim, rng));
  }
  return AmDiagGmm(std::move(gmms));
}

}  // namespace detail

// Order matters: the topology and tree come first because the transition model is built from them,
// and the GMMs take tm.num_pdfs() and the pipeline's dimension.
inline ModelBundle make_sample_bundle(const SampleOptions& o = {}) {
  auto rng = base::Xoshiro256pp::from_seed(o.seed);

  base::SymbolTable phones;
  phones.add("<eps>");
  const std::uint32_t sil = phones.add("sil");
  const std::uint32_t spn = phones.add("spn");
  std::vector<std::uint32_t> others;
  for (std::size_t b = 0; b < o.num_base_phones; ++b)
    for (const char* pos : {"_B", "_E", "_I", "_S"}) others.push_back(phones.add("P" + std::to_string(b) + pos));
  const auto num_phones = static_cast<std::uint32_t>(phones.size());

  const std::vector<std::uint32_t> silence{sil, spn};
  Topology topology = build_topology(silence, others, 5, 3);

  // Triphone-shaped tree: a table by central phone (key 1), below it a table by
  // pdf class (key -1), below that splits on the left phone (key 0).
  std::vector<std::pair<std::uint32_t, std::size_t>> states;  // (phone, pdf class)
  // Phone 0 is skipped, so only real phones get leaves.
  for (std::uint32_t p = 1; p < num_phones; ++p)
    for (std::size_t c = 0; c < topology.num_pdf_classes(p); ++c) states.emplace_back(p, c);
  // Raised to the state count so every (phone, pdf class) gets at least one leaf.
  const std::size_t num_pdfs = std::max(o.num_pdfs, states.size());
  std::vector<std::optional<EventMap>> by_phone(num_phones);  // position 0 ("<eps>") stays absent
  std::uint32_t next = 0;
  std::size_t s = 0;
  for (std::uint32_t p = 1; p < num_phones; ++p) {
    std::vector<std::optional<EventMap>> by_class;
    for (std::size_t c = 0; c < topology.num_pdf_classes(p); ++c, ++s) {
      // With 40 pdfs over 30 states, the first 10 states get 2 leaves and the rest 1. The leaves
      // sum to num_pdfs, so next runs over exactly 0 .. num_pdfs - 1.
      const std::size_t leaves = num_pdfs / states.size() + (s < num_pdfs % states.size() ? 1 : 0);
      by_class.emplace_back(detail::left_context_tree(leaves, 0, num_phones, next));
    }
    by_phone[p] = EventMap::table(-1, std::move(by_class));
  }
  ContextDependency ctx(3, 1, EventMap::table(1, std::move(by_phone)));
  TransitionModel tm(ctx, topology);

  MfccOptions mfcc;
  mfcc.num_ceps = o.num_ceps;
  std::optional<DeltaOptions> deltas;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> splice;
  std::optional<base::MatrixF> lda;
  std::size_t dim = o.num_ceps;
  switch (o.pipeline) {
    case Pipeline::Deltas:
      deltas = DeltaOptions{};
      dim = o.num_ceps * 3;
      break;
    case Pipeline::Lda: {
      splice.emplace(3, 3);
      // Splice 3 and 3 spans 7 frames; the transform has one column more than this width w.
      const std::size_t w = o.num_ceps * 7;
      lda.emplace(o.lda_dim, w + 1);
      for (auto& v : lda->vec()) v = static_cast<float>(rng.normal() * 0.1);
      dim = o.lda_dim;
      break;
    }
    case Pipeline::Spliced:
      splice.emplace(1, 2);
      dim = o.num_ceps * 4;
      break;
    case Pipeline::Plain:
      break;
  }

  // total_gauss is lifted to at least one Gaussian per pdf; the alignment model below gets exactly
  // one per pdf.
  AmDiagGmm am = detail::random_am(tm.num_pdfs(), std::max(o.total_gauss, tm.num_pdfs()), dim, rng);
  std::optional<AmDiagGmm> alignment_model;
  std::optional<FmllrOptions> fmllr;
  if (o.speaker_adapted) {
    alignment_model = detail::random_am(tm.num_pdfs(), tm.num_pdfs(), dim, rng);
    fmllr = FmllrOptions{.update_type = FmllrUpdateType::Diag, .min_count = 250.5, .num_iters = 20};
  }
  std::optional<PronProbs> pron_probs;
  if (o.pron_probs) {
    PronProbs pp{.by_word = {},
                 .silence_prob = 0.25f,
                 .initial_silence_prob = 0.75f,
                 .final_silence_correction = 1.5f,
                 .final_non_silence_correction = 0.875f};
    pp.by_word["hello"] = {{0.9f, 0.1f, 1.1f, 0.95f}, {0.1f, 0.2f, 0.8f, 1.05f}};
    pp.by_word["w\xC3\xB6rld"] = {{1.0f, 0.3f, 1.0f, 1.0f}};
    // A word with no entries keeps an empty list in the encoded probabilities.
    pp.by_word["empty"] = {};
    pron_probs = std::move(pp);
  }
  std::map<std::string, std::string> metadata{
      {"lumra_version", "0.5.1"},
      {"num_gaussians", std::to_string(am.num_gauss())},
      {"num_pdfs", std::to_string(am.num_pdfs())},
      {"num_speakers", "3"},
      {"num_utterances", "12"},
  };

  GraphOptions graph;
  graph.silence_phone = sil;
  return ModelBundle{
      .origin = kOriginTrained,
      .phones = std::move(phones),
      .silence_phones = silence,
      .position_dependent = true,
      .mfcc = mfcc,
      .deltas = deltas,
      .splice = splice,
      .lda = std::move(lda),
      .topology = topology,
      .context_dependency = std::move(ctx),
      .transition_model = std::move(tm),
      .am = std::move(am),
      .alignment_model = std::move(alignment_model),
      .fmllr = fmllr,
      .graph = graph,
      .pron_probs = std::move(pron_probs),
      .metadata = std::move(metadata),
  };
}

}  // namespace lumra::test
