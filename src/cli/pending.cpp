#include "cli/pending.h"

#include "cli/runners.h"

namespace lumra::cli {

void run_training_pending() { not_available("train"); }
void run_full_pass_pending() { not_available("align"); }
void import_mfa_model_pending() { not_available("import"); }

}  // namespace lumra::cli
