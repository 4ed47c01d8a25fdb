// `lumra import`: convert an MFA acoustic model, report it, write the model.
#include "base/files.h"
#include "cli/pending.h"
#include "cli/report.h"
#include "cli/runners.h"

namespace lumra::cli {

void import_command(ImportArgs args) {
  print_section_title("Import");
  print_report_row("source", base::display(args.input));
  import_mfa_model_pending();
}

}  // namespace lumra::cli
