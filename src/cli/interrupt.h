// Ctrl-C while a command runs.
//
// Under the Python host the process's SIGINT handler belongs to the
// interpreter, which only notices the signal once the native call returns, so
// a long command could not be stopped. For the duration of a command the
// command line installs its own handler instead: the first Ctrl-C sets the
// process-wide flag of base/interrupt.h (and says so on standard error); the
// runners check it at fixed points and stop cleanly; the command then exits
// with 130. A second Ctrl-C restores the default action and re-raises the
// signal, which ends the process at once. The previous handler (the host's) is
// put back when the last running command ends. A process that ignores SIGINT
// (a background job) keeps ignoring it.
#pragma once

namespace lumra::cli {

// The exit code of an interrupted command (128 + SIGINT).
inline constexpr int kInterruptedExitCode = 130;

// Installs the handler for its lifetime; nests and may be used by several
// threads at once (the first installs, the last restores). The flag is cleared
// when the handler is installed and when it is removed.
class SigintScope {
 public:
  SigintScope();
  ~SigintScope();
  SigintScope(const SigintScope&) = delete;
  SigintScope& operator=(const SigintScope&) = delete;
};

}  // namespace lumra::cli
