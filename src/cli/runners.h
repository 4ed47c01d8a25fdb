// The runners of the subcommands and the table the entry dispatches through.
//
// A runner takes its record over, prints its report and returns normally on
// success; it fails by throwing `base::Error` (printed as one "error: " line,
// exit code 1) or `base::Interrupted` (exit code 130), which it throws from its
// fixed points via `base::check_interrupt()`.
//
// Plugging a runner in: `default_runners()` in runners.cpp is where each
// subcommand is bound. The runners of `train`, `align` and `import` run their
// steps up to the first service this build lacks; those services are stood
// in for, in one place, by cli/pending.h, which fails with `not_available`. The viewer's start-up lives in its own
// component and is bound by whoever links both (the Python module's `main`, see src/python/cli_main.cpp): it must serve
// until its server fails or an interrupt is requested (poll `base::interrupt_requested()` at least every 100 ms and
// then throw `base::Interrupted`).
#pragma once

#include <functional>
#include <stdexcept>
#include <string_view>

#include "cli/args.h"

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

// The runners of this build.
Runners default_runners();

// The failure of a subcommand this build cannot run yet. Not a `base::Error`,
// so no context is added on its way to the entry, which prints it as the usual
// "error: " line with exit code 1.
class NotAvailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws NotAvailable "`lumra {name}` is not available yet".
[[noreturn]] void not_available(std::string_view name);

}  // namespace lumra::cli
