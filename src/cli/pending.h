// The services the runners call that this build does not have yet: the
// training pipeline, the full alignment pass and the choice of a GPU. Each throws "`lumra {command}` is not available
// yet" (exit code 1) where the runner calls the service. Plugging a service in means replacing its call in the runner
// and deleting its stand-in here.
#pragma once

#include <optional>
#include <vector>

#include "cli/args.h"
#include "cli/finish.h"
#include "cli/report.h"
#include "io/corpus.h"
#include "kaldi/align/options.h"
#include "kaldi/hmm/utils.h"
#include "kaldi/model_file/bundle.h"
#include "train/config/train_config.h"

namespace lumra::cli {

// Stands for `run_training` with the configuration, `work_dir` and, when
// `out_textgrids` is given, a final alignment pass.
TrainResult run_training_pending(const io::Corpus& corpus, const train::TrainConfig& config, const TrainArgs& args);

// Stands for `run_full_pass` with the aligner options (or none), the pass
// options of the arguments (refine unless `no_refine`, a 30 ms refinement
// window, the five silence values) and the file audio source.
std::vector<std::optional<kaldi::UtteranceIntervals>> run_full_pass_pending(
    const io::Corpus& corpus, const kaldi::ModelBundle& bundle, const std::optional<kaldi::AlignOptions>& options,
    const AlignArgs& args);

// Stands for `select_scoring_device`: no GPU context yet, so scoring is on the CPU.
inline DeviceKind select_scoring_device_pending() { return DeviceKind::Cpu; }

}  // namespace lumra::cli
