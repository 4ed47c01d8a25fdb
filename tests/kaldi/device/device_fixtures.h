// Builders shared by the device tests: random models and frames, and the
// features of the generated test corpus (MFCC with deltas, 39 dimensions).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "../../fixtures/corpus_fixture.h"
#include "audio/audio.h"
#include "base/matrix.h"
#include "base/rng.h"
#include "kaldi/feat/mfcc.h"
#include "kaldi/feat/transform.h"
#include "kaldi/gmm/am.h"
#include "kaldi/gmm/diag.h"

namespace lumra::test {

using namespace lumra::kaldi;

// A mixture of `gauss` components with means ~ N(0, spread^2), variances in
// [0.3, 2.3) and random weights summing to 1.
inline DiagGmm random_gmm(base::Xoshiro256pp& rng, std::size_t gauss, std::size_t dim, double spread = 1.0) {
  base::MatrixF means(gauss, dim), vars(gauss, dim);
  for (float& m : means.vec()) m = static_cast<float>(spread * rng.normal());
  for (float& v : vars.vec()) v = static_cast<float>(0.3 + 2.0 * rng.uniform());
  DiagGmm g;
  double total = 0.0;
  std::vector<double> w(gauss);
  for (double& x : w) total += (x = 0.1 + rng.uniform());
  for (double x : w) g.weights.push_back(static_cast<float>(x / total));
  g.means_invvars = base::MatrixF(gauss, dim);
  g.inv_vars = base::MatrixF(gauss, dim, 1.0f);
  g.set_means_vars(means, vars);
  return g;
}

// A model of `pdfs` mixtures whose component counts cycle through 1 .. max_gauss.
inline AmDiagGmm random_model(std::uint64_t seed, std::size_t pdfs, std::size_t max_gauss, std::size_t dim,
                              double spread = 1.0) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  AmDiagGmm am;
  for (std::size_t p = 0; p < pdfs; ++p) am.add_pdf(random_gmm(rng, 1 + p % max_gauss, dim, spread));
  return am;
}

inline base::MatrixF random_frames(base::Xoshiro256pp& rng, std::size_t frames, std::size_t dim, double spread = 1.5) {
  base::MatrixF x(frames, dim);
  for (float& v : x.vec()) v = static_cast<float>(spread * rng.normal());
  return x;
}

// MFCC + deltas (order 2, window 2) of every utterance of the generated corpus,
// mean-normalised per utterance; nullopt when the corpus cannot be generated.
inline const std::optional<std::vector<base::MatrixF>>& corpus_features() {
  static std::once_flag once;
  static std::optional<std::vector<base::MatrixF>> features;
  std::call_once(once, [] {
    const auto& corpus = generated_corpus();
    if (!corpus) return;
    const Mfcc mfcc{MfccOptions{}};
    std::vector<base::MatrixF> out;
    for (const auto& u : corpus->utterances) {
      const audio::Audio audio = audio::resample_to_16k(audio::load_audio(u.audio));
      base::MatrixF ceps = mfcc.compute(audio.samples);
      for (std::size_t d = 0; d < ceps.cols(); ++d) {
        double mean = 0.0;
        for (std::size_t t = 0; t < ceps.rows(); ++t) mean += ceps(t, d);
        mean /= static_cast<double>(std::max<std::size_t>(1, ceps.rows()));
        for (std::size_t t = 0; t < ceps.rows(); ++t) ceps(t, d) -= static_cast<float>(mean);
      }
      out.push_back(compute_deltas(ceps, 2, 2));
    }
    features = std::move(out);
  });
  return features;
}

// A model fitted loosely to a set of frames: every Gaussian's mean is a frame of
// the set and its variances are the set's per-dimension variances times a
// random factor, so that scores look like those of a trained model.
inline AmDiagGmm model_from_frames(std::uint64_t seed, const std::vector<base::MatrixF>& frames, std::size_t pdfs,
                                   std::size_t gauss) {
  auto rng = base::Xoshiro256pp::from_seed(seed);
  const std::size_t dim = frames.at(0).cols();
  std::vector<double> sum(dim), sq(dim);
  std::size_t count = 0;
  for (const auto& m : frames)
    for (std::size_t t = 0; t < m.rows(); ++t, ++count)
      for (std::size_t d = 0; d < dim; ++d) {
        sum[d] += m(t, d);
        sq[d] += static_cast<double>(m(t, d)) * m(t, d);
      }
  AmDiagGmm am;
  for (std::size_t p = 0; p < pdfs; ++p) {
    base::MatrixF means(gauss, dim), vars(gauss, dim);
    for (std::size_t k = 0; k < gauss; ++k) {
      const auto& utt = frames[static_cast<std::size_t>(rng.uniform() * static_cast<double>(frames.size()))];
      const std::size_t t = static_cast<std::size_t>(rng.uniform() * static_cast<double>(utt.rows()));
      for (std::size_t d = 0; d < dim; ++d) {
        const double mean = sum[d] / static_cast<double>(count);
        means(k, d) = utt(t, d);
        vars(k, d) = static_cast<float>((sq[d] / static_cast<double>(count) - mean * mean) * (0.3 + rng.uniform()));
      }
    }
    DiagGmm g;
    g.weights.assign(gauss, 1.0f / static_cast<float>(gauss));
    g.means_invvars = base::MatrixF(gauss, dim);
    g.inv_vars = base::MatrixF(gauss, dim, 1.0f);
    g.set_means_vars(means, vars);
    am.add_pdf(std::move(g));
  }
  return am;
}

}  // namespace lumra::test
