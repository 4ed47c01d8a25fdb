/*
 * Services the runners reach for `train` and `align` that report the command as not available.
 */
#include "cli/pending.h"

#include "cli/runners.h"

namespace lumra::cli {

// Both functions ignore their arguments and pass only the command's name to not_available.
TrainResult run_training_pending(const io::Corpus&, const train::TrainConfig&, const TrainArgs&) {
  not_available("train");
}

std::vector<std::optional<kaldi::UtteranceIntervals>> run_full_pass_pending(const io::Corpus&,
                                                                            const kaldi::ModelBundle&,
                                                                            const std::optional<kaldi::AlignOptions>&,
                                                                            const AlignArgs&) {
  not_available("align");
}

}  // namespace lumra::cli
