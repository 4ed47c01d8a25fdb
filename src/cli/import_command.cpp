// `lumra import`: convert an MFA acoustic model, report it, write the model.
#include <fmt/format.h>

#include <system_error>

#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "cli/finish.h"
#include "cli/report.h"
#include "cli/runners.h"
#include "model/mfa_import.h"
#include "model/model_file/model_file.h"

namespace lumra::cli {

// Splice takes precedence over deltas. For example, a splice of (3,3) gives "mfcc + cmvn +
// splice(3,3) + lda".
std::string feature_pipeline_text(const model::ModelBundle& bundle) {
  if (bundle.splice)
    return fmt::format("mfcc + cmvn + splice({},{}) + lda", bundle.splice->first, bundle.splice->second);
  if (bundle.deltas) return fmt::format("mfcc + cmvn + deltas(order {})", bundle.deltas->order);
  return "mfcc + cmvn";
}

// Interrupts are checked before the import and again before writing, so a Ctrl-C never interrupts
// the model write itself.
void import_command(ImportArgs args) {
  const auto start = Clock::now();
  print_section_title("Import");
  print_report_row("source", base::display(args.input));
  base::check_interrupt();
  const model::MfaImport imported = base::with_context(fmt::format("cannot import {}", base::display(args.input)),
                                                       [&] { return model::import_mfa_model(args.input); });
  const model::ImportSummary& s = imported.summary;
  print_report_row("phones", std::to_string(s.num_phones));
  print_report_row("pdfs", std::to_string(s.num_pdfs));
  print_report_row("gaussians", std::to_string(s.num_gaussians));
  print_report_row("transition ids", fmt::format("{} ({} states)", s.num_transition_ids, s.num_transition_states));
  print_report_row("feature dim", std::to_string(s.feature_dim));
  print_report_row("pipeline", feature_pipeline_text(imported.bundle));
  print_report_row("speaker adaptation", s.speaker_adapted ? "yes (fMLLR, with an alignment model)" : "no");
  // The row appears only when the source had an LDA matrix; it is marked unused when the converted
  // bundle carries no LDA.
  if (s.lda_shape)
    print_report_row("lda.mat", fmt::format("{}x{}{}", s.lda_shape->first, s.lda_shape->second,
                                            imported.bundle.lda ? "" : " (present but unused)"));

  base::check_interrupt();
  base::create_dirs_named(args.out.parent_path());
  base::with_context(fmt::format("cannot write {}", base::display(args.out)),
                     [&] { model::ModelFile::write(args.out, imported.bundle); });
  // A failed size query reports 0.0 MB instead of failing a command whose model is already
  // written.
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(args.out, ec);
  // 1048576 bytes per MB: for example, 5242880 bytes show as 5.0 MB.
  const double mb = ec ? 0.0 : static_cast<double>(bytes) / 1048576.0;
  const auto elapsed = std::chrono::duration_cast<Duration>(Clock::now() - start);
  print_line("");
  print_line(success_line(fmt::format("wrote {} ({:.1f} MB) in {}", base::display(args.out), mb,
                                      format_report_duration(std::max(elapsed, Duration::zero())))));
}

}  // namespace lumra::cli
