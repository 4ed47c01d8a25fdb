#include "kaldi/device/accum.h"

#include <algorithm>
#include <optional>

#include "base/error.h"
#include "base/parallel.h"
#include "kaldi/gmm/block.h"
#include "kaldi/gmm/diag.h"

namespace lumra::kaldi {
namespace {

// A wave of utterances is accumulated at once: as many utterances as keep its
// posteriors (frames times the Gaussians of their pdfs) within kWaveScores and
// its frames within kWaveFrames, and at least one. Constants, so waves never
// depend on the machine; they bound the memory of a call.
constexpr std::size_t kWaveScores = std::size_t{1} << 23;
constexpr std::size_t kWaveFrames = std::size_t{1} << 18;
// Frames of one pdf whose posteriors one task computes.
constexpr std::size_t kPosteriorFrames = 256;
// Frames times components one summing task takes at least (fewer components
// per task for pdfs with many frames), and the fewest components of a task,
// which share one conversion of the frames.
constexpr std::size_t kSumWork = 4096;
constexpr std::size_t kSumComponents = 16;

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

// The frames of an utterance that add statistics: those used, less the skipped.
std::size_t frames_kept(const base::MatrixF& features, const std::vector<std::uint32_t>& pdfs) {
  const std::size_t n = frames_used(features, pdfs);
  return n -
         static_cast<std::size_t>(std::count(pdfs.begin(), pdfs.begin() + static_cast<std::ptrdiff_t>(n), kSkipFrame));
}

bool skips_frames(std::span<const base::MatrixF> features, std::span<const std::vector<std::uint32_t>> frame_pdfs) {
  for (std::size_t u = 0; u < features.size() && u < frame_pdfs.size(); ++u)
    if (frames_kept(features[u], frame_pdfs[u]) != frames_used(features[u], frame_pdfs[u])) return true;
  return false;
}

// The frames of a wave grouped by pdf: pdfs ascending, and within a pdf the
// frames in utterance order and frame order, cut into runs of one utterance.
struct WaveLayout {
  std::vector<std::uint32_t> pdfs;         // the pdfs the wave touches, ascending
  std::vector<std::size_t> pdf_begin;      // frames of pdfs[i]: [pdf_begin[i], pdf_begin[i + 1])
  std::vector<const float*> rows;          // every frame's feature row, grouped
  std::vector<std::size_t> frame_index;    // its index among the wave's frames (utterance-major)
  std::vector<std::size_t> run_ends;       // per pdf, the ends of its utterance runs, relative to pdf_begin
  std::vector<std::size_t> run_begin;      // runs of pdfs[i]: [run_begin[i], run_begin[i + 1])
  std::vector<std::size_t> post_begin;     // posteriors of pdfs[i]: [gauss, frames] from post_begin[i]
  std::vector<std::size_t> utterance_end;  // per utterance, the frame index where its kept frames end
};

WaveLayout lay_out_wave(std::span<const base::MatrixF> features, std::span<const std::vector<std::uint32_t>> frame_pdfs,
                        std::size_t first, std::size_t last, const AmDiagGmm& model, std::vector<std::size_t>& count) {
  WaveLayout w;
  std::size_t frames = 0;
  for (std::size_t u = first; u < last; ++u) {
    const auto& pdfs = frame_pdfs[u];
    const std::size_t n = frames_used(features[u], pdfs);
    for (std::size_t t = 0; t < n; ++t)
      if (pdfs[t] != kSkipFrame) {
        ++count[pdfs[t]];
        ++frames;
      }
    w.utterance_end.push_back(frames);
  }
  // Counting sort: count becomes each pdf's next slot.
  std::size_t offset = 0, posteriors = 0;
  for (std::uint32_t p = 0; p < count.size(); ++p) {
    if (count[p] == 0) continue;
    w.pdfs.push_back(p);
    w.pdf_begin.push_back(offset);
    w.post_begin.push_back(posteriors);
    posteriors += count[p] * model.get_pdf(p).num_gauss();
    const std::size_t c = count[p];
    count[p] = offset;
    offset += c;
  }
  w.pdf_begin.push_back(offset);
  w.post_begin.push_back(posteriors);
  w.rows.resize(frames);
  w.frame_index.resize(frames);
  std::size_t index = 0;
  for (std::size_t u = first; u < last; ++u) {
    const auto& pdfs = frame_pdfs[u];
    const base::MatrixF& f = features[u];
    for (std::size_t t = 0, n = frames_used(f, pdfs); t < n; ++t) {
      if (pdfs[t] == kSkipFrame) continue;
      const std::size_t slot = count[pdfs[t]]++;
      w.rows[slot] = f.row(t).data();
      w.frame_index[slot] = index++;
    }
  }
  // Runs: a pdf's frames change utterance where the frame index jumps past
  // another utterance's frames.
  for (std::size_t i = 0; i < w.pdfs.size(); ++i) {
    w.run_begin.push_back(w.run_ends.size());
    const std::size_t b = w.pdf_begin[i], e = w.pdf_begin[i + 1];
    auto u = w.utterance_end.begin();
    for (std::size_t j = b; j < e; ++j) {
      const auto next = std::upper_bound(u, w.utterance_end.end(), w.frame_index[j]);
      if (next != u && j > b) w.run_ends.push_back(j - b);
      u = next;
    }
    w.run_ends.push_back(e - b);
    count[w.pdfs[i]] = 0;
  }
  w.run_begin.push_back(w.run_ends.size());
  return w;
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
      if (pdfs[t] >= num_pdfs && pdfs[t] != kSkipFrame)
        base::fatal("AccumAmDiagGmm::accumulate_for_gmm: pdf out of range");
  }
  return flags;
}

}  // namespace detail

void accumulate_on_cpu(std::span<const base::MatrixF> features, std::span<const std::vector<std::uint32_t>> frame_pdfs,
                       const AmDiagGmm& model, AccumAmDiagGmm& acc) {
  const GmmFlags flags = detail::check_accumulation(features, frame_pdfs, model, acc);
  const std::size_t num_pdfs = model.num_pdfs(), dim = model.dim();
  // The batch's statistics, per pdf, created when a pdf is first touched. Each
  // utterance's frames of a pdf are summed on their own and added here in
  // utterance order: the bits of accumulating every utterance alone and adding
  // those, whatever the thread count.
  std::vector<std::optional<AccumDiagGmm>> batch(num_pdfs);
  double total_frames = 0.0, total_log_like = 0.0;
  std::vector<std::size_t> count(num_pdfs, 0);
  std::vector<float> posteriors, loglikes;
  struct SumTask {
    std::size_t pdf_slot, first, last;
  };
  std::vector<std::pair<std::size_t, std::size_t>> post_tasks;  // (pdf slot, first frame of the pdf's block)
  std::vector<SumTask> sum_tasks;

  for (std::size_t first = 0; first < features.size();) {
    // The wave's utterances.
    std::size_t last = first, frames = 0, scores = 0;
    while (last < features.size()) {
      const auto& pdfs = frame_pdfs[last];
      std::size_t n = 0, s = 0;
      for (std::size_t t = 0, used = frames_used(features[last], pdfs); t < used; ++t)
        if (pdfs[t] != kSkipFrame) {
          ++n;
          s += model.get_pdf(pdfs[t]).num_gauss();
        }
      if (last > first && (frames + n > kWaveFrames || scores + s > kWaveScores)) break;
      frames += n;
      scores += s;
      ++last;
    }
    const WaveLayout w = lay_out_wave(features, frame_pdfs, first, last, model, count);

    // Posteriors and frame log-likelihoods, in blocks of one pdf's frames.
    posteriors.resize(w.post_begin.back());
    loglikes.resize(w.rows.size());
    post_tasks.clear();
    for (std::size_t i = 0; i < w.pdfs.size(); ++i)
      for (std::size_t b = w.pdf_begin[i]; b < w.pdf_begin[i + 1]; b += kPosteriorFrames) post_tasks.emplace_back(i, b);
    base::parallel_for_each_index(post_tasks.size(), [&](std::size_t k) {
      const auto [i, b] = post_tasks[k];
      const DiagGmm& gmm = model.get_pdf(w.pdfs[i]);
      const std::size_t n = w.pdf_begin[i + 1] - w.pdf_begin[i], e = std::min(b + kPosteriorFrames, w.pdf_begin[i + 1]);
      thread_local std::vector<float> totals;
      totals.resize(e - b);
      block_component_posteriors(gmm, std::span(w.rows).subspan(b, e - b),
                                 base::MatrixView<float>(posteriors.data() + w.post_begin[i] + (b - w.pdf_begin[i]),
                                                         gmm.num_gauss(), e - b, n),
                                 totals);
      for (std::size_t j = b; j < e; ++j) loglikes[w.frame_index[j]] = totals[j - b];
    });

    // Sums, in tasks of a pdf's components.
    base::parallel_for_each_index(w.pdfs.size(), [&](std::size_t i) {
      const std::uint32_t p = w.pdfs[i];
      if (!batch[p]) batch[p].emplace(model.get_pdf(p).num_gauss(), dim, flags);
    });
    sum_tasks.clear();
    for (std::size_t i = 0; i < w.pdfs.size(); ++i) {
      const std::size_t n = w.pdf_begin[i + 1] - w.pdf_begin[i], gauss = model.get_pdf(w.pdfs[i]).num_gauss();
      const std::size_t step = std::max(kSumComponents, kSumWork / n);
      for (std::size_t k = 0; k < gauss; k += step) sum_tasks.push_back({i, k, std::min(gauss, k + step)});
    }
    base::parallel_for_each_index(sum_tasks.size(), [&](std::size_t k) {
      const SumTask& task = sum_tasks[k];
      const std::size_t i = task.pdf_slot, b = w.pdf_begin[i], n = w.pdf_begin[i + 1] - b;
      AccumDiagGmm& a = *batch[w.pdfs[i]];
      accumulate_runs(a, task.first, task.last, std::span(w.rows).subspan(b, n),
                      base::MatrixView<const float>(posteriors.data() + w.post_begin[i], a.num_gauss(), n, n),
                      std::span(w.run_ends).subspan(w.run_begin[i], w.run_begin[i + 1] - w.run_begin[i]));
    });

    // Totals, utterance by utterance.
    for (std::size_t k = 0, j = 0; k < w.utterance_end.size(); ++k) {
      double utterance_frames = 0.0, utterance_log_like = 0.0;
      for (; j < w.utterance_end[k]; ++j) {
        utterance_frames += 1.0;
        utterance_log_like += static_cast<double>(loglikes[j]);
      }
      total_frames += utterance_frames;
      total_log_like += utterance_log_like;
    }
    first = last;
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
  if (device && gpu_takes(model)) {
    if (!skips_frames(features, frame_pdfs)) {
      if (accumulate_on_gpu(*device, features, frame_pdfs, model, acc)) return;
    } else {
      // The GPU takes every frame it is given: hand it the kept ones.
      std::vector<base::MatrixF> kept(features.size());
      std::vector<std::vector<std::uint32_t>> kept_pdfs(features.size());
      for (std::size_t u = 0; u < features.size(); ++u) {
        const auto& pdfs = frame_pdfs[u];
        kept[u] = base::MatrixF(frames_kept(features[u], pdfs), features[u].cols());
        for (std::size_t t = 0, i = 0, n = frames_used(features[u], pdfs); t < n; ++t) {
          if (pdfs[t] == kSkipFrame) continue;
          std::copy(features[u].row(t).begin(), features[u].row(t).end(), kept[u].row(i++).begin());
          kept_pdfs[u].push_back(pdfs[t]);
        }
      }
      if (accumulate_on_gpu(*device, kept, kept_pdfs, model, acc)) return;
    }
  }
  accumulate_on_cpu(features, frame_pdfs, model, acc);
}

}  // namespace lumra::kaldi
