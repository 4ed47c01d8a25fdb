/*
 * Estimates per-speaker fMLLR transforms from accumulated statistics. `estimate_speaker_fmllr`
 * solves a single slot, and `estimate_fmllr_transforms` runs it over every slot on the worker
 * pool, first taking any results already present in `ready`, then logs the timing and how many
 * speakers received a transform. Each worker writes only its own index of `out`, so the results
 * line up with the slots at any thread count.
 */
#include "align/sat_fmllr.h"

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "kaldi/feat/transform.h"

namespace lumra::align {

std::optional<base::MatrixF> estimate_speaker_fmllr(const kaldi::SpeakerFmllrStats& stats, std::size_t j,
                                                    std::span<const std::optional<base::MatrixF>> current,
                                                    const kaldi::FmllrOptions& options) {
  const auto& accs = base::at(stats.slots, j);
  if (!accs) return std::nullopt;
  // For example, with min_count 100, 60 committed frames and 50 pending frames give a count of
  // 110, so the speaker is estimated.
  const double count = accs->beta() + accs->pending_count();
  if (options.min_count > count) return std::nullopt;
  // The context adds the speaker's index to any error thrown by the update.
  kaldi::FmllrResult result = base::with_context("estimating the fMLLR transform of speaker " + std::to_string(j),
                                                 [&] { return accs->update(options); });
  // A speaker index past the end of `current` counts as having no transform, so W is returned on
  // its own.
  if (j < current.size() && current[j]) return kaldi::compose_transforms(result.transform, *current[j], true);
  return std::move(result.transform);
}

std::vector<std::optional<base::MatrixF>> estimate_fmllr_transforms(
    const kaldi::SpeakerFmllrStats& stats, std::span<const std::optional<base::MatrixF>> current,
    const kaldi::FmllrOptions& options, const ProgressReporter& progress,
    std::vector<std::optional<std::optional<base::MatrixF>>>* ready) {
  const auto started = std::chrono::steady_clock::now();
  const std::size_t n = stats.slots.size();
  std::vector<std::optional<base::MatrixF>> out(n);
  {
    const PassGuard pass = progress.begin_pass("fmllr", 0, 0);
    base::parallel_for_each_index(n, [&](std::size_t j) {
      pass.tick(1);
      // A present outer entry is taken even when it holds no transform, so a speaker already found
      // to be under the count is not estimated again.
      if (ready && j < ready->size() && (*ready)[j]) {
        out[j] = std::move(*(*ready)[j]);
        return;
      }
      out[j] = estimate_speaker_fmllr(stats, j, current, options);
    });
  }
  const auto solve_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  base::log::debug(kSatLogTarget, "fmllr solve", {{"solve_ms", static_cast<std::uint64_t>(solve_ms)}});
  std::size_t adapted = 0;
  // Counts every slot holding a transform, including those taken from `ready`.
  for (const auto& t : out) adapted += t.has_value();
  base::log::info(kSatLogTarget, "estimated fMLLR transforms", {{"speakers", n}, {"adapted", adapted}});
  return out;
}

}  // namespace lumra::align
