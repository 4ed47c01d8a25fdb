// `lumra train`: scan, report, configure, train, write the model (and
// TextGrids of the final alignment), summarise.
#include <fmt/format.h>

#include <chrono>

#include "app/corpus.h"
#include "app/run.h"
#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "cli/finish.h"
#include "cli/report.h"
#include "cli/run_common.h"
#include "cli/runners.h"
#include "cli/train_setup.h"

namespace lumra::cli {

void train_command(TrainArgs args) {
  // Installed before any other step, so the progress lines of the whole run can reach the file.
  if (args.log) install_progress_log(*args.log);
  // Kept for finish_train, which summarises the run from it.
  const auto start = Clock::now();

  print_section_title("Corpus");
  base::check_interrupt();
  const io::Corpus corpus = app::scan_training_corpus(args.corpus, args.corpus_args.to_options());
  print_report_row("utterances", std::to_string(corpus.utterances.size()));
  print_report_row("speakers", std::to_string(corpus.speakers.size()));
  // phone_count leaves out "<eps>", and an empty table gives 0.
  print_report_row("phones", std::to_string(phone_count(corpus.phones)));
  print_report_row("silence phones", std::to_string(corpus.silence_phones.size()));
  summarize_dictionary(corpus.utterances);
  print_oov_report(corpus.oov_counts);
  // Runs before the configuration and training, so anything it throws ends the command before the
  // long work.
  check_train_outputs(args, corpus);

  const train::TrainConfig config = train_config_from_args(args);
  // With cpu unset the automatic choice may still be none; device_text then reports "Cpu".
  const kaldi::SharedGpuContext device = choose_device(args.cpu);

  print_section_title("Training");
  print_report_row("stages", app::listed_stages(config, corpus.utterances.size()));
  print_report_row("device", device_text(device));
  print_report_row("seed", std::to_string(config.seed));

  const double audio_total = app::total_audio_seconds(corpus.utterances);
  base::check_interrupt();
  train::TrainOptions options;
  // The final alignment is asked for only when TextGrids are to be written.
  options.align_at_end = args.out_textgrids.has_value();
  train::TrainOutput output = app::train_corpus(
      {.corpus = corpus, .config = config, .device = device, .work_dir = args.work_dir, .options = options});
  // The bundle and alignments are moved out of the output rather than copied.
  const TrainResult result{std::move(output.bundle), std::move(output.alignments)};
  finish_train(args, corpus, result, audio_total, start);
}

}  // namespace lumra::cli
