/*
 * Moves the phone boundaries of training alignments towards refined times.
 * refine_training_alignments spreads a subset's alignments over per-corpus slots, turns them into
 * phone intervals and runs landmark-only refinement under a "refine" pass. It then calls
 * move_to_refined_boundaries per utterance. That function shifts each boundary by moving self-loop
 * frames between looping states on either side, and rewrites the alignment from these state runs.
 */
#include "train/pipeline/relabel.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "align/closures.h"
#include "align/intervals.h"
#include "align/refine.h"
#include "base/log.h"
#include "kaldi/hmm/utils.h"

namespace lumra::train {

using align::AlignmentSlot;

namespace {

// One visit of an HMM state: its frames and the transition that leaves it.
struct StateRun {
  std::uint32_t state = 0;
  std::size_t frames = 0;
  // Starts as the run's first id and ends as its last non-self-loop id.
  std::uint32_t exit = 0;
};

std::vector<StateRun> state_runs(const kaldi::TransitionModel& model, std::span<const std::uint32_t> ids) {
  std::vector<StateRun> runs;
  for (const std::uint32_t id : ids) {
    const std::uint32_t state = model.transition_id_to_transition_state(id);
    // A new run starts whenever the transition state changes, so two visits of one state separated
    // by another are two runs.
    if (runs.empty() || runs.back().state != state) runs.push_back({state, 0, id});
    ++runs.back().frames;
    if (!model.is_self_loop(id)) runs.back().exit = id;
  }
  return runs;
}

void write_runs(std::span<std::uint32_t> out, std::span<const StateRun> runs, const kaldi::TransitionModel& model,
                bool reordered) {
  std::size_t at = 0;
  for (const StateRun& run : runs) {
    // A one-frame run writes only its exit id; the ids written total the runs' frames, so a span
    // rewrites to the same length.
    const std::uint32_t loop = run.frames > 1 ? *model.self_loop_of(run.state) : 0;
    // Reordered alignments put the exit transition first and the self-loops after; otherwise the
    // self-loops come first.
    if (reordered) out[at++] = run.exit;
    for (std::size_t k = 1; k < run.frames; ++k) out[at++] = loop;
    if (!reordered) out[at++] = run.exit;
  }
}

}  // namespace

std::size_t move_to_refined_boundaries(std::vector<std::uint32_t>& alignment, const io::UtteranceIntervals& grid,
                                       const io::UtteranceIntervals& refined, const kaldi::TransitionModel& model) {
  const auto& phones = grid.phones;
  // Returns 0 without changes when the interval lists differ in length, a frame shift is not
  // positive (NaN included) or the last phone ends past the alignment.
  if (phones.empty() || phones.size() != refined.phones.size() || !(grid.frame_shift > 0.0f) ||
      !(refined.frame_shift > 0.0f) || phones.back().end > alignment.size())
    return 0;
  // Refined time units per frame (10 for milliseconds against 10 ms frames).
  const std::int64_t scale = std::max<std::int64_t>(std::lround(grid.frame_shift / refined.frame_shift), 1);
  const bool reordered = kaldi::is_reordered(model, alignment);
  const std::span<std::uint32_t> ids(alignment);
  const auto has_loop = [&](const StateRun& run) { return model.self_loop_of(run.state).has_value(); };

  std::size_t moved = 0;
  std::size_t left_start = phones[0].start;
  for (std::size_t k = 1; k < phones.size(); ++k) {
    const std::size_t f = phones[k].start;
    const std::size_t end = phones[k].end;
    // A boundary whose left or right phone would be empty is skipped, and the next phone's left
    // part starts at its grid start.
    if (!(left_start < f && f < end)) {
      left_start = f;
      continue;
    }
    // Rounds to the nearest frame; with scale 10, refined start 1236 gives (1236 + 4) / 10 = 124.
    const std::int64_t target = (std::int64_t{refined.phones[k].start} + (scale - 1) / 2) / scale;
    std::int64_t d = target - static_cast<std::int64_t>(f);  // > 0: the boundary moves later
    // The left part starts at the previous boundary after its move, so runs span from there to the
    // end of this phone; left_runs marks the split.
    std::vector<StateRun> runs = state_runs(model, ids.subspan(left_start, f - left_start));
    const std::size_t left_runs = runs.size();
    const std::vector<StateRun> right = state_runs(model, ids.subspan(f, end - f));
    runs.insert(runs.end(), right.begin(), right.end());
    // The looping states on either side, nearest the boundary first.
    std::vector<std::size_t> left_loops, right_loops;
    for (std::size_t q = left_runs; q-- > 0;)
      if (has_loop(runs[q])) left_loops.push_back(q);
    for (std::size_t q = left_runs; q < runs.size(); ++q)
      if (has_loop(runs[q])) right_loops.push_back(q);
    std::size_t taken = 0;
    if (d != 0 && !left_loops.empty() && !right_loops.empty()) {
      const std::vector<std::size_t>& givers = d > 0 ? right_loops : left_loops;
      const auto wanted = static_cast<std::size_t>(d > 0 ? d : -d);
      for (const std::size_t q : givers) {
        // Each giving run keeps at least one frame; the nearest looping runs give first.
        const std::size_t t = std::min(wanted - taken, runs[q].frames - 1);
        runs[q].frames -= t;
        taken += t;
      }
      // Example: d = 3 with right looping runs of 2 and 5 frames takes 1 and then 2, and the left
      // phone's nearest looping run gains 3, moving the boundary 3 frames later.
      runs[d > 0 ? left_loops.front() : right_loops.front()].frames += taken;
    }
    if (taken > 0) {
      write_runs(ids.subspan(left_start, end - left_start), runs, model, reordered);
      ++moved;
    }
    // The shift actually made, which falls short of the target when the looping runs have too few
    // spare frames.
    d = d > 0 ? static_cast<std::int64_t>(taken) : -static_cast<std::int64_t>(taken);
    // The next boundary's left phone starts at this boundary's moved position.
    left_start = static_cast<std::size_t>(static_cast<std::int64_t>(f) + d);
  }
  return moved;
}

void refine_training_alignments(TrainState& state, std::span<const std::size_t> subset,
                                std::span<AlignmentSlot> alignments) {
  // Without audio or a refinable MFCC configuration the alignments are left untouched.
  if (!state.audio || !align::refinable(state.config->mfcc)) return;
  const TrainedModel& model = state.require_model();
  const io::Corpus& corpus = *state.corpus;
  const std::size_t n = corpus.utterances.size();
  // Refinement reads one slot per corpus utterance: the alignments move there
  // for the call and back after it.
  std::vector<AlignmentSlot> slots = align::alignment_slots(std::nullopt, n);
  // Only the shorter of `subset` and `alignments` is used; later alignments stay where they are.
  for (std::size_t j = 0; j < subset.size() && j < alignments.size(); ++j)
    base::at(slots, subset[j]) = std::move(alignments[j]);
  const std::vector<std::optional<io::UtteranceIntervals>> grid =
      align::alignment_to_intervals(slots, model.transition_model, corpus, state.features.frame_shift);

  const std::vector<align::PhoneKind> kinds = align::phone_kinds(corpus.phones);
  // Landmarks need the audio alone: no streams, features, transforms or
  // model comparisons. Every other boundary comes back on the grid and stays.
  align::RefineContext ctx;
  ctx.slots = slots;
  ctx.audio = state.audio;
  ctx.corpus = &corpus;
  ctx.transition_model = &model.transition_model;
  ctx.am = &model.am;
  ctx.silence_phones = state.silence_phones;
  ctx.phone_kinds = kinds;
  ctx.pipeline.mfcc = state.config->mfcc;
  ctx.landmarks_only = true;
  align::RefineOutcome refined;
  {
    // The pass counts all n corpus utterances and closes at the end of this block, before the
    // relabeling.
    const console::PassGuard pass = state.reporter->begin_pass("refine", n, 0);
    refined = align::refine_boundaries(grid, ctx, pass, state.reporter);
  }

  std::size_t moved = 0;
  std::size_t boundaries = 0;
  for (std::size_t j = 0; j < subset.size() && j < alignments.size(); ++j) {
    const std::size_t u = subset[j];
    AlignmentSlot& slot = slots[u];
    // Utterances missing an alignment, grid intervals or refined intervals are moved back
    // unchanged.
    if (slot && grid[u] && refined.intervals[u]) {
      moved += move_to_refined_boundaries(slot->alignment, *grid[u], *refined.intervals[u], model.transition_model);
      // Counts the interior boundaries of every utterance tried, for the debug report next to the
      // number moved.
      boundaries += grid[u]->phones.empty() ? 0 : grid[u]->phones.size() - 1;
    }
    alignments[j] = std::move(slot);
  }
  base::log::debug(kRelabelLogTarget, "boundaries moved to refined times",
                   {{"moved", moved}, {"boundaries", boundaries}, {"utterances", subset.size()}});
}

}  // namespace lumra::train
