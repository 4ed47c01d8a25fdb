// The runners of the subcommands and the table the entry dispatches through.
//
// A runner takes its record over, prints its report and returns normally on
// success; it fails by throwing `base::Error` (printed as one "error: " line,
// exit code 1) or `base::Interrupted` (exit code 130), which it throws from its
// fixed points via `base::check_interrupt()`.
//
// `default_runners()` in runners.cpp binds each subcommand to its runner:
// `train` and `align` convert their arguments and go through the application
// layer the Python module shares (app/run.h), then print its results.
#pragma once

#include <functional>
#include <string>

#include "cli/args.h"
#include "model/model_file/bundle.h"

namespace lumra::cli {

struct Runners {
  std::function<void(TrainArgs)> train;
  std::function<void(AlignArgs)> align;
  std::function<void(ImportArgs)> import;
  std::function<void(ServeArgs)> serve;
};

// The runners of `train`, `align` and `import`.
void train_command(TrainArgs args);
void align_command(AlignArgs args);
void import_command(ImportArgs args);
// Serves the viewer until Ctrl-C, then ends with base::Interrupted (exit code 130).
void serve_command(ServeArgs args);

// The feature pipeline of a model as the import report shows it:
// "mfcc + cmvn + splice(3,3) + lda", "mfcc + cmvn + deltas(order 2)" or "mfcc + cmvn".
std::string feature_pipeline_text(const model::ModelBundle& bundle);

// The runners of this build.
Runners default_runners();

}  // namespace lumra::cli
