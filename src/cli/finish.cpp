/*
 * Writes what a train or align run produced and prints the closing report sections. For align,
 * `check_align_outputs` runs before the pass, and `finish_align` afterwards writes TextGrids and
 * CTM through `app::write_alignment_outputs`. It warns on each renamed path, prints the summary,
 * and throws when nothing aligned. For train, `finish_train` matches the alignments to corpus
 * utterances by id and assigns TextGrid paths only to the matched ones. It checks those paths
 * against the inputs, writes the model file first and then the TextGrids. Both paths take their
 * elapsed time from `elapsed_since` and print it through `print_timing_rows`.
 */
#include "cli/finish.h"

#include <fmt/format.h>

#include <map>

#include "align/intervals.h"
#include "align/pass.h"
#include "app/corpus.h"
#include "app/outputs.h"
#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "cli/report.h"
#include "cli/run_common.h"
#include "io/textgrid.h"
#include "model/model_file/model_file.h"

namespace lumra::cli {
namespace {

// A negative difference is reported as zero, so the duration rows never show a negative time.
Duration elapsed_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() < 0 ? Duration::zero() : std::chrono::duration_cast<Duration>(d);
}

// Dereferences `collided_with` unconditionally, so it may only be called for a path that was
// renamed; `finish_train` checks this before calling.
void print_renamed(const std::string& id, const app::OutputPath& p) {
  print_line(
      warning_line(fmt::format("{} and {} map to the same TextGrid; {} written as {}", printable(*p.collided_with),
                               printable(id), printable(id), printable(base::display(p.path)))));
}

// The peak RSS row is left out when `peak_rss_mb` has no value.
void print_timing_rows(double audio_seconds, Duration elapsed) {
  print_report_row("audio", format_report_duration(duration_from_seconds(audio_seconds)));
  print_report_row("elapsed", format_report_duration(elapsed));
  print_report_row("RTF", rtf_text(elapsed, audio_seconds));
  if (auto rss = peak_rss_mb()) print_report_row("peak RSS", *rss);
}

}  // namespace

// The model is always the first entry; the dictionary and the --text file are added only when
// given.
std::vector<app::InputFile> align_input_files(const AlignArgs& args) {
  std::vector<app::InputFile> files{{args.model, "the model"}};
  if (args.corpus_args.dict) files.push_back({*args.corpus_args.dict, "the dictionary"});
  // --text may name the transcript file instead of holding the text.
  if (args.text) files.push_back({std::filesystem::path(*args.text), "the transcript"});
  return files;
}

void check_align_outputs(const AlignArgs& args, const io::Corpus& corpus) {
  app::refuse_overwriting_inputs(app::alignment_output_files(args.out, corpus, args.ctm), corpus,
                                 align_input_files(args));
}

void finish_align(const AlignArgs& args, const io::Corpus& corpus, const model::ModelBundle& bundle,
                  std::span<const std::optional<io::UtteranceIntervals>> results, double audio_seconds,
                  Clock::time_point start) {
  // The callback runs during the write, so each renaming is warned about as it happens and also
  // counted for the summary.
  print_section_title("Output");
  std::size_t renamed = 0;
  const app::WrittenAlignments written =
      app::write_alignment_outputs(args.out, corpus, bundle, results, args.ctm, align_input_files(args),
                                   [&](const std::string& id, const app::OutputPath& p) {
                                     ++renamed;
                                     print_renamed(id, p);
                                   });
  align::log_phase("written");
  if (written.ctm) print_report_row("CTM", base::display(*written.ctm));
  // Taken after all outputs are written, so the elapsed time includes writing them.
  const Duration elapsed = elapsed_since(start);

  print_section_title("Summary");
  print_report_row("utterances", std::to_string(corpus.utterances.size()));
  print_report_row("aligned", std::to_string(written.written));
  print_failed_report(written.failed);
  if (renamed) print_report_row("renamed", styled(Style::Yellow, std::to_string(renamed)));
  print_timing_rows(audio_seconds, elapsed);
  // A run that aligned nothing has failed, even though each utterance's failure
  // alone is not an error: scripts must see it in the exit code.
  if (written.written == 0)
    throw base::make_error("no utterance aligned ({} of {} failed)", written.failed.size(), corpus.utterances.size());
  print_line(
      success_line(fmt::format("{} TextGrid(s) in {}", written.written, styled(Style::Bold, base::display(args.out)))));
}

void check_train_outputs(const TrainArgs& args, const io::Corpus& corpus,
                         std::optional<std::span<const app::OutputPath>> textgrids) {
  // The model file is always among the checked outputs, even with no TextGrids.
  std::vector<std::filesystem::path> outputs{args.out};
  // Explicit paths are used as given. Otherwise every corpus utterance's would-be path is checked,
  // which fits a check made before training, when alignments are not yet known.
  if (textgrids) {
    for (const app::OutputPath& p : *textgrids) outputs.push_back(p.path);
  } else if (args.out_textgrids) {
    std::vector<std::string> ids;
    for (const auto& u : corpus.utterances) ids.push_back(u.id);
    for (app::OutputPath& p : app::assign_textgrid_paths(*args.out_textgrids, ids))
      outputs.push_back(std::move(p.path));
  }
  std::vector<app::InputFile> inputs;
  if (args.corpus_args.dict) inputs.push_back({*args.corpus_args.dict, "the dictionary"});
  app::refuse_overwriting_inputs(outputs, corpus, inputs);
}

void finish_train(const TrainArgs& args, const io::Corpus& corpus, const TrainResult& result, double audio_seconds,
                  Clock::time_point start) {
  base::check_interrupt();
  // The TextGrids of the aligned utterances, checked against the run's inputs
  // before the model is written.
  std::vector<std::pair<const kaldi::AlignResult*, const io::Utterance*>> known;
  // `ids` and `paths` stay parallel to `known`: `paths[i]` is the TextGrid of `known[i]`.
  std::vector<std::string> ids;
  std::vector<app::OutputPath> paths;
  std::vector<std::string> unknown;
  if (args.out_textgrids) {
    std::map<std::string, const io::Utterance*> by_id;
    for (const auto& u : corpus.utterances) by_id[u.id] = &u;  // a later equal id replaces an earlier one
    // An alignment whose id is not in the corpus gets no TextGrid. For example, 3 alignments with
    // one unknown id give 2 known entries and 2 paths.
    for (const auto& a : result.alignments) {
      auto it = by_id.find(a.id);
      if (it == by_id.end()) {
        unknown.push_back(a.id);
        continue;
      }
      known.emplace_back(&a, it->second);
      ids.push_back(a.id);
    }
    paths = app::assign_textgrid_paths(*args.out_textgrids, ids);
  }
  // Without --out-textgrids, `paths` is empty but still passed as a span. The check then covers
  // only the model file instead of computing every utterance's path.
  check_train_outputs(args, corpus, paths);

  // The model is written before any TextGrid, so a failure while writing TextGrids still leaves
  // the model on disk.
  base::create_dirs_named(args.out.parent_path());
  base::with_context(fmt::format("failed to write model to {}", base::display(args.out)),
                     [&] { model::ModelFile::write(args.out, result.bundle); });

  std::size_t written = 0;
  if (args.out_textgrids) {
    print_section_title("TextGrids");
    for (const std::string& id : unknown)
      print_line(warning_line(fmt::format("alignment for unknown utterance {}", printable(id))));
    // Milliseconds to seconds: a 10 ms shift gives 0.01.
    const float frame_shift = result.bundle.mfcc.frame_shift_ms / 1000.0f;
    const auto& symbols = result.bundle.phones.symbols();
    base::create_dirs_named(*args.out_textgrids);
    base::FolderSync sync(*args.out_textgrids);
    for (std::size_t i = 0; i < known.size(); ++i) {
      // Checked once per utterance, so Ctrl-C stops between files, never in the middle of one.
      base::check_interrupt();
      const auto& [alignment, utterance] = known[i];
      const io::UtteranceIntervals intervals = align::alignment_to_phone_intervals(
          result.bundle.transition_model, *alignment, utterance->prons, frame_shift);
      const io::TextGrid grid = io::TextGrid::from_alignment(
          intervals, symbols, utterance->words, app::aligned_file_seconds(utterance->audio_path, intervals));
      app::write_textgrid(grid, paths[i].path);
      ++written;
      if (paths[i].collided_with) print_renamed(ids[i], paths[i]);
    }
    sync.finish();
    print_report_row("written", std::to_string(written));
  }
  const Duration elapsed = elapsed_since(start);

  print_section_title("Summary");
  print_report_row("utterances", std::to_string(corpus.utterances.size()));
  if (args.out_textgrids) {
    // Failed is the corpus size minus the number of alignments. For example, 100 utterances and 97
    // alignments show 3 in yellow.
    const std::size_t aligned = result.alignments.size();
    print_report_row("aligned", std::to_string(aligned));
    const std::size_t n = corpus.utterances.size();
    print_report_row("failed", aligned < n ? styled(Style::Yellow, std::to_string(n - aligned)) : "0");
  }
  print_timing_rows(audio_seconds, elapsed);
  if (args.out_textgrids)
    print_report_row("TextGrids", fmt::format("{} -> {}", written, base::display(*args.out_textgrids)));
  else
    print_report_row("TextGrids", "run `lumra align` to align the training corpus");
  print_line(success_line(fmt::format("model written to {}", styled(Style::Bold, base::display(args.out)))));
}

}  // namespace lumra::cli
