#include "kaldi/device/accum.h"

#include <algorithm>
#include <optional>

#include "base/error.h"
#include "base/parallel.h"
#include "kaldi/gmm/diag.h"

namespace lumra::kaldi {
namespace {

// Utterances accumulated between two folds: bounds the memory of the
// per-utterance statistics. A constant, so the fold order never depends on the
// machine.
constexpr std::size_t kWaveUtterances = 128;

// Widest model the GPU kernels take: packed rows of at most 96 floats.
bool gpu_takes(const AmDiagGmm& model) { return model.num_pdfs() == 0 || 2 * model.dim() < 96; }

void check_batch(std::span<const base::MatrixF> features, std::span<const std::vector<std::uint32_t>> frame_pdfs,
                 const AmDiagGmm& model) {
  base::check_eq(frame_pdfs.size(), features.size(), "one pdf list per utterance");
  const std::size_t dim = model.dim();
  for (const auto& f : features)
    if (f.cols() != dim) base::fatal("feature dim {} does not match model dim {}", f.cols(), dim);
}

std::size_t frames_used(const base::MatrixF& features, const std::vector<std::uint32_t>& pdfs) {
  return std::min(features.rows(), pdfs.size());
}

// The statistics of one utterance: one accumulator per distinct pdf it uses.
struct UtteranceStats {
  std::vector<std::uint32_t> pdfs;  // ascending
  std::vector<AccumDiagGmm> accums;
  double total_frames = 0.0;
  double total_log_like = 0.0;
};

UtteranceStats accumulate_utterance(const base::MatrixF& features, const std::vector<std::uint32_t>& frame_pdfs,
                                    const AmDiagGmm& model, GmmFlags flags) {
  const std::size_t n = frames_used(features, frame_pdfs);
  UtteranceStats u;
  u.pdfs.assign(frame_pdfs.begin(), frame_pdfs.begin() + static_cast<std::ptrdiff_t>(n));
  std::sort(u.pdfs.begin(), u.pdfs.end());
  u.pdfs.erase(std::unique(u.pdfs.begin(), u.pdfs.end()), u.pdfs.end());
  u.accums.reserve(u.pdfs.size());
  for (const std::uint32_t p : u.pdfs) u.accums.emplace_back(model.get_pdf(p).num_gauss(), model.dim(), flags);
  // The same frame steps, in the same order, as AccumAmDiagGmm::accumulate_for_gmm
  // with weight 1.
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint32_t p = frame_pdfs[t];
    const auto slot = std::lower_bound(u.pdfs.begin(), u.pdfs.end(), p) - u.pdfs.begin();
    const float log_like =
        u.accums[static_cast<std::size_t>(slot)].accumulate_from_diag(model.get_pdf(p), features.row(t), 1.0f);
    u.total_frames += 1.0;
    u.total_log_like += static_cast<double>(log_like);
  }
  return u;
}

}  // namespace

namespace detail {

GmmFlags check_accumulation(std::span<const base::MatrixF> features,
                            std::span<const std::vector<std::uint32_t>> frame_pdfs, const AmDiagGmm& model,
                            const AccumAmDiagGmm& acc) {
  check_batch(features, frame_pdfs, model);
  const std::size_t num_pdfs = model.num_pdfs(), dim = model.dim();
  base::check_eq(acc.num_pdfs(), num_pdfs, "AccumAmDiagGmm::add: pdf count mismatch");
  // The checks that the statistics of the whole model would make when created.
  for (std::size_t p = 0; p < num_pdfs; ++p)
    if (model.get_pdf(p).num_gauss() == 0 || dim == 0) base::fatal("AccumDiagGmm::new needs positive sizes");
  // Flags as they stand in the caller's accumulator (already completed).
  const GmmFlags flags = acc.accums.empty() ? kGmmAll : acc.accums.front().flags;
  for (std::size_t p = 0; p < num_pdfs; ++p) {
    const AccumDiagGmm& a = acc.accums[p];
    base::check_eq(a.num_gauss(), model.get_pdf(p).num_gauss(), "AccumDiagGmm::add: component count mismatch");
    // The final add reads the statistics that a's own flags name.
    if ((a.flags & ~flags & (kGmmMeans | kGmmVariances)) || (a.dim() != 0 && a.dim() != dim))
      base::fatal("AccumDiagGmm::add: statistics shape mismatch (pdf {})", p);
  }
  for (std::size_t u = 0; u < features.size(); ++u) {
    const auto& pdfs = frame_pdfs[u];
    for (std::size_t t = 0, n = frames_used(features[u], pdfs); t < n; ++t)
      if (pdfs[t] >= num_pdfs) base::fatal("AccumAmDiagGmm::accumulate_for_gmm: pdf out of range");
  }
  return flags;
}

}  // namespace detail

void accumulate_on_cpu(std::span<const base::MatrixF> features, std::span<const std::vector<std::uint32_t>> frame_pdfs,
                       const AmDiagGmm& model, AccumAmDiagGmm& acc) {
  const GmmFlags flags = detail::check_accumulation(features, frame_pdfs, model, acc);
  const std::size_t num_pdfs = model.num_pdfs(), dim = model.dim();
  // The batch's statistics, per pdf, created when a pdf is first touched.
  std::vector<std::optional<AccumDiagGmm>> batch(num_pdfs);
  double total_frames = 0.0, total_log_like = 0.0;
  std::vector<UtteranceStats> wave;
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> touches(num_pdfs);  // (utterance, slot)
  std::vector<std::uint32_t> touched;
  for (std::size_t first = 0; first < features.size(); first += kWaveUtterances) {
    const std::size_t count = std::min(kWaveUtterances, features.size() - first);
    wave.assign(count, UtteranceStats{});
    base::parallel_for_each_index(count, [&](std::size_t i) {
      wave[i] = accumulate_utterance(features[first + i], frame_pdfs[first + i], model, flags);
    });
    // Add the wave to the batch: per pdf in utterance order, pdfs in parallel.
    touched.clear();
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t s = 0; s < wave[i].pdfs.size(); ++s) {
        const std::uint32_t p = wave[i].pdfs[s];
        if (touches[p].empty()) touched.push_back(p);
        touches[p].emplace_back(i, s);
      }
      total_frames += wave[i].total_frames;
      total_log_like += wave[i].total_log_like;
    }
    base::parallel_for_each_index(touched.size(), [&](std::size_t k) {
      const std::uint32_t p = touched[k];
      if (!batch[p]) batch[p].emplace(model.get_pdf(p).num_gauss(), dim, flags);
      for (const auto& [i, s] : touches[p]) batch[p]->add(wave[i].accums[s]);
      touches[p].clear();
    });
  }

  // Only now is the caller's accumulator changed.
  base::parallel_for_each_index(num_pdfs, [&](std::size_t p) {
    if (batch[p]) acc.accums[p].add(*batch[p]);
  });
  acc.total_frames += total_frames;
  acc.total_log_like += total_log_like;
}

void accumulate_on_device(const SharedGpuContext& device, std::span<const base::MatrixF> features,
                          std::span<const std::vector<std::uint32_t>> frame_pdfs, const AmDiagGmm& model,
                          AccumAmDiagGmm& acc) {
  check_batch(features, frame_pdfs, model);
  // The GPU accumulates unless it cannot take the request; then the CPU does.
  if (device && gpu_takes(model) && accumulate_on_gpu(*device, features, frame_pdfs, model, acc)) return;
  accumulate_on_cpu(features, frame_pdfs, model, acc);
}

}  // namespace lumra::kaldi
