#include "cli/entry.h"

#include <fmt/format.h>

#include <cstdlib>
#include <new>
#include <variant>

#include "base/error.h"
#include "base/interrupt.h"
#include "cli/command.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/report.h"
#include "console/style.h"

namespace lumra::cli {

int run_command_line(const std::vector<std::string>& argv, const Runners& runners) {
  ParseOutcome parsed = parse_command_line(argv);
  if (!parsed.command) {
    if (!parsed.to_stderr) {
      print_out(parsed.text);
    } else if (parsed.text.starts_with("error:") && stderr_is_terminal() && !console::no_color_requested()) {
      // Parse errors on a terminal: "error:" in bold red, as argument parsers do.
      print_err(console::styled(console::Style::BoldRed, "error:", true) + parsed.text.substr(6));
    } else {
      print_err(parsed.text);
    }
    return parsed.exit_code;
  }
  // Report styles only where a person reads them: a file or pipe gets plain text.
  set_report_styles(stdout_is_terminal() && !console::no_color_requested());
  SigintScope sigint;
  try {
    std::visit(
        [&](auto&& args) {
          using T = std::decay_t<decltype(args)>;
          if constexpr (std::is_same_v<T, TrainArgs>) runners.train(std::move(args));
          if constexpr (std::is_same_v<T, AlignArgs>) runners.align(std::move(args));
          if constexpr (std::is_same_v<T, ImportArgs>) runners.import(std::move(args));
          if constexpr (std::is_same_v<T, ServeArgs>) runners.serve(std::move(args));
        },
        std::move(*parsed.command));
    return 0;
  } catch (const base::Interrupted&) {
    print_err("error: interrupted\n");
    return kInterruptedExitCode;
  } catch (const base::Error& e) {
    print_err(fmt::format("error: {}\n", e.message()));
  } catch (const std::bad_alloc&) {
    print_err("error: out of memory\n");
  } catch (const std::exception& e) {
    // A broken invariant (base::Fatal) ends the command like an error.
    print_err(fmt::format("error: {}\n", e.what()));
  }
  return 1;
}

}  // namespace lumra::cli
