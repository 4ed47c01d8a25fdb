// The command line as a function: parse an argument list, run the chosen
// subcommand and return the process exit code instead of exiting.
//
// Exit codes: 0 success, help and version (printed on standard output); 1 the
// runner failed ("error: " and the error's chain on standard error); 2 a parse
// error, and the help printed on standard error when nothing follows the
// program name; 130 the command was interrupted by Ctrl-C.
//
// The caller installs the log sink first (`install_log_sink_once`); the Python
// module's `main` does so with the interpreter lock held and then calls this
// with the lock released.
#pragma once

#include <string>
#include <vector>

#include "cli/runners.h"

namespace lumra::cli {

int run_command_line(const std::vector<std::string>& argv, const Runners& runners);

}  // namespace lumra::cli
