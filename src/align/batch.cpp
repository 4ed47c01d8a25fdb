#include "align/batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/parallel.h"
#include "kaldi/align/viterbi.h"
#include "kaldi/device/cpu.h"
#include "kaldi/gmm/diag.h"

namespace lumra::align {
namespace {

using Clock = std::chrono::steady_clock;
using kaldi::AlignResult;

struct ScoredUtterance {
  std::optional<base::MatrixF> scores;  // absent when the utterance could not be scored
  std::string failure;                  // why not
};

// The reason an utterance (index `u` of the batch) failed, "unknown" when the
// search gave none, logged at debug level.
std::string failure_reason(std::size_t u, std::string reason) {
  if (reason.empty()) reason = "unknown";
  if (base::log::enabled(base::log::Level::Debug, kAlignLogTarget))
    base::log::debug(kAlignLogTarget, "utterance failed to align", {{"utterance", u}, {"reason", reason}});
  return reason;
}

// The unit handed from scoring to search: utterances [start, end) of the batch.
struct ScoredBatch {
  std::size_t start = 0, end = 0;
  std::vector<ScoredUtterance> utterances;
};

Clock::duration since(Clock::time_point start) { return std::max(Clock::duration::zero(), Clock::now() - start); }

std::optional<std::string> non_finite_feature(const base::MatrixF& features) {
  for (std::size_t t = 0; t < features.rows(); ++t)
    for (const float v : features.row(t))
      if (!std::isfinite(v)) return fmt::format("feature value {} at frame {}", v, t);
  return std::nullopt;
}

ScoredBatch score_batch(std::size_t start, std::size_t end, GraphBatchView graphs, const kaldi::AmDiagGmm& am,
                        const kaldi::SharedGpuContext& device, std::span<const base::MatrixF> features,
                        Clock::duration& elapsed) {
  const auto t0 = Clock::now();
  ScoredBatch b{start, end, std::vector<ScoredUtterance>(end - start)};
  // Utterances whose features do not fit the model fail alone (checked in
  // parallel); the rest are scored together.
  base::parallel_for_each_index(end - start, [&](std::size_t k) {
    const base::MatrixF& f = features[start + k];
    if (f.cols() != am.dim()) {
      b.utterances[k].failure = fmt::format("feature dim {} does not match model dim {}", f.cols(), am.dim());
      return;
    }
    // A NaN or infinite feature value would make every score of its frame NaN,
    // which scoring reports as -infinity: name the cause instead.
    if (auto bad = non_finite_feature(f)) b.utterances[k].failure = std::move(*bad);
  });
  std::vector<base::MatrixView<const float>> views;
  std::vector<std::vector<std::uint32_t>> lists;
  std::vector<std::size_t> scored;
  for (std::size_t k = 0; k < end - start; ++k) {
    if (!b.utterances[k].failure.empty()) continue;
    views.push_back(features[start + k].view());
    lists.push_back(graphs.pdfs[start + k]);
    scored.push_back(k);
  }
  auto matrices = kaldi::score_utterances(device, views, am, lists);
  for (std::size_t k = 0; k < scored.size(); ++k) b.utterances[scored[k]].scores = std::move(matrices[k]);
  elapsed = since(t0);
  return b;
}

// The first NaN or +infinity of a score matrix, described; -infinity (an
// impossible pdf) is a valid score.
std::optional<std::string> non_finite_score(const base::MatrixF& scores, std::span<const std::uint32_t> pdfs) {
  for (std::size_t t = 0; t < scores.rows(); ++t) {
    const auto row = scores.row(t);
    for (std::size_t j = 0; j < row.size(); ++j)
      if (std::isnan(row[j]) || row[j] == std::numeric_limits<float>::infinity())
        return fmt::format("log-likelihood {} at frame {} for pdf {}", row[j], t, pdfs[j]);
  }
  return std::nullopt;
}

void viterbi_batch(ScoredBatch&& b, GraphBatchView graphs, const kaldi::TransitionModel& transition_model,
                   const kaldi::AlignOptions& options, const PassGuard& pass,
                   std::vector<std::optional<AlignResult>>& results,
                   std::vector<std::pair<std::size_t, std::string>>& failures, Clock::duration& elapsed) {
  const auto t0 = Clock::now();
  const std::size_t n = std::min(b.end - b.start, b.utterances.size());
  std::vector<std::optional<AlignResult>> out(n);
  std::vector<std::string> reasons(n);
  base::parallel_for_each_index(n, [&](std::size_t i) {
    base::check_interrupt();
    const std::size_t u = b.start + i;
    ScoredUtterance& s = b.utterances[i];
    std::string reason = std::move(s.failure);
    if (s.scores) {
      if (auto bad = non_finite_score(*s.scores, graphs.pdfs[u])) {
        reason = std::move(*bad);
      } else {
        const auto column_map = kaldi::build_column_map(graphs.pdfs[u]);
        out[i] = kaldi::viterbi_align(graphs.graphs[u], transition_model.id_to_pdf(), s.scores->view(), column_map,
                                      options, reason);
      }
      s.scores.reset();
    }
    // The caller knows the utterance's name and reports failures, once per
    // pass or stage rather than once per utterance and iteration.
    if (!out[i]) reasons[i] = failure_reason(u, std::move(reason));
    pass.tick(1);
  });
  for (std::size_t i = 0; i < n; ++i)
    if (!out[i]) failures.emplace_back(b.start + i, std::move(reasons[i]));
  for (auto& r : out) results.push_back(std::move(r));
  elapsed += since(t0);
}

// Frames per block of on-demand scoring: two vectors of eight frames fill
// the dot-product kernel's register tile, and a block asks for the pdfs the
// search can reach in that many frames only.
constexpr std::size_t kLazyBlockFrames = 16;

// The search's log-likelihoods, scored on the CPU a block at a time for the
// columns the search can reach; a NaN or +infinity among them ends the search
// with the cell named.
class OnDemandScores final : public kaldi::LoglikeSource {
 public:
  OnDemandScores(base::MatrixView<const float> features, std::span<const std::uint32_t> pdfs,
                 const kaldi::PackedModel& model, std::atomic<std::int64_t>& score_ns)
      : scores_(features, pdfs, model, kLazyBlockFrames), pdfs_(pdfs), score_ns_(score_ns) {}
  std::size_t block_frames() const override { return scores_.block_frames(); }
  base::MatrixView<const float> loglikes() const override { return scores_.scores(); }
  std::string fill(std::size_t first, std::span<const std::uint32_t> columns) override {
    const auto t0 = Clock::now();
    const std::span<const std::uint32_t> fresh = scores_.fill(first, columns);
    const base::MatrixView<const float> m = scores_.scores();
    const std::size_t last = std::min(m.rows(), first + scores_.block_frames());
    std::string bad;
    for (std::size_t t = first; t < last && bad.empty(); ++t)
      for (const std::uint32_t j : fresh) {
        const float v = m(t, j);
        if (std::isnan(v) || v == std::numeric_limits<float>::infinity()) {
          bad = fmt::format("log-likelihood {} at frame {} for pdf {}", v, t, pdfs_[j]);
          break;
        }
      }
    score_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(since(t0)).count(),
                        std::memory_order_relaxed);
    return bad;
  }

 private:
  kaldi::PartialScores scores_;
  std::span<const std::uint32_t> pdfs_;
  std::atomic<std::int64_t>& score_ns_;
};

// The CPU's sub-batch [start, end): every utterance checked, scored on demand
// and searched in one task, the longest first so that no long task starts
// last. Only the tasks running hold score matrices.
void search_on_demand(std::size_t start, std::size_t end, GraphBatchView graphs,
                      std::span<const base::MatrixF> features, const kaldi::AmDiagGmm& am,
                      const kaldi::TransitionModel& transition_model, const kaldi::AlignOptions& options,
                      const PassGuard& pass, BatchAlignment& out, Clock::duration& score_total,
                      Clock::duration& search_total) {
  const auto t0 = Clock::now();
  const std::size_t n = end - start;
  const std::vector<std::size_t> order =
      base::longest_first(n, [&](std::size_t k) { return features[start + k].rows(); });
  const std::shared_ptr<const kaldi::PackedModel> pack = am.packed_model();
  for (std::size_t u = start; u < end; ++u)
    for (const std::uint32_t p : graphs.pdfs[u])
      if (p >= pack->num_pdfs()) base::fatal("pdf id {} out of range (model has {} pdfs)", p, pack->num_pdfs());
  std::atomic<std::int64_t> score_ns{0};
  std::vector<std::optional<AlignResult>> results(n);
  std::vector<std::string> reasons(n);
  base::parallel_for_each_index(n, [&](std::size_t i) {
    base::check_interrupt();
    const std::size_t k = order[i];
    const std::size_t u = start + k;
    const base::MatrixF& f = features[u];
    std::string reason;
    if (f.cols() != am.dim()) {
      reason = fmt::format("feature dim {} does not match model dim {}", f.cols(), am.dim());
    } else if (auto bad = non_finite_feature(f)) {
      // A NaN or infinite feature value would make every score of its frame
      // NaN: name the cause instead.
      reason = std::move(*bad);
    } else {
      OnDemandScores source(f.view(), graphs.pdfs[u], *pack, score_ns);
      const auto column_map = kaldi::build_column_map(graphs.pdfs[u]);
      results[k] =
          kaldi::viterbi_align(graphs.graphs[u], transition_model.id_to_pdf(), source, column_map, options, reason);
    }
    if (!results[k]) reasons[k] = failure_reason(u, std::move(reason));
    pass.tick(1);
  });
  for (std::size_t k = 0; k < n; ++k)
    if (!results[k]) out.failures.emplace_back(start + k, std::move(reasons[k]));
  for (auto& r : results) out.results.push_back(std::move(r));
  score_total += std::chrono::nanoseconds(score_ns.load());
  search_total += since(t0);
}

// A zero-capacity channel: send blocks until the receiver has taken the item.
class Rendezvous {
 public:
  // False when the receiver is gone (the item is dropped).
  bool send(ScoredBatch item) {
    std::unique_lock lock(mutex_);
    if (receiver_gone_) return false;
    slot_ = std::move(item);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !slot_ || receiver_gone_; });
    if (slot_) {
      slot_.reset();
      return false;
    }
    return true;
  }
  // Nothing once the sender has closed and every item was taken.
  std::optional<ScoredBatch> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot_ || sender_closed_; });
    if (!slot_) return std::nullopt;
    std::optional<ScoredBatch> item = std::move(slot_);
    slot_.reset();
    changed_.notify_all();
    return item;
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    changed_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ScoredBatch> slot_;
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
};

std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

GraphBatchView GraphBatchView::range(const GraphBatch& b, std::size_t start, std::size_t end) {
  if (end > b.graphs.size()) base::index_out_of_bounds(b.graphs.size(), end);
  if (end > b.pdfs.size()) base::index_out_of_bounds(b.pdfs.size(), end);
  if (start > end) base::index_out_of_bounds(end, start);
  return GraphBatchView(std::span(b.graphs).subspan(start, end - start), std::span(b.pdfs).subspan(start, end - start));
}

namespace detail {

BatchAlignment align_batch_with(Schedule schedule, const Aligner& aligner, GraphBatchView graphs,
                                std::span<const base::MatrixF> features, const PassGuard& pass) {
  const kaldi::TransitionModel& transition_model = aligner.transition_model;
  const kaldi::AmDiagGmm& am = aligner.am;
  const kaldi::SharedGpuContext& device = aligner.device;
  const kaldi::AlignOptions& options = aligner.options;
  const std::uint64_t batch_utts = aligner.batch_utts;
  base::check_eq(graphs.graphs.size(), features.size(), "graph count must match feature count");
  base::check_eq(graphs.pdfs.size(), graphs.graphs.size(), "one pdf list per graph");
  const std::size_t n = graphs.graphs.size();
  const std::size_t size = static_cast<std::size_t>(std::max<std::uint64_t>(1, batch_utts));
  const std::size_t ranges = (n + size - 1) / size;

  BatchAlignment out;
  out.results.reserve(n);
  Clock::duration score_total{}, viterbi_total{};
  if (!device && schedule == Schedule::Sequential) {
    // Only running tasks hold score matrices, so the whole batch is one
    // range: its longest utterances start first and no sub-batch waits for
    // the last task of the one before.
    base::check_interrupt();
    if (n > 0)
      search_on_demand(0, n, graphs, features, am, transition_model, options, pass, out, score_total, viterbi_total);
  } else if (schedule == Schedule::Sequential || ranges < 2) {
    for (std::size_t start = 0; start < n; start += size) {
      base::check_interrupt();
      Clock::duration elapsed{};
      ScoredBatch b = score_batch(start, std::min(n, start + size), graphs, am, device, features, elapsed);
      score_total += elapsed;
      viterbi_batch(std::move(b), graphs, transition_model, options, pass, out.results, out.failures, viterbi_total);
    }
  } else {
    Rendezvous channel;
    std::exception_ptr score_error;
    std::thread scorer;
    try {
      scorer = std::thread([&] {
        try {
          for (std::size_t start = 0; start < n; start += size) {
            base::check_interrupt();
            Clock::duration elapsed{};
            ScoredBatch b = score_batch(start, std::min(n, start + size), graphs, am, device, features, elapsed);
            score_total += elapsed;
            if (!channel.send(std::move(b))) break;
          }
        } catch (...) {
          score_error = std::current_exception();
        }
        channel.close_sender();
      });
    } catch (const std::system_error&) {
      base::fatal("failed to spawn thread");
    }
    std::exception_ptr search_error;
    try {
      while (auto b = channel.receive())
        viterbi_batch(std::move(*b), graphs, transition_model, options, pass, out.results, out.failures, viterbi_total);
    } catch (...) {
      search_error = std::current_exception();
    }
    channel.close_receiver();
    scorer.join();
    if (search_error) std::rethrow_exception(search_error);
    if (score_error) std::rethrow_exception(score_error);
  }

  for (const auto& r : out.results)
    if (!r) ++out.failed;
  base::log::debug(kAlignLogTarget, "align_batch phases",
                   {{"score_ms", whole_ms(score_total)}, {"viterbi_ms", whole_ms(viterbi_total)}});
  return out;
}

}  // namespace detail

void check_boost_silence(float boost_silence) {
  // A zero boost would make every silence constant -inf, a negative one a
  // negative weight; neither is a model.
  if (!(std::isfinite(boost_silence) && boost_silence > 0.0f))
    throw base::Error("boost_silence must be positive and finite");
}

BatchAlignment align_batch(const Aligner& aligner, GraphBatchView graphs, std::span<const base::MatrixF> features,
                           const PassGuard& pass) {
  check_boost_silence(aligner.boost_silence);
  const auto schedule = aligner.device ? detail::Schedule::Overlapped : detail::Schedule::Sequential;
  if (aligner.silence_pdfs.empty() || aligner.boost_silence == 1.0f)
    return detail::align_batch_with(schedule, aligner, graphs, features, pass);
  kaldi::AmDiagGmm boosted(aligner.am);  // a deep copy with a fresh version and no pack
  for (const std::uint32_t pdf : aligner.silence_pdfs) {
    kaldi::DiagGmm& gmm = boosted.get_pdf_mut(pdf);
    for (float& w : gmm.weights) w *= aligner.boost_silence;
    gmm.compute_gconsts();
  }
  boosted.invalidate_cache();
  return detail::align_batch_with(schedule,
                                  Aligner{.transition_model = aligner.transition_model,
                                          .am = boosted,
                                          .device = aligner.device,
                                          .options = aligner.options,
                                          .batch_utts = aligner.batch_utts},
                                  graphs, features, pass);
}

}  // namespace lumra::align
