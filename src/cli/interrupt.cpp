#include "cli/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "base/interrupt.h"

namespace lumra::cli {
namespace {

std::mutex g_mutex;
int g_depth = 0;                 // guarded by g_mutex
struct sigaction g_previous {};  // guarded by g_mutex
bool g_installed = false;        // guarded by g_mutex

extern "C" void on_sigint(int) {
  if (base::interrupt_requested()) {
    // A second Ctrl-C: the default action, at once.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::raise(SIGINT);  // delivered when this handler returns
    return;
  }
  base::request_interrupt();
  static constexpr char kMessage[] = "\ninterrupted: stopping at the next safe point (Ctrl-C again to quit now)\n";
  const ssize_t ignored = ::write(2, kMessage, sizeof kMessage - 1);
  (void)ignored;
}

}  // namespace

SigintScope::SigintScope() {
  std::lock_guard lock(g_mutex);
  if (g_depth++ > 0) return;
  base::clear_interrupt();
  ::sigaction(SIGINT, nullptr, &g_previous);
  g_installed = g_previous.sa_handler != SIG_IGN;
  if (!g_installed) return;  // an ignored Ctrl-C (a background job) stays ignored
  struct sigaction action {};
  action.sa_handler = &on_sigint;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // interrupted reads and writes go on
  ::sigaction(SIGINT, &action, nullptr);
}

SigintScope::~SigintScope() {
  std::lock_guard lock(g_mutex);
  if (--g_depth > 0) return;
  if (g_installed) ::sigaction(SIGINT, &g_previous, nullptr);
  // A request outlives no command: code run outside one never sees it.
  base::clear_interrupt();
}

}  // namespace lumra::cli
