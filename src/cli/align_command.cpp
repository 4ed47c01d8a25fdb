// `lumra align`: load the model, build the corpus (a directory or one audio
// file), check its phones, align in one pass, write TextGrids (and CTM),
// summarise.
#include <fmt/format.h>

#include <chrono>

#include "align/full_pass.h"
#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "cli/align_setup.h"
#include "cli/finish.h"
#include "cli/report.h"
#include "cli/run_common.h"
#include "cli/runners.h"
#include "io/dict.h"
#include "io/lexicon.h"
#include "io/transcript.h"
#include "kaldi/model_file/model_file.h"

namespace lumra::cli {
namespace {

std::string single_file_transcript(const AlignArgs& args) {
  if (args.text) return *args.text;
  std::error_code ec;
  for (const char* ext : {"txt", "lab"}) {
    std::filesystem::path sibling = args.input;
    sibling.replace_extension(ext);
    if (!std::filesystem::is_regular_file(sibling, ec)) continue;
    // Decoded like the scan's transcripts (a byte-order mark selects UTF-16).
    return base::with_context(fmt::format("failed to read {}", base::display(sibling)),
                              [&] { return base::text::decode_bytes(base::read_regular_file(sibling)); });
  }
  throw base::make_error("no transcript for {}: pass --text \"...\" or add a sibling .txt/.lab file",
                         base::display(args.input));
}

io::Corpus single_file_corpus(const AlignArgs& args, const io::ScanOptions& options,
                              const kaldi::SymbolTable& model_phones) {
  const std::string text = single_file_transcript(args);
  return base::with_context(fmt::format("failed to prepare {}", base::display(args.input)), [&] {
    std::optional<io::Dictionary> dictionary;
    if (options.dict) dictionary = io::Dictionary::read(*options.dict);
    io::CorpusBuilder builder = io::Lexicon::build(options, dictionary ? &*dictionary : nullptr);
    const std::string transcript = io::transcript_text_or_file(text);
    const std::string id = io::file_utterance_id(args.input);
    std::filesystem::path root = args.input.parent_path();
    if (root.empty()) root = ".";
    const std::string speaker = io::speaker_id(root, args.input, options.speaker_mode);
    builder.add_utterance(id, speaker, args.input, transcript);
    io::Corpus corpus = std::move(builder).finish();
    io::check_model_phones(corpus, model_phones);
    return corpus;
  });
}

}  // namespace

void align_command(AlignArgs args) {
  if (args.log) install_progress_log(*args.log);
  const auto start = Clock::now();

  print_section_title("Model");
  base::check_interrupt();
  const kaldi::ModelBundle bundle =
      base::with_context(fmt::format("failed to load model {}", base::display(args.model)),
                         [&] { return kaldi::ModelFile::read(args.model); });
  print_report_row("path", base::display(args.model));
  print_report_row("phones", std::to_string(phone_count(bundle.phones)));
  print_report_row("pdfs", std::to_string(bundle.transition_model.num_pdfs()));
  print_report_row("feature dim", std::to_string(bundle.feature_dim()));
  print_report_row("speaker adapted", bundle.speaker_adapted() ? "yes (fMLLR)" : "no");

  print_section_title("Corpus");
  io::ScanOptions options = args.corpus_args.to_options();
  options.position_dependent = !args.corpus_args.no_position_dependent && bundle.position_dependent;
  std::error_code ec;
  io::Corpus corpus;
  if (std::filesystem::is_directory(args.input, ec)) {
    corpus = base::with_context(fmt::format("failed to scan corpus at {}", base::display(args.input)),
                                [&] { return io::Corpus::scan(args.input, options); });
  } else if (std::filesystem::is_regular_file(args.input, ec)) {
    corpus = single_file_corpus(args, options, bundle.phones);
  } else {
    throw base::make_error("{} is neither a directory nor a file", base::display(args.input));
  }
  if (corpus.utterances.empty()) throw base::make_error("no utterances found in {}", base::display(args.input));
  base::with_context("corpus phones do not match the model's phone set",
                     [&] { io::check_model_phones(corpus, bundle.phones); });
  print_report_row("utterances", std::to_string(corpus.utterances.size()));
  print_report_row("speakers", std::to_string(corpus.speakers.size()));
  summarize_dictionary(corpus.utterances);
  if (!corpus.oov_counts.empty()) {
    std::uint64_t tokens = 0;
    for (const auto& [word, count] : corpus.oov_counts) tokens += count;
    print_report_row("OOV words",
                     styled(Style::Yellow, fmt::format("{} types / {} tokens", corpus.oov_counts.size(), tokens)));
  }

  print_section_title("Aligning");
  const kaldi::SharedGpuContext device = choose_device(args.cpu);
  print_report_row("device", device_text(device));
  const std::optional<kaldi::AlignOptions> align_options = align_options_from_args(args);
  if (align_options) {
    print_report_row("beam", fmt::format("{} (retry {})", base::text::number_text(align_options->beam),
                                         base::text::number_text(align_options->retry_beam)));
    print_report_row("acoustic scale", base::text::number_text(align_options->acoustic_scale));
  }

  const double audio_total = total_audio_seconds(corpus.utterances);
  check_align_outputs(args, corpus);
  base::check_interrupt();
  const auto results = base::with_context("alignment failed", [&] {
    return train::run_full_pass(corpus, bundle, device, align_options, full_pass_options_from_args(args),
                                &train::load_utterance_audio);
  });
  finish_align(args, corpus, bundle, results, audio_total, start);
}

}  // namespace lumra::cli
