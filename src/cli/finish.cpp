#include "cli/finish.h"

#include <fmt/format.h>

#include <map>

#include "app/outputs.h"
#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "cli/report.h"
#include "cli/run_common.h"
#include "io/ctm.h"
#include "io/textgrid.h"
#include "kaldi/model_file/model_file.h"

namespace lumra::cli {
namespace {

Duration elapsed_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() < 0 ? Duration::zero() : std::chrono::duration_cast<Duration>(d);
}

// Seconds of the utterance's audio, or the end of its last phone when the file
// cannot be decoded again.
double utterance_duration(const io::Utterance& u, const kaldi::UtteranceIntervals& intervals) {
  if (auto s = audio_seconds(u.audio_path)) return *s;
  if (intervals.phones.empty()) return 0.0;
  return static_cast<double>(static_cast<float>(intervals.phones.back().end) * intervals.frame_shift);
}

// Writes one TextGrid: the parent folder (its error alone), then the file,
// whole, without its own fsync (the run's FolderSync syncs them all at the end:
// one fsync per file would cost more than building and writing it).
void write_textgrid(const io::TextGrid& grid, const std::filesystem::path& path) {
  base::create_dirs_named(path.parent_path());
  const std::string text = io::write_textgrid_text(grid);
  base::with_context(fmt::format("failed to write {}", base::display(path)),
                     [&] { base::write_file_atomic(path, text, base::Sync::Deferred); });
}

void print_renamed(const std::string& id, const OutputPath& p) {
  print_line(
      warning_line(fmt::format("{} and {} map to the same TextGrid; {} written as {}", printable(*p.collided_with),
                               printable(id), printable(id), printable(base::display(p.path)))));
}

void print_timing_rows(double audio_seconds, Duration elapsed) {
  print_report_row("audio", format_report_duration(duration_from_seconds(audio_seconds)));
  print_report_row("elapsed", format_report_duration(elapsed));
  print_report_row("RTF", rtf_text(elapsed, audio_seconds));
  if (auto rss = peak_rss_mb()) print_report_row("peak RSS", *rss);
}

}  // namespace

std::vector<std::filesystem::path> alignment_output_files(const std::filesystem::path& out_dir,
                                                          const io::Corpus& corpus, bool ctm) {
  std::vector<std::string> ids;
  ids.reserve(corpus.utterances.size());
  for (const auto& u : corpus.utterances) ids.push_back(u.id);
  std::vector<std::filesystem::path> files;
  files.reserve(ids.size() + 2);
  for (OutputPath& p : assign_textgrid_paths(out_dir, ids)) files.push_back(std::move(p.path));
  if (ctm) {
    files.push_back(out_dir / "alignment.ctm");
    files.push_back(io::ctm_word_path(files.back()));
  }
  return files;
}

WrittenAlignments write_alignments(const std::filesystem::path& out_dir, const io::Corpus& corpus,
                                   const kaldi::ModelBundle& bundle,
                                   std::span<const std::optional<kaldi::UtteranceIntervals>> results, bool ctm,
                                   std::span<const InputFile> others,
                                   const std::function<void(const std::string& id, const OutputPath& path)>& renamed) {
  const auto& utterances = corpus.utterances;
  if (results.size() != utterances.size())
    throw base::make_error("aligner returned {} results for {} utterances", results.size(), utterances.size());
  std::vector<std::string> ids;
  ids.reserve(utterances.size());
  for (const auto& u : utterances) ids.push_back(u.id);
  const std::vector<OutputPath> paths = assign_textgrid_paths(out_dir, ids);
  refuse_overwriting_inputs(alignment_output_files(out_dir, corpus, ctm), corpus, others);

  base::create_dirs_named(out_dir);
  const auto& symbols = bundle.phones.symbols();
  base::FolderSync sync(out_dir);
  WrittenAlignments out;
  std::vector<io::CtmUtterance> ctm_entries;
  for (std::size_t i = 0; i < utterances.size(); ++i) {
    base::check_interrupt();
    const io::Utterance& u = utterances[i];
    if (!results[i]) {
      out.failed.push_back(u.id);
      continue;
    }
    const io::TextGrid grid =
        io::TextGrid::from_alignment(*results[i], symbols, u.words, utterance_duration(u, *results[i]));
    write_textgrid(grid, paths[i].path);
    ++out.written;
    if (paths[i].collided_with && renamed) renamed(u.id, paths[i]);
    if (ctm) ctm_entries.push_back(io::CtmUtterance{*results[i], u.words});
  }
  if (ctm) {
    base::check_interrupt();
    const std::filesystem::path ctm_path = out_dir / "alignment.ctm";
    base::with_context(fmt::format("failed to write {}", base::display(ctm_path)),
                       [&] { io::write_ctm(ctm_path, ctm_entries, symbols); });
    out.ctm = ctm_path;
  }
  sync.finish();
  return out;
}

std::vector<InputFile> align_input_files(const AlignArgs& args) {
  std::vector<InputFile> files{{args.model, "the model"}};
  if (args.corpus_args.dict) files.push_back({*args.corpus_args.dict, "the dictionary"});
  // --text may name the transcript file instead of holding the text.
  if (args.text) files.push_back({std::filesystem::path(*args.text), "the transcript"});
  return files;
}

void check_align_outputs(const AlignArgs& args, const io::Corpus& corpus) {
  refuse_overwriting_inputs(alignment_output_files(args.out, corpus, args.ctm), corpus, align_input_files(args));
}

void finish_align(const AlignArgs& args, const io::Corpus& corpus, const kaldi::ModelBundle& bundle,
                  std::span<const std::optional<kaldi::UtteranceIntervals>> results, double audio_seconds,
                  Clock::time_point start) {
  print_section_title("Output");
  std::size_t renamed = 0;
  const WrittenAlignments written =
      write_alignments(args.out, corpus, bundle, results, args.ctm, align_input_files(args),
                       [&](const std::string& id, const OutputPath& p) {
                         ++renamed;
                         print_renamed(id, p);
                       });
  if (written.ctm) print_report_row("CTM", base::display(*written.ctm));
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
                         std::optional<std::span<const OutputPath>> textgrids) {
  std::vector<std::filesystem::path> outputs{args.out};
  if (textgrids) {
    for (const OutputPath& p : *textgrids) outputs.push_back(p.path);
  } else if (args.out_textgrids) {
    std::vector<std::string> ids;
    for (const auto& u : corpus.utterances) ids.push_back(u.id);
    for (OutputPath& p : assign_textgrid_paths(*args.out_textgrids, ids)) outputs.push_back(std::move(p.path));
  }
  std::vector<InputFile> inputs;
  if (args.corpus_args.dict) inputs.push_back({*args.corpus_args.dict, "the dictionary"});
  refuse_overwriting_inputs(outputs, corpus, inputs);
}

void finish_train(const TrainArgs& args, const io::Corpus& corpus, const TrainResult& result, double audio_seconds,
                  Clock::time_point start) {
  base::check_interrupt();
  // The TextGrids of the aligned utterances, checked against the run's inputs
  // before the model is written.
  std::vector<std::pair<const kaldi::AlignResult*, const io::Utterance*>> known;
  std::vector<std::string> ids;
  std::vector<OutputPath> paths;
  std::vector<std::string> unknown;
  if (args.out_textgrids) {
    std::map<std::string, const io::Utterance*> by_id;
    for (const auto& u : corpus.utterances) by_id[u.id] = &u;  // a later equal id replaces an earlier one
    for (const auto& a : result.alignments) {
      auto it = by_id.find(a.id);
      if (it == by_id.end()) {
        unknown.push_back(a.id);
        continue;
      }
      known.emplace_back(&a, it->second);
      ids.push_back(a.id);
    }
    paths = assign_textgrid_paths(*args.out_textgrids, ids);
  }
  check_train_outputs(args, corpus, paths);

  base::create_dirs_named(args.out.parent_path());
  base::with_context(fmt::format("failed to write model to {}", base::display(args.out)),
                     [&] { kaldi::ModelFile::write(args.out, result.bundle); });

  std::size_t written = 0;
  if (args.out_textgrids) {
    print_section_title("TextGrids");
    for (const std::string& id : unknown)
      print_line(warning_line(fmt::format("alignment for unknown utterance {}", printable(id))));
    const float frame_shift = result.bundle.mfcc.frame_shift_ms / 1000.0f;
    const auto& symbols = result.bundle.phones.symbols();
    base::create_dirs_named(*args.out_textgrids);
    base::FolderSync sync(*args.out_textgrids);
    for (std::size_t i = 0; i < known.size(); ++i) {
      base::check_interrupt();
      const auto& [alignment, utterance] = known[i];
      const kaldi::UtteranceIntervals intervals = kaldi::alignment_to_phone_intervals(
          result.bundle.transition_model, *alignment, utterance->prons, frame_shift);
      const io::TextGrid grid =
          io::TextGrid::from_alignment(intervals, symbols, utterance->words, utterance_duration(*utterance, intervals));
      write_textgrid(grid, paths[i].path);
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
