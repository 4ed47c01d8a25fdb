// `lumra align`: load the model, build the corpus (a directory or one audio
// file), check its phones, align in one pass, write TextGrids (and CTM),
// summarise.
#include <fmt/format.h>

#include <chrono>

#include "app/corpus.h"
#include "app/run.h"
#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "cli/align_setup.h"
#include "cli/finish.h"
#include "cli/report.h"
#include "cli/run_common.h"
#include "cli/runners.h"
#include "model/model_file/model_file.h"

namespace lumra::cli {

void align_command(AlignArgs args) {
  if (args.log) install_progress_log(*args.log);
  // The start time is taken before the model is read and passed to `finish_align`, so anything it
  // measures covers loading as well as aligning.
  const auto start = Clock::now();

  print_section_title("Model");
  base::check_interrupt();
  // Any failure while reading the model file gets the context "failed to load model <path>" added
  // on top of its own error.
  const model::ModelBundle bundle =
      base::with_context(fmt::format("failed to load model {}", base::display(args.model)),
                         [&] { return model::ModelFile::read(args.model); });
  print_report_row("path", base::display(args.model));
  print_report_row("phones", std::to_string(phone_count(bundle.phones)));
  print_report_row("pdfs", std::to_string(bundle.transition_model.num_pdfs()));
  print_report_row("feature dim", std::to_string(bundle.feature_dim()));
  print_report_row("speaker adapted", bundle.speaker_adapted() ? "yes (fMLLR)" : "no");

  print_section_title("Corpus");
  io::ScanOptions options = args.corpus_args.to_options();
  // Position-dependent phones are used only when the user did not disable them and the model
  // itself is position-dependent. A model without them gives false even without
  // `--no-position-dependent`, which overrides the value from `to_options`.
  options.position_dependent = !args.corpus_args.no_position_dependent && bundle.position_dependent;
  // The model's phone set goes to the corpus builder so that the corpus is checked against the
  // phones the model knows.
  const io::Corpus corpus = app::alignment_input_corpus(args.input, args.text, options, bundle.phones);
  print_report_row("utterances", std::to_string(corpus.utterances.size()));
  print_report_row("speakers", std::to_string(corpus.speakers.size()));
  summarize_dictionary(corpus.utterances);
  // The row shows distinct OOV words and their summed occurrences. For example, {"foo": 2, "bar":
  // 3} prints "2 types / 5 tokens".
  if (!corpus.oov_counts.empty()) {
    std::uint64_t tokens = 0;
    for (const auto& [word, count] : corpus.oov_counts) tokens += count;
    print_report_row("OOV words",
                     styled(Style::Yellow, fmt::format("{} types / {} tokens", corpus.oov_counts.size(), tokens)));
  }

  print_section_title("Aligning");
  const kaldi::SharedGpuContext device = choose_device(args.cpu);
  print_report_row("device", device_text(device));
  const app::AlignSettings settings = align_settings_from_args(args);
  // Beam and acoustic-scale rows are printed only when the settings produce aligner options;
  // otherwise the section shows just the device.
  const std::optional<kaldi::AlignOptions> align_options = settings.align_options();
  if (align_options) {
    print_report_row("beam", fmt::format("{} (retry {})", base::text::number_text(align_options->beam),
                                         base::text::number_text(align_options->retry_beam)));
    print_report_row("acoustic scale", base::text::number_text(align_options->acoustic_scale));
  }

  // The total audio length is computed from the corpus before aligning and is handed to
  // `finish_align` with the results.
  const double audio_total = app::total_audio_seconds(corpus.utterances);
  check_align_outputs(args, corpus);
  // The interrupt is checked again just before the alignment pass, the last point before the pass
  // starts.
  base::check_interrupt();
  const auto results = app::align_corpus({.corpus = corpus, .bundle = bundle, .device = device, .settings = settings});
  finish_align(args, corpus, bundle, results, audio_total, start);
}

}  // namespace lumra::cli
