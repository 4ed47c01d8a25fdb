#include "align/pass.h"

#include <fmt/format.h>
#include <tbb/task_group.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "align/features.h"
#include "align/graphs.h"
#include "align/intervals.h"
#include "align/levels.h"
#include "align/sat_fmllr.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/text.h"

namespace lumra::align {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Tasks that run beside the caller's parallel loops; waits for them however
// the scope ends, so that none outlives what it reads.
class SolveGroup {
 public:
  SolveGroup() = default;
  SolveGroup(const SolveGroup&) = delete;
  SolveGroup& operator=(const SolveGroup&) = delete;
  ~SolveGroup() {
    try {
      group_.cancel();
      group_.wait();
    } catch (...) {
      // The tasks catch their own errors; nothing is left to report.
    }
  }
  template <class F>
  void run(F&& f) {
    group_.run(std::forward<F>(f));
  }
  void wait() { group_.wait(); }

 private:
  tbb::task_group group_;
};

// An utterance the adapted pass could not align (with the retry beam too)
// keeps the first pass's alignment when there is one: it moves from
// `out.failures` to `out.unadapted`, and one warning line names them all.
//
// The adapted pass searches with `am`, whose Gaussians were trained on
// speaker-normalised features. A speaker whose statistics are too few for a
// transform (the usual case for one short file) is searched on its
// unadapted features, which that model fits worse than the speaker-
// independent model of the first pass does: the path through the transcript
// then scores so far below the best partial paths at some frames that the
// beam prunes it, and the search ends without a final state. Its features
// are those the first pass aligned, and the first pass's model is the one
// built for them, so its alignment is what the utterance gets.
void keep_first_pass_alignments(const AlignContext& context, std::span<const std::size_t> utterances,
                                std::vector<AlignmentSlot>& first_slots, TwoPassResult& out) {
  if (out.failures.empty()) return;
  std::map<std::size_t, std::size_t> position;  // corpus index -> position, of the failures only
  for (const PassFailure& f : out.failures) position.emplace(f.utterance, 0);
  for (std::size_t p = 0; p < utterances.size(); ++p)
    if (const auto it = position.find(utterances[p]); it != position.end()) it->second = p;
  std::vector<PassFailure> failed;
  for (PassFailure& f : out.failures) {
    const std::size_t p = position.at(f.utterance);
    if (!base::at(first_slots, p)) {
      failed.push_back(std::move(f));
      continue;
    }
    base::at(out.slots, p) = std::move(first_slots[p]);
    out.unadapted.push_back(std::move(f));
  }
  out.failures = std::move(failed);
  if (out.unadapted.empty()) return;
  const auto id = [&](std::size_t u) -> const std::string& { return base::at(context.corpus->utterances, u).id; };
  if (out.unadapted.size() == 1) {
    const PassFailure& f = out.unadapted.front();
    context.reporter->warn(fmt::format(
        "utterance {} aligned without a speaker transform: the speaker-adapted pass found no alignment ({}), so the "
        "speaker-independent pass's alignment is kept",
        id(f.utterance), f.reason));
    return;
  }
  std::vector<std::string> names;
  names.reserve(out.unadapted.size());
  for (const PassFailure& f : out.unadapted) names.push_back(fmt::format("{} ({})", id(f.utterance), f.reason));
  context.reporter->warn(
      fmt::format("{} utterances aligned without a speaker transform: the speaker-adapted pass found no alignment, so "
                  "the speaker-independent pass's alignments are kept: {}",
                  names.size(), base::text::capped_list(names)));
}

// The frames of pauses that `result` (utterance `u`) gives to speech phones
// (speech_over_pauses, levels.h).
std::size_t speech_over_pauses_of(const AlignContext& context, const kaldi::TransitionModel& transition_model,
                                  const kaldi::AlignResult& result, std::size_t u, double units_per_db) {
  std::vector<bool> speech(result.alignment.size());
  for (std::size_t t = 0; t < speech.size(); ++t)
    speech[t] = !is_silence_transition(transition_model, context.silence_phones, result.alignment[t]);
  return speech_over_pauses(base::at(context.features.features, u), speech, units_per_db);
}

// Aligns again, without an optional silence there, the utterances of `slots`
// (one per position of `utterances`) marked in `check` whose alignment puts a
// silence at the level of speech between two words (see
// TwoPassOptions::realign_loud_silences). `aligner` and `features` (a chunk's
// features) are those the alignments were made with.
void realign_loud_silences(const AlignContext& context, std::span<const std::size_t> utterances,
                           const AlignModels& models, const Aligner& aligner,
                           const std::function<std::vector<base::MatrixF>(const PassChunk&)>& features,
                           std::vector<AlignmentSlot>& slots, std::vector<bool> check) {
  const double units_per_db = context.features.level_units_per_db;
  if (!(units_per_db > 0.0)) return;
  std::vector<std::vector<std::uint32_t>> refused(utterances.size());
  std::size_t realigned = 0;
  for (std::size_t round = 0; round < kLoudSilenceRounds; ++round) {
    base::check_interrupt();
    std::vector<std::uint8_t> again(utterances.size(), 0);
    base::parallel_for_each_index(utterances.size(), [&](std::size_t p) {
      const AlignmentSlot& slot = slots[p];
      if (!check[p] || !slot) return;
      const std::size_t u = utterances[p];
      const io::UtteranceIntervals intervals = alignment_to_phone_intervals(
          models.transition_model, *slot, base::at(context.corpus->utterances, u).prons, 1.0f);
      const std::vector<std::uint32_t> loud =
          words_before_loud_silences(intervals, base::at(context.features.features, u), units_per_db);
      std::vector<std::uint32_t>& words = refused[p];
      for (const std::uint32_t w : loud)
        if (std::find(words.begin(), words.end(), w) == words.end()) {
          words.push_back(w);
          again[p] = 1;
        }
      std::sort(words.begin(), words.end());
    });
    std::vector<std::size_t> list, position;
    for (std::size_t p = 0; p < utterances.size(); ++p) {
      check[p] = again[p] != 0;
      if (!check[p]) continue;
      list.push_back(utterances[p]);
      position.push_back(p);
    }
    if (list.empty()) break;
    const auto chunks = plan_pass_chunks(context.features, list, chunk_frames_from_env(context.chunk_frames));
    const ChunkSources sources{
        .graphs = [&](std::size_t, const PassChunk& chunk, GraphBatch& scratch) -> GraphBatchView {
          std::vector<std::vector<std::uint32_t>> no_silence_after;
          no_silence_after.reserve(chunk.positions.size());
          for (const std::size_t j : chunk.positions) no_silence_after.push_back(refused[position[j]]);
          const PassGuard pass = context.reporter->begin_pass("align (loud silences)", 0, 0);
          scratch = build_graph_batch(context, chunk.utterances, models.transition_model, models.tree, context.graph,
                                      pass, no_silence_after);
          return scratch;
        },
        .features = [&](std::size_t, const PassChunk& chunk, std::vector<base::MatrixF>& scratch)
            -> const std::vector<base::MatrixF>& { return scratch = features(chunk); },
    };
    std::vector<AlignmentSlot> realigned_slots = alignment_slots(std::nullopt, list.size());
    std::vector<PassFailure> failures;
    align_chunks(context, chunks, aligner, "align (loud silences)", 0, sources, realigned_slots, failures, {}, nullptr);
    // A realignment that gives the words a pause the silence had (a real
    // pause beside the loud part of the gap) is refused: the utterance keeps
    // what it had.
    std::vector<std::uint8_t> keep(list.size(), 0);
    base::parallel_for_each_index(list.size(), [&](std::size_t j) {
      const std::size_t p = position[j];
      keep[j] = !realigned_slots[j] ||
                speech_over_pauses_of(context, models.transition_model, *realigned_slots[j], list[j], units_per_db) >
                    speech_over_pauses_of(context, models.transition_model, *slots[p], list[j], units_per_db);
    });
    for (std::size_t j = 0; j < list.size(); ++j) {
      const std::size_t p = position[j];
      if (keep[j]) {
        check[p] = false;
        continue;
      }
      slots[p] = std::move(realigned_slots[j]);
      ++realigned;
    }
  }
  if (realigned > 0) base::log::debug(kFullPassLogTarget, "loud silences realigned", {{"alignments", realigned}});
}
}  // namespace

void log_phase(std::string_view phase) {
  if (!base::log::enabled(base::log::Level::Debug, kFullPassLogTarget)) return;
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  const auto cpu_ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  base::log::debug(kFullPassLogTarget, "phase done", {{"phase", phase}, {"cpu_ms", cpu_ms}});
}

void align_chunks(const AlignContext& context, std::span<const PassChunk> chunks, const Aligner& aligner,
                  std::string_view step, std::uint64_t units, const ChunkSources& sources,
                  std::vector<AlignmentSlot>& slots, std::vector<PassFailure>& failures, const ChunkAligned& aligned,
                  PassTimes* times) {
  std::uint64_t done = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    base::check_interrupt();
    const PassChunk& chunk = chunks[c];
    GraphBatch graph_scratch;
    const GraphBatchView graphs = [&] {
      const StepTimer timer(times ? &times->graphs : nullptr);
      return sources.graphs(c, chunk, graph_scratch);
    }();
    std::vector<base::MatrixF> feature_scratch;
    const std::vector<base::MatrixF>& features = [&]() -> const std::vector<base::MatrixF>& {
      const StepTimer timer(times ? &times->features : nullptr);
      return sources.features(c, chunk, feature_scratch);
    }();
    BatchAlignment out;
    {
      const StepTimer timer(times ? &times->align : nullptr);
      const PassGuard pass = context.reporter->begin_pass(step, units, done);
      out = align_batch(aligner, graphs, features, pass);
    }
    log_phase("chunk aligned");
    done += chunk.utterances.size();
    for (auto& [k, reason] : out.failures) failures.push_back({base::at(chunk.utterances, k), std::move(reason)});
    if (aligned) aligned(c, chunk, out.results, features);
    store_by_position(slots, chunk.positions, std::move(out.results));
  }
}

TwoPassResult align_two_pass(const AlignContext& context, std::span<const std::size_t> utterances,
                             const AlignModels& models, const TwoPassOptions& options, TwoPassTimes* times) {
  const ProgressReporter& reporter = *context.reporter;
  const std::size_t m = utterances.size();
  const auto chunks = plan_pass_chunks(context.features, utterances, chunk_frames_from_env(context.chunk_frames));
  const StageFeatures form = models.lda ? StageFeatures::spliced(models.lda->view()) : StageFeatures::deltas();
  const std::vector<std::uint32_t> silence_pdfs = models.transition_model.pdfs_for_phones(context.silence_phones);

  // Graphs compiled once are laid out in chunk order, so every chunk is one
  // range of the set.
  std::optional<GraphBatch> all_graphs;
  std::vector<ChunkRange> ranges;
  if (options.graphs_once) {
    base::check_interrupt();
    std::vector<std::size_t> ordered;
    ordered.reserve(m);
    for (const std::size_t p : chunk_order(chunks)) ordered.push_back(utterances[p]);
    ranges = chunk_ranges(chunks);
    const StepTimer timer(times ? &times->graphs : nullptr);
    const PassGuard pass = reporter.begin_pass("graphs", m, 0);
    all_graphs = build_graph_batch(context, ordered, models.transition_model, models.tree, context.graph, pass);
  }

  std::uint64_t graphs_done = 0;
  bool first_pass = true;
  // With one chunk and a second pass, the first pass's graphs serve the second
  // as well: they exist through the first pass anyway, so the peak memory stays
  // the same, and the second pass's "graphs" step finds them made.
  const bool keep_graphs = !all_graphs && chunks.size() == 1 && models.alignment_model != nullptr;
  std::optional<GraphBatch> kept_graphs;
  const auto graph_source = [&](std::size_t c, const PassChunk& chunk, GraphBatch& scratch) -> GraphBatchView {
    if (all_graphs) return GraphBatchView::range(*all_graphs, ranges[c].begin, ranges[c].end);
    const PassGuard pass = reporter.begin_pass("graphs", m, graphs_done);
    graphs_done += chunk.utterances.size();
    if (kept_graphs) {
      pass.tick(chunk.utterances.size());
      return *kept_graphs;
    }
    const auto started = Clock::now();
    scratch = build_graph_batch(context, chunk.utterances, models.transition_model, models.tree, context.graph, pass);
    if (first_pass) base::log::debug(kFullPassLogTarget, "graphs built", {{"graphs_ms", ms_since(started)}});
    if (keep_graphs) return *(kept_graphs = std::move(scratch));
    return scratch;
  };
  const auto stage_features = [&](const PassChunk& chunk) {
    const auto started = Clock::now();
    std::vector<base::MatrixF> features = derive_stage_features(context.features, chunk.utterances, form);
    if (first_pass) base::log::debug(kFullPassLogTarget, "stage features derived", {{"feats_ms", ms_since(started)}});
    return features;
  };

  const bool adapted = models.alignment_model != nullptr;
  std::optional<kaldi::SpeakerFmllrStats> fmllr_stats;
  if (adapted) fmllr_stats.emplace(context.features.num_speakers, models.am.num_pdfs() > 0 ? models.am.dim() : 0);
  const kaldi::FmllrRun fmllr_run{context.features.speaker_of, context.silence_phones, context.device};
  Clock::duration fmllr_stats_time{};

  // A speaker's transform is estimated as soon as its statistics are complete
  // (after the last chunk that holds its utterances has added its last ones),
  // while the other speakers' statistics are still gathered. A speaker whose
  // early estimate fails is estimated again with the rest, where its error is
  // raised in speaker order.
  const bool solve_early = adapted && !options.estimate;
  std::vector<std::size_t> last_chunk(context.features.num_speakers, 0);
  for (std::size_t c = 0; c < chunks.size(); ++c)
    for (const std::size_t u : chunks[c].utterances) base::at(last_chunk, base::at(context.features.speaker_of, u)) = c;
  std::vector<std::optional<std::optional<base::MatrixF>>> solved(context.features.num_speakers);
  SolveGroup solving;
  const auto gather = [&](std::size_t c, const PassChunk& chunk, std::span<const AlignmentSlot> results,
                          std::span<const base::MatrixF> features) {
    const StepTimer timer(&fmllr_stats_time);
    kaldi::SpeakerSettled settled;
    if (solve_early)
      settled = [&, c](std::size_t speaker) {
        if (base::at(last_chunk, speaker) != c) return;
        solving.run([&, speaker] {
          try {
            solved[speaker].emplace(estimate_speaker_fmllr(*fmllr_stats, speaker, {}, options.fmllr));
          } catch (...) {
            // Estimated again with the rest.
          }
        });
      };
    kaldi::accumulate_fmllr_stats(*fmllr_stats, fmllr_run, models.transition_model, models.am, chunk.utterances,
                                  options.fmllr_silence_weight, results, features, settled);
  };

  const auto aligner_with = [&](const kaldi::AmDiagGmm& am) {
    return Aligner{.transition_model = models.transition_model,
                   .am = am,
                   .device = context.device,
                   .options = context.align,
                   .batch_utts = context.batch_utts,
                   .silence_pdfs = silence_pdfs,
                   .boost_silence = options.boost_silence};
  };

  TwoPassResult out;
  out.slots = alignment_slots(std::nullopt, m);
  // The first pass's alignments of a speaker-adapted model, kept for the
  // utterances the adapted pass cannot align.
  std::vector<AlignmentSlot> first_slots;
  PassTimes first;
  {
    const Aligner aligner = aligner_with(adapted ? *models.alignment_model : models.am);
    const ChunkSources sources{
        .graphs = graph_source,
        .features = [&](std::size_t, const PassChunk& chunk, std::vector<base::MatrixF>& scratch)
            -> const std::vector<base::MatrixF>& { return scratch = stage_features(chunk); },
    };
    align_chunks(context, chunks, aligner, options.first_step, m, sources, out.slots, out.failures,
                 adapted ? ChunkAligned(gather) : ChunkAligned(), &first);
  }
  log_phase("first pass");

  PassTimes second;
  if (adapted) {
    first_pass = false;
    {
      const StepTimer timer(times ? &times->fmllr : nullptr);
      solving.wait();
      out.transforms = options.estimate ? options.estimate(*fmllr_stats)
                                        : estimate_fmllr_transforms(*fmllr_stats, {}, options.fmllr, reporter, &solved);
      fmllr_stats.reset();
    }
    log_phase("fmllr estimation");
    graphs_done = 0;
    out.failures.clear();
    first_slots = std::exchange(out.slots, alignment_slots(std::nullopt, m));
    const Aligner aligner = aligner_with(models.am);
    const ChunkSources sources{
        .graphs = graph_source,
        .features = [&](std::size_t, const PassChunk& chunk,
                        std::vector<base::MatrixF>& scratch) -> const std::vector<base::MatrixF>& {
          scratch = stage_features(chunk);
          apply_stage_transform(scratch, context.features, chunk.utterances, out.transforms);
          return scratch;
        },
    };
    align_chunks(context, chunks, aligner, options.second_step, m, sources, out.slots, out.failures, {}, &second);
    keep_first_pass_alignments(context, utterances, first_slots, out);
    log_phase("second pass");
    if (options.realign_loud_silences) {
      // The utterances that kept the first pass's alignment are realigned as
      // the first pass aligned them.
      std::vector<std::size_t> kept;
      for (const PassFailure& f : out.unadapted) kept.push_back(f.utterance);
      std::sort(kept.begin(), kept.end());
      std::vector<bool> unadapted(m), adapted_slots(m);
      for (std::size_t p = 0; p < m; ++p) {
        unadapted[p] = std::binary_search(kept.begin(), kept.end(), utterances[p]);
        adapted_slots[p] = !unadapted[p];
      }
      realign_loud_silences(
          context, utterances, models, aligner,
          [&](const PassChunk& chunk) {
            std::vector<base::MatrixF> features = stage_features(chunk);
            apply_stage_transform(features, context.features, chunk.utterances, out.transforms);
            return features;
          },
          out.slots, std::move(adapted_slots));
      if (!out.unadapted.empty())
        realign_loud_silences(context, utterances, models, aligner_with(*models.alignment_model), stage_features,
                              out.slots, std::move(unadapted));
    }
  } else if (options.realign_loud_silences) {
    realign_loud_silences(context, utterances, models, aligner_with(models.am), stage_features, out.slots,
                          std::vector<bool>(m, true));
  }

  // Thousands of graphs are released on the workers, not one by one here.
  if (kept_graphs)
    base::parallel_for_each_index(kept_graphs->graphs.size(), [&](std::size_t k) {
      kept_graphs->graphs[k] = kaldi::TrainingGraph{};
      kept_graphs->pdfs[k] = {};
    });
  if (times) {
    times->graphs += first.graphs + second.graphs;
    times->stage_feats += first.features + second.features;
    times->first_align += first.align;
    times->fmllr_stats += fmllr_stats_time;
    times->second_align += second.align;
  }
  return out;
}

}  // namespace lumra::align
